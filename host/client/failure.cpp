// Failure: the one-line message and the words of a filter result code.
#include "host/client/failure.h"

#include "interface/results.h"

namespace pcxhost {

// Builds the failures hosts report, from a status or a caught exception, and puts file, page and
// code around the words only when the message is asked for.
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

Failure resultFailure(const std::string& file, int32_t page, int32_t status,
                      const std::string& detail) {
    const char* name = resultName(status);
    const char* text = resultText(status);
    const std::string words = !detail.empty()   ? detail
                              : text != nullptr ? text
                                                : "failed with status " + std::to_string(status);
    // A status with no name gets an empty code, which message() leaves out; a null pointer must
    // not reach std::string.
    return Failure(file, page, words, name != nullptr ? name : "");
}

void rethrowAsFailure(const std::exception_ptr& error, const std::string& file, int32_t page) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure&) {
        // Caught before std::exception, its base, and rethrown bare so that a SourceFailure keeps
        // its type.
        throw;
    } catch (const std::exception& other) {
        throw Failure(file, page, other.what());
    }
}

} // namespace pcxhost
