// The host's kernel services: files, memory, bitmaps and bitmap lists. The
// module reaches files, memory and bitmaps only through these.
#pragma once

#include "HostTypes.h"

#if defined(_WIN32)
#if defined(HOSTKIT_BUILDING)
// HOSTKIT_BUILDING is for compiling the host library itself. The filter module must leave it
// undefined so that it gets the import side below; HostColor.h picks up the same choice by
// including this header.
#define HOSTKIT_API __declspec(dllexport)
#else
#define HOSTKIT_API __declspec(dllimport)
#endif
#else
// One attribute serves both sides here, so HOSTKIT_BUILDING changes nothing off Windows. It keeps
// the functions exported even under -fvisibility=hidden.
#define HOSTKIT_API __attribute__((visibility("default")))
#endif

// Open flags and modes, with the C runtime's bit values.
HOST_CONSTANT(int32_t, HOST_OPEN_READ_WRITE, 0x0002)
HOST_CONSTANT(int32_t, HOST_OPEN_CREATE, 0x0100)
HOST_CONSTANT(int32_t, HOST_OPEN_TRUNCATE, 0x0200)
HOST_CONSTANT(int32_t, HOST_OPEN_BINARY, 0x8000)
HOST_CONSTANT(int32_t, HOST_MODE_READ, 0x0100)
HOST_CONSTANT(int32_t, HOST_MODE_WRITE, 0x0080)

// The pairs the module uses.
HOST_CONSTANT(int32_t, HOST_OPEN_EXISTING_FLAGS, 0)  // with mode 256: read an existing file
HOST_CONSTANT(int32_t, HOST_OPEN_EXISTING_MODE, 256)
HOST_CONSTANT(int32_t, HOST_OPEN_TEMP_FLAGS, 0x8302)  // with mode 0x80: create or empty
HOST_CONSTANT(int32_t, HOST_OPEN_TEMP_MODE, 0x80)
HOST_CONSTANT(int32_t, HOST_OPEN_OUTPUT_FLAGS, 258)  // with mode 128: create
HOST_CONSTANT(int32_t, HOST_OPEN_OUTPUT_MODE, 128)

HOST_CONSTANT(int32_t, HOST_SEEK_SET, 0)
HOST_CONSTANT(int32_t, HOST_SEEK_CURRENT, 1)
HOST_CONSTANT(int32_t, HOST_SEEK_END, 2)

HOST_CONSTANT(int32_t, HOST_FILL_WHITE, 0xFFFFFF)
HOST_CONSTANT(int32_t, HOST_ALLOCATE_STORAGE, 1)
HOST_CONSTANT(int32_t, HOST_CONVERT_METHOD, 6)
HOST_CONSTANT(int32_t, HOST_ORIENT_TOP_DOWN, 1)

HOST_EXTERN_C_BEGIN

// Files
HOSTKIT_API HostFile HOST_CALL hostFileOpen(const char16_t* name, int32_t flags, int32_t mode);
// The count is signed 32-bit, so a size held in a wider or unsigned type must be checked against
// 2,147,483,647 before it is narrowed for this call.
HOSTKIT_API int32_t HOST_CALL hostFileRead(HostFile file, void* buffer, int32_t count);
HOSTKIT_API int32_t HOST_CALL hostFileWrite(HostFile file, const void* buffer, int32_t count);
HOSTKIT_API int32_t HOST_CALL hostFileWriteAlt(HostFile file, const void* buffer, int32_t count);
// With HOST_SEEK_SET the furthest reachable position is 2,147,483,647; an offset such as
// 3,000,000,000 does not fit int32_t and has to be rejected before the call.
HOSTKIT_API int32_t HOST_CALL hostFileSeek(HostFile file, int32_t offset, int32_t origin);
// HostFile is a bare integer, so nothing closes it when it goes out of scope: every return path
// after a successful open needs this call.
HOSTKIT_API int32_t HOST_CALL hostFileClose(HostFile file);

