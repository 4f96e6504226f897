// The hand-made hostile files (scripts/make-hostile-files): each claims far
// more than it holds. Each load ends with a failure status, or delivers only
// what the file holds, and the module's memory stays bounded: the test
// wraps hostAlloc and hostFree to record the largest total of live blocks
// during each call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LoadRun.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/TestFiles.h"

// ---------------------------------------------------------------------------
// The allocation high-water mark: every hostAlloc and hostFree of this
// program passes through these wrappers on its way to the host.
// ---------------------------------------------------------------------------
namespace {

struct Accounting {
  std::mutex mutex;
  std::unordered_map<void*, uint64_t> sizes;
  uint64_t live = 0;
  uint64_t peak = 0;
};

Accounting& accounting() {
  static Accounting* a = new Accounting;
  return *a;
}

using AllocFunction = void*(HOST_CALL*)(uint32_t, uint32_t, int32_t, const char16_t*);
using FreeFunction = void(HOST_CALL*)(void*, int32_t, const char16_t*);

void resetPeak() {
  Accounting& a = accounting();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.peak = a.live;
}

uint64_t peakBytes() {
  Accounting& a = accounting();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.peak;
}

}  // namespace

extern "C" void* HOST_CALL hostAlloc(uint32_t count, uint32_t size, int32_t line, const char16_t* tag) {
  static AllocFunction next = reinterpret_cast<AllocFunction>(dlsym(RTLD_NEXT, "hostAlloc"));
  void* block = next(count, size, line, tag);
  if (block != nullptr) {
    Accounting& a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    a.sizes[block] = bytes;
    a.live += bytes;
    if (a.live > a.peak) a.peak = a.live;
  }
  return block;
}

extern "C" void HOST_CALL hostFree(void* block, int32_t line, const char16_t* tag) {
  static FreeFunction next = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "hostFree"));
  if (block != nullptr) {
    Accounting& a = accounting();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.sizes.find(block);
    if (it != a.sizes.end()) {
      a.live -= it->second;
      a.sizes.erase(it);
    }
  }
  next(block, line, tag);
}

namespace {

// No call may hold more than this in host blocks, whatever the file claims:
// a few rows of the widest claimed image, never an image.
constexpr uint64_t kBoundBytes = 16u << 20;

std::string hostilePath(const std::string& name) {
  return std::string(PSD_TEST_DATA_DIR) + "/hostile/" + name;
}

struct Probe {
  int32_t status = 0;
  FileInfo info{};
  uint64_t peak = 0;
};

Probe probeFile(const std::string& name) {
  Probe p;
  resetPeak();
  p.status = psdtest::probe(hostilePath(name), &p.info);
  p.peak = peakBytes();
  return p;
}

struct Load {
  psdtest::LoadOutcome outcome;
  uint64_t peak = 0;
};

Load loadFile(const std::string& name, int32_t width, int32_t height, int32_t bits,
              LayerInfo* layer = nullptr, int32_t index = 0) {
  Load l;
  resetPeak();
  l.outcome = psdtest::loadComposite(hostilePath(name), width, height, bits, {}, layer, index);
  l.peak = peakBytes();
  return l;
}

void report(const std::string& what, uint64_t peak) {
  std::printf("[ peak     ] %s: %llu bytes in host blocks\n", what.c_str(),
              static_cast<unsigned long long>(peak));
}

TEST(HostileFiles, AHugeClaimedImageFailsAfterAFewRowsOfMemory) {
  const std::string name = "huge-300000x300000.psd";
  const Probe p = probeFile(name);
  ASSERT_EQ(p.status, STATUS_OK);
  EXPECT_EQ(p.info.width, 300000);
  EXPECT_EQ(p.info.height, 300000);
  report(name + " fltInfo", p.peak);
  EXPECT_LE(p.peak, kBoundBytes);
  psdtest::expectNothingLeft(name.c_str());

  // A host that trusts the reported size: the byte-count tables are not
  // there, so no row can be delivered.
  const Load l = loadFile(name, 300000, 300000, 24);
  EXPECT_EQ(l.outcome.status, STATUS_READ_FAILED);
  EXPECT_EQ(l.outcome.callbacks, 0);
  report(name + " fltLoad", l.peak);
  EXPECT_LE(l.peak, kBoundBytes);
  psdtest::expectNothingLeft(name.c_str());
}

TEST(HostileFiles, ThirtyTwoThousandLayersInTwoBytesDeliverNoLayer) {
  const std::string name = "layers-32768-in-2-bytes.psd";
  const Probe p = probeFile(name);
  ASSERT_EQ(p.status, STATUS_OK);
  EXPECT_EQ(p.info.layerCount, 32768);  // the count as stored
  psdtest::expectNothingLeft(name.c_str());

  // Layer 0 and the last layer: the records are not there.
  for (int32_t index : {0, 32767}) {
    LayerInfo layer;
    std::memset(&layer, 0, sizeof layer);
    layer.structSize = LAYER_INFO_SIZE;
    const Load l = loadFile(name, 8, 8, 24, &layer, index);
    EXPECT_NE(l.outcome.status, STATUS_OK) << "layer " << index;
    EXPECT_EQ(l.outcome.callbacks, 0) << "layer " << index;
    report(name + " layer " + std::to_string(index), l.peak);
    EXPECT_LE(l.peak, kBoundBytes);
    EXPECT_TRUE(l.outcome.problems.empty());
    psdtest::expectNothingLeft(name.c_str());
  }

  // The composite behind the section is whole: its one pixel comes through.
  const Load l = loadFile(name, 1, 1, 24);
  ASSERT_EQ(l.outcome.status, STATUS_OK);
  ASSERT_EQ(l.outcome.rows.size(), 1u);
  ASSERT_GE(l.outcome.rows[0].bytes.size(), 3u);
  EXPECT_EQ(l.outcome.rows[0].bytes[0], 0x10);
  EXPECT_EQ(l.outcome.rows[0].bytes[1], 0x20);
  EXPECT_EQ(l.outcome.rows[0].bytes[2], 0x30);
  psdtest::expectNothingLeft(name.c_str());
}

TEST(HostileFiles, RowsWithoutByteCountsDeliverNothing) {
  const std::string name = "rows-65535-without-byte-counts.psd";
  const Probe p = probeFile(name);
  ASSERT_EQ(p.status, STATUS_OK);
  EXPECT_EQ(p.info.height, 65535);
  const Load l = loadFile(name, 16, 65535, 8);
  EXPECT_EQ(l.outcome.status, STATUS_READ_FAILED);
  EXPECT_EQ(l.outcome.callbacks, 0);
  report(name + " fltLoad", l.peak);
  EXPECT_LE(l.peak, kBoundBytes);
  psdtest::expectNothingLeft(name.c_str());
}

TEST(HostileFiles, PackedRowsPastTheEndDeliverTheWholeRowsOnly) {
  const std::string name = "packed-rows-past-end.psd";
  const Load l = loadFile(name, 64, 4, 8);
  EXPECT_EQ(l.outcome.status, STATUS_READ_FAILED);
  ASSERT_EQ(l.outcome.rows.size(), 2u);
  const uint8_t expected[2] = {0x40, 0x80};
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(l.outcome.rows[r].index, static_cast<int32_t>(r));
    ASSERT_GE(l.outcome.rows[r].bytes.size(), 64u);
    for (size_t x = 0; x < 64; ++x) EXPECT_EQ(l.outcome.rows[r].bytes[x], expected[r]) << r << "," << x;
  }
  report(name + " fltLoad", l.peak);
  EXPECT_LE(l.peak, kBoundBytes);
  EXPECT_TRUE(l.outcome.problems.empty());
  psdtest::expectNothingLeft(name.c_str());
}

