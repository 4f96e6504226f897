// Records and constants shared by the host and the filter module.
//
// Binary layout: every member is a fixed-width integer; LayerInfo is packed
// and BitmapHandle is exactly 168 bytes on every build, so the records match
// what a 32-bit host passes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define HOST_CALL __cdecl
#else
#define HOST_CALL
#endif

// ---------------------------------------------------------------------------
// Status codes. 1 is success; every other value is a failure and is passed up
// unchanged.
// ---------------------------------------------------------------------------
constexpr int32_t STATUS_OK = 1;
constexpr int32_t STATUS_FAILURE = 0;
constexpr int32_t STATUS_NO_MEMORY = -1;
constexpr int32_t STATUS_SEEK_FAILED = -4;
constexpr int32_t STATUS_WRITE_FAILED = -5;
constexpr int32_t STATUS_READ_FAILED = -7;
constexpr int32_t STATUS_NO_FILE_NAME = -8;
constexpr int32_t STATUS_BAD_FORMAT = -9;
constexpr int32_t STATUS_OPEN_FAILED = -10;
constexpr int32_t STATUS_UNSUPPORTED_FORMAT = -12;
constexpr int32_t STATUS_BAD_PARAMETER = -13;
constexpr int32_t STATUS_CREATE_FAILED = -14;
constexpr int32_t STATUS_BAD_COMPRESSION = -15;
constexpr int32_t STATUS_BAD_BITS_PER_PIXEL = -27;
constexpr int32_t STATUS_LAYER_OUT_OF_RANGE = -800;

// Statuses of our own, for conditions the classic codes do not name. Each is
// reported before anything unsafe happens (nothing read past a buffer, no
// corrupt file written).
// A packed row's byte count exceeds the buffer that was sized for it.
constexpr int32_t STATUS_PACKED_ROW_TOO_LONG = -16;
// A row is too long for a 16-bit byte count (more than 32,511 bytes).
constexpr int32_t STATUS_ROW_TOO_LONG = -17;
// A file name does not fit the 260-character name buffer.
constexpr int32_t STATUS_NAME_TOO_LONG = -18;
// The destination bitmap cannot hold the file's rows (too narrow or too
// shallow for the samples).
constexpr int32_t STATUS_DESTINATION_TOO_SMALL = -19;
// saveBitmap.height differs from the source bitmap's height.
constexpr int32_t STATUS_HEIGHT_MISMATCH = -20;
// More layers than the 16-bit layer count can hold.
constexpr int32_t STATUS_TOO_MANY_LAYERS = -21;
// A size computed from the file does not fit the arithmetic.
constexpr int32_t STATUS_IMAGE_TOO_LARGE = -22;

// Every named status an entry point can end with (hosts and tests use it to
// tell the module's statuses from values passed up from the host).
constexpr int32_t NAMED_STATUSES[] = {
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
using HostFile = int32_t;
constexpr HostFile INVALID_HOST_FILE = -1;

struct HostBitmapList;
using BitmapList = HostBitmapList*;

// ---------------------------------------------------------------------------
// BitmapHandle: the host's bitmap descriptor, always 168 bytes.
// ---------------------------------------------------------------------------
constexpr int32_t BITMAP_HANDLE_SIZE = 168;

constexpr int32_t BITMAP_FLAG_OWNS_STORAGE = 1;

constexpr int32_t ORIENTATION_TOP_DOWN = 1;
constexpr int32_t ORIENTATION_BOTTOM_UP = 4;

// Pointer slot of fixed width, so that the record has the same size on 32-
// and 64-bit builds.
union alignas(8) HostPointerSlot {
  void* pointer;
  uint64_t bits;
};

struct BitmapHandle {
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
};
static_assert(sizeof(BitmapHandle) == BITMAP_HANDLE_SIZE, "BitmapHandle is 168 bytes");
static_assert(offsetof(BitmapHandle, maxValue) == 56, "named members first");

// ---------------------------------------------------------------------------
// LayerInfo: the host's per-layer record, packed. Its size member holds 542,
// the record's size with a 32-bit alphaBitmap pointer.
// ---------------------------------------------------------------------------
constexpr int32_t LAYER_INFO_SIZE = 542;
constexpr int LAYER_NAME_LENGTH = 260;

#pragma pack(push, 1)
struct LayerInfo {
  int32_t structSize;
  int32_t left;
  int32_t top;
  uint8_t opacity;
  uint8_t clipping;
  char blendKey[4];
  BitmapHandle* alphaBitmap;
  char16_t name[LAYER_NAME_LENGTH];
};
#pragma pack(pop)
static_assert(sizeof(LayerInfo) == LAYER_INFO_SIZE - 4 + sizeof(void*), "LayerInfo is packed");
static_assert(offsetof(LayerInfo, alphaBitmap) == 18, "alphaBitmap follows blendKey");

// Palette entries, wherever the module reads or gives them: blue, green, red, 0.
struct PaletteEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t zero;
};
static_assert(sizeof(PaletteEntry) == 4, "palette entry is 4 bytes");
