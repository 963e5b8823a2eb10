// The catalogue of host failures: each kind's words, on the file or on a page, with the reason
// given or taken from errno, in the one-line message every host prints.
#include "host/client/failure.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "interface/results.h"

namespace {

using pcxhost::Failure;
using pcxhost::FailureKind;

// One row of the table: a way to make a failure, and the kind and text it must carry.
struct Case {
    const char* label;
    // Held as a call, so building the table makes no failure. A row that depends on errno can then
    // set it and read it in one go, when the loop reaches that row.
    std::function<Failure()> make;
    FailureKind kind;
    // The whole text, compared exactly: the program name, the file, the page if one is given, then
    // the words. Rows that give no page, or page 0, expect no page part.
    const char* message;
};

// Reasons given as errno numbers appear in the C library's own words, so these rows also depend on
// how that library spells EIO or ELOOP.
TEST(FailureCatalogue, EachKindSaysItsWordsInTheMessageShape) {
    using namespace pcxhost;
    // Some limits sit right at the edge: 40 x 30 is 1200 pixels against a limit of 1199, one too
    // many. The filter codes at the end check the mapping to a kind as well: ERR_PAGE_RANGE
    // becomes Refused, and -77, which has no entry, becomes Other with the bare number in its
    // text.
    const std::vector<Case> cases = {
        {"open, reason given", [] { return cannotOpen("in.pcx", ENOENT); }, FailureKind::Open,
         "pcxtool: in.pcx: cannot open: No such file or directory"},
        {"open, reason from errno",
         [] {
             // Set directly before the call, because any library call in between could change
             // errno and with it the expected words.
             errno = EACCES;
             return cannotOpen("in.pcx");
         },
         FailureKind::Open, "pcxtool: in.pcx: cannot open: Permission denied"},
        {"read on a page", [] { return cannotRead("in.tif", EIO, 3); }, FailureKind::Read,
         "pcxtool: in.tif: page 3: cannot read: Input/output error"},
        {"write, reason given", [] { return cannotWrite("out.png", ENOSPC); }, FailureKind::Write,
         "pcxtool: out.png: cannot write: No space left on device"},
        {"write, reason from errno",
         [] {
             // A different number from the open row's, so a reason left over from that row would
             // not match.
             errno = EFBIG;
             return cannotWrite("out.png");
         },
         FailureKind::Write, "pcxtool: out.png: cannot write: File too large"},
        {"a named step the system refused",
         [] { return cannot(FailureKind::Write, "-", "copy it", EPIPE); }, FailureKind::Write,
         "pcxtool: -: cannot copy it: Broken pipe"},
        {"the system's words alone", [] { return systemFailure(FailureKind::Open, "out", ELOOP); },
         FailureKind::Open, "pcxtool: out: Too many levels of symbolic links"},
        {"a named step with words of its own",
         [] { return cannot(FailureKind::Write, "out.png", "write PNG", "row too long", 2); },
         FailureKind::Write, "pcxtool: out.png: page 2: cannot write PNG: row too long"},
        {"a named step with no reason",
         [] { return cannot(FailureKind::Read, "in.pcx", "read it", std::string()); },
         FailureKind::Read, "pcxtool: in.pcx: cannot read it"},
        {"an unreadable image",
         [] { return unreadableImage("in.pnm", "PNM", "the header ends early"); },
         FailureKind::NotAnImage,
         "pcxtool: in.pnm: not a readable PNM image: the header ends early"},
        {"an unreadable image's page",
         [] { return unreadableImage("in.tif", "TIFF", "bad strip", 4); }, FailureKind::NotAnImage,
         "pcxtool: in.tif: page 4: not a readable TIFF image: bad strip"},
        {"none of the formats", [] { return notAnImage("in.txt", "PNM, PNG or TIFF"); },
         FailureKind::NotAnImage, "pcxtool: in.txt: not a PNM, PNG or TIFF image"},
        {"a directory", [] { return isDirectory("pages"); }, FailureKind::IsDirectory,
         "pcxtool: pages: is a directory"},
        {"a page too large",
         [] { return tooLarge("big.pcx", 65535, 65535, 1000, "--max-pixels N", 1); },
         FailureKind::TooLarge,
         "pcxtool: big.pcx: page 1: the page is 65535 x 65535 pixels, more than the limit of 1000 "
         "(--max-pixels N raises it, 0 turns it off)"},
        {"an image too large", [] { return tooLarge("big.png", 40, 30, 1199, "max_pixels=N"); },
         FailureKind::TooLarge,
         "pcxtool: big.png: the image is 40 x 30 pixels, more than the limit of 1199 "
         "(max_pixels=N raises it, 0 turns it off)"},
        {"no memory for a part", [] { return noMemory("out.png", "the PNG writer"); },
         FailureKind::NoMemory, "pcxtool: out.png: no memory for the PNG writer"},
        {"no memory at all", [] { return noMemory("in.dcx", {}, 7); }, FailureKind::NoMemory,
         "pcxtool: in.dcx: page 7: out of memory"},
        {"a damaged page", [] { return damaged("in.dcx", "the page gave no rows", 2); },
         FailureKind::Damaged, "pcxtool: in.dcx: page 2: the page gave no rows"},
        {"a refused request", [] { return refused("-", "can be read only once; name it once"); },
         FailureKind::Refused, "pcxtool: -: can be read only once; name it once"},
        {"a filter code", [] { return resultFailure("in.pcx", 1, ERR_BAD_FORMAT); },
         FailureKind::NotPcx, "pcxtool: in.pcx: page 1: not a readable PCX page (ERR_BAD_FORMAT)"},
        {"a filter code with a catalogue detail",
         [] {
             // The detail is itself the text of a failure on the same file. The expected message
             // still names the program and the file once, takes page 2 from the outer call and
             // adds the code's name in brackets.
             return resultFailure("out.dcx", 2, ERR_WRITE, cannotWrite("out.dcx", ENOSPC).what());
         },
         FailureKind::Write,
         "pcxtool: out.dcx: page 2: cannot write: No space left on device (ERR_WRITE)"},
        {"a filter code past the end", [] { return resultFailure("in.dcx", 9, ERR_PAGE_RANGE); },
         FailureKind::Refused,
         "pcxtool: in.dcx: page 9: page number outside the pages listed (ERR_PAGE_RANGE)"},
        {"no filter code", [] { return resultFailure("in.pcx", 0, -77); }, FailureKind::Other,
         "pcxtool: in.pcx: failed with status -77"},
    };
    // Expectations rather than assertions, so one wrong row is reported by its label and the rows
    // after it still run.
    for (const Case& c : cases) {
        // Made once per row, so the text and the kind are read from the same object and errno is
        // set only once.
        const Failure failure = c.make();
        EXPECT_EQ(failure.message(), c.message) << c.label;
        // Checked apart from the text, since the words need not tell the kind: cannot() takes its
        // kind from the caller.
        EXPECT_EQ(failure.kind, c.kind) << c.label;
    }
}

// The table above calls message() without a name and gets "pcxtool"; here the caller's name takes
// that place.
TEST(FailureCatalogue, TheProgramNameLeadsTheMessage) {
    // The rest of the line equals the directory row of the table, so only the lead depends on the
    // argument.
    EXPECT_EQ(pcxhost::isDirectory("pages").message("pcxfilter"),
              "pcxfilter: pages: is a directory");
}

} // namespace
