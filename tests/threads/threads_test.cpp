// Eight threads loading and saving different files at once get exactly what
// one thread gets: the module shares no mutable state between calls. Run
// under ThreadSanitizer by the tsan build (CMakePresets.json, preset tsan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "hostkit/SaveSession.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/TestFiles.h"

namespace {

// Builds a list of load and save jobs, runs each once on the main thread to record a reference
// Result, then has the threads run the whole list several times and compares every outcome with
// its reference. A Result holds a status and one string into which a job serialises what it saw,
// so one string comparison covers rows, palette, alpha and saved bytes alike. The threads only
// read the jobs and the references; what they write in common is two atomic counters and, under a
// mutex, the list of mismatches. The references must be complete before the first thread starts.
constexpr int kThreads = 8;
constexpr int kRounds = 3;

void append(std::string* out, const void* data, size_t n) { out->append(static_cast<const char*>(data), n); }
// The semicolon keeps neighbouring numbers apart: 1 then 23 gives "1;23;", while 12 then 3 gives
// "12;3;".
void append(std::string* out, int64_t v) { *out += std::to_string(v) + ";"; }

// fltInfo, then fltLoad of the composite (layer < 0) or of one layer at the
// size fltInfo reports; everything the host received, serialised.
struct Result {
  int32_t status = 0;
  std::string output;
  bool operator==(const Result& o) const { return status == o.status && output == o.output; }
  bool operator!=(const Result& o) const { return !(*this == o); }
};

Result loadJob(const std::string& path, int32_t bits, int32_t layer) {
  Result result;
  std::string& out = result.output;
  const std::u16string name = psdtest::toU16(path);
  FileInfo info;
  // The raw bytes of info go into the output below, so padding and fields that fltInfo leaves
  // alone need a fixed value; otherwise two equal runs could differ.
  std::memset(&info, 0, sizeof info);
  LayerInfo position;
  std::memset(&position, 0, sizeof position);
  position.structSize = LAYER_INFO_SIZE;
  LoadRequest options;
  std::memset(&options, 0, sizeof options);
  options.fileName = name.c_str();
  options.layerIndex = layer;
  options.layerInfo = layer >= 0 ? &position : nullptr;
  const HostFile file = psdtest::openForReading(path);
  InfoRequest request{file, &info, &options};
  const int32_t infoStatus = fltInfo(&request);
  // The open file serves fltInfo only; the load below goes by name.
  hostFileClose(file);
  append(&out, infoStatus);
  // Stops before hostReserved, so that field and whatever follows it take no part in the
  // comparison.
  append(&out, &info, offsetof(FileInfo, hostReserved));
  if (infoStatus != STATUS_OK) {
    result.status = infoStatus;
    return result;
  }

  BitmapHandle alpha;
  // A load that fills in no alpha leaves the height at 0, and the alpha loop below then adds
  // nothing.
  std::memset(&alpha, 0, sizeof alpha);
  LayerInfo layerInfo;
  std::memset(&layerInfo, 0, sizeof layerInfo);
  layerInfo.structSize = LAYER_INFO_SIZE;
  layerInfo.alphaBitmap = &alpha;
  hostkit::LoadSession session(info.width, info.height, bits);
  // The composite goes in as index 0 with a null LayerInfo, so the -1 that fltInfo was given in
  // layerIndex does not reach fltLoad.
  result.status =
      session.run(&fltLoad, name.c_str(), layer < 0 ? 0 : layer, layer < 0 ? nullptr : &layerInfo);
  for (const hostkit::DeliveredRow& row : session.rows()) {
    append(&out, row.index);
    append(&out, row.flags);
    append(&out, row.bytes.data(), row.bytes.size());
  }
  if (const PaletteEntry* p = session.palette()) append(&out, p, 256 * sizeof(PaletteEntry));
  for (const std::string& problem : session.problems()) out += problem;
  // For the composite these are the zeros of the memset, since fltLoad was not given layerInfo.
  append(&out, layerInfo.left);
  append(&out, layerInfo.top);
  append(&out, layerInfo.opacity);
  append(&out, layerInfo.blendKey, 4);
  for (int32_t y = 0; y < alpha.height; ++y) {
    if (const uint8_t* row = hostkit::bitmapRow(&alpha, y))
      append(&out, row, static_cast<size_t>(alpha.bytesPerLine));
  }
  hostkit::disposeBitmap(&alpha);
  return result;
}

// fltSave of a picture of its own (seeded by `seed`), with a layer for 24
// bits, into path; the status and the written bytes.
Result saveJob(int32_t bits, uint32_t seed, const std::string& path) {
  Result result;
  std::string& out = result.output;
  // Widths run from 17 to 21, none a multiple of 8, so the rows of a 1-bit save end inside a byte.
  // Seed 4 gives 21 by 12.
  const int32_t width = 17 + static_cast<int32_t>(seed % 5);
  const int32_t height = 11 + static_cast<int32_t>(seed % 3);
  const int32_t sourceBits = bits == 1 ? 24 : bits;
  BitmapHandle source;
  std::memset(&source, 0, sizeof source);
  hostkit::createBitmap(&source, width, height, sourceBits);
  const std::vector<uint8_t> pixels = psdtest::photoLikeBytes(width, height, sourceBits / 8, seed);
  const size_t rowBytes = psdtest::packedRowBytes(width, sourceBits);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(hostkit::bitmapRow(&source, y), pixels.data() + rowBytes * static_cast<size_t>(y), rowBytes);
  }
  BitmapHandle layer;
  // The 8-bit and 1-bit jobs never create this bitmap but still pass it to disposeBitmap, so it
  // has to start zeroed.
  std::memset(&layer, 0, sizeof layer);
  BitmapList list = nullptr;
  if (bits == 24) {
    hostkit::createBitmap(&layer, 6, 4, 32);
    const std::vector<uint8_t> layerPixels = psdtest::photoLikeBytes(6, 4, 4, seed + 1);
    for (int32_t y = 0; y < 4; ++y)
      std::memcpy(hostkit::bitmapRow(&layer, y), layerPixels.data() + 24 * y, 24);
    list = hostkit::bitmapListCreate();
    hostkit::bitmapListAppend(list, &layer);
  }
  const std::vector<PaletteEntry> palette = psdtest::distinctPalette();
  const std::u16string name = psdtest::toU16(path);
  {
    // The inner scope ends the session, which holds on to nothing past this block, before the list
    // and bitmaps it worked with are released.
    hostkit::SaveSession session(&source, bits == 8 ? palette.data() : nullptr);
    SaveRequest request;
    session.prepare(&request, name.c_str(), bits);
    // Set after prepare, which receives the request uninitialised and fills it in.
    request.bitmapList = list;
    result.status = fltSave(&request);
  }
  hostkit::bitmapListDestroy(list);
  hostkit::disposeBitmap(&layer);
  hostkit::disposeBitmap(&source);
  // Read before the unlink below. A thread uses one path for all its saves, so each save starts
  // without the file of the one before.
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
  append(&out, bytes.data(), bytes.size());
  ::unlink(path.c_str());
  return result;
}

