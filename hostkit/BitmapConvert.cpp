// Depth conversion of bitmaps among 1, 4, 8, 16, 24, 32 and 48 bits per
// pixel. Pixels go through 16-bit RGBA samples (palette entries resolved);
// grey targets take the luma 0.299 R + 0.587 G + 0.114 B. A palette image
// that grows to a deeper palette depth (1 to 4 or 8, 4 to 8) keeps its
// indices and palette, so no colour is lost.
#include <cstring>
#include <new>
#include <vector>

#include "hostkit/BitmapStore.h"

namespace hostkit::detail {
namespace {

// The depth has already passed validDepth where this is called, so at or below 8 it can only be 1,
// 4 or 8.
bool isPaletteDepth(int32_t depth) { return depth <= 8; }

// Packs width samples into one stored row of the target depth. The 1- and 4-bit cases go through
// setPackedIndex, which changes only the bits of its own pixel, so the rest of the row keeps what
// out held; convertInPlace passes zero-filled storage.
void encodeRow(const Rgba16* in, int32_t width, int32_t target, bool sixteenBitSource, uint8_t* out) {
  for (int32_t x = 0; x < width; ++x) {
    const Rgba16& p = in[x];
    switch (target) {
      case 1:
        // The cut lies in the middle: luma 127 gives index 0 and 128 gives 1, which
        // setTargetPalette then makes black and white.
        setPackedIndex(out, x, 1, luma8(p.r >> 8, p.g >> 8, p.b >> 8) >= 128 ? 1 : 0);
        break;
      case 4:
        // Rounds the luma to the nearest of 16 levels: 128 gives (1920 + 127) / 255 = 8, and entry
        // 8 of the ramp made for this depth is 8 * 17 = 136.
        setPackedIndex(out, x, 4,
                       static_cast<uint8_t>((luma8(p.r >> 8, p.g >> 8, p.b >> 8) * 15 + 127) / 255));
        break;
      case 8:
        out[x] = luma8(p.r >> 8, p.g >> 8, p.b >> 8);
        break;
      case 16: {
        // A source with 8 bits per channel is rounded at 8 bits and then widened, so 128 becomes
        // 0x8080 with both bytes equal. Only 16- and 48-bit sources have finer levels worth
        // keeping.
        const uint16_t v = sixteenBitSource
                               ? luma16(p.r, p.g, p.b)
                               : static_cast<uint16_t>(luma8(p.r >> 8, p.g >> 8, p.b >> 8) * 257);
        // High byte first, the order in which decodeRow reads 16-bit samples back.
        out[2 * x] = static_cast<uint8_t>(v >> 8);
        out[2 * x + 1] = static_cast<uint8_t>(v);
        break;
      }
      case 24:
      case 32: {
        const int stride = target / 8;
        uint8_t* q = out + static_cast<int64_t>(x) * stride;
        q[0] = static_cast<uint8_t>(p.r >> 8), q[1] = static_cast<uint8_t>(p.g >> 8),
        q[2] = static_cast<uint8_t>(p.b >> 8);
        if (stride == 4) q[3] = static_cast<uint8_t>(p.a >> 8);
        break;
      }
      case 48: {
        uint8_t* q = out + static_cast<int64_t>(x) * 6;
        q[0] = static_cast<uint8_t>(p.r >> 8), q[1] = static_cast<uint8_t>(p.r);
        q[2] = static_cast<uint8_t>(p.g >> 8), q[3] = static_cast<uint8_t>(p.g);
        q[4] = static_cast<uint8_t>(p.b >> 8), q[5] = static_cast<uint8_t>(p.b);
        break;
      }
      default:
        break;
    }
  }
}

// The palette a converted image carries: grey levels for 8 and 4 bits, black
// and white for 1 bit, none for the direct depths. False when out of memory.
bool setTargetPalette(BitmapHandle* bitmap, int32_t target) {
  switch (target) {
    case 8:
      if (!setGreyRamp(bitmap, 256, 1)) return false;
      bitmap->colorCount = 256;
      return true;
    case 4:
      if (!setGreyRamp(bitmap, 16, 17)) return false;
      bitmap->colorCount = 16;
      return true;
    case 1:
      if (!setGreyRamp(bitmap, 2, 255)) return false;
      bitmap->colorCount = 2;
      return true;
    default:
      releasePalette(bitmap);
      bitmap->colorCount = 0;
      return true;
  }
}

// Builds the new rows in separate storage and swaps them in at the end, so an error before that
// leaves pixels, depth and row length as they were. Equal depths succeed without touching
// anything.
int32_t convertInPlace(BitmapHandle* bitmap, int32_t target) {
  const int32_t source = bitmap->bitsPerPixel;
  if (!validDepth(source) || !validDepth(target)) return STATUS_BAD_PARAMETER;
  if (source == target) return STATUS_OK;
  int32_t bytesPerLine = 0, total = 0;
  const int32_t status = storageFor(bitmap->width, bitmap->height, target, &bytesPerLine, &total);
  if (status != STATUS_OK) return status;
  const bool keepIndices = isPaletteDepth(source) && isPaletteDepth(target) && target > source;

  if (pixels(bitmap) == nullptr) {
    // A descriptor without storage: only the description changes.
    adopt(bitmap);
    // The palette is the only step here that can fail, so it comes before the descriptor fields
    // change.
    if (!keepIndices && !setTargetPalette(bitmap, target)) return STATUS_NO_MEMORY;
    bitmap->bitsPerPixel = target;
    bitmap->bytesPerLine = bytesPerLine;
    return STATUS_OK;
  }
  if (!servesGeometry(bitmap)) return STATUS_BAD_PARAMETER;

  uint8_t* storage = newStorage(total);
  if (storage == nullptr) return STATUS_NO_MEMORY;
  const int32_t width = bitmap->width;
  const uint8_t* from = pixels(bitmap);
  if (keepIndices) {
    for (int32_t y = 0; y < bitmap->height; ++y) {
      const uint8_t* in = from + static_cast<int64_t>(y) * bitmap->bytesPerLine;
      uint8_t* out = storage + static_cast<int64_t>(y) * bytesPerLine;
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t index = packedIndex(in, x, source);
        if (target == 8) {
          out[x] = index;
        } else {
          setPackedIndex(out, x, target, index);
        }
      }
    }
  } else {
    std::vector<Rgba16> samples;
    try {
      samples.resize(static_cast<size_t>(width));
    } catch (const std::bad_alloc&) {
      deleteStorage(storage);
      return STATUS_NO_MEMORY;
    }
    const bool sixteenBit = source == 16 || source == 48;
    for (int32_t y = 0; y < bitmap->height; ++y) {
      decodeRow(bitmap, from + static_cast<int64_t>(y) * bitmap->bytesPerLine, samples.data());
      encodeRow(samples.data(), width, target, sixteenBit, storage + static_cast<int64_t>(y) * bytesPerLine);
    }
    // The palette may change only after the last row is decoded: decodeRow looks colours up in the
    // old one, and the grey ramp can overwrite that same memory.
    if (!setTargetPalette(bitmap, target)) {
      deleteStorage(storage);
      return STATUS_NO_MEMORY;
    }
  }
  // This frees the storage that from points into, so it must follow the row loops. Depth and row
  // length change last because decodeRow and the loops read the old values from the handle.
  setPixels(bitmap, storage, total, true);
  bitmap->bitsPerPixel = target;
  bitmap->bytesPerLine = bytesPerLine;
  return STATUS_OK;
}

}  // namespace
}  // namespace hostkit::detail

extern "C" int32_t HOST_CALL hostBitmapConvert(BitmapHandle* destination, BitmapHandle* source,
                                               int32_t structSize, int32_t bitsPerPixel, int32_t method,
                                               int32_t, int32_t, int32_t, int32_t, int32_t) {
  using namespace hostkit::detail;
  if (destination == nullptr || source == nullptr || structSize != BITMAP_HANDLE_SIZE ||
      method != HOST_CONVERT_METHOD || !validDepth(bitsPerPixel)) {
    return STATUS_BAD_PARAMETER;
  }
  if (destination != source) {
    // Into another handle: it becomes a converted copy of the source.
    const int32_t status = copyBitmap(destination, source);
    if (status != STATUS_OK) return status;
  }
  return convertInPlace(destination, bitsPerPixel);
}
