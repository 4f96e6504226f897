// PNG encoding figures: the parallel encoder on a PSD composite loaded
// through the module, its scaling with threads, its levels, and the floor of
// the job (the same filtered rows deflated on all cores, with no PSD work).
//
//   png_encode_bench convert FILE.psd OUT.png [--threads N] [--compression L]
//       the composite, row by row as the module delivers it, into the
//       encoder and OUT.png: the job a PSD-to-PNG conversion does
//   png_encode_bench floor IMAGE.pam... OUT [--threads N]
//       reads the PAMs and "sub"-filters their rows (not timed), deflates
//       them at level 1 (run-length) in strips on N threads (default: every
//       core), each strip on its own, prints that time ("floor: deflate S
//       s") and writes the deflated bytes: no PSD work, no joining, no PNG
//       chunks. Several images (the layers of a document) are deflated in
//       one pool of strips, as an export of all of them on every core.
//   png_encode_bench scaling FILE.psd [--threads 1,2,4,8] [--rounds R]
//       the composite held in memory (not timed), encoded to a counting
//       sink at each thread count and at every level on all cores; the
//       in-memory floor at each thread count alongside
//
// FILE.psd: an 8-bit grey or RGB composite (the benchmark corpus).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tools/psdfilter/png/ParallelPng.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "png_encode_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Composite {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 1 or 3
};

// Width, height and channels from the PSD header; 8-bit grey and RGB only.
Composite psdComposite(const std::string& path) {
  uint8_t head[26];
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr || std::fread(head, 1, sizeof head, f) != sizeof head) die(path + ": cannot read");
  std::fclose(f);
  auto be16 = [&head](int at) { return static_cast<uint32_t>((head[at] << 8) | head[at + 1]); };
  auto be32 = [&head](int at) {
    return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) | (uint32_t{head[at + 2]} << 8) |
           head[at + 3];
  };
  Composite c;
  c.height = be32(14);
  c.width = be32(18);
  const uint32_t depth = be16(22);
  const uint32_t mode = be16(24);
  if (std::memcmp(head, "8BPS", 4) != 0 || depth != 8 || (mode != 1 && mode != 3)) {
    die(path + ": not an 8-bit grey or RGB PSD file");
  }
  c.channels = mode == 3 ? 3 : 1;
  return c;
}

std::u16string absoluteName(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
    full = std::string(cwd) + "/" + path;
  }
  return std::u16string(full.begin(), full.end());
}

PngImage pngImageOf(const Composite& c) {
  PngImage image;
  image.width = c.width;
  image.height = c.height;
  image.colour = c.channels == 3 ? PngColour::Rgb : PngColour::Grey;
  image.bitDepth = 8;
  return image;
}

// Loads the composite through the module, handing each row to onRow.
template <typename OnRow>
void loadRows(const std::string& path, const Composite& c, OnRow onRow) {
  const std::u16string name = absoluteName(path);
  hostkit::LoadSession session(static_cast<int32_t>(c.width), static_cast<int32_t>(c.height),
                               c.channels == 3 ? 24 : 8);
  int32_t expected = 0;
  bool inOrder = true;
  session.setSink([&](const BitmapHandle&, const uint8_t* row, int32_t index, int32_t) {
    if (index != expected++) inOrder = false;
    return onRow(row) ? STATUS_OK : STATUS_FAILURE;
  });
  const int32_t status = session.run(&fltLoad, name.c_str());
  if (status != STATUS_OK) die(path + ": load failed with status " + std::to_string(status));
  if (!inOrder) die(path + ": rows arrived out of order");
}

int hardwareThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// ---------------------------------------------------------------------------
// The floor: independent strips of pre-filtered rows, deflated at level 1
// with run-length matching on N threads.
// ---------------------------------------------------------------------------
struct FloorResult {
  double seconds = 0;
  size_t bytes = 0;
};

constexpr size_t FLOOR_STRIP = 256 * 1024;

