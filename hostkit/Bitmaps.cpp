// Bitmap services of the stand-in host: descriptors, pixel storage, palettes,
// row access, copies and fills, and the accounting of accesses and frees.
//
// Every row transfer clips against both the descriptor (row range, row
// length) and the storage actually held, so a descriptor the caller changed
// by hand can never make a service reach outside the storage.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostkit/BitmapStore.h"
#include "hostkit/Faults.h"
#include "hostkit/ReleaseJournal.h"

namespace hostkit::detail {
namespace {

// The sum of hostAccessCount over the handles, as long as the counts change through
// hostBitmapAccess and hostBitmapRelease, which move both together.
std::atomic<int32_t> gOpenAccesses{0};
// Compared by address in hostBitmapFree and never dereferenced, so the watched handle may go away
// while it is still stored here.
std::atomic<const void*> gWatchedHandle{nullptr};
std::atomic<int32_t> gWatchedFrees{0};

// The zero goes in first and the pointer last: pointer is what pixels and palette read back, so
// its store must be the one that stands.
void setPointer(HostPointerSlot& slot, void* p) {
  slot.bits = 0;
  slot.pointer = p;
}

// Holds the kOwnsPixels and kOwnsPalette bits. Unlike ownership it does not check hostMagic, so a
// caller must adopt the handle or test isKnown first, or it works on uninitialised bits.
uint8_t& ownershipByte(BitmapHandle* bitmap) { return bitmap->hostReserved[0]; }

// True when the handle lies inside a live block of the module's allocator:
// a handle the module made for its own work, which goes away with the block.
bool insideModuleBlock(const void* handle) {
  // The addresses are compared as integers, and the distance from the start is tested instead of
  // start + bytes, which could wrap around. The end of a block is exclusive: in a block of 100
  // bytes, distance 99 is inside and 100 is not.
  const auto address = reinterpret_cast<uintptr_t>(handle);
  for (const LiveBlock& block : liveBlocks()) {
    const auto start = reinterpret_cast<uintptr_t>(block.address);
    if (address >= start && address - start < block.bytes) return true;
  }
  return false;
}

// Where a row transfer may go: the byte offset inside the storage and the
// number of bytes, clipped to the row and to the storage. 0 bytes when the
// row or column lies outside.
struct RowSpan {
  uint8_t* start = nullptr;
  int32_t bytes = 0;
};

// The column counts pixels but the length counts bytes. A column inside a byte starts at that
// byte: at 1 bit per pixel, column 12 gives offset 12 / 8 = 1, so the span begins with pixel 8.
RowSpan rowSpan(const BitmapHandle* bitmap, int32_t row, int32_t column, int32_t bytes) {
  RowSpan span;
  uint8_t* storage = pixels(bitmap);
  if (storage == nullptr || row < 0 || row >= bitmap->height || column < 0 || bytes <= 0) return span;
  const int64_t rowLength = bitmap->bytesPerLine;
  if (rowLength <= 0 || !validDepth(bitmap->bitsPerPixel)) return span;
  const int64_t offset = static_cast<int64_t>(column) * bitmap->bitsPerPixel / 8;
  if (offset >= rowLength) return span;
  const int64_t rowStart = static_cast<int64_t>(row) * rowLength;
  const int64_t held = pixelBytes(bitmap);
  if (rowStart + offset >= held) return span;
  // Cuts first at the end of the row, then at the end of the storage. With a row length of 32,
  // offset 30 and 10 bytes asked for, 2 remain; the second cut matters when the descriptor claims
  // more rows than the storage holds. The offset tests above ensure that n is at least 1.
  int64_t n = std::min<int64_t>(bytes, rowLength - offset);
  n = std::min<int64_t>(n, held - rowStart - offset);
  span.start = storage + rowStart + offset;
  span.bytes = static_cast<int32_t>(n);
  return span;
}

// Compares squared distances in RGB. The strict comparison lets the lowest index win among equal
// or duplicate colours, and a count of 0 would give index 0.
int nearestEntry(const PaletteEntry* entries, int count, uint8_t r, uint8_t g, uint8_t b) {
  int best = 0;
  int64_t bestDistance = INT64_MAX;
  for (int i = 0; i < count; ++i) {
    const int64_t dr = entries[i].red - r, dg = entries[i].green - g, db = entries[i].blue - b;
    const int64_t distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

// The index that stands for a colour in a palette image: the nearest palette
// entry, or the nearest level of the grey ramp when there is no palette.
uint8_t indexFor(const BitmapHandle* bitmap, uint8_t r, uint8_t g, uint8_t b) {
  // Valid only for 1, 4 and 8 bits, giving 2, 16 and 256 levels; hostBitmapFill calls it for no
  // other depth.
  const int levels = 1 << bitmap->bitsPerPixel;
  const PaletteEntry* entries = palette(bitmap);
  if (entries != nullptr) {
    int count = bitmap->colorCount;
    // A count that is unset or larger than the depth can address falls back to all its levels, so
    // the index fits the pixel. The palette block has 256 entries, so reading that many stays
    // inside it.
    if (count <= 0 || count > levels) count = levels;
    return static_cast<uint8_t>(nearestEntry(entries, count, r, g, b));
  }
  // At 4 bits the step is 255 / 15 = 17, and luma 128 gives (128 + 8) / 17 = 7.99, cut to 7. At 1
  // bit the step is 255, so luma 127 gives 0 and 128 gives 1.
  const int step = 255 / (levels - 1);
  return static_cast<uint8_t>((luma8(r, g, b) + step / 2) / step);
}

}  // namespace

bool validDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
      return true;
    default:
      return false;
  }
}

// Rounds the row up to a multiple of 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) >> 3
// is 33, and clearing the two low bits leaves 32. The product is taken in 64 bits because a large
// width would overflow 32.
int64_t rowBytesFor(int32_t width, int32_t bitsPerPixel) {
  if (width < 0 || bitsPerPixel <= 0) return -1;
  return ((static_cast<int64_t>(width) * bitsPerPixel + 31) >> 3) & ~int64_t{3};
}

// Without the padding, so that 9 pixels of 1 bit need (9 + 7) / 8 = 2 bytes where rowBytesFor
// gives 4.
int64_t packedRowBytes(int32_t width, int32_t bitsPerPixel) {
  if (width < 0 || bitsPerPixel <= 0) return -1;
  return (static_cast<int64_t>(width) * bitsPerPixel + 7) / 8;
}

// Either output pointer may be null, and both stay unwritten on failure. A width or height of zero
// is accepted and gives a total of 0.
int32_t storageFor(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t* bytesPerLine,
                   int32_t* totalBytes) {
  if (width < 0 || height < 0 || !validDepth(bitsPerPixel)) return STATUS_BAD_PARAMETER;
  const int64_t rowLength = rowBytesFor(width, bitsPerPixel);
  // The row is tested before the multiplication, which keeps the product within 64 bits. After
  // both tests the results are at most 2^30 and fit the int32_t outputs.
  if (rowLength > kMaxPixelBytes) return STATUS_NO_MEMORY;
  const int64_t total = rowLength * height;  // both below 2^31: no overflow
  if (total > kMaxPixelBytes) return STATUS_NO_MEMORY;
  if (bytesPerLine != nullptr) *bytesPerLine = static_cast<int32_t>(rowLength);
  if (totalBytes != nullptr) *totalBytes = static_cast<int32_t>(total);
  return STATUS_OK;
}

bool isKnown(const BitmapHandle* bitmap) { return bitmap != nullptr && bitmap->hostMagic == kBitmapMagic; }

// Must run before the private members are used for the first time, since until hostMagic is set
// their contents mean nothing. On a known handle it changes nothing, so the setters can call it
// freely without losing storage or the access count.
void adopt(BitmapHandle* bitmap) {
  if (isKnown(bitmap)) return;
  bitmap->hostAccessCount = 0;
  setPointer(bitmap->hostPixels, nullptr);
  setPointer(bitmap->hostPalette, nullptr);
  bitmap->hostPixelBytes = 0;
  std::memset(bitmap->hostReserved, 0, sizeof bitmap->hostReserved);
  bitmap->hostMagic = kBitmapMagic;
}

// Null for a null or unknown handle as well as for one without storage, so callers need only one
// test.
uint8_t* pixels(const BitmapHandle* bitmap) {
  return isKnown(bitmap) ? static_cast<uint8_t*>(bitmap->hostPixels.pointer) : nullptr;
}

int32_t pixelBytes(const BitmapHandle* bitmap) {
  return pixels(bitmap) != nullptr ? bitmap->hostPixelBytes : 0;
}

PaletteEntry* palette(const BitmapHandle* bitmap) {
  return isKnown(bitmap) ? static_cast<PaletteEntry*>(bitmap->hostPalette.pointer) : nullptr;
}

uint8_t ownership(const BitmapHandle* bitmap) { return isKnown(bitmap) ? bitmap->hostReserved[0] : 0; }

PaletteEntry* newPalette(const PaletteEntry* source) {
  auto* entries = static_cast<PaletteEntry*>(std::calloc(kPaletteEntries, sizeof(PaletteEntry)));
  if (entries != nullptr && source != nullptr)
    std::memcpy(entries, source, kPaletteEntries * sizeof(PaletteEntry));
  return entries;
}

void deletePalette(PaletteEntry* entries) { std::free(entries); }

// Can be repeated: the pointer, size and ownership bit are cleared together, so a second call
// finds nothing to free. Borrowed storage is only forgotten, because its owner still uses it.
void releasePixels(BitmapHandle* bitmap) {
  if (!isKnown(bitmap)) return;
  if ((ownershipByte(bitmap) & kOwnsPixels) != 0)
    deleteStorage(static_cast<uint8_t*>(bitmap->hostPixels.pointer));
  setPointer(bitmap->hostPixels, nullptr);
  bitmap->hostPixelBytes = 0;
  ownershipByte(bitmap) &= static_cast<uint8_t>(~kOwnsPixels);
  bitmap->flags &= ~BITMAP_FLAG_OWNS_STORAGE;
}

void releasePalette(BitmapHandle* bitmap) {
  if (!isKnown(bitmap)) return;
  if ((ownershipByte(bitmap) & kOwnsPalette) != 0)
    deletePalette(static_cast<PaletteEntry*>(bitmap->hostPalette.pointer));
  setPointer(bitmap->hostPalette, nullptr);
  ownershipByte(bitmap) &= static_cast<uint8_t>(~kOwnsPalette);
}

// The old storage is released before the new pointer goes in, so storage must not be the block
// this handle already owns. The release also clears the ownership bit and the flag, which is why
// the unowned case needs no code.
void setPixels(BitmapHandle* bitmap, uint8_t* storage, int32_t bytes, bool owned) {
  adopt(bitmap);
  releasePixels(bitmap);
  setPointer(bitmap->hostPixels, storage);
  bitmap->hostPixelBytes = bytes;
  if (owned) {
    ownershipByte(bitmap) |= kOwnsPixels;
    bitmap->flags |= BITMAP_FLAG_OWNS_STORAGE;
  }
}

void takePalette(BitmapHandle* bitmap, PaletteEntry* entries) {
  adopt(bitmap);
  releasePalette(bitmap);
  setPointer(bitmap->hostPalette, entries);
  ownershipByte(bitmap) |= kOwnsPalette;
}

// Both releases happen before source is read, so source must be a different handle. No ownership
// bit is set afterwards, so a later release drops the pointers without freeing; the view is usable
// only while the source keeps its storage and palette.
void borrow(BitmapHandle* bitmap, const BitmapHandle* source) {
  adopt(bitmap);
  releasePixels(bitmap);
  releasePalette(bitmap);
  setPointer(bitmap->hostPixels, pixels(source));
  bitmap->hostPixelBytes = pixelBytes(source);
  setPointer(bitmap->hostPalette, palette(source));
}

// Call this before writing to a palette; writing through a borrowed pointer would change the
// lender's colours. When memory runs out the handle keeps the palette it had.
PaletteEntry* ownPalette(BitmapHandle* bitmap) {
  adopt(bitmap);
  if ((ownershipByte(bitmap) & kOwnsPalette) != 0) return palette(bitmap);
  PaletteEntry* entries = newPalette(palette(bitmap));  // a borrowed palette is copied
  if (entries == nullptr) return nullptr;
  // Nothing is released here: a palette that was present but not owned belongs to another handle,
  // and its pointer can simply be replaced.
  setPointer(bitmap->hostPalette, entries);
  ownershipByte(bitmap) |= kOwnsPalette;
  return entries;
}

// Writes the whole block of 256, so no entry of an earlier palette survives past count. The
// product must stay within 255: 16 levels with step 17 end at 15 * 17 = 255, and 2 levels with
// step 255 at 255.
bool setGreyRamp(BitmapHandle* bitmap, int count, int step) {
  PaletteEntry* entries = ownPalette(bitmap);
  if (entries == nullptr) return false;
  for (int i = 0; i < kPaletteEntries; ++i) {
    const auto level = static_cast<uint8_t>(i < count ? i * step : 0);
    entries[i] = PaletteEntry{level, level, level, 0};
  }
  return true;
}

bool servesGeometry(const BitmapHandle* bitmap) {
  if (bitmap == nullptr || bitmap->width < 0 || bitmap->height < 0 || !validDepth(bitmap->bitsPerPixel))
    return false;
  const int64_t needed = packedRowBytes(bitmap->width, bitmap->bitsPerPixel);
  // An empty bitmap passes even without storage, since there is no pixel to read or write.
  if (bitmap->height == 0 || needed == 0) return true;
  if (bitmap->bytesPerLine < needed || pixels(bitmap) == nullptr) return false;
  // Each row counts at its full length, the last one included, so storage that ends right after
  // the last pixel and lacks the padding is refused.
  return static_cast<int64_t>(bitmap->bytesPerLine) * bitmap->height <= pixelBytes(bitmap);
}

// The leftmost pixel sits in the high bits. At 1 bit, pixel 10 is in byte 1 after a shift of 7 - 2
// = 5; at 4 bits, pixel 3 is the low half of byte 1. Any depth other than 1 is read as 4, and x is
// not checked.
uint8_t packedIndex(const uint8_t* row, int32_t x, int32_t bitsPerPixel) {
  if (bitsPerPixel == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1;
  return (x & 1) == 0 ? row[x >> 1] >> 4 : row[x >> 1] & 0x0F;
}

// Reads the byte and replaces one pixel in it, so the neighbours survive. Value bits that do not
// fit the pixel are dropped.
void setPackedIndex(uint8_t* row, int32_t x, int32_t bitsPerPixel, uint8_t value) {
  if (bitsPerPixel == 1) {
    const auto mask = static_cast<uint8_t>(0x80 >> (x & 7));
    row[x >> 3] = static_cast<uint8_t>((value & 1) != 0 ? row[x >> 3] | mask : row[x >> 3] & ~mask);
  } else if ((x & 1) == 0) {
    row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0x0F) | (value << 4));
  } else {
    row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0xF0) | (value & 0x0F));
  }
}

