// fltLoad of composite images: throughput by colour mode, depth and
// compression, rows delivered to a callback that only counts them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/FixtureFiles.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/CompositeFixtures.h"

namespace {

using benchfiles::FixtureFile;

// The composite file of these settings, written once per process.
const FixtureFile& fixture(uint32_t mode, uint32_t depth, int32_t channels, uint32_t size,
                           uint32_t compression) {
  // All five settings go into the key because each of them changes the file's content; two
  // settings sharing a key would share a fixture. BM_Rgb8At24 at size 1024 with compression 1
  // gives a key ending in 8-3-1024-1.
  const std::string key = std::to_string(mode) + "-" + std::to_string(depth) + "-" +
                          std::to_string(channels) + "-" + std::to_string(size) + "-" +
                          std::to_string(compression);
  return benchfiles::fixtureFile("composite-bench", key, [&] {
    return psdtest::compositeFile(psdtest::patternImage(mode, depth, channels, size, size), compression);
  });
}

void load(benchmark::State& state, uint32_t mode, uint32_t depth, int32_t channels, int32_t bpp) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint32_t compression = static_cast<uint32_t>(state.range(1));
  // Fetched before the loop, so building and writing the image stays out of the timed part.
  const FixtureFile& f = fixture(mode, depth, channels, size, compression);
  int64_t rows = 0;
  for (auto _ : state) {
    // A new session per iteration, so its setup and teardown count towards the measured time.
    hostkit::LoadSession session(static_cast<int32_t>(size), static_cast<int32_t>(size), bpp);
    // The counter is captured by reference and keeps adding up over all iterations; kIsRate later
    // divides the total by the measured time, so it must not be reset per load.
    session.setSink([&rows](const BitmapHandle&, const uint8_t*, int32_t, int32_t) {
      ++rows;
      return STATUS_OK;
    });
    if (session.run(&fltLoad, f.name.c_str()) != STATUS_OK) state.SkipWithError("load failed");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  // Counts source samples, not delivered pixels: 1024 x 1024 CMYK at 16 bits is 1024 * 1024 * 4 *
  // 2 = 8388608 bytes per load, although the rows come out at 24 bits per pixel.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * size * channels * (depth / 8));
}

void BM_Rgb8At24(benchmark::State& s) { load(s, psdtest::MODE_RGB, 8, 3, 24); }
void BM_Rgba8At32(benchmark::State& s) { load(s, psdtest::MODE_RGB, 8, 4, 32); }
void BM_Grey8At8(benchmark::State& s) { load(s, psdtest::MODE_GRAYSCALE, 8, 1, 8); }
void BM_Rgb16At48(benchmark::State& s) { load(s, psdtest::MODE_RGB, 16, 3, 48); }
// From here the source pixel no longer matches the output in size: four 8-bit channels, 32 bits,
// end up in 24.
void BM_Cmyk8At24(benchmark::State& s) { load(s, psdtest::MODE_CMYK, 8, 4, 24); }
void BM_Cmyk16At24(benchmark::State& s) { load(s, psdtest::MODE_CMYK, 16, 4, 24); }
void BM_Lab8At24(benchmark::State& s) { load(s, psdtest::MODE_LAB, 8, 3, 24); }

// {size, compression}
#define SIZES ->Args({1024, 0})->Args({1024, 1})->Unit(benchmark::kMillisecond)
// SIZES registers two runs, both 1024 pixels square, one per compression value; load reads the
// pair back as range(0) and range(1).
BENCHMARK(BM_Rgb8At24) SIZES;
BENCHMARK(BM_Rgba8At32) SIZES;
BENCHMARK(BM_Grey8At8) SIZES;
BENCHMARK(BM_Rgb16At48) SIZES;
BENCHMARK(BM_Cmyk8At24) SIZES;
BENCHMARK(BM_Cmyk16At24) SIZES;
BENCHMARK(BM_Lab8At24) SIZES;

}  // namespace

BENCHMARK_MAIN();
