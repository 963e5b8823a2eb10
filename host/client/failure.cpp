// Failure: the one-line message, the catalogue's words and the words of a filter result code.
#include "host/client/failure.h"

#include <cstring>

#include "interface/results.h"

namespace pcxhost {

// Builds the line afresh on each call from the stored fields. what() holds the bare words, so a
// host can show those without the prefix. Page 2 of a.pcx that failed to read gives "pcxtool:
// a.pcx: page 2: cannot read: Input/output error".
std::string Failure::message(const std::string& program) const {
    std::string text = program + ": " + file + ": ";
    if (page > 0) {
        text += "page " + std::to_string(page) + ": ";
    }
    text += what();
    if (!code.empty()) {
        text += " (" + code + ")";
    }
    return text;
}

namespace {

// The system's words for an errno value.
std::string reason(int error) {
    // Copied into a string at once, because a later strerror call may overwrite the text it points
    // to.
    return std::strerror(error);
}

} // namespace

// The default for error is errno as evaluated at the call, so nothing done in this body can change
// the value reported.
Failure systemFailure(FailureKind kind, const std::string& file, int error, int32_t page) {
    return Failure(file, page, reason(error), {}, kind);
}

Failure cannot(FailureKind kind, const std::string& file, const std::string& step, int error,
               int32_t page) {
    // reason returns a string, which selects the overload below; passing error itself would call
    // this function again without end.
    return cannot(kind, file, step, reason(error), page);
}

Failure cannot(FailureKind kind, const std::string& file, const std::string& step,
               const std::string& why, int32_t page) {
    // Step "open" with an empty why gives "cannot open"; with "No such file or directory" it gives
    // "cannot open: No such file or directory".
    return Failure(file, page, "cannot " + step + (why.empty() ? "" : ": " + why), {}, kind);
}

Failure cannotOpen(const std::string& file, int error, int32_t page) {
    return cannot(FailureKind::Open, file, "open", error, page);
}

Failure cannotRead(const std::string& file, int error, int32_t page) {
    return cannot(FailureKind::Read, file, "read", error, page);
}

Failure cannotWrite(const std::string& file, int error, int32_t page) {
    return cannot(FailureKind::Write, file, "write", error, page);
}

Failure unreadableImage(const std::string& file, const std::string& format, const std::string& why,
                        int32_t page) {
    // Shares its kind with notAnImage, so a host that looks only at the kind cannot tell the two
    // apart; only the words differ.
    return Failure(file, page, "not a readable " + format + " image: " + why, {},
                   FailureKind::NotAnImage);
}

Failure notAnImage(const std::string& file, const std::string& formats) {
    return Failure(file, 0, "not a " + formats + " image", {}, FailureKind::NotAnImage);
}

Failure isDirectory(const std::string& file) {
    return Failure(file, 0, "is a directory", {}, FailureKind::IsDirectory);
}

Failure tooLarge(const std::string& file, int64_t width, int64_t height, uint64_t limit,
                 const std::string& raise, int32_t page) {
    // The first piece is made a std::string because two character pointers cannot be joined with
    // +. A 300 x 200 image against a limit of 50000, with raise empty, reads "the image is 300 x
    // 200 pixels, more than the limit of 50000".
    return Failure(file, page,
                   std::string(page > 0 ? "the page" : "the image") + " is " +
                       std::to_string(width) + " x " + std::to_string(height) +
                       " pixels, more than the limit of " + std::to_string(limit) +
                       (raise.empty() ? "" : " (" + raise + " raises it, 0 turns it off)"),
                   {}, FailureKind::TooLarge);
}

Failure noMemory(const std::string& file, const std::string& what, int32_t page) {
    return Failure(file, page, what.empty() ? "out of memory" : "no memory for " + what, {},
                   FailureKind::NoMemory);
}

Failure damaged(const std::string& file, const std::string& words, int32_t page) {
    return Failure(file, page, words, {}, FailureKind::Damaged);
}

Failure refused(const std::string& file, const std::string& words, int32_t page) {
    return Failure(file, page, words, {}, FailureKind::Refused);
}

namespace {

// Creating a file counts as writing, not opening. A status without a case here, HOST_STOPPED among
// them, becomes Other, so a new result code needs a case to get a kind of its own.
FailureKind resultKind(int32_t status) {
    switch (status) {
    case ERR_NO_MEMORY:
        return FailureKind::NoMemory;
    case ERR_SEEK:
    case ERR_READ:
        return FailureKind::Read;
    case ERR_WRITE:
    case ERR_CREATE:
        return FailureKind::Write;
    case ERR_BAD_FORMAT:
        return FailureKind::NotPcx;
    case ERR_OPEN:
        return FailureKind::Open;
    case ERR_NO_FILE_NAME:
    case ERR_NULL_ARGUMENT:
    case ERR_BAD_BITS:
    case ERR_PAGE_RANGE:
    case ERR_NOT_MULTIPAGE:
        return FailureKind::Refused;
    default:
        return FailureKind::Other;
    }
}

} // namespace

Failure resultFailure(const std::string& file, int32_t page, int32_t status,
                      const std::string& detail) {
    const char* name = resultName(status);
    const char* text = resultText(status);
    // The first of these that exists is used: the caller's detail, the code's general text, the
    // bare number. A status with neither detail nor text still gives words, such as "failed with
    // status 77".
    const std::string words = !detail.empty()   ? detail
                              : text != nullptr ? text
                                                : "failed with status " + std::to_string(status);
    return Failure(file, page, words, name != nullptr ? name : "", resultKind(status));
}

// error must hold an exception, since rethrowing a null exception_ptr is undefined.
void rethrowAsFailure(const std::exception_ptr& error, const std::string& file, int32_t page) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure&) {
        // Failure is caught before its base std::exception, or its own file, page, code and kind
        // would be lost. The bare throw also keeps the dynamic type, so a SourceFailure can still
        // be caught as one.
        throw;
    } catch (const std::exception& other) {
        // Only the words survive here; the code stays empty and the kind is Other, by the
        // constructor's defaults.
        throw Failure(file, page, other.what());
    }
}

} // namespace pcxhost
