// The one table of result codes. 1 is success, every failure is negative; a host callback's
// status that ends a load or a save comes back unchanged and may be any other value.
#pragma once

#include <cstdint>

#define PCX_RESULT_CODES(X)                                                                        \
    X(RESULT_OK, 1, "success")                                                                     \
    X(ERR_NO_MEMORY, -1, "a buffer could not be obtained")                                         \
    X(ERR_SEEK, -4, "a seek did not reach its target")                                             \
    X(ERR_WRITE, -5,                                                                               \
      "fewer bytes written than asked, a full page table, or a table that would overwrite a page") \
    X(ERR_READ, -7, "fewer bytes read than the file holds")                                        \
    X(ERR_NO_FILE_NAME, -8, "no file name given")                                                  \
    X(ERR_BAD_FORMAT, -9, "not a readable PCX page")                                               \
    X(ERR_OPEN, -10, "the file could not be opened")                                               \
    X(ERR_NULL_ARGUMENT, -13, "a required argument is missing")                                    \
    X(ERR_CREATE, -14, "the file could not be opened or created for writing")                      \
    X(ERR_BAD_BITS, -27, "bit depth not supported")                                                \
    X(ERR_PAGE_RANGE, -310, "page number outside the pages listed")                                \
    X(ERR_NOT_MULTIPAGE, -311, "not a multi-page file, or fewer than two pages")

enum : int32_t {
#define PCX_RESULT_ENUM(name, value, text) name = value,
    PCX_RESULT_CODES(PCX_RESULT_ENUM)
#undef PCX_RESULT_ENUM
};

// The code's name ("ERR_BAD_FORMAT"), or null for a value that is no result code.
constexpr const char* resultName(int32_t code) {
    switch (code) {
#define PCX_RESULT_NAME(name, value, text)                                                         \
    case value:                                                                                    \
        return #name;
        PCX_RESULT_CODES(PCX_RESULT_NAME)
#undef PCX_RESULT_NAME
    }
    return nullptr;
}

// The code in plain words, or null for a value that is no result code.
constexpr const char* resultText(int32_t code) {
    switch (code) {
#define PCX_RESULT_TEXT(name, value, text)                                                         \
    case value:                                                                                    \
        return text;
        PCX_RESULT_CODES(PCX_RESULT_TEXT)
#undef PCX_RESULT_TEXT
    }
    return nullptr;
}
