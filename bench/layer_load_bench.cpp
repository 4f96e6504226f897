// fltLoad of one layer: a large layer decoded into planes and combined, and
// a small layer reached over many earlier layers (the walk over their
// channels), rows delivered to a callback that only counts them; and every
// layer of a document of many one-pixel layers loaded in turn, as a host
// exporting every layer does (each call finds its layer afresh).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/FixtureFiles.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LayerLoadFixtures.h"

namespace {

using benchfiles::FixtureFile;

// `layers` RGB layers with transparency, each `size` x `size`, every
// channel packed or raw; written once per process.
const FixtureFile& fixture(uint32_t layers, uint32_t size, bool packed) {
  const std::string key = std::to_string(layers) + "-" + std::to_string(size) + "-" + (packed ? "p" : "r");
  return benchfiles::fixtureFile("layer-bench", key, [&] {
    psdtest::LayerSection section;
    const int32_t side = static_cast<int32_t>(size);
    for (uint32_t i = 0; i < layers; ++i) {
      section.layers.push_back(
          psdtest::patternLayer(static_cast<int>(i), 0, 0, side, side, {-1, 0, 1, 2},
                                packed ? psdtest::Packing::Packed : psdtest::Packing::Raw));
    }
    return psdtest::layerDocument(psdtest::DOC_RGB, section, size, size);
  });
}

void loadLast(benchmark::State& state, uint32_t layers, uint32_t size, int32_t bpp) {
  const bool packed = state.range(0) != 0;
  const FixtureFile& f = fixture(layers, size, packed);
  const int32_t side = static_cast<int32_t>(size);
  int64_t rows = 0;
  for (auto _ : state) {
    hostkit::LoadSession session(side, side, bpp);
    session.setSink([&rows](const BitmapHandle&, const uint8_t*, int32_t, int32_t) {
      ++rows;
      return STATUS_OK;
    });
    BitmapHandle alpha{};
    LayerInfo info = psdtest::freshLayerInfo();
    info.alphaBitmap = &alpha;
    if (session.run(&fltLoad, f.name.c_str(), static_cast<int32_t>(layers - 1), &info) != STATUS_OK) {
      state.SkipWithError("load failed");
    }
    hostkit::disposeBitmap(&alpha);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  // Bytes of channel samples decoded: four channels of the loaded layer.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * size * 4);
}

// Every layer of `layers` one-pixel layers, one fltLoad each.
void loadEvery(benchmark::State& state) {
  const uint32_t layers = static_cast<uint32_t>(state.range(0));
  const FixtureFile& f = fixture(layers, 1, true);
  for (auto _ : state) {
    for (uint32_t i = 0; i < layers; ++i) {
      hostkit::LoadSession session(1, 1, 24);
      session.setSink([](const BitmapHandle&, const uint8_t*, int32_t, int32_t) { return STATUS_OK; });
      LayerInfo info = psdtest::freshLayerInfo();
      if (session.run(&fltLoad, f.name.c_str(), static_cast<int32_t>(i), &info) != STATUS_OK) {
        state.SkipWithError("load failed");
        return;
      }
    }
  }
  state.counters["layers/s"] = benchmark::Counter(
      static_cast<double>(layers) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OneLargeLayerAt24(benchmark::State& s) { loadLast(s, 1, 2048, 24); }
void BM_OneLargeLayerAt32(benchmark::State& s) { loadLast(s, 1, 2048, 32); }
void BM_LastOf200SmallLayers(benchmark::State& s) { loadLast(s, 200, 64, 24); }

}  // namespace

// Argument: 0 raw channels, 1 packed channels.
BENCHMARK(BM_OneLargeLayerAt24)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLargeLayerAt32)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastOf200SmallLayers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Argument: the layer count.
BENCHMARK(loadEvery)
    ->Name("BM_EveryOnePixelLayer")
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(32767)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