// The row must hold all of the width's pixels and out must have room for width samples; neither is
// checked here, and convertInPlace calls servesGeometry first. An unknown depth leaves out
// unwritten.
void decodeRow(const BitmapHandle* bitmap, const uint8_t* row, Rgba16* out) {
  const int32_t width = bitmap->width;
  switch (bitmap->bitsPerPixel) {
    case 1:
    case 4:
    case 8: {
      const PaletteEntry* entries = palette(bitmap);
      const int depth = bitmap->bitsPerPixel;
      const int step = 255 / ((1 << depth) - 1);  // grey ramp when there is no palette
      for (int32_t x = 0; x < width; ++x) {
        // An 8-bit index reaches at most 255 and the palette block has 256 entries, so the lookup
        // needs no range check, whatever colorCount says.
        const uint8_t index = depth == 8 ? row[x] : packedIndex(row, x, depth);
        uint32_t r, g, b;
        if (entries != nullptr) {
          r = entries[index].red, g = entries[index].green, b = entries[index].blue;
        } else {
          r = g = b = static_cast<uint32_t>(index * step);
        }
        // The factor 257 repeats the byte in both halves, so 0x80 becomes 0x8080 and 255 becomes
        // exactly 65535. Taking the high byte later gives back the original value.
        out[x] = Rgba16{static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
                        static_cast<uint16_t>(b * 257), 0xFFFF};
      }
      break;
    }
    case 16:
      for (int32_t x = 0; x < width; ++x) {
        // Samples of 16 bits are stored high byte first, whatever the byte order of the machine.
        const auto v = static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]);
        out[x] = Rgba16{v, v, v, 0xFFFF};
      }
      break;
    case 24:
    case 32: {
      const int stride = bitmap->bitsPerPixel / 8;
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + static_cast<int64_t>(x) * stride;
        out[x] = Rgba16{static_cast<uint16_t>(p[0] * 257), static_cast<uint16_t>(p[1] * 257),
                        static_cast<uint16_t>(p[2] * 257),
                        static_cast<uint16_t>(stride == 4 ? p[3] * 257 : 0xFFFF)};
      }
      break;
    }
    case 48:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + static_cast<int64_t>(x) * 6;
        out[x] = Rgba16{static_cast<uint16_t>(p[0] << 8 | p[1]), static_cast<uint16_t>(p[2] << 8 | p[3]),
                        static_cast<uint16_t>(p[4] << 8 | p[5]), 0xFFFF};
      }
      break;
    default:
      break;
  }
}