// Memory. Blocks are zero-filled; the tag is the line of the call and the wide
// path of the calling source file.
HOSTKIT_API void* HOST_CALL hostAlloc(uint32_t count, uint32_t size, int32_t line, const char16_t* tag);
HOSTKIT_API void HOST_CALL hostFree(void* block, int32_t line, const char16_t* tag);
// The count is 32-bit even on 64-bit builds: a size_t of 0x100000010 would narrow to 16 and copy
// only 16 bytes.
HOSTKIT_API void HOST_CALL hostMemCopy(void* destination, const void* source, uint32_t count);
HOSTKIT_API void HOST_CALL hostMemSet(void* destination, int32_t value, uint32_t count);
HOSTKIT_API int32_t HOST_CALL hostMemCompare(const void* a, const void* b, uint32_t count);

// Bitmaps
HOSTKIT_API int32_t HOST_CALL hostBitmapInit(BitmapHandle* bitmap, int32_t structSize, int32_t width,
                                             int32_t height, int32_t bitsPerPixel);
// No dimensions are passed here, so the handle must already carry its width, height and depth from
// hostBitmapInit.
HOSTKIT_API int32_t HOST_CALL hostBitmapAllocate(BitmapHandle* bitmap, int32_t mode);
HOSTKIT_API int32_t HOST_CALL hostBitmapAccess(BitmapHandle* bitmap);
HOSTKIT_API int32_t HOST_CALL hostBitmapRelease(BitmapHandle* bitmap);
HOSTKIT_API int32_t HOST_CALL hostBitmapFree(BitmapHandle* bitmap);
HOSTKIT_API int32_t HOST_CALL hostBitmapCopy(BitmapHandle* destination, const BitmapHandle* source,
                                             int32_t structSize);
// HOST_FILL_WHITE has three equal bytes, so red and blue order does not matter for it; it would
// for other colours.
HOSTKIT_API int32_t HOST_CALL hostBitmapFill(BitmapHandle* bitmap, int32_t color);
HOSTKIT_API int32_t HOST_CALL hostBitmapGrayPalette(BitmapHandle* bitmap);
// The count is in entries, not bytes: a full palette is 256 entries, which occupy 1024 bytes.
HOSTKIT_API int32_t HOST_CALL hostBitmapSetPalette(BitmapHandle* bitmap, const PaletteEntry* entries,
                                                   int32_t count);
// The length is in bytes, not pixels: 100 pixels at 24 bits need 300.
HOSTKIT_API int32_t HOST_CALL hostBitmapGetRow(const BitmapHandle* bitmap, void* buffer, int32_t row,
                                               int32_t bytes);
HOSTKIT_API int32_t HOST_CALL hostBitmapGetRowPart(const BitmapHandle* bitmap, void* buffer, int32_t row,
                                                   int32_t column, int32_t bytes);
HOSTKIT_API int32_t HOST_CALL hostBitmapPutRowPart(BitmapHandle* bitmap, const void* buffer, int32_t row,
                                                   int32_t column, int32_t bytes);
// The source is not const, unlike in hostBitmapCopy, so don't rely on its descriptor staying
// unchanged.
HOSTKIT_API int32_t HOST_CALL hostBitmapConvert(BitmapHandle* destination, BitmapHandle* source,
                                                int32_t structSize, int32_t bitsPerPixel, int32_t method,
                                                int32_t reserved1, int32_t reserved2, int32_t reserved3,
                                                int32_t reserved4, int32_t reserved5);
HOSTKIT_API int32_t HOST_CALL hostBitmapOrient(BitmapHandle* destination, BitmapHandle* source,
                                               int32_t structSize, int32_t orientation);

// Bitmap lists
HOSTKIT_API int32_t HOST_CALL hostBitmapListCount(BitmapList list, int32_t* count);
// The caller supplies the handle to fill; structSize is BITMAP_HANDLE_SIZE, 168 on 32-bit and
// 64-bit builds alike because the pointer slots have a fixed width.
HOSTKIT_API int32_t HOST_CALL hostBitmapListGet(BitmapList list, int32_t index, BitmapHandle* bitmap,
                                                int32_t structSize);

HOST_EXTERN_C_END
