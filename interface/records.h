// Host records, callback types and constants of the filter interface.
//
// These are the host toolkit's layouts, an ABI: every record is byte-packed, little-endian,
// and every field the filter touches sits at a fixed offset, asserted below. The bytes
// between fields belong to the host and are declared as reserved.
//
//   BitmapDescriptor  1136   the host's image            FileOptions        24
//   FileInfo          2212   what fltInfo describes      LoadOptions        24
//   InfoRequest         64   fltInfo                     SaveOptions        24
//   LoadRequest       2224   fltLoad                     DeletePageRequest  12
//   SaveRequest        984   fltSave                     PaletteBlock     1032
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)

// Host palette entry: blue, green, red, reserved (file palettes are red, green, blue).
struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
};

struct BitmapDescriptor {
    // Host storage from kernelAllocate, or null. The filter never reads or writes it; a load
    // that fails after describing the bitmap (palette trailer out of reach, no memory for its
    // buffers) gives it back with kernelFreeBitmap, which leaves it null.
    uint8_t* pixels;
    uint8_t reserved0[12];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t bytesPerLine;
    uint8_t reserved1[16];
    int32_t colorsUsed;
    uint8_t reserved2[8];
    int32_t viewPerspective; // 1: first row at the top; 4: first row at the bottom
    int32_t colorOrder;
    uint8_t reserved3[28];
    int32_t xResolution;
    int32_t yResolution;
    uint8_t reserved4[4];
    PaletteEntry palette[256];
};

// What the save prepareCallback hands back: 8 bytes the filter never reads, then entries.
struct PaletteBlock {
    uint8_t reserved[8];
    PaletteEntry entries[256];
};

struct FileOptions {
    uint8_t reserved[20];
    int32_t pageNumber; // counted from 1
};

struct LoadOptions {
    uint8_t reserved[20];
    uint32_t flags;
};

struct SaveOptions {
    uint8_t reserved0[12];
    uint32_t flags;
    uint8_t reserved1[4];
    int32_t pageNumber;
};

struct FileInfo {
    uint32_t structSize;
    int32_t format;
    uint8_t reserved0[1024];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint8_t reserved1[8];
    uint64_t imageSize;
    char16_t compression[20];
    int32_t viewPerspective;
    int32_t colorOrder;
    int32_t pageNumber;
    int32_t totalPages;
    int32_t xResolution;
    int32_t yResolution;
    uint8_t reserved2[1088];
};

typedef int32_t (*LoadRowCallback)(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row,
                                   int32_t flags, int32_t index, int32_t count, uint64_t userData);
typedef int32_t (*FileInfoCallback)(const char* fileName, FileInfo* info, int32_t size,
                                    int32_t zero, uint64_t zeroValue);
// The row buffer a PrepareCallback hands over holds one row of the prepared image, filled by
// each SaveRowCallback. The saver reads its first bytesPerLine bytes (of the prepared bitmap)
// and may write them (the inversion of a two-colour palette, padding bits after the last
// pixel); it never reads or writes past them, and pads the even plane line in its own buffer.
typedef int32_t (*PrepareCallback)(BitmapDescriptor* bitmap, BitmapDescriptor** prepared,
                                   int32_t bitsPerPixel, uint32_t* flags, uint8_t** rowBuffer,
                                   int32_t one, uint64_t userValueA, uint64_t userValueB,
                                   PaletteBlock** palette);
typedef int32_t (*FinishCallback)(BitmapDescriptor* bitmap, BitmapDescriptor** prepared,
                                  uint32_t* flags, uint8_t** rowBuffer, PaletteBlock** palette);
typedef int32_t (*SaveRowCallback)(BitmapDescriptor* bitmap, BitmapDescriptor* prepared,
                                   uint8_t* rowBuffer, int32_t index, int32_t count, uint32_t flags,
                                   uint64_t userValueA, uint64_t userValueB, PaletteBlock* palette);