// Describes a bitmap without giving it storage; allocateBitmap does that. Size and depth are
// checked first, so a refused call leaves the handle and its old pixels alone. On a known handle
// the access count carries on.
int32_t initBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel) {
  int32_t bytesPerLine = 0;
  const int32_t status = storageFor(width, height, bitsPerPixel, &bytesPerLine, nullptr);
  if (status != STATUS_OK) return status;
  adopt(bitmap);
  releasePixels(bitmap);
  releasePalette(bitmap);
  bitmap->structSize = BITMAP_HANDLE_SIZE;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->bytesPerLine = bytesPerLine;
  bitmap->flags = 0;
  bitmap->colorCount = 0;
  bitmap->orientation = ORIENTATION_TOP_DOWN;
  bitmap->colorOrder = 0;
  bitmap->xResolution = 0;
  bitmap->yResolution = 0;
  bitmap->lowBit = 0;
  bitmap->highBit = 0;
  bitmap->minValue = 0;
  bitmap->maxValue = 0;
  return STATUS_OK;
}

// Takes size and depth from the descriptor and replaces its row length with the computed one. The
// new storage is made before setPixels releases the old, so a failure keeps the old pixels, but
// for a moment both count against the bitmap limit.
int32_t allocateBitmap(BitmapHandle* bitmap) {
  int32_t bytesPerLine = 0, total = 0;
  const int32_t status =
      storageFor(bitmap->width, bitmap->height, bitmap->bitsPerPixel, &bytesPerLine, &total);
  if (status != STATUS_OK) return status;
  uint8_t* storage = newStorage(total);
  if (storage == nullptr) return STATUS_NO_MEMORY;
  setPixels(bitmap, storage, total, true);
  bitmap->bytesPerLine = bytesPerLine;
  return STATUS_OK;
}

