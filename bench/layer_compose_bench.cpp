// Layer composition throughput: document rows 4000 pixels wide under 20
// full-width RGB layers with transparency at opacity 200, composed row by
// row as the composite path does. Modes: all normal, a mix of separable
// modes, and the non-separable ones; 8- and 16-bit samples. Items are layer
// pixels (width × layers per row); the whole 4000 × 3000 × 20 picture is
// 240 M of them. Memory does not depend on the height: one row per group
// level, whatever the number of rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Common/Compose/BlendModes.h"
#include "Common/Compose/ComposeSamples.h"
#include "Common/Compose/LayerCompositor.h"
#include "host/HostTypes.h"

namespace {

constexpr int32_t kWidth = 4000;
constexpr int32_t kHeight = 64;  // rows composed per iteration
constexpr uint32_t kLayers = 20;

struct Source {
  std::vector<uint8_t> colour[3];
  std::vector<uint8_t> transparency;
};

int32_t fetch(void* context, uint32_t record, int32_t, uint32_t parts, psd::LayerRow* row) {
  auto* sources = static_cast<std::vector<Source>*>(context);
  const Source& s = (*sources)[record % sources->size()];
  if ((parts & psd::ROW_PIXELS) != 0) {
    for (int c = 0; c < 3; ++c) row->colour[c] = s.colour[c].data();
    row->transparency = s.transparency.data();
  }
  return STATUS_OK;
}

void compose(benchmark::State& state, std::vector<const char*> modes, psd::SampleFormat format) {
  const size_t bytes = format == psd::SampleFormat::Bits8 ? 1 : 2;
  std::vector<Source> sources(4);
  for (size_t k = 0; k < sources.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      sources[k].colour[c].resize(kWidth * bytes);
      for (size_t i = 0; i < sources[k].colour[c].size(); ++i) {
        sources[k].colour[c][i] = static_cast<uint8_t>(i * (3 + c) + k * 41);
      }
    }
    sources[k].transparency.resize(kWidth * bytes);
    for (size_t i = 0; i < sources[k].transparency.size(); ++i) {
      sources[k].transparency[i] = static_cast<uint8_t>(128 + (i * 5 + k) % 128);
    }
  }
  std::vector<psd::ComposeRecord> records(kLayers);
  for (uint32_t i = 0; i < kLayers; ++i) {
    psd::ComposeRecord& r = records[i];
    r = {};
    r.right = kWidth;
    r.bottom = kHeight;
    r.opacity = 200;
    r.fillOpacity = 255;
    r.visible = true;
    r.hasPixels = true;
    const char* m = modes[i % modes.size()];
    r.blendKey = (static_cast<uint32_t>(static_cast<uint8_t>(m[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(m[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(m[2])) << 8) | static_cast<uint8_t>(m[3]);
  }
  psd::LayerCompositor compositor;
  if (compositor.prepare(records.data(), kLayers, psd::ComposeCanvas{kWidth, kHeight, 3, format}) !=
      STATUS_OK) {
    state.SkipWithError("prepare failed");
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * 4);
  for (auto _ : state) {
    for (int32_t y = 0; y < kHeight; ++y) {
      if (compositor.composeRow(y, fetch, &sources) != STATUS_OK) {
        state.SkipWithError("compose failed");
        return;
      }
      for (int32_t c = 0; c < 4; ++c) {
        psd::storeChannel8(compositor.row(), kWidth, 3, c, psd::Backdrop::Transparent, out.data() + c, 4);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * kLayers);
}

void BM_ComposeNormal8(benchmark::State& state) { compose(state, {"norm"}, psd::SampleFormat::Bits8); }
void BM_ComposeSeparable8(benchmark::State& state) {
  compose(state, {"norm", "mul ", "scrn", "over", "sLit", "div "}, psd::SampleFormat::Bits8);
}
void BM_ComposeNonSeparable8(benchmark::State& state) {
  compose(state, {"hue ", "sat ", "colr", "lum "}, psd::SampleFormat::Bits8);
}
void BM_ComposeNormal16(benchmark::State& state) {
  compose(state, {"norm"}, psd::SampleFormat::Bits16BigEndian);
}

BENCHMARK(BM_ComposeNormal8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeSeparable8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeNonSeparable8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeNormal16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
