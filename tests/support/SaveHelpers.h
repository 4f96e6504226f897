// Saving through fltSave in tests: source bitmaps made from bytes, a save
// run through hostkit::SaveSession into a fresh file, and what came of it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/SaveSession.h"
#include "tests/support/TestFiles.h"

namespace psdtest {

// A host bitmap with storage, disposed of when the holder goes.
struct SourceBitmap {
  BitmapHandle handle{};
  SourceBitmap() = default;
  SourceBitmap(const SourceBitmap&) = delete;
  SourceBitmap& operator=(const SourceBitmap&) = delete;
  ~SourceBitmap() { hostkit::disposeBitmap(&handle); }
};

inline size_t packedRowBytes(int32_t width, int32_t bitsPerPixel) {
  return (static_cast<size_t>(width) * static_cast<size_t>(bitsPerPixel) + 7) / 8;
}

// Makes the bitmap from rows of packedRowBytes bytes each (storage order),
// with a palette of 256 entries when one is given.
inline void makeSource(SourceBitmap* source, int32_t width, int32_t height, int32_t bitsPerPixel,
                       const std::vector<uint8_t>& rows, const std::vector<PaletteEntry>& palette = {}) {
  ASSERT_EQ(hostkit::createBitmap(&source->handle, width, height, bitsPerPixel), STATUS_OK);
  const size_t rowBytes = packedRowBytes(width, bitsPerPixel);
  ASSERT_EQ(rows.size(), rowBytes * static_cast<size_t>(height));
  for (int32_t y = 0; y < height && rowBytes != 0; ++y) {
    uint8_t* row = hostkit::bitmapRow(&source->handle, y);
    ASSERT_NE(row, nullptr);
    std::memcpy(row, rows.data() + rowBytes * static_cast<size_t>(y), rowBytes);
  }
  if (!palette.empty()) {
    ASSERT_EQ(palette.size(), 256u);
    ASSERT_EQ(hostBitmapSetPalette(&source->handle, palette.data(), 256), STATUS_OK);
  }
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> out(n);
  for (auto& v : out) v = static_cast<uint8_t>(generator() >> 24);
  return out;
}

// Smooth gradients with a little noise and flat areas: long runs, short
// runs and literals, as in a photograph with a sky.
inline std::vector<uint8_t> photoLikeBytes(int32_t width, int32_t height, int32_t samplesPerPixel,
                                           uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) *
              static_cast<size_t>(samplesPerPixel));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t s = 0; s < samplesPerPixel; ++s) {
        int32_t v;
        if (y < height / 3) {
          v = 200 - s * 30;  // flat sky
        } else {
          v = (x * (s + 1) * 3 + y * 2) % 256;
          if ((generator() & 7) == 0) v += static_cast<int32_t>(generator() % 9) - 4;
        }
        out.push_back(static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v));
      }
    }
  }
  return out;
}

inline std::vector<PaletteEntry> greyPalette() {
  std::vector<PaletteEntry> p(256);
  for (int i = 0; i < 256; ++i)
    p[static_cast<size_t>(i)] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  return p;
}

// A palette whose three colour bytes differ in every entry, so that a swap
// of planes shows.
inline std::vector<PaletteEntry> distinctPalette() {
  std::vector<PaletteEntry> p(256);
  for (int i = 0; i < 256; ++i) {
    p[static_cast<size_t>(i)] = PaletteEntry{uint8_t(i), uint8_t(255 - i), uint8_t((i * 7 + 3) & 255), 0};
  }
  return p;
}

inline std::vector<PaletteEntry> twoColourPalette(bool entry0White) {
  std::vector<PaletteEntry> p(256, PaletteEntry{0, 0, 0, 0});
  const PaletteEntry white{255, 255, 255, 0};
  const PaletteEntry black{0, 0, 0, 0};
  p[0] = entry0White ? white : black;
  p[1] = entry0White ? black : white;
  return p;
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline std::string freshPath(const std::string& stem) {
  static std::atomic<int> counter{0};
  return tempDir() + "/" + stem + "-" + std::to_string(counter.fetch_add(1)) + ".psd";
}

struct SaveRun {
  int32_t status = 0;
  std::string path;
  bool fileExists = false;
  std::vector<uint8_t> bytes;
  hostkit::SaveRecord record;
  SaveRequest request{};  // as the call left it
};

using SaveSetup = std::function<void(SaveRequest*, hostkit::SaveSession*)>;

// One fltSave through a SaveSession into a fresh file.
inline SaveRun runSave(const BitmapHandle* source, int32_t bitsPerPixel,
                       const std::vector<PaletteEntry>& palette = {}, const SaveSetup& setup = {},
                       const std::string& path = freshPath("save")) {
  SaveRun run;
  run.path = path;
  hostkit::SaveSession session(source, palette.empty() ? nullptr : palette.data());
  const std::u16string name = toU16(path);
  session.prepare(&run.request, name.c_str(), bitsPerPixel);
  if (setup) setup(&run.request, &session);
  run.status = fltSave(&run.request);
  run.record = session.record();
  run.fileExists = fileExists(path);
  // Devices such as /dev/full are written to, never read back.
  if (isRegularFile(path)) run.bytes = readWholeFile(path);
  run.request.fileName = nullptr;
  return run;
}

}  // namespace psdtest
