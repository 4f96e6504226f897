// Records and constants shared by the host and the filter module.
//
// Binary layout: every member is a fixed-width integer; LayerInfo is packed
// and BitmapHandle is exactly 168 bytes on every build, so the records match
// what a 32-bit host passes.
//
// The host headers compile as C (C99 or later) and as C++: the records are
// plain structures, the constants are enumerators in C and typed constants
// in C++, and the functions have C linkage.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define HOST_CALL __cdecl
#else
#define HOST_CALL
#endif

#if defined(__cplusplus)
#define HOST_EXTERN_C_BEGIN extern "C" {
#define HOST_EXTERN_C_END }
// A named constant of the given type (a constant expression in C++).
#define HOST_CONSTANT(type, name, value) static const type name = (value);
#define HOST_STATIC_ASSERT(condition, message) static_assert(condition, message)
#define HOST_ALIGNED_8 alignas(8)
#else
#define HOST_EXTERN_C_BEGIN
#define HOST_EXTERN_C_END
// An enumerator in C, so that the constant works in case labels and array
// sizes; every value fits an int.
#define HOST_CONSTANT(type, name, value) enum { name = (value) };
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define HOST_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else
#define HOST_STATIC_ASSERT_NAME2(line) host_static_assert_##line
#define HOST_STATIC_ASSERT_NAME(line) HOST_STATIC_ASSERT_NAME2(line)
#define HOST_STATIC_ASSERT(condition, message) \
  typedef char HOST_STATIC_ASSERT_NAME(__COUNTER__)[(condition) ? 1 : -1]
#endif
#if defined(_MSC_VER)
#define HOST_ALIGNED_8 __declspec(align(8))
#else
#define HOST_ALIGNED_8 __attribute__((aligned(8)))
#endif
// UTF-16 code units: C11's char16_t, or the same type before C11.
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <uchar.h>
#else
typedef uint_least16_t char16_t;
#endif
#endif

// ---------------------------------------------------------------------------
// Status codes. 1 is success; every other value is a failure and is passed up
// unchanged.
// ---------------------------------------------------------------------------
HOST_CONSTANT(int32_t, STATUS_OK, 1)
HOST_CONSTANT(int32_t, STATUS_FAILURE, 0)
HOST_CONSTANT(int32_t, STATUS_NO_MEMORY, -1)
HOST_CONSTANT(int32_t, STATUS_SEEK_FAILED, -4)
HOST_CONSTANT(int32_t, STATUS_WRITE_FAILED, -5)
HOST_CONSTANT(int32_t, STATUS_READ_FAILED, -7)
HOST_CONSTANT(int32_t, STATUS_NO_FILE_NAME, -8)
HOST_CONSTANT(int32_t, STATUS_BAD_FORMAT, -9)
HOST_CONSTANT(int32_t, STATUS_OPEN_FAILED, -10)
HOST_CONSTANT(int32_t, STATUS_UNSUPPORTED_FORMAT, -12)
HOST_CONSTANT(int32_t, STATUS_BAD_PARAMETER, -13)
HOST_CONSTANT(int32_t, STATUS_CREATE_FAILED, -14)
HOST_CONSTANT(int32_t, STATUS_BAD_COMPRESSION, -15)
HOST_CONSTANT(int32_t, STATUS_BAD_BITS_PER_PIXEL, -27)
HOST_CONSTANT(int32_t, STATUS_LAYER_OUT_OF_RANGE, -800)

// Statuses of our own, for conditions the classic codes do not name. Each is
// reported before anything unsafe happens (nothing read past a buffer, no
// corrupt file written).
// A packed row's byte count exceeds the buffer that was sized for it.
HOST_CONSTANT(int32_t, STATUS_PACKED_ROW_TOO_LONG, -16)
// A row is too long for a 16-bit byte count (more than 32,511 bytes).
HOST_CONSTANT(int32_t, STATUS_ROW_TOO_LONG, -17)
// A file name does not fit the 260-character name buffer.
HOST_CONSTANT(int32_t, STATUS_NAME_TOO_LONG, -18)
// The destination bitmap cannot hold the file's rows (too narrow or too
// shallow for the samples).
HOST_CONSTANT(int32_t, STATUS_DESTINATION_TOO_SMALL, -19)
// saveBitmap.height differs from the source bitmap's height.
HOST_CONSTANT(int32_t, STATUS_HEIGHT_MISMATCH, -20)
// More layers than the 16-bit layer count can hold.
HOST_CONSTANT(int32_t, STATUS_TOO_MANY_LAYERS, -21)
// A size computed from the file does not fit the arithmetic.
HOST_CONSTANT(int32_t, STATUS_IMAGE_TOO_LARGE, -22)