// Deflates filtered[begin, end) strip by strip: thread t takes strips t,
// t + N, ...; the deflated strips land in out[strip].
FloorResult floorDeflate(const std::vector<uint8_t>& filtered, size_t rowBytes, int threads,
                         std::vector<std::vector<uint8_t>>* out) {
  const size_t rowsPerStrip = std::max<size_t>(1, FLOOR_STRIP / rowBytes);
  const size_t rows = filtered.size() / rowBytes;
  const size_t strips = (rows + rowsPerStrip - 1) / rowsPerStrip;
  // Output room made (and touched) before the clock starts: the floor is
  // the deflate alone.
  out->assign(strips, std::vector<uint8_t>());
  {
    z_stream probe{};
    if (deflateInit2(&probe, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) die("deflateInit2");
    for (auto& o : *out) o.assign(deflateBound(&probe, rowsPerStrip * rowBytes) + 16, 0);
    deflateEnd(&probe);
  }
  std::atomic<size_t> next{0};
  const Clock::time_point start = Clock::now();
  auto work = [&]() {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) die("deflateInit2");
    for (size_t s = next++; s < strips; s = next++) {
      const size_t first = s * rowsPerStrip * rowBytes;
      const size_t size = std::min(rowsPerStrip * rowBytes, filtered.size() - first);
      std::vector<uint8_t>& o = (*out)[s];
      deflateReset(&z);
      z.next_in = const_cast<Bytef*>(filtered.data() + first);
      z.avail_in = static_cast<uInt>(size);
      z.next_out = o.data();
      z.avail_out = static_cast<uInt>(o.size());
      if (deflate(&z, s + 1 == strips ? Z_FINISH : Z_SYNC_FLUSH) == Z_STREAM_ERROR) die("deflate");
      o.resize(o.size() - z.avail_out);
    }
    deflateEnd(&z);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  FloorResult r;
  r.seconds = secondsSince(start);
  for (const auto& o : *out) r.bytes += o.size();
  return r;
}

// Filter byte 1 and the "sub" differences, row by row.
void subFilter(const uint8_t* row, size_t size, size_t distance, uint8_t* out) {
  out[0] = 1;
  for (size_t i = 0; i < size; ++i)
    out[1 + i] = static_cast<uint8_t>(i < distance ? row[i] : row[i] - row[i - distance]);
}

// One PAM's rows, each behind its "sub" filter byte, appended to filtered;
// returns the filtered row's length.
size_t appendFilteredPam(const std::string& pamPath, std::vector<uint8_t>* filtered) {
  const int in = open(pamPath.c_str(), O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) die(pamPath + ": cannot open");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(in, bytes.data() + got, bytes.size() - got);
    if (n <= 0) die(pamPath + ": cannot read");
    got += static_cast<size_t>(n);
  }
  close(in);
  // A PAM header: WIDTH, HEIGHT, DEPTH up to ENDHDR.
  const std::string text(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 512));
  const size_t end = text.find("ENDHDR\n");
  if (text.compare(0, 3, "P7\n") != 0 || end == std::string::npos) die(pamPath + ": not a PAM file");
  auto field = [&text](const char* key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? 0ul : std::strtoul(text.c_str() + at + std::strlen(key), nullptr, 10);
  };
  const size_t width = field("WIDTH "), height = field("HEIGHT "), depth = field("DEPTH ");
  // Sizes from the file stay small enough that no product below overflows.
  if (depth < 1 || depth > 4 || width > (1u << 20) || height > (1u << 20))
    die(pamPath + ": unusual PAM size");
  const size_t rowBytes = width * depth;
  const uint8_t* pixels = bytes.data() + end + 7;
  if (rowBytes == 0 || height == 0 ||
      static_cast<size_t>(bytes.data() + bytes.size() - pixels) < rowBytes * height) {
    die(pamPath + ": short PAM file");
  }
  const size_t first = filtered->size();
  filtered->resize(first + height * (rowBytes + 1));
  for (size_t y = 0; y < height; ++y)
    subFilter(pixels + y * rowBytes, rowBytes, depth, filtered->data() + first + y * (rowBytes + 1));
  return rowBytes + 1;
}

