// fltSave throughput: a photo-like picture saved at 1, 8 and 24 bits through
// hostkit::SaveSession; the counter MPix is megapixels per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/SaveSession.h"

namespace {

// Widens byte by byte, one UTF-16 unit each, so it relies on an ASCII path.
std::u16string toU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The process id keeps simultaneous runs from writing the same file; an unset or empty TMPDIR
// falls back to /tmp.
std::string outputPath() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/image_save_bench-" +
         std::to_string(::getpid()) + ".psd";
}

void fillPhotoLike(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel) {
  // Rounded up to whole bytes: 2000 pixels take 250 bytes at 1 bit and 6000 at 24 bits.
  const int32_t bytes = (width * bitsPerPixel + 7) / 8;
  uint32_t noise = 12345;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = hostkit::bitmapRow(bitmap, y);
    for (int32_t i = 0; i < bytes; ++i) {
      // Advances for sky bytes too, from a constant seed, so the picture is identical in every
      // run. Below the sky it adds 0 to 3: at y = 600, i = 100 the sum 300 + 1200 wraps to 220,
      // giving 220 to 223.
      noise = noise * 1103515245u + 12345u;
      // Flat sky in the top third, gradients with a little noise below.
      row[i] = y < height / 3 ? 200 : static_cast<uint8_t>((i * 3 + y * 2 + ((noise >> 28) & 3)) & 0xFF);
    }
  }
  // At 1 and 8 bits the samples are palette indices and need colours; 24-bit pixels carry their
  // own.
  if (bitsPerPixel <= 8) hostBitmapGrayPalette(bitmap);
}

void BM_Save(benchmark::State& state) {
  const auto bitsPerPixel = static_cast<int32_t>(state.range(0));
  const int32_t width = 2000;
  const int32_t height = 1500;
  BitmapHandle source{};
  if (hostkit::createBitmap(&source, width, height, bitsPerPixel) != STATUS_OK) {
    state.SkipWithError("no bitmap");
    return;
  }
  fillPhotoLike(&source, width, height, bitsPerPixel);
  const std::string path = outputPath();
  const std::u16string name = toU16(path);
  hostkit::SaveSession session(&source);
  for (auto _ : state) {
    // A fresh request for every save; preparing it is part of the measured time.
    SaveRequest request;
    session.prepare(&request, name.c_str(), bitsPerPixel);
    session.clearRecord();
    if (fltSave(&request) != STATUS_OK) {
      state.SkipWithError("fltSave failed");
      // Leaves the loop instead of returning, so the file and the bitmap are still cleaned up
      // below.
      break;
    }
  }
  // Each save is 2000 * 1500 / 1e6 = 3 megapixels. The flag multiplies by the iterations and
  // divides by the time: 100 saves in one second show as 300.
  state.counters["MPix"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  std::remove(path.c_str());
  hostkit::disposeBitmap(&source);
}

BENCHMARK(BM_Save)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
