// The host's file services under the module's access pattern: per row and
// channel a seek and a 2-byte read of the byte-count table, then a seek and a
// read of about 100 bytes of packed data, over six interleaved channel
// streams of a 50 MB file (also 3 and 12 channels, to show how the cache
// copes with fewer and more streams). Compared with one system call per read
// (pread), and with lseek + read per call. The write side does the same with
// writes.
//
// Throughput is the payload moved (table entries and rows) per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostkit/Hostkit.h"

namespace {

constexpr int kMaxChannels = 16;
constexpr int64_t kFileBytes = 50 * 1000 * 1000;

// Row lengths vary like packed rows do: 60 to 140 bytes.
int32_t rowLength(int64_t row, int channel) {
  return 60 + static_cast<int32_t>((row * 31 + channel * 17) % 81);
}

struct Layout {
  int channels = 0;
  int64_t rows = 0;
  int64_t tableStart = 0;  // 2 bytes per row and channel, channel after channel
  int64_t dataStart[kMaxChannels] = {};
  int64_t payload = 0;  // bytes moved by one pass
};

Layout makeLayout(int channels) {
  Layout l;
  l.channels = channels;
  // About 100 bytes per row and channel, after the table.
  l.rows = kFileBytes / (channels * 102);
  l.tableStart = 64;
  int64_t at = l.tableStart + 2 * l.rows * channels;
  for (int c = 0; c < channels; ++c) {
    l.dataStart[c] = at;
    for (int64_t r = 0; r < l.rows; ++r) at += rowLength(r, c);
  }
  l.payload = at - l.tableStart;
  return l;
}

const Layout& layout(benchmark::State& state) {
  static Layout layouts[kMaxChannels + 1];
  const int channels = static_cast<int>(state.range(0));
  if (layouts[channels].channels == 0) layouts[channels] = makeLayout(channels);
  return layouts[channels];
}

std::string benchDir() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp");
}

std::u16string toU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The 50 MB input, made once and removed at exit.
const std::string& inputPath() {
  static const std::string path = [] {
    std::string p = benchDir() + "/hostfile-bench-" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::vector<uint8_t> block(1 << 20);
    uint32_t x = 12345;
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size())) {
      for (auto& b : block) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
    std::atexit([] { std::remove(inputPath().c_str()); });
    return p;
  }();
  return path;
}

std::string outputPath() { return benchDir() + "/hostfile-bench-out-" + std::to_string(getpid()) + ".bin"; }

// Runs the row pattern with the given operations; returns a checksum so the
// reads cannot be optimised away.
template <typename Seek, typename Move>
uint64_t rowPattern(const Layout& l, Seek seek, Move move) {
  uint8_t buffer[256];
  int64_t cursor[kMaxChannels];
  for (int c = 0; c < l.channels; ++c) cursor[c] = l.dataStart[c];
  uint64_t sum = 0;
  for (int64_t r = 0; r < l.rows; ++r) {
    for (int c = 0; c < l.channels; ++c) {
      const int64_t entry = l.tableStart + 2 * (c * l.rows + r);
      seek(entry);
      sum += static_cast<uint64_t>(move(buffer, 2));
      const int32_t n = rowLength(r, c);
      seek(cursor[c]);
      sum += static_cast<uint64_t>(move(buffer, n)) + buffer[0];
      cursor[c] += n;
    }
  }
  return sum;
}

void report(benchmark::State& state, const Layout& l) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * l.payload);
  // Shown as "MB=<megabytes per second>/s".
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(l.payload) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadRows_HostFile(benchmark::State& state) {
  const Layout& l = layout(state);
  const std::u16string name = toU16(inputPath());
  for (auto _ : state) {
    const HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
    if (h < 0) {
      state.SkipWithError("open failed");
      return;
    }
    const uint64_t sum = rowPattern(
        l, [h](int64_t at) { hostFileSeek(h, static_cast<int32_t>(at), HOST_SEEK_SET); },
        [h](uint8_t* b, int32_t n) { return hostFileRead(h, b, n); });
    benchmark::DoNotOptimize(sum);
    hostFileClose(h);
  }
  report(state, l);
}

