// PackBits throughput on 6000-byte rows: expansion with step 1 and step 3,
// packing, and memcpy of the same number of bytes as the bound. Every
// figure is bytes of decoded (unpacked) row per second.
//
// Rows: "photo" is a smooth gradient with a little noise, which PackBits
// sees as mostly literals; "long-runs", "short-runs" and "literals" are
// synthetic. Each benchmark cycles through 16 different rows of its kind.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Common/Format/PackBits.h"

namespace {

constexpr size_t kRowLength = 6000;
constexpr size_t kRows = 16;

enum Kind { Photo, LongRuns, ShortRuns, Literals };

std::vector<uint8_t> makeRow(Kind kind, std::mt19937& random) {
  std::vector<uint8_t> row(kRowLength);
  switch (kind) {
    case Photo: {
      const double phase = static_cast<double>(random() % 1000);
      for (size_t x = 0; x < kRowLength; ++x) {
        const double smooth = 128.0 + 90.0 * std::sin((static_cast<double>(x) + phase) / 700.0) +
                              20.0 * std::sin((static_cast<double>(x) + phase) / 53.0);
        const int noise = static_cast<int>(random() % 7) - 3;
        row[x] = static_cast<uint8_t>(std::lround(smooth) + noise);
      }
      break;
    }
    case LongRuns:
      for (size_t x = 0; x < kRowLength;) {
        const size_t run = 100 + random() % 900;
        const uint8_t v = static_cast<uint8_t>(random());
        for (size_t k = 0; k < run && x < kRowLength; ++k) row[x++] = v;
      }
      break;
    case ShortRuns:
      for (size_t x = 0; x < kRowLength;) {
        const size_t run = 3 + random() % 6;
        const uint8_t v = static_cast<uint8_t>(random());
        for (size_t k = 0; k < run && x < kRowLength; ++k) row[x++] = v;
      }
      break;
    case Literals:
      for (uint8_t& b : row) b = static_cast<uint8_t>(random());
      break;
  }
  return row;
}

struct Data {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::vector<uint8_t>> packed;
};

const Data& data(Kind kind) {
  static Data cache[4];
  Data& d = cache[kind];
  if (d.rows.empty()) {
    std::mt19937 random(1234 + kind);
    for (size_t i = 0; i < kRows; ++i) {
      d.rows.push_back(makeRow(kind, random));
      std::vector<uint8_t> packed(2 * kRowLength);
      const int32_t n = psd::packBitsPack(d.rows.back().data(), kRowLength, packed.data());
      packed.resize(static_cast<size_t>(n));
      d.packed.push_back(packed);
    }
  }
  return d;
}

// Packed size as a share of the row, and the mean number of row bytes one
// packet yields.
void reportPacking(benchmark::State& state, const Data& d) {
  size_t packed = 0;
  size_t packets = 0;
  for (const auto& p : d.packed) {
    packed += p.size();
    for (size_t i = 0; i < p.size(); i += p[i] < 0x80 ? p[i] + 2u : 2u) ++packets;
  }
  state.counters["packed%"] = 100.0 * static_cast<double>(packed) / static_cast<double>(kRows * kRowLength);
  state.counters["bytes/packet"] = static_cast<double>(kRows * kRowLength) / static_cast<double>(packets);
}

void BM_Expand(benchmark::State& state, Kind kind, int32_t step) {
  const Data& d = data(kind);
  std::vector<uint8_t> output(kRowLength * static_cast<size_t>(step));
  size_t i = 0;
  for (auto _ : state) {
    const auto& packed = d.packed[i++ % kRows];
    psd::packBitsExpand(packed.data(), static_cast<uint32_t>(packed.size()), output.data(), kRowLength, step);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRowLength));
  reportPacking(state, d);
}

void BM_Pack(benchmark::State& state, Kind kind) {
  const Data& d = data(kind);
  std::vector<uint8_t> packed(2 * kRowLength);
  size_t i = 0;
  for (auto _ : state) {
    const auto& row = d.rows[i++ % kRows];
    benchmark::DoNotOptimize(psd::packBitsPack(row.data(), kRowLength, packed.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRowLength));
  reportPacking(state, d);
}

// The bound: copying the decoded row's bytes.
void BM_Memcpy(benchmark::State& state) {
  const Data& d = data(Photo);
  std::vector<uint8_t> output(kRowLength);
  size_t i = 0;
  for (auto _ : state) {
    const auto& row = d.rows[i++ % kRows];
    std::memcpy(output.data(), row.data(), kRowLength);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRowLength));
}

}  // namespace

// Names without operators, so that formatting cannot change them.
BENCHMARK(BM_Memcpy);
BENCHMARK_CAPTURE(BM_Expand, step1_photo, Photo, 1);
BENCHMARK_CAPTURE(BM_Expand, step1_long_runs, LongRuns, 1);
BENCHMARK_CAPTURE(BM_Expand, step1_short_runs, ShortRuns, 1);
BENCHMARK_CAPTURE(BM_Expand, step1_literals, Literals, 1);
BENCHMARK_CAPTURE(BM_Expand, step3_photo, Photo, 3);
BENCHMARK_CAPTURE(BM_Expand, step3_long_runs, LongRuns, 3);
BENCHMARK_CAPTURE(BM_Expand, step3_short_runs, ShortRuns, 3);
BENCHMARK_CAPTURE(BM_Expand, step3_literals, Literals, 3);
BENCHMARK_CAPTURE(BM_Pack, photo, Photo);
BENCHMARK_CAPTURE(BM_Pack, long_runs, LongRuns);
BENCHMARK_CAPTURE(BM_Pack, short_runs, ShortRuns);
BENCHMARK_CAPTURE(BM_Pack, literals, Literals);

BENCHMARK_MAIN();