int32_t copyBitmap(BitmapHandle* destination, const BitmapHandle* source) {
  // Without this the releases below would free the pixels of the source itself.
  if (destination == source) return STATUS_OK;
  // Everything new is made first, so that a failure leaves the destination as it was.
  const uint8_t* sourcePixels = pixels(source);
  const int32_t bytes = pixelBytes(source);
  uint8_t* storage = nullptr;
  if (sourcePixels != nullptr) {
    storage = newStorage(bytes);
    if (storage == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(storage, sourcePixels, static_cast<size_t>(bytes));
  }
  PaletteEntry* entries = nullptr;
  if (palette(source) != nullptr) {
    entries = newPalette(palette(source));
    if (entries == nullptr) {
      deleteStorage(storage);
      return STATUS_NO_MEMORY;
    }
  }
  adopt(destination);
  releasePixels(destination);
  releasePalette(destination);
  // The copy stops before hostAccessCount, so the destination keeps its own count of open
  // accesses. An unknown source has neither pixels nor palette here, and only its description is
  // copied.
  std::memcpy(destination, source, offsetof(BitmapHandle, hostAccessCount));
  destination->structSize = BITMAP_HANDLE_SIZE;
  // The flag just copied speaks of the source's storage. It is cleared here, and setPixels sets it
  // again only when the destination received storage of its own.
  destination->flags &= ~BITMAP_FLAG_OWNS_STORAGE;
  if (storage != nullptr) setPixels(destination, storage, bytes, true);
  if (entries != nullptr) takePalette(destination, entries);
  return STATUS_OK;
}

// The handle stays known and empty, so it can be disposed of again or filled anew.
void disposeHandle(BitmapHandle* bitmap) {
  if (!isKnown(bitmap)) return;
  releasePixels(bitmap);
  releasePalette(bitmap);
}

int32_t openAccessCount() { return gOpenAccesses.load(); }

}  // namespace hostkit::detail