// A one-pixel two-colour image as fltSave writes it: its packed row (2
// bytes) is longer than (2 x 1 + 7) / 8, and it must still load.
TEST(HostileFiles, AOnePixelTwoColourFileOfOurWriterLoads) {
  const std::string name = "saved-1bit-1x1.psd";
  const Load l = loadFile(name, 1, 1, 1);
  ASSERT_EQ(l.outcome.status, STATUS_OK);
  ASSERT_EQ(l.outcome.rows.size(), 1u);
  ASSERT_EQ(l.outcome.palette.size(), 256u);
  // The stored bit is 1: black in a bitmap-mode file.
  const uint32_t index = (l.outcome.rows[0].bytes.at(0) >> 7) & 1u;
  const PaletteEntry colour = l.outcome.palette[index];
  EXPECT_EQ(colour.red, 0);
  EXPECT_EQ(colour.green, 0);
  EXPECT_EQ(colour.blue, 0);
  psdtest::expectNothingLeft(name.c_str());
}

}  // namespace

namespace {

// Found by save_fuzz: a packed one-bit row of up to 4 pixels (one byte of
// samples) takes 2 bytes, a literal header and the byte, more than the
// (2 x width + 7) / 8 bytes of the packed-row buffer. Every narrow width
// saved at 1 bit loads back with its pixels.
TEST(HostileFiles, NarrowTwoColourImagesOfOurWriterLoadBack) {
  for (int32_t width : {1, 2, 3, 4, 5, 8, 9, 17}) {
    const int32_t height = 3;
    psdtest::SourceBitmap source;
    std::vector<uint8_t> rows;
    const size_t rowBytes = psdtest::packedRowBytes(width, 1);
    for (int32_t y = 0; y < height; ++y) {
      for (size_t i = 0; i < rowBytes; ++i)
        rows.push_back(static_cast<uint8_t>(0xA5 ^ (y * 0x3C) ^ (i * 0x11)));
    }
    psdtest::makeSource(&source, width, height, 1, rows);
    const psdtest::SaveRun run = psdtest::runSave(&source.handle, 1);
    ASSERT_EQ(run.status, STATUS_OK) << width;
    const psdtest::LoadOutcome l = psdtest::loadComposite(run.path, width, height, 1);
    ASSERT_EQ(l.status, STATUS_OK) << "width " << width;
    ASSERT_EQ(l.rows.size(), static_cast<size_t>(height));
    ASSERT_EQ(l.palette.size(), 256u);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // Bit 1 of the source is white in the session's default palette
        // (entry 0 black); the loaded index must show the same colour.
        const uint32_t saved =
            (rows[rowBytes * static_cast<size_t>(y) + static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1u;
        const uint32_t loaded =
            (l.rows[static_cast<size_t>(y)].bytes.at(static_cast<size_t>(x / 8)) >> (7 - x % 8)) & 1u;
        EXPECT_EQ(l.palette[loaded].red, saved != 0 ? 255 : 0)
            << "width " << width << " pixel " << x << "," << y;
      }
    }
    psdtest::expectNothingLeft("narrow two-colour round trip");
  }
}

}  // namespace
