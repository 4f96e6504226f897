// Plane services: combining 8-bit planes into a 24-bit RGB bitmap, splitting
// a colour bitmap into 8-bit planes, and inverting a plane.
#include <cstring>
#include <new>
#include <vector>

#include "hostkit/BitmapStore.h"
#include "hostkit/Faults.h"

namespace hostkit::detail {
namespace {

// An 8-bit plane usable as a source: storage that serves its rows.
bool usablePlane(const BitmapHandle* plane) {
  return plane->bitsPerPixel == 8 && pixels(plane) != nullptr && servesGeometry(plane);
}

// The row offset is computed in 64 bits, so a large y times bytesPerLine does not overflow 32-bit
// arithmetic.
const uint8_t* planeRow(const BitmapHandle* plane, int32_t y) {
  return pixels(plane) + static_cast<int64_t>(y) * plane->bytesPerLine;
}

// (255 - ink) (255 - black) / 255, rounded.
uint8_t uncalibrated(uint32_t ink, uint32_t black) {
  return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

}  // namespace
}  // namespace hostkit::detail

using namespace hostkit::detail;

extern "C" {

// Checks every plane, builds the result in fresh storage and touches the destination last, so an
// error return leaves it unchanged and it may also be one of the sources.
int32_t HOST_CALL hostPlanesCombine(BitmapHandle* destination, BitmapHandle* const* planes,
                                    int32_t structSize, int32_t kind) {
  if (destination == nullptr || planes == nullptr || structSize != BITMAP_HANDLE_SIZE)
    return STATUS_BAD_PARAMETER;
  if (kind != PLANES_KIND_RGB && kind != PLANES_KIND_CMYK) return STATUS_BAD_PARAMETER;
  const int slots = kind == PLANES_KIND_RGB ? 3 : 4;
  // The planes are read before the destination changes: it may be one of them.
  const BitmapHandle* first = nullptr;
  for (int i = 0; i < slots; ++i) {
    const BitmapHandle* plane = planes[i];
    if (plane == nullptr) continue;  // an empty slot: samples 0 (RGB) or no ink (CMYK)
    if (!usablePlane(plane)) return STATUS_BAD_PARAMETER;
    // The first plane present sets the size, and each later one must match it exactly. Empty slots
    // take no part in this.
    if (first == nullptr) {
      first = plane;
    } else if (plane->width != first->width || plane->height != first->height) {
      return STATUS_BAD_PARAMETER;
    }
  }
  // With every slot empty there is no plane to take a width and height from.
  if (first == nullptr) return STATUS_BAD_PARAMETER;
  const int32_t width = first->width, height = first->height;
  int32_t bytesPerLine = 0, total = 0;
  const int32_t status = storageFor(width, height, 24, &bytesPerLine, &total);
  if (status != STATUS_OK) return status;
  uint8_t* storage = newStorage(total);
  if (storage == nullptr) return STATUS_NO_MEMORY;

  for (int32_t y = 0; y < height; ++y) {
    // The array has four entries for both kinds; for RGB the last one stays null and is not read.
    const uint8_t* rows[4] = {};
    for (int i = 0; i < slots; ++i) rows[i] = planes[i] != nullptr ? planeRow(planes[i], y) : nullptr;
    uint8_t* out = storage + static_cast<int64_t>(y) * bytesPerLine;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = out + static_cast<int64_t>(x) * 3;
      if (kind == PLANES_KIND_RGB) {
        // Slot c goes straight to byte c of the pixel.
        for (int c = 0; c < 3; ++c) p[c] = rows[c] != nullptr ? rows[c][x] : 0;
      } else {
        // Slots yellow, magenta, cyan, black, already ink amounts (255 full ink).
        const uint32_t yellow = rows[0] != nullptr ? rows[0][x] : 0;
        const uint32_t magenta = rows[1] != nullptr ? rows[1][x] : 0;
        const uint32_t cyan = rows[2] != nullptr ? rows[2][x] : 0;
        const uint32_t black = rows[3] != nullptr ? rows[3][x] : 0;
        // The slots run yellow, magenta, cyan, but the bytes are written from cyan, magenta,
        // yellow. Full cyan without black makes the first byte 0 and leaves the other two to their
        // own inks.
        p[0] = uncalibrated(cyan, black);
        p[1] = uncalibrated(magenta, black);
        p[2] = uncalibrated(yellow, black);
      }
    }
  }

  // These are saved before initBitmap because first may point to the destination itself.
  const int32_t orientation = first->orientation, xResolution = first->xResolution,
                yResolution = first->yResolution;
  initBitmap(destination, width, height, 24);  // cannot fail: the size was checked above
  destination->orientation = orientation;
  destination->xResolution = xResolution;
  destination->yResolution = yResolution;
  setPixels(destination, storage, total, true);
  return STATUS_OK;
}

// Splits into blue, green and red, in that order of planes, each with a grey palette. Nothing is
// written to a plane until all memory has been obtained.
int32_t HOST_CALL hostPlanesSplit(const BitmapHandle* source, BitmapHandle* const* planes, int32_t structSize,
                                  int32_t kind) {
  int32_t value = 0;
  // When countCall returns true, the call ends with the value it supplied, before any argument is
  // checked.
  if (countCall(hostkit::Service::PlanesSplit, &value)) return value;
  if (source == nullptr || planes == nullptr || structSize != BITMAP_HANDLE_SIZE || kind != 0) {
    return STATUS_BAD_PARAMETER;
  }
  // The three planes must be different handles and none may be the source, whose orientation and
  // resolution are still read while the planes are being filled in. Unlike combining, splitting
  // therefore cannot work in place.
  for (int i = 0; i < 3; ++i) {
    if (planes[i] == nullptr || planes[i] == source) return STATUS_BAD_PARAMETER;
    for (int j = 0; j < i; ++j) {
      if (planes[j] == planes[i]) return STATUS_BAD_PARAMETER;
    }
  }
  if (!validDepth(source->bitsPerPixel) || !servesGeometry(source)) return STATUS_BAD_PARAMETER;
  const int32_t width = source->width, height = source->height;
  int32_t bytesPerLine = 0, total = 0;
  const int32_t status = storageFor(width, height, 8, &bytesPerLine, &total);
  if (status != STATUS_OK) return status;

  // All storage first, so that a failure leaves every plane as it was.
  uint8_t* storage[3] = {};
  PaletteEntry* greys[3] = {};
  std::vector<Rgba16> samples;
  bool ok = true;
  // The exception is caught here and becomes a status, so it does not leave through the C
  // interface.
  try {
    samples.resize(static_cast<size_t>(width));
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // The loop stops at the first failure, and the entries it did not reach stay null from their
  // initialisation.
  for (int i = 0; i < 3 && ok; ++i) {
    storage[i] = newStorage(total);
    greys[i] = newPalette(nullptr);
    ok = storage[i] != nullptr && greys[i] != nullptr;
  }
  if (!ok) {
    for (int i = 0; i < 3; ++i) {
      deleteStorage(storage[i]);
      deletePalette(greys[i]);
    }
    return STATUS_NO_MEMORY;
  }

  const uint8_t* from = pixels(source);
  // A source without pixels skips the decoding, and the planes keep what newStorage gave them.
  for (int32_t y = 0; y < height && from != nullptr; ++y) {
    decodeRow(source, from + static_cast<int64_t>(y) * source->bytesPerLine, samples.data());
    uint8_t* blue = storage[0] + static_cast<int64_t>(y) * bytesPerLine;
    uint8_t* green = storage[1] + static_cast<int64_t>(y) * bytesPerLine;
    uint8_t* red = storage[2] + static_cast<int64_t>(y) * bytesPerLine;
    for (int32_t x = 0; x < width; ++x) {
      // Samples have 16 bits and the high byte is kept without rounding, so 0x12FF becomes 0x12.
      blue[x] = static_cast<uint8_t>(samples[x].b >> 8);
      green[x] = static_cast<uint8_t>(samples[x].g >> 8);
      red[x] = static_cast<uint8_t>(samples[x].r >> 8);
    }
  }

  for (int i = 0; i < 3; ++i) {
    BitmapHandle* plane = planes[i];
    initBitmap(plane, width, height, 8);  // cannot fail: the size was checked above
    plane->orientation = source->orientation;
    plane->xResolution = source->xResolution;
    plane->yResolution = source->yResolution;
    setPixels(plane, storage[i], total, true);
    for (int level = 0; level < kPaletteEntries; ++level) {
      const auto v = static_cast<uint8_t>(level);
      // Entry n is the grey n, so a plane's sample and the colour it shows are the same number.
      greys[i][level] = PaletteEntry{v, v, v, 0};
    }
    takePalette(plane, greys[i]);
    plane->colorCount = kPaletteEntries;
  }
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapInvert(BitmapHandle* plane) {
  if (plane == nullptr) return STATUS_BAD_PARAMETER;
  // An empty bitmap is a success and returns before its geometry is checked.
  if (plane->width == 0 || plane->height == 0) return STATUS_OK;
  if (!servesGeometry(plane)) return STATUS_BAD_PARAMETER;
  // Just the bytes that packedRowBytes counts are inverted; whatever follows them up to
  // bytesPerLine is left alone.
  const auto rowBytes = packedRowBytes(plane->width, plane->bitsPerPixel);
  for (int32_t y = 0; y < plane->height; ++y) {
    uint8_t* row = pixels(plane) + static_cast<int64_t>(y) * plane->bytesPerLine;
    // 255 - b flips all eight bits, so 200 becomes 55 and a second call restores it. The palette
    // is not touched.
    for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(255 - row[i]);
  }
  return STATUS_OK;
}

}  // extern "C"