using namespace hostkit::detail;
using hostkit::Service;

extern "C" {

int32_t HOST_CALL hostBitmapInit(BitmapHandle* bitmap, int32_t structSize, int32_t width, int32_t height,
                                 int32_t bitsPerPixel) {
  int32_t value = 0;
  // When countCall returns true the call ends with the value it supplied, before the arguments are
  // looked at. The other services that count their calls do the same.
  if (countCall(Service::BitmapInit, &value)) return value;
  if (bitmap == nullptr || structSize != BITMAP_HANDLE_SIZE) return STATUS_BAD_PARAMETER;
  return initBitmap(bitmap, width, height, bitsPerPixel);
}

int32_t HOST_CALL hostBitmapAllocate(BitmapHandle* bitmap, int32_t mode) {
  int32_t value = 0;
  if (countCall(Service::BitmapAllocate, &value)) return value;
  if (bitmap == nullptr || mode != HOST_ALLOCATE_STORAGE) return STATUS_BAD_PARAMETER;
  return allocateBitmap(bitmap);
}

int32_t HOST_CALL hostBitmapAccess(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return STATUS_BAD_PARAMETER;
  adopt(bitmap);
  // A negative count is brought back to 0 first, so that this access leaves it at 1 and the
  // matching release is counted.
  if (bitmap->hostAccessCount < 0) bitmap->hostAccessCount = 0;
  ++bitmap->hostAccessCount;
  gOpenAccesses.fetch_add(1);
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapRelease(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return STATUS_BAD_PARAMETER;
  hostkit::detail::journalRecord("release bitmap", bitmap);
  // Releasing a bitmap that was never accessed is harmless.
  if (isKnown(bitmap) && bitmap->hostAccessCount > 0) {
    // Both counters go down only when the handle has an access open, so surplus releases cannot
    // push the process-wide count below the accesses that remain.
    --bitmap->hostAccessCount;
    gOpenAccesses.fetch_sub(1);
  }
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapFree(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return STATUS_BAD_PARAMETER;
  hostkit::detail::journalRecord("free bitmap", bitmap);
  // Counted before the test for a known handle, so freeing a handle that no service has set up is
  // seen too.
  if (gWatchedHandle.load() == bitmap) gWatchedFrees.fetch_add(1);
  if (!isKnown(bitmap)) {
    bitmap->flags &= ~BITMAP_FLAG_OWNS_STORAGE;  // a handle with no storage: nothing to free
    return STATUS_OK;
  }
  releasePixels(bitmap);
  // The palette stays, so that a host reads it from its destination after a
  // load. A handle the module made inside one of its own blocks goes away
  // with the block: its palette goes now, or nothing could ever free it.
  if (palette(bitmap) != nullptr && ((ownership(bitmap) & kOwnsPalette) == 0 || insideModuleBlock(bitmap))) {
    // A borrowed palette is only unlinked here, while an owned one is freed. An owned palette
    // outside module blocks lives on until disposeHandle or a later service releases it.
    releasePalette(bitmap);
  }
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapCopy(BitmapHandle* destination, const BitmapHandle* source, int32_t structSize) {
  int32_t value = 0;
  if (countCall(Service::BitmapCopy, &value)) return value;
  if (destination == nullptr || source == nullptr || structSize != BITMAP_HANDLE_SIZE)
    return STATUS_BAD_PARAMETER;
  return copyBitmap(destination, source);
}

int32_t HOST_CALL hostBitmapFill(BitmapHandle* bitmap, int32_t color) {
  int32_t value = 0;
  if (countCall(Service::BitmapFill, &value)) return value;
  if (bitmap == nullptr) return STATUS_BAD_PARAMETER;
  // Comes before servesGeometry, so an empty bitmap succeeds whatever its depth or row length
  // says.
  if (bitmap->width == 0 || bitmap->height == 0) return STATUS_OK;
  if (!servesGeometry(bitmap)) return STATUS_BAD_PARAMETER;
  // The colour is 0xRRGGBB.
  const auto r = static_cast<uint8_t>(color >> 16), g = static_cast<uint8_t>(color >> 8),
             b = static_cast<uint8_t>(color);
  const int32_t depth = bitmap->bitsPerPixel;
  uint8_t pixel[6] = {};
  int pixelSize = depth / 8;
  switch (depth) {
    case 1:
    case 4: {
      const uint8_t index = indexFor(bitmap, r, g, b);
      // One byte holds several equal pixels: index 5 at 4 bits becomes 0x55, and index 1 at 1 bit
      // becomes 0xFF. With pixelSize 1 the loop below can then use memset, where depth / 8 would
      // be 0.
      pixel[0] = static_cast<uint8_t>(depth == 1 ? (index != 0 ? 0xFF : 0x00) : index * 0x11);
      pixelSize = 1;
      break;
    }
    case 8:
      pixel[0] = palette(bitmap) != nullptr ? indexFor(bitmap, r, g, b) : luma8(r, g, b);
      break;
    case 16: {
      const uint16_t v = static_cast<uint16_t>(luma8(r, g, b) * 257);
      pixel[0] = static_cast<uint8_t>(v >> 8), pixel[1] = static_cast<uint8_t>(v);
      break;
    }
    case 24:
    case 32:
      pixel[0] = r, pixel[1] = g, pixel[2] = b, pixel[3] = 255;
      break;
    case 48:
      // Repeating the byte equals multiplying by 257, as decodeRow widens 8-bit values, so 255
      // becomes 65535.
      pixel[0] = pixel[1] = r, pixel[2] = pixel[3] = g, pixel[4] = pixel[5] = b;
      break;
    default:
      return STATUS_BAD_PARAMETER;
  }
  // Only the pixel bytes are written and the row padding is left alone. For depths of 16 and more
  // this is width * pixelSize, so the last memcpy ends exactly at the end of the row's pixels.
  const int64_t rowPixelBytes = packedRowBytes(bitmap->width, depth);
  uint8_t* storage = pixels(bitmap);
  for (int32_t y = 0; y < bitmap->height; ++y) {
    uint8_t* row = storage + static_cast<int64_t>(y) * bitmap->bytesPerLine;
    if (pixelSize == 1) {
      std::memset(row, pixel[0], static_cast<size_t>(rowPixelBytes));
    } else {
      for (int64_t i = 0; i < rowPixelBytes; i += pixelSize)
        std::memcpy(row + i, pixel, static_cast<size_t>(pixelSize));
    }
  }
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapGrayPalette(BitmapHandle* bitmap) {
  if (bitmap == nullptr) return STATUS_BAD_PARAMETER;
  if (!setGreyRamp(bitmap, kPaletteEntries, 1)) return STATUS_NO_MEMORY;
  // The count is 256 whatever the depth; indexFor cuts it back to the levels that the depth can
  // address.
  bitmap->colorCount = kPaletteEntries;
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapSetPalette(BitmapHandle* bitmap, const PaletteEntry* entries, int32_t count) {
  if (bitmap == nullptr || count < 0 || count > kPaletteEntries || (entries == nullptr && count > 0)) {
    return STATUS_BAD_PARAMETER;
  }
  PaletteEntry* own = ownPalette(bitmap);
  if (own == nullptr) return STATUS_NO_MEMORY;
  // Entries from count upward become zero instead of keeping older colours. A count of 0 is
  // allowed and leaves an all-zero palette.
  std::memset(own, 0, kPaletteEntries * sizeof(PaletteEntry));
  if (count > 0) std::memcpy(own, entries, static_cast<size_t>(count) * sizeof(PaletteEntry));
  bitmap->colorCount = count;
  return STATUS_OK;
}

// Returns the number of bytes copied, which may be less than asked for; the rest of the buffer is
// not written. Bad arguments and rows outside the bitmap give 0, not a status code.
int32_t HOST_CALL hostBitmapGetRow(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t bytes) {
  if (bitmap == nullptr || buffer == nullptr) return 0;
  const RowSpan span = rowSpan(bitmap, row, 0, bytes);
  if (span.bytes > 0) std::memcpy(buffer, span.start, static_cast<size_t>(span.bytes));
  return span.bytes;
}

int32_t HOST_CALL hostBitmapGetRowPart(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t column,
                                       int32_t bytes) {
  int32_t value = 0;
  if (countCall(Service::BitmapGetRowPart, &value)) return value;
  if (bitmap == nullptr || buffer == nullptr) return 0;
  const RowSpan span = rowSpan(bitmap, row, column, bytes);
  if (span.bytes > 0) std::memcpy(buffer, span.start, static_cast<size_t>(span.bytes));
  return span.bytes;
}

int32_t HOST_CALL hostBitmapPutRowPart(BitmapHandle* bitmap, const void* buffer, int32_t row, int32_t column,
                                       int32_t bytes) {
  int32_t value = 0;
  if (countCall(Service::BitmapPutRowPart, &value)) return value;
  if (bitmap == nullptr || buffer == nullptr) return 0;
  const RowSpan span = rowSpan(bitmap, row, column, bytes);
  // The move allows the buffer to overlap the destination, as when it points into another row of
  // the same storage obtained from bitmapRow.
  if (span.bytes > 0) std::memmove(span.start, buffer, static_cast<size_t>(span.bytes));
  return span.bytes;
}

}  // extern "C"

namespace hostkit {

// Returns 0 for a negative width, a depth that is not positive or a length beyond int32_t. It does
// not ask validDepth, so a depth such as 2 still gets a length.
int32_t bytesPerLineFor(int32_t width, int32_t bitsPerPixel) {
  const int64_t rowLength = detail::rowBytesFor(width, bitsPerPixel);
  return rowLength < 0 || rowLength > INT32_MAX ? 0 : static_cast<int32_t>(rowLength);
}

void describeBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (bitmap == nullptr) return;
  // Must come before the memset, which would wipe the pointers and leak the blocks they own.
  detail::disposeHandle(bitmap);
  const int32_t accesses = detail::isKnown(bitmap) ? bitmap->hostAccessCount : 0;
  std::memset(bitmap, 0, sizeof *bitmap);
  detail::adopt(bitmap);
  // The count is carried over the wipe so that accesses still open can be released and the
  // process-wide total returns to where it was.
  bitmap->hostAccessCount = accesses;
  bitmap->structSize = BITMAP_HANDLE_SIZE;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->bytesPerLine = bytesPerLineFor(width, bitsPerPixel);
  bitmap->orientation = ORIENTATION_TOP_DOWN;
}

// If the allocation fails, the handle is left described but without pixels, because initBitmap has
// already released the old ones.
int32_t createBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (bitmap == nullptr) return STATUS_BAD_PARAMETER;
  const int32_t status = detail::initBitmap(bitmap, width, height, bitsPerPixel);
  if (status != STATUS_OK) return status;
  return detail::allocateBitmap(bitmap);
}

void disposeBitmap(BitmapHandle* bitmap) {
  if (bitmap != nullptr) detail::disposeHandle(bitmap);
}

uint8_t* bitmapRow(const BitmapHandle* bitmap, int32_t row) {
  if (bitmap == nullptr) return nullptr;
  // Only a row that lies wholly inside the storage: the caller may use all of it.
  const detail::RowSpan span = detail::rowSpan(bitmap, row, 0, bitmap->bytesPerLine);
  // A clipped span is shorter than the row and gives null. A row length of zero or below also ends
  // in null, since rowSpan then returns an empty span. The pointer leads into the live storage and
  // lasts until that storage is released.
  return span.bytes == bitmap->bytesPerLine ? span.start : nullptr;
}

// Points at the handle's current palette, not a copy, and is null for a handle that is unknown or
// has none.
const PaletteEntry* bitmapPalette(const BitmapHandle* bitmap) { return detail::palette(bitmap); }

int32_t openBitmapAccessCount() { return detail::openAccessCount(); }

// One handle is watched at a time, and each call starts the count again at 0. Null watches
// nothing, because hostBitmapFree returns on null before it compares.
void watchBitmapFree(const BitmapHandle* bitmap) {
  detail::gWatchedHandle.store(bitmap);
  detail::gWatchedFrees.store(0);
}

int32_t watchedBitmapFreeCount() { return detail::gWatchedFrees.load(); }

}  // namespace hostkit
