// Failure: what a host reports for one file, and the catalogue of the failures hosts report.
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace pcxhost {

// What went wrong, for a host that answers kinds differently (an error domain, an exit code).
enum class FailureKind : uint8_t {
    Other,       // words of their own: a callback's exception
    Open,        // the file, or something the host needs, could not be opened or loaded
    Read,        // reading failed part way
    Write,       // writing, copying or creating failed
    Damaged,     // a file or page that does not hold what it says
    TooLarge,    // more pixels than the limit allows
    NotPcx,      // not a readable PCX page (the filter's own verdict)
    NotAnImage,  // not a readable image of one of the host's formats
    IsDirectory, // a folder named where a file is wanted
    NoMemory,    // a buffer could not be had
    Refused,     // a request the host does not carry out as asked
};

// "PROGRAM: FILE: page N: words (ERR_NAME)". page 0 leaves the page out; an empty code leaves
// the name out (host-side failures).
struct Failure : std::runtime_error {
    Failure(std::string file, int32_t page, const std::string& words, std::string code = {},
            FailureKind kind = FailureKind::Other)
        : std::runtime_error(words), file(std::move(file)), page(page), code(std::move(code)),
          kind(kind) {}
    std::string file;
    int32_t page;
    std::string code;
    FailureKind kind;
    std::string message(const std::string& program = "pcxtool") const;
};

// A source that streams into a save and fails part way: reported as a failed read would be.
struct SourceFailure : Failure {
    explicit SourceFailure(const Failure& failure) : Failure(failure) {}
};

// The catalogue. Every function builds the words of one kind; page, last, is 0 for the file as
// a whole.

// "cannot STEP: REASON", REASON the system's words for error: the one spelling of a step the
// system refused ("cannot copy it: No space left on device").
Failure cannot(FailureKind kind, const std::string& file, const std::string& step,
               int error = errno, int32_t page = 0);
// The same with a reason in words of its own; an empty one leaves ": REASON" out.
Failure cannot(FailureKind kind, const std::string& file, const std::string& step,
               const std::string& why, int32_t page = 0);
// REASON alone, where the file says what was being done ("Too many levels of symbolic links").
Failure systemFailure(FailureKind kind, const std::string& file, int error = errno,
                      int32_t page = 0);
// "cannot open: REASON", "cannot read: REASON", "cannot write: REASON".
Failure cannotOpen(const std::string& file, int error = errno, int32_t page = 0);
Failure cannotRead(const std::string& file, int error = errno, int32_t page = 0);
Failure cannotWrite(const std::string& file, int error = errno, int32_t page = 0);
// "not a readable PNM image: WHY": a file of that format that does not read.
Failure unreadableImage(const std::string& file, const std::string& format, const std::string& why,
                        int32_t page = 0);
// "not a PNM, PNG or TIFF image": a file of none of the formats named.
Failure notAnImage(const std::string& file, const std::string& formats);
// "is a directory".
Failure isDirectory(const std::string& file);
// "the page is W x H pixels, more than the limit of N (RAISE raises it, 0 turns it off)";
// "the image" when page is 0. raise is how the host's user lifts the limit ("--max-pixels N");
// empty, for a host that has no way, it leaves the parenthesis out.
Failure tooLarge(const std::string& file, int64_t width, int64_t height, uint64_t limit,
                 const std::string& raise, int32_t page = 0);
// "no memory for WHAT"; "out of memory" when what is empty.
Failure noMemory(const std::string& file, const std::string& what = {}, int32_t page = 0);
// A file or page that does not hold what it says, in words saying how.
Failure damaged(const std::string& file, const std::string& words, int32_t page = 0);
// A request the host does not carry out, in words saying why and what to do instead.
Failure refused(const std::string& file, const std::string& words, int32_t page = 0);

// A failure from a filter result code: detail, when given, says what happened and stands
// instead of the code's general words. The kind follows from the code.
Failure resultFailure(const std::string& file, int32_t page, int32_t status,
                      const std::string& detail = {});

// A status no filter code uses: a callback of the host failed and left its reason behind.
constexpr int32_t HOST_STOPPED = -1000;

// What a callback left behind, thrown again: a Failure as it is, any other exception as a
// Failure of file and page.
[[noreturn]] void rethrowAsFailure(const std::exception_ptr& error, const std::string& file,
                                   int32_t page);

} // namespace pcxhost