// floor IMAGE.pam... OUT: the whole job of the floor, as a process.
int runFloor(const std::vector<std::string>& pamPaths, const std::string& outPath, int threads) {
  std::vector<uint8_t> filtered;
  size_t rowBytes = 0;
  for (const std::string& path : pamPaths) {
    const size_t row = appendFilteredPam(path, &filtered);
    // Images of different widths share strips of whole bytes instead.
    rowBytes = rowBytes == 0 || rowBytes == row ? row : 1;
  }
  std::vector<std::vector<uint8_t>> out;
  const FloorResult r = floorDeflate(filtered, rowBytes, threads, &out);
  FILE* o = std::fopen(outPath.c_str(), "wb");
  if (o == nullptr) die(outPath + ": cannot create");
  for (const auto& strip : out) std::fwrite(strip.data(), 1, strip.size(), o);
  if (std::fclose(o) != 0) die(outPath + ": cannot write");
  std::fprintf(stderr, "floor: deflate %.3f s on %d threads, %zu bytes\n", r.seconds, threads, r.bytes);
  return 0;
}

// convert FILE.psd OUT.png: the conversion job.
int runConvert(const std::string& psdPath, const std::string& outPath, int threads, int level) {
  const Composite c = psdComposite(psdPath);
  FILE* out = std::fopen(outPath.c_str(), "wb");
  if (out == nullptr) die(outPath + ": cannot create");
  FilePngSink sink(out);
  ParallelPngWriter writer(sink);
  PngEncoding encoding;
  encoding.threads = threads;
  encoding.compression = level;
  if (writer.begin(pngImageOf(c), encoding) != PngStatus::Ok) die(outPath + ": " + writer.error());
  loadRows(psdPath, c, [&writer](const uint8_t* row) { return writer.writeRow(row) == PngStatus::Ok; });
  if (writer.finish() != PngStatus::Ok) die(outPath + ": " + writer.error());
  if (std::fclose(out) != 0) die(outPath + ": cannot write");
  return 0;
}

