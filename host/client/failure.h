// Failure: what a host reports for one file, a filter result code turned into plain words.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace pcxhost {

// "PROGRAM: FILE: page N: words (ERR_NAME)". page 0 leaves the page out; an empty code leaves
// the name out (host-side failures).
struct Failure : std::runtime_error {
    Failure(std::string file, int32_t page, const std::string& words, std::string code = {})
        : std::runtime_error(words), file(std::move(file)), page(page), code(std::move(code)) {}
    std::string file;
    int32_t page;
    std::string code;
    std::string message(const std::string& program = "pcxtool") const;
};

// A source that streams into a save and fails part way: reported as a failed read would be.
struct SourceFailure : Failure {
    explicit SourceFailure(const Failure& failure) : Failure(failure) {}
};

// A failure from a filter result code: detail, when given, says what happened and stands
// instead of the code's general words.
Failure resultFailure(const std::string& file, int32_t page, int32_t status,
                      const std::string& detail = {});

// A status no filter code uses: a callback of the host failed and left its reason behind.
constexpr int32_t HOST_STOPPED = -1000;

// What a callback left behind, thrown again: a Failure as it is, any other exception as a
// Failure of file and page.
[[noreturn]] void rethrowAsFailure(const std::exception_ptr& error, const std::string& file,
                                   int32_t page);

} // namespace pcxhost