// A job; the output path is for saves (each thread passes its own).
using Job = std::function<Result(const std::string& outputPath)>;

std::vector<Job> jobs() {
  std::vector<Job> list;
  struct Load {
    const char* file;
    int32_t bits;
    int32_t layer;
  };
  const Load loads[] = {
      {"1layer.psd", 24, -1},
      {"1layer.psd", 32, 0},
      {"2layers.psd", 24, 1},
      {"colormodes-4x4_8bit_cmyk.psd", 24, -1},
      {"colormodes-4x4_8bit_cmyk.psd", 24, 0},
      {"colormodes-4x4_16bit_lab.psd", 24, -1},
      {"colormodes-4x4_8bit_lab.psd", 32, -1},
      {"colormodes-4x4_8bit_index_color.psd", 8, -1},
      {"colormodes-4x4_16bit_grayscale.psd", 16, -1},
      {"colormodes-4x4_1bit_bitmap.psd", 1, -1},
      {"transparentbg-gimp.psd", 32, 0},
      {"third-party-psds-cactus_top.psd", 24, -1},
  };
  for (const Load& l : loads) {
    const std::string path = psdtest::corpusPath(l.file);
    // Captured by value: the job runs long after path and the table of loads are gone. The output
    // path is ignored, as a load writes no file.
    list.push_back([path, l](const std::string&) { return loadJob(path, l.bits, l.layer); });
  }
  for (uint32_t seed = 0; seed < 6; ++seed) {
    // Seeds 0 and 3 save 24 bits, 1 and 4 save 8, 2 and 5 save 1.
    const int32_t bits = seed % 3 == 0 ? 24 : seed % 3 == 1 ? 8 : 1;
    list.push_back([bits, seed](const std::string& path) { return saveJob(bits, seed, path); });
  }
  return list;
}

TEST(Threads, EightThreadsGetTheSingleThreadedResults) {
  const std::vector<Job> all = jobs();
  std::vector<Result> reference;
  for (size_t k = 0; k < all.size(); ++k) {
    reference.push_back(all[k](psdtest::tempDir() + "/threads-reference-" + std::to_string(k) + ".psd"));
    // Every reference has to be a success, or the threads could agree with it merely by failing in
    // the same way.
    EXPECT_EQ(reference.back().status, STATUS_OK) << "job " << k;
  }
  psdtest::expectNothingLeft("single-threaded runs");

  std::mutex mutex;
  std::vector<std::string> mismatches;
  std::atomic<int> ready{0};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Start together, so that the calls overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // With 18 jobs, thread 1 starts round 0 at job 5 and thread 4 at 20 % 18 = 2. As i takes
        // every value once, each round still runs each job exactly once.
        for (size_t i = 0; i < all.size(); ++i) {
          // Each thread walks the jobs from its own starting point.
          const size_t k = (i + static_cast<size_t>(t) * 5 + static_cast<size_t>(round)) % all.size();
          const std::string path = psdtest::tempDir() + "/threads-" + std::to_string(t) + ".psd";
          const Result got = all[k](path);
          done.fetch_add(1);
          if (got != reference[k]) {
            std::lock_guard<std::mutex> lock(mutex);
            mismatches.push_back("thread " + std::to_string(t) + ", job " + std::to_string(k));
          }
        }
      }
    });
  }
  // After the joins no thread writes any more, so mismatches can be read without the lock.
  for (std::thread& thread : threads) thread.join();

  // 8 threads, 3 rounds and 18 jobs make 432 runs.
  EXPECT_EQ(done.load(), static_cast<uint64_t>(kThreads) * kRounds * all.size());
  for (const std::string& m : mismatches) ADD_FAILURE() << m << " differs from the single-threaded result";
  psdtest::expectNothingLeft("after the threads");
}

}  // namespace
