// Throughput of the stand-in host's colour and bitmap services: Lab and CMYK
// rows of 4000 pixels through a converter, the creation of a converter, and
// whole-bitmap depth conversion and orientation of a 1000 x 1000 image.
// Figures are pixels per second (items) or bytes of source per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hostkit/Hostkit.h"

namespace {

constexpr int32_t kRowPixels = 4000;

// The result holds bare pointers to the caller's blocks, so these must outlive every use of it.
// The kind decides which of the CMYK and Lab blocks is attached; the other pointer stays null.
ColorConverterParameters parametersFor(ConverterSourceBlock* a, ConverterCmykBlock* b, ConverterLabBlock* c,
                                       int32_t kind) {
  // Value-initialised, so fields not assigned below are zero.
  ColorConverterParameters p{};
  p.structSize = CONVERTER_PARAMETERS_SIZE;
  p.inputSpace = kind == CONVERTER_KIND_CMYK ? 2 : 1;
  p.sourceDescription = a;
  p.cmykDescription = kind == CONVERTER_KIND_CMYK ? b : nullptr;
  p.labDescription = kind == CONVERTER_KIND_LAB ? c : nullptr;
  p.inputSpaceAgain = p.inputSpace;
  p.bitsPerSample = 8;
  return p;
}

// Converts the same row again and again with one converter. Creating and freeing it lies outside
// the loop; BM_LabConverterCreate measures that cost.
void convertRows(benchmark::State& state, int32_t kind) {
  ConverterSourceBlock a{50, {}};
  ConverterCmykBlock b{12, 250, 1};
  ConverterLabBlock c{32, 16, 0, 100, 130, 260, 130, 260};
  ColorConverterParameters p = parametersFor(&a, &b, &c, kind);
  HostColorConverter converter = nullptr;
  if (hostColorConverterCreate(&converter, kind, 0, &p) != STATUS_OK) {
    state.SkipWithError("converter not created");
    return;
  }
  // Bytes per source pixel: a row is 16000 bytes for CMYK and 12000 for Lab.
  const int stride = kind == CONVERTER_KIND_CMYK ? 4 : 3;
  // The fixed seed gives every run the same input bytes, which keeps figures comparable.
  std::mt19937 random(7);
  // The output buffer is as large as the source row for both kinds. Its size is taken from row, so
  // row has to be declared first.
  std::vector<uint8_t> row(static_cast<size_t>(kRowPixels) * stride), out(row.size());
  for (uint8_t& v : row) v = static_cast<uint8_t>(random());
  for (auto _ : state) {
    hostColorConvert(converter, row.data(), out.data(), kRowPixels, 1, 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRowPixels);
  hostColorConverterFree(converter);
}

void BM_LabRow(benchmark::State& state) { convertRows(state, CONVERTER_KIND_LAB); }
void BM_CmykRow(benchmark::State& state) { convertRows(state, CONVERTER_KIND_CMYK); }

// Freeing is inside the loop so that converters don't pile up; the time reported is therefore for
// a create and free pair.
void BM_LabConverterCreate(benchmark::State& state) {
  ConverterSourceBlock a{50, {}};
  ConverterCmykBlock b{12, 250, 1};
  ConverterLabBlock c{32, 16, 0, 100, 130, 260, 130, 260};
  ColorConverterParameters p = parametersFor(&a, &b, &c, CONVERTER_KIND_LAB);
  for (auto _ : state) {
    HostColorConverter converter = nullptr;
    hostColorConverterCreate(&converter, CONVERTER_KIND_LAB, 0, &p);
    hostColorConverterFree(converter);
  }
}

// A target other than 0 is the depth to convert to; 0 selects the orientation service instead. The
// orientation is only stored in the source's field, and the pixels are the same for all callers.
void wholeBitmap(benchmark::State& state, int32_t target, int32_t orientation) {
  constexpr int32_t kSide = 1000;
  BitmapHandle source{};
  hostkit::createBitmap(&source, kSide, kSide, 24);
  std::mt19937 random(11);
  for (int32_t y = 0; y < kSide; ++y) {
    uint8_t* row = hostkit::bitmapRow(&source, y);
    // Three bytes per pixel at 24 bits, so 3000 bytes are filled in each row.
    for (int32_t i = 0; i < 3 * kSide; ++i) row[i] = static_cast<uint8_t>(random());
  }
  // Set after the fill, so the pixel writes above are made alike whatever orientation is being
  // measured.
  source.orientation = orientation;
  // Starts empty and is handed to every pass without being disposed in between, so only the first
  // pass sees an empty target. It is released once, after the loop.
  BitmapHandle work{};
  for (auto _ : state) {
    if (target != 0) {
      hostBitmapConvert(&work, &source, 168, target, 6, 0, 0, 0, 0, 0);
    } else {
      hostBitmapOrient(&work, &source, 168, 1);
    }
    benchmark::DoNotOptimize(hostkit::bitmapRow(&work, 0));
  }
  // One pass is 1000 * 1000 = 1000000 pixels; the iteration count comes first and is 64-bit, which
  // keeps the whole product 64-bit.
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  hostkit::disposeBitmap(&work);
  hostkit::disposeBitmap(&source);
}

void BM_Convert24To8(benchmark::State& state) { wholeBitmap(state, 8, 1); }
void BM_Convert24To48(benchmark::State& state) { wholeBitmap(state, 48, 1); }
// Target 0 takes the orientation branch; the last argument is the value stored in the source.
void BM_OrientBottomUp(benchmark::State& state) { wholeBitmap(state, 0, 4); }
void BM_OrientRotated(benchmark::State& state) { wholeBitmap(state, 0, 6); }

BENCHMARK(BM_LabRow);
BENCHMARK(BM_CmykRow);
BENCHMARK(BM_LabConverterCreate);
BENCHMARK(BM_Convert24To8);
BENCHMARK(BM_Convert24To48);
BENCHMARK(BM_OrientBottomUp);
BENCHMARK(BM_OrientRotated);

}  // namespace

BENCHMARK_MAIN();