void BM_ReadRows_Pread(benchmark::State& state) {
  const Layout& l = layout(state);
  for (auto _ : state) {
    const int fd = ::open(inputPath().c_str(), O_RDONLY | O_CLOEXEC);
    int64_t position = 0;
    const uint64_t sum = rowPattern(
        l, [&position](int64_t at) { position = at; },
        [fd, &position](uint8_t* b, int32_t n) {
          const ssize_t got = ::pread(fd, b, static_cast<size_t>(n), position);
          position += got;
          return got;
        });
    benchmark::DoNotOptimize(sum);
    ::close(fd);
  }
  report(state, l);
}

void BM_ReadRows_LseekRead(benchmark::State& state) {
  const Layout& l = layout(state);
  for (auto _ : state) {
    const int fd = ::open(inputPath().c_str(), O_RDONLY | O_CLOEXEC);
    const uint64_t sum = rowPattern(
        l, [fd](int64_t at) { ::lseek(fd, at, SEEK_SET); },
        [fd](uint8_t* b, int32_t n) { return ::read(fd, b, static_cast<size_t>(n)); });
    benchmark::DoNotOptimize(sum);
    ::close(fd);
  }
  report(state, l);
}

// The save side: a table entry and a packed row per row and channel, written
// into a new file of the same layout.
void BM_WriteRows_HostFile(benchmark::State& state) {
  const Layout& l = layout(state);
  const std::u16string name = toU16(outputPath());
  for (auto _ : state) {
    const HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
    if (h < 0) {
      state.SkipWithError("open failed");
      return;
    }
    const uint64_t sum = rowPattern(
        l, [h](int64_t at) { hostFileSeek(h, static_cast<int32_t>(at), HOST_SEEK_SET); },
        [h](uint8_t* b, int32_t n) { return hostFileWrite(h, b, n); });
    benchmark::DoNotOptimize(sum);
    hostFileClose(h);
  }
  std::remove(outputPath().c_str());
  report(state, l);
}

void BM_WriteRows_Pwrite(benchmark::State& state) {
  const Layout& l = layout(state);
  for (auto _ : state) {
    const int fd = ::open(outputPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int64_t position = 0;
    const uint64_t sum = rowPattern(
        l, [&position](int64_t at) { position = at; },
        [fd, &position](uint8_t* b, int32_t n) {
          const ssize_t got = ::pwrite(fd, b, static_cast<size_t>(n), position);
          position += got;
          return got;
        });
    benchmark::DoNotOptimize(sum);
    ::close(fd);
  }
  std::remove(outputPath().c_str());
  report(state, l);
}

// A layer directory walk: per record a run of 2- and 4-byte reads and short
// skips inside one cached window, the host's cost per call with no system
// call behind it. Items are calls (reads and seeks).
void BM_SmallReads_HostFile(benchmark::State& state) {
  const std::u16string name = toU16(inputPath());
  constexpr int kRecords = 4096;
  constexpr int kFieldsPerRecord = 12;
  for (auto _ : state) {
    const HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
    if (h < 0) {
      state.SkipWithError("open failed");
      return;
    }
    uint8_t buffer[4];
    uint64_t sum = 0;
    for (int r = 0; r < kRecords; ++r) {
      for (int f = 0; f < kFieldsPerRecord; ++f) {
        sum += static_cast<uint64_t>(hostFileRead(h, buffer, (f & 1) != 0 ? 2 : 4)) + buffer[0];
      }
      hostFileSeek(h, 6, HOST_SEEK_CURRENT);
    }
    benchmark::DoNotOptimize(sum);
    hostFileClose(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords * (kFieldsPerRecord + 1));
}

// The argument is the number of channels (two streams each).
BENCHMARK(BM_ReadRows_HostFile)->Arg(6)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRows_Pread)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRows_LseekRead)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteRows_HostFile)->Arg(6)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallReads_HostFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteRows_Pwrite)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