struct InfoRequest {
    uint8_t reserved0[12];
    int64_t fileHandle; // the host's open file; the filter never closes it
    FileInfo* fileInfo;
    LoadOptions* loadOptions; // may be null
    uint8_t reserved1[20];
    FileOptions* fileOptions;
};

struct LoadRequest {
    const char* fileName;
    BitmapDescriptor* bitmap;
    uint8_t reserved0[4];
    LoadRowCallback rowCallback;
    uint64_t callbackUserData;
    uint32_t readBufferSize;
    uint8_t reserved1[32];
    uint64_t callbackOwner;
    uint8_t reserved2[2136];
    FileOptions* fileOptions;
};

struct SaveRequest {
    const char* fileName;
    BitmapDescriptor* bitmap;
    uint32_t bitsPerPixel;
    uint8_t reserved0[4];
    uint32_t flags;
    uint64_t userValueA;
    uint64_t userValueB;
    uint8_t reserved1[646];
    SaveOptions* saveOptions;
    uint8_t reserved2[254];
    FileInfoCallback fileInfoCallback;
    PrepareCallback prepareCallback;
    FinishCallback finishCallback;
    SaveRowCallback rowCallback;
};

struct DeletePageRequest {
    const char* fileName;
    uint32_t pageNumber; // counted from 1; LAST_PAGE for the last page
};

#pragma pack(pop)

} // extern "C"

// Flags and fixed values carried in the records.
inline constexpr uint32_t LOAD_VERIFY_PAGES = 0x1;
inline constexpr uint32_t SAVE_APPEND = 0x4;
inline constexpr uint32_t SAVE_FLAG_RGB24 = 0x400;
inline constexpr uint32_t PAGE_REPLACE = 0x400;
inline constexpr uint32_t PAGE_INSERT = 0x800;
inline constexpr uint32_t LAST_PAGE = 0xFFFFFFFF;
inline constexpr int32_t ROW_BASE_FLAGS = 3;
inline constexpr int32_t ROW_FIRST = 4;
inline constexpr int32_t ROW_LAST = 8;
// The page's data ended in this row or an earlier one: the row is 0 from where it ran out
// (a cut or truncated file). Every row is still delivered.
inline constexpr int32_t ROW_DATA_ENDED = 0x10;
inline constexpr int32_t FORMAT_PCX = 1;
inline constexpr uint32_t FILE_INFO_SIZE = 2212;
// The first four bytes of a DCX file (B1 68 DE 3A on disk), before its page table.
inline constexpr uint32_t DCX_SIGNATURE = 0x3ADE68B1;

