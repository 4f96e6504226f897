// The limit on the storage of all live bitmaps together: refusals with
// STATUS_NO_MEMORY past it, exact accounting as bitmaps come and go, and a
// hostile layer (512 x 500,000 grey, every row empty: a 1 MB file) loaded in
// a child process whose address space is 1 GiB, which must end with a status
// rather than an exception or a crash.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/HostkitC.h"
#include "hostkit/LoadSession.h"
#include "tests/support/TestFiles.h"

namespace {

class BitmapLimit : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = hostkit::bitmapLimit(); }
  void TearDown() override { hostkit::setBitmapLimit(saved_); }
  uint64_t saved_ = 0;
};

TEST_F(BitmapLimit, StoragePastTheLimitIsRefusedAndReleasedStorageCountsAgain) {
  const uint64_t base = hostkit::bitmapBytesInUse();
  hostkit::setBitmapLimit(base + 1024 * 1024);
  BitmapHandle first{}, second{};
  // 512 x 512 at 32 bits: exactly the allowance.
  ASSERT_EQ(hostkit::createBitmap(&first, 512, 512, 32), STATUS_OK);
  EXPECT_EQ(hostkit::bitmapBytesInUse(), base + 1024 * 1024);
  EXPECT_EQ(hostkit::createBitmap(&second, 1, 1, 8), STATUS_NO_MEMORY) << "one byte past the limit";
  EXPECT_EQ(hostkit::bitmapRow(&second, 0), nullptr);
  BitmapHandle copy{};
  EXPECT_EQ(hostBitmapCopy(&copy, &first, BITMAP_HANDLE_SIZE), STATUS_NO_MEMORY)
      << "a copy takes storage too";
  hostkit::disposeBitmap(&first);
  EXPECT_EQ(hostkit::bitmapBytesInUse(), base);
  EXPECT_EQ(hostkit::createBitmap(&second, 1, 1, 8), STATUS_OK);
  hostkit::disposeBitmap(&second);
  hostkit::disposeBitmap(&copy);
  EXPECT_EQ(hostkit::bitmapBytesInUse(), base);
}

TEST_F(BitmapLimit, ZeroMeansNoLimitAndTheCEntryPointSetsTheSameLimit) {
  hostkitSetBitmapLimit(0);
  EXPECT_EQ(hostkit::bitmapLimit(), 0u);
  BitmapHandle bitmap{};
  EXPECT_EQ(hostkit::createBitmap(&bitmap, 4096, 4096, 32), STATUS_OK);
  hostkit::disposeBitmap(&bitmap);
  hostkitSetBitmapLimit(12345);
  EXPECT_EQ(hostkit::bitmapLimit(), 12345u);
}

// A grey document with one 512 x height layer, PackBits, every row 0 bytes.
[[maybe_unused]] std::vector<uint8_t> emptyRowsGreyLayer(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  const auto u16 = [&out](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  const auto u32 = [&u16](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  const auto text = [&out](const char* s) {
    for (; *s != 0; ++s) out.push_back(static_cast<uint8_t>(*s));
  };
  const uint32_t channelBytes = 2 + 2 * height;
  const uint32_t recordBytes = 16 + 2 + 6 + 12 + 4 + 12;
  const uint32_t layerInfoBytes = 2 + recordBytes + channelBytes;  // even
  text("8BPS");
  u16(1);
  for (int i = 0; i < 6; ++i) out.push_back(0);
  u16(1);  // channels
  u32(4);  // height
  u32(4);  // width
  u16(8);
  u16(1);  // grey
  u32(0);  // colour mode data
  u32(0);  // resources
  u32(4 + layerInfoBytes + 4);
  u32(layerInfoBytes);
  u16(1);  // one layer
  u32(0);
  u32(0);
  u32(height);
  u32(width);
  u16(1);
  u16(0);  // channel 0
  u32(channelBytes);
  text("8BIMnorm");
  out.push_back(255);
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  u32(12);  // extra: no mask, no blending ranges, the name "a"
  u32(0);
  u32(0);
  text(
      "\x01"
      "a");
  out.push_back(0);
  out.push_back(0);
  u16(1);  // PackBits
  for (uint32_t r = 0; r < height; ++r) u16(0);
  u32(0);  // global mask info
  u16(0);  // composite: raw
  for (int i = 0; i < 16; ++i) out.push_back(0);
  return out;
}

TEST_F(BitmapLimit, AHugeEmptyLayerUnderOneGibibyteEndsWithAStatus) {
#if defined(PSD_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve far more address space than the 1 GiB limit";
#else
  constexpr uint32_t kWidth = 512, kHeight = 500000;
  const std::string path = psdtest::writeTempFile(emptyRowsGreyLayer(kWidth, kHeight), "empty-rows");
  const std::u16string name = psdtest::toU16(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    int32_t status = 0;
    try {
      hostkit::LoadSession session(kWidth, kHeight, 32);
      session.setSink([](const BitmapHandle&, const uint8_t*, int32_t, int32_t) { return 1; });
      LayerInfo info{};
      info.structSize = LAYER_INFO_SIZE;
      status = session.run(fltLoad, name.c_str(), 0, &info);
      if (info.alphaBitmap != nullptr) hostkit::disposeBitmap(info.alphaBitmap);
    } catch (...) {
      _exit(101);  // an exception escaped: the limit was not met with a status
    }
    _exit(status == STATUS_OK                ? 0
          : status == STATUS_NO_MEMORY       ? 1
          : status == STATUS_IMAGE_TOO_LARGE ? 2
                                             : 102);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  std::remove(path.c_str());
  ASSERT_TRUE(WIFEXITED(wstatus)) << "the child died of signal " << WTERMSIG(wstatus);
  const int code = WEXITSTATUS(wstatus);
  EXPECT_NE(code, 100) << "setrlimit failed";
  EXPECT_NE(code, 101) << "an exception escaped the load";
  EXPECT_NE(code, 102) << "the load failed with a status other than out of memory or too large";
  // The 32-bit destination alone is 1,024,000,000 bytes: it cannot fit. The
  // module may refuse the layer's planes as too large before the host's
  // storage runs out; either is a clear refusal.
  EXPECT_TRUE(code == 1 || code == 2) << "the load did not fail as out of memory or too large";
#endif
}

}  // namespace