// Every named status an entry point can end with (hosts and tests use it to
// tell the module's statuses from values passed up from the host).
static const int32_t NAMED_STATUSES[] = {
    STATUS_OK,
    STATUS_FAILURE,
    STATUS_NO_MEMORY,
    STATUS_SEEK_FAILED,
    STATUS_WRITE_FAILED,
    STATUS_READ_FAILED,
    STATUS_NO_FILE_NAME,
    STATUS_BAD_FORMAT,
    STATUS_OPEN_FAILED,
    STATUS_UNSUPPORTED_FORMAT,
    STATUS_BAD_PARAMETER,
    STATUS_CREATE_FAILED,
    STATUS_BAD_COMPRESSION,
    STATUS_BAD_BITS_PER_PIXEL,
    STATUS_LAYER_OUT_OF_RANGE,
    STATUS_PACKED_ROW_TOO_LONG,
    STATUS_ROW_TOO_LONG,
    STATUS_NAME_TOO_LONG,
    STATUS_DESTINATION_TOO_SMALL,
    STATUS_HEIGHT_MISMATCH,
    STATUS_TOO_MANY_LAYERS,
    STATUS_IMAGE_TOO_LARGE,
};

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
typedef int32_t HostFile;
HOST_CONSTANT(HostFile, INVALID_HOST_FILE, -1)

typedef struct HostBitmapList* BitmapList;

// ---------------------------------------------------------------------------
// BitmapHandle: the host's bitmap descriptor, always 168 bytes.
// ---------------------------------------------------------------------------
HOST_CONSTANT(int32_t, BITMAP_HANDLE_SIZE, 168)

HOST_CONSTANT(int32_t, BITMAP_FLAG_OWNS_STORAGE, 1)

HOST_CONSTANT(int32_t, ORIENTATION_TOP_DOWN, 1)
HOST_CONSTANT(int32_t, ORIENTATION_BOTTOM_UP, 4)

// Pointer slot of fixed width, so that the record has the same size on 32-
// and 64-bit builds.
typedef union HOST_ALIGNED_8 HostPointerSlot {
  void* pointer;
  uint64_t bits;
} HostPointerSlot;

typedef struct BitmapHandle {
  int32_t structSize;
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  int32_t bytesPerLine;
  int32_t flags;  // bit 0: owns pixel storage
  int32_t colorCount;
  int32_t orientation;  // 1 top row first, 4 bottom row first, 5..8 transposed
  int32_t colorOrder;
  int32_t xResolution;
  int32_t yResolution;
  int32_t lowBit;
  int32_t highBit;
  int32_t minValue;
  int32_t maxValue;
  // The host's private members.
  int32_t hostAccessCount;
  HostPointerSlot hostPixels;
  HostPointerSlot hostPalette;  // 256 entries of 4 bytes: blue, green, red, 0
  int32_t hostPixelBytes;
  int32_t hostMagic;
  uint8_t hostReserved[80];
} BitmapHandle;
HOST_STATIC_ASSERT(sizeof(BitmapHandle) == BITMAP_HANDLE_SIZE, "BitmapHandle is 168 bytes");
HOST_STATIC_ASSERT(offsetof(BitmapHandle, maxValue) == 56, "named members first");

// ---------------------------------------------------------------------------
// LayerInfo: the host's per-layer record, packed. Its size member holds 542,
// the record's size with a 32-bit alphaBitmap pointer.
// ---------------------------------------------------------------------------
HOST_CONSTANT(int32_t, LAYER_INFO_SIZE, 542)
HOST_CONSTANT(int, LAYER_NAME_LENGTH, 260)

#pragma pack(push, 1)
typedef struct LayerInfo {
  int32_t structSize;
  int32_t left;
  int32_t top;
  uint8_t opacity;
  uint8_t clipping;
  char blendKey[4];
  BitmapHandle* alphaBitmap;
  char16_t name[LAYER_NAME_LENGTH];
} LayerInfo;
#pragma pack(pop)
HOST_STATIC_ASSERT(sizeof(LayerInfo) == LAYER_INFO_SIZE - 4 + sizeof(void*), "LayerInfo is packed");
HOST_STATIC_ASSERT(offsetof(LayerInfo, alphaBitmap) == 18, "alphaBitmap follows blendKey");

// Palette entries, wherever the module reads or gives them: blue, green, red, 0.
typedef struct PaletteEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t zero;
} PaletteEntry;
HOST_STATIC_ASSERT(sizeof(PaletteEntry) == 4, "palette entry is 4 bytes");
