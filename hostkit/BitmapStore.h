// Internal to hostkit: the private state of a BitmapHandle (pixel storage,
// palette, ownership) and the pixel helpers that the bitmap, list and plane
// services share.
//
// A handle is "known" once a service has set its hostMagic. Until then its
// private members are ignored (a handle the module zero-fills is a valid empty
// handle; one left uninitialised cannot make us free a stray pointer). Pixel
// storage and palettes come from the system allocator: the live-block
// accounting of hostAlloc is for the module's own blocks.
//
// A handle may borrow the storage and palette of another one (a bitmap list
// hands out such views): it never frees what it borrows.
#pragma once

#include <cstdint>

#include "hostkit/Hostkit.h"

namespace hostkit::detail {

constexpr int32_t kBitmapMagic = 0x50584D42;  // marks a handle whose private members we set
constexpr uint8_t kOwnsPixels = 1;
constexpr uint8_t kOwnsPalette = 2;
constexpr int kPaletteEntries = 256;
// No bitmap gets more than 1 GiB of pixel storage.
constexpr int64_t kMaxPixelBytes = int64_t{1} << 30;

bool validDepth(int32_t bitsPerPixel);

// Row length for a width and depth, or -1 when it does not fit the limit.
int64_t rowBytesFor(int32_t width, int32_t bitsPerPixel);
// Bytes that hold the pixels of one row without padding: ceil(width*bpp/8).
int64_t packedRowBytes(int32_t width, int32_t bitsPerPixel);

// Checks a size and depth for storage; STATUS_OK with the row length and total
// size, STATUS_BAD_PARAMETER for negative sizes or an unknown depth,
// STATUS_NO_MEMORY when the storage would exceed the limit.
int32_t storageFor(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t* bytesPerLine,
                   int32_t* totalBytes);

bool isKnown(const BitmapHandle* bitmap);
// Makes a handle known: clears private members that no service set.
void adopt(BitmapHandle* bitmap);

uint8_t* pixels(const BitmapHandle* bitmap);
int32_t pixelBytes(const BitmapHandle* bitmap);
PaletteEntry* palette(const BitmapHandle* bitmap);
uint8_t ownership(const BitmapHandle* bitmap);

// Frees owned storage (drops borrowed storage) and clears flags bit 0.
void releasePixels(BitmapHandle* bitmap);
// Frees an owned palette (drops a borrowed one).
void releasePalette(BitmapHandle* bitmap);
// Replaces the storage (the old one released first).
void setPixels(BitmapHandle* bitmap, uint8_t* storage, int32_t bytes, bool owned);
// Gives the handle a palette of 256 entries that it owns from now on (the old
// one released first).
void takePalette(BitmapHandle* bitmap, PaletteEntry* entries);
// Lends the storage and palette of source to bitmap (old ones released first).
void borrow(BitmapHandle* bitmap, const BitmapHandle* source);

// Zero-filled storage of the given size (at least one byte), or null when
// there is no memory or it would take the bitmaps past their limit
// (hostkit/BitmapBudget.cpp).
uint8_t* newStorage(int32_t bytes);
void deleteStorage(uint8_t* storage);

// The handle's own palette of 256 entries, made (zero-filled) when it has none
// and copied when it borrowed one; null when there is no memory.
PaletteEntry* ownPalette(BitmapHandle* bitmap);
// A new palette of 256 entries holding a copy of source (zeros where null).
PaletteEntry* newPalette(const PaletteEntry* source);
void deletePalette(PaletteEntry* palette);
// Gives the handle a grey palette: entry i is grey level i * step for i below
// count, the rest zero (colorCount untouched). False when there is no memory.
bool setGreyRamp(BitmapHandle* bitmap, int count, int step);

// True when the descriptor's geometry is one the storage can serve: valid
// size and depth, rows at least as long as their pixels, every row inside the
// storage.
bool servesGeometry(const BitmapHandle* bitmap);

// Pixel values, 16 bits per sample, for conversions.
struct Rgba16 {
  uint16_t r, g, b, a;
};
// Decodes one stored row of a bitmap (depth and palette of the handle) into
// width samples.
void decodeRow(const BitmapHandle* bitmap, const uint8_t* row, Rgba16* out);

// One pixel of a 1- or 4-bit row.
uint8_t packedIndex(const uint8_t* row, int32_t x, int32_t bitsPerPixel);
void setPackedIndex(uint8_t* row, int32_t x, int32_t bitsPerPixel, uint8_t value);

// Grey level of an 8-bit colour: 0.299 R + 0.587 G + 0.114 B, rounded.
inline uint8_t luma8(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}
inline uint16_t luma16(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint16_t>((uint64_t{299} * r + uint64_t{587} * g + uint64_t{114} * b + 500) / 1000);
}

// The services without their fault-injection counting, for hostkit's own use.
int32_t initBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel);
int32_t allocateBitmap(BitmapHandle* bitmap);
int32_t copyBitmap(BitmapHandle* destination, const BitmapHandle* source);
// Frees pixels and palette: the end of the handle's life.
void disposeHandle(BitmapHandle* bitmap);

}  // namespace hostkit::detail
