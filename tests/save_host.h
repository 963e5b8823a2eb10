// The save host of the tests and benchmarks: fltSave driven through callbacks whose every
// answer can be changed (what prepareCallback hands over, what fileInfoCallback reports,
// which row fails), recording what the filter did with it. fixtures::savePage is a thin
// wrapper on it.
//
//   SaveHost host = SaveHost::picture(8, 5, 3);
//   host.padding = 0xFF;                       // row buffer bytes beyond each row
//   EXPECT_EQ(host.save(file, 8, 0, PAGE_INSERT, 2), RESULT_OK);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interface/records.h"
#include "tests/fixtures.h"

namespace savehost {

using fixtures::Bytes;

// Bytes of one row of width pixels as a host stores it at 1, 4, 8 or 24 bits.
int32_t rowBytes(int32_t width, int32_t bits);

struct SaveHost {
    // A width x height image at bits per pixel (source and prepared) filled with a pattern
    // that differs with seed, padding bits in the last byte of a row left 0, and a palette
    // of distinct colours.
    static SaveHost picture(int32_t bits, int32_t width, int32_t height, int seed = 0);

    // What prepareCallback makes.
    int32_t width = 0;
    int32_t height = 0;
    int32_t preparedBits = 8;
    int32_t bytesPerLine = -1; // -1: the size of rows[0], or 0 without rows
    int32_t xDpi = 72;
    int32_t yDpi = 72;
    std::vector<Bytes> rows; // by source row index
    // With rowAt, rows come from it instead, bytesPerLine bytes each (a benchmark's page).
    std::function<const uint8_t*(int32_t index)> rowAt;
    std::vector<PaletteEntry> palette;
    uint8_t padding = 0;         // fills the row buffer before each row is copied in
    int32_t rowBufferSpare = -1; // row buffer bytes past bytesPerLine; -1: width + 8
    bool keepRowBuffers = true;  // copy the row buffer after each row into rowBuffers
    bool nullBitmap = false;
    bool nullRowBuffer = false;
    bool nullPalette = false;
    int32_t prepareStatus = 1;
    uint32_t prepareAddsFlags = 0; // OR-ed into the flags copy

    // The source bitmap.
    int32_t sourceBits = 8;
    int32_t sourceHeight = -1; // -1: height
    int32_t viewPerspective = 1;

    // fileInfoCallback: with describe, what fltInfo says of the file; otherwise these.
    bool describe = true;
    int32_t infoStatus = 0;
    int32_t infoFormat = 0;
    int32_t infoPages = 1;

    int32_t failRowIndex = -1; // this row's callback returns failRowStatus
    int32_t failRowStatus = 0;

    // What happened in the last save.
    int32_t prepareCalls = 0;
    int32_t finishCalls = 0;
    int32_t fileInfoCalls = 0;
    std::vector<int32_t> rowIndexes;
    std::vector<uint32_t> rowFlags;
    std::vector<Bytes> rowBuffers; // the row buffer after each row was written (the next call)
    uint32_t finishFlags = 0;      // the flags copy finishCallback saw
    uint32_t requestFlags = 0;     // SaveRequest.flags after the call
    SaveOptions options{};         // the host's SaveOptions after the call

    // fltSave of this image to file at targetBits.
    int32_t save(const std::string& file, uint32_t targetBits, uint32_t saveFlags = 0,
                 uint32_t optionFlags = 0, int32_t pageNumber = 1);

    // Internal to the callbacks.
    BitmapDescriptor prepared_{};
    PaletteBlock paletteBlock_{};
    Bytes rowBuffer_;
};

} // namespace savehost