// The offsets of a 64-bit process, which other code relies on. The WebAssembly module's 32-bit
// pointers move them, but there the records are shared with no other code.
#if UINTPTR_MAX == UINT64_MAX
#define PCX_ASSERT_FIELD(record, field, offset)                                                    \
    static_assert(offsetof(record, field) == (offset), #record "." #field " offset")

static_assert(sizeof(PaletteEntry) == 4);
PCX_ASSERT_FIELD(BitmapDescriptor, pixels, 0);
PCX_ASSERT_FIELD(BitmapDescriptor, width, 20);
PCX_ASSERT_FIELD(BitmapDescriptor, height, 24);
PCX_ASSERT_FIELD(BitmapDescriptor, bitsPerPixel, 28);
PCX_ASSERT_FIELD(BitmapDescriptor, bytesPerLine, 32);
PCX_ASSERT_FIELD(BitmapDescriptor, colorsUsed, 52);
PCX_ASSERT_FIELD(BitmapDescriptor, viewPerspective, 64);
PCX_ASSERT_FIELD(BitmapDescriptor, colorOrder, 68);
PCX_ASSERT_FIELD(BitmapDescriptor, xResolution, 100);
PCX_ASSERT_FIELD(BitmapDescriptor, yResolution, 104);
PCX_ASSERT_FIELD(BitmapDescriptor, palette, 112);
static_assert(sizeof(BitmapDescriptor) == 1136);

PCX_ASSERT_FIELD(PaletteBlock, entries, 8);
static_assert(sizeof(PaletteBlock) == 1032);

PCX_ASSERT_FIELD(FileOptions, pageNumber, 20);
static_assert(sizeof(FileOptions) == 24);
PCX_ASSERT_FIELD(LoadOptions, flags, 20);
static_assert(sizeof(LoadOptions) == 24);
PCX_ASSERT_FIELD(SaveOptions, flags, 12);
PCX_ASSERT_FIELD(SaveOptions, pageNumber, 20);
static_assert(sizeof(SaveOptions) == 24);

PCX_ASSERT_FIELD(FileInfo, structSize, 0);
PCX_ASSERT_FIELD(FileInfo, format, 4);
PCX_ASSERT_FIELD(FileInfo, width, 1032);
PCX_ASSERT_FIELD(FileInfo, height, 1036);
PCX_ASSERT_FIELD(FileInfo, bitsPerPixel, 1040);
PCX_ASSERT_FIELD(FileInfo, imageSize, 1052);
PCX_ASSERT_FIELD(FileInfo, compression, 1060);
PCX_ASSERT_FIELD(FileInfo, viewPerspective, 1100);
PCX_ASSERT_FIELD(FileInfo, colorOrder, 1104);
PCX_ASSERT_FIELD(FileInfo, pageNumber, 1108);
PCX_ASSERT_FIELD(FileInfo, totalPages, 1112);
PCX_ASSERT_FIELD(FileInfo, xResolution, 1116);
PCX_ASSERT_FIELD(FileInfo, yResolution, 1120);
static_assert(sizeof(FileInfo) == FILE_INFO_SIZE);

PCX_ASSERT_FIELD(InfoRequest, fileHandle, 12);
PCX_ASSERT_FIELD(InfoRequest, fileInfo, 20);
PCX_ASSERT_FIELD(InfoRequest, loadOptions, 28);
PCX_ASSERT_FIELD(InfoRequest, fileOptions, 56);
static_assert(sizeof(InfoRequest) == 64);

PCX_ASSERT_FIELD(LoadRequest, fileName, 0);
PCX_ASSERT_FIELD(LoadRequest, bitmap, 8);
PCX_ASSERT_FIELD(LoadRequest, rowCallback, 20);
PCX_ASSERT_FIELD(LoadRequest, callbackUserData, 28);
PCX_ASSERT_FIELD(LoadRequest, readBufferSize, 36);
PCX_ASSERT_FIELD(LoadRequest, callbackOwner, 72);
PCX_ASSERT_FIELD(LoadRequest, fileOptions, 2216);
static_assert(sizeof(LoadRequest) == 2224);

PCX_ASSERT_FIELD(SaveRequest, fileName, 0);
PCX_ASSERT_FIELD(SaveRequest, bitmap, 8);
PCX_ASSERT_FIELD(SaveRequest, bitsPerPixel, 16);
PCX_ASSERT_FIELD(SaveRequest, flags, 24);
PCX_ASSERT_FIELD(SaveRequest, userValueA, 28);
PCX_ASSERT_FIELD(SaveRequest, userValueB, 36);
PCX_ASSERT_FIELD(SaveRequest, saveOptions, 690);
PCX_ASSERT_FIELD(SaveRequest, fileInfoCallback, 952);
PCX_ASSERT_FIELD(SaveRequest, prepareCallback, 960);
PCX_ASSERT_FIELD(SaveRequest, finishCallback, 968);
PCX_ASSERT_FIELD(SaveRequest, rowCallback, 976);
static_assert(sizeof(SaveRequest) == 984);

PCX_ASSERT_FIELD(DeletePageRequest, fileName, 0);
PCX_ASSERT_FIELD(DeletePageRequest, pageNumber, 8);
static_assert(sizeof(DeletePageRequest) == 12);

#undef PCX_ASSERT_FIELD
#endif