class CountingSink : public PngSink {
 public:
  bool write(const uint8_t*, size_t size) override {
    bytes += size;
    return true;
  }
  size_t bytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct EncodeResult {
  double seconds = 0;
  size_t bytes = 0;
};

EncodeResult encodeFromMemory(const Composite& c, const std::vector<uint8_t>& pixels,
                              const PngEncoding& encoding, int rounds) {
  const size_t rowBytes = size_t{c.width} * c.channels;
  std::vector<double> times;
  EncodeResult r;
  for (int i = 0; i < rounds; ++i) {
    CountingSink sink;
    ParallelPngWriter writer(sink);
    const Clock::time_point start = Clock::now();
    if (writer.begin(pngImageOf(c), encoding) != PngStatus::Ok) die(writer.error());
    for (uint32_t y = 0; y < c.height; ++y) {
      if (writer.writeRow(pixels.data() + y * rowBytes) != PngStatus::Ok) die(writer.error());
    }
    if (writer.finish() != PngStatus::Ok) die(writer.error());
    times.push_back(secondsSince(start));
    r.bytes = sink.bytes;
  }
  r.seconds = median(times);
  return r;
}

std::vector<int> numberList(const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at < text.size()) {
    out.push_back(std::atoi(text.c_str() + at));
    const size_t comma = text.find(',', at);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// scaling FILE.psd: thread counts and levels, in memory.
int runScaling(const std::string& psdPath, const std::vector<int>& threadCounts, int rounds) {
  const Composite c = psdComposite(psdPath);
  const size_t rowBytes = size_t{c.width} * c.channels;
  std::vector<uint8_t> pixels(rowBytes * c.height);
  uint32_t y = 0;
  loadRows(psdPath, c, [&](const uint8_t* row) {
    std::memcpy(pixels.data() + size_t{y++} * rowBytes, row, rowBytes);
    return true;
  });
  std::vector<uint8_t> filtered(c.height * (rowBytes + 1));
  for (uint32_t r = 0; r < c.height; ++r) {
    subFilter(pixels.data() + r * rowBytes, rowBytes, static_cast<size_t>(c.channels),
              &filtered[r * (rowBytes + 1)]);
  }
  const double megapixels = static_cast<double>(c.width) * c.height / 1e6;
  std::printf("%s: %u x %u, %d channel(s), 8 bits; %d hardware threads; medians of %d rounds\n\n",
              psdPath.c_str(), c.width, c.height, c.channels, hardwareThreads(), rounds);

  std::printf("| threads | encoder s | speed-up | per thread | MPix/s | floor s | encoder / floor |\n");
  std::printf("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  double one = 0;
  for (int t : threadCounts) {
    PngEncoding encoding;
    encoding.threads = t;
    const EncodeResult r = encodeFromMemory(c, pixels, encoding, rounds);
    std::vector<double> floorTimes;
    std::vector<std::vector<uint8_t>> scratch;
    for (int i = 0; i < rounds; ++i)
      floorTimes.push_back(floorDeflate(filtered, rowBytes + 1, t, &scratch).seconds);
    const double floorSeconds = median(floorTimes);
    // Speed-up against the first count, scaled as if that count were
    // perfectly efficient (with 1 first: against one thread).
    if (one == 0) one = r.seconds * threadCounts.front();
    const double speedUp = one / r.seconds;
    std::printf("| %d | %.3f | %.2f | %.2f | %.0f | %.3f | %.2f |\n", t, r.seconds, speedUp, speedUp / t,
                megapixels / r.seconds, floorSeconds, r.seconds / floorSeconds);
  }

  std::printf("\n| level | strategy | encoder s (%d threads) | MB | of raw |\n", hardwareThreads());
  std::printf("| ---: | --- | ---: | ---: | ---: |\n");
  const double raw = static_cast<double>(filtered.size());
  for (int level = 0; level <= 9; ++level) {
    for (PngStrategy strategy : {PngStrategy::RunLength, PngStrategy::StringMatch}) {
      if (level == 0 && strategy == PngStrategy::StringMatch) continue;
      PngEncoding encoding;
      encoding.compression = level;
      encoding.strategy = strategy;
      const EncodeResult r = encodeFromMemory(c, pixels, encoding, std::max(1, level >= 6 ? 1 : rounds));
      std::printf("| %d | %s | %.3f | %.2f | %.2f %% |\n", level,
                  level == 0                           ? "stored"
                  : strategy == PngStrategy::RunLength ? "run-length"
                                                       : "string matching",
                  r.seconds, static_cast<double>(r.bytes) / 1e6, 100.0 * static_cast<double>(r.bytes) / raw);
    }
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: png_encode_bench convert FILE.psd OUT.png [--threads N] [--compression L]\n"
               "       png_encode_bench floor IMAGE.pam... OUT [--threads N]\n"
               "       png_encode_bench scaling FILE.psd [--threads 1,2,4,8] [--rounds R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  std::vector<std::string> positional;
  std::string threadsText;
  int level = 1;
  int rounds = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--threads" || a == "--compression" || a == "--rounds") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--threads") threadsText = v;
      if (a == "--compression") level = std::atoi(v.c_str());
      if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    } else {
      positional.push_back(a);
    }
  }
  const int threads = threadsText.empty() ? 0 : std::atoi(threadsText.c_str());
  if (mode == "convert" && positional.size() == 2)
    return runConvert(positional[0], positional[1], threads, level);
  if (mode == "floor" && positional.size() >= 2) {
    const std::vector<std::string> images(positional.begin(), positional.end() - 1);
    return runFloor(images, positional.back(), threads > 0 ? threads : hardwareThreads());
  }
  if (mode == "scaling" && positional.size() == 1) {
    std::vector<int> counts = numberList(threadsText.empty() ? "1,2,4,8" : threadsText);
    return runScaling(positional[0], counts, rounds);
  }
  return usage();
}
