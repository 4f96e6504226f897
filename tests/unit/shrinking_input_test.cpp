// An input that another program cuts short while it is open: the host's
// reads come up short from the new end on (never zeros in place of the lost
// bytes), and a load that meets the cut fails with the short-read status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LoadRun.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::toU16;

std::vector<uint8_t> numbered(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(1 + i % 251);  // never 0
  return out;
}

class ShrinkingInput : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override { psdtest::expectNothingLeft("after the test"); }
};

// Small reads (served through the cache's windows) and large ones (straight
// from the file), before and after the cut.
TEST_F(ShrinkingInput, ReadsEndAtTheNewEnd) {
  constexpr int32_t kSize = 1 << 20;
  constexpr int32_t kCut = 300000;
  struct Case {
    const char* what;
    int32_t chunk;
  };
  for (const Case& c : {Case{"row-sized reads", 700}, Case{"large reads", 200000}}) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = numbered(kSize);
    const std::string path = psdtest::writeTempFile(bytes, "shrink");
    const std::u16string name = toU16(path);
    const HostFile file = hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
    ASSERT_NE(file, INVALID_HOST_FILE);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.chunk));
    ASSERT_EQ(hostFileRead(file, buffer.data(), c.chunk), c.chunk);
    ASSERT_EQ(::truncate(path.c_str(), kCut), 0);

    int64_t position = c.chunk;
    int32_t got = 0;
    do {
      got = hostFileRead(file, buffer.data(), c.chunk);
      ASSERT_GE(got, 0);
      // Whatever came is the file's bytes, whether it came from a window
      // read before the cut or from the file.
      ASSERT_EQ(std::memcmp(buffer.data(), bytes.data() + position, static_cast<size_t>(got)), 0)
          << "at " << position;
      position += got;
    } while (got == c.chunk);
    // The reads stop short, no later than the windows read before the cut
    // reach, and not before the new end.
    EXPECT_GE(position, kCut);
    EXPECT_LT(position, kSize);
    EXPECT_EQ(hostFileRead(file, buffer.data(), c.chunk), 0);
    // Every handle on the file sees its new size.
    EXPECT_EQ(hostFileSeek(file, 0, HOST_SEEK_END), kCut);
    EXPECT_EQ(hostFileClose(file), 0);
  }
}

// An uncompressed grey image of 1024 x 2048 (2 MiB of image data, more than
// the host caches): the row callback cuts the file to its first rows.
TEST_F(ShrinkingInput, LoadCutShortWhileRunningFailsWithReadFailed) {
  constexpr uint32_t kWidth = 1024;
  constexpr uint32_t kHeight = 2048;
  psdtest::FileParts parts;
  parts.header.channels = 1;
  parts.header.colorMode = 1;
  parts.header.width = kWidth;
  parts.header.height = kHeight;
  parts.imageData = numbered(kWidth * kHeight);
  const std::vector<uint8_t> bytes = psdtest::psdFile(parts).data();
  const std::string path = psdtest::writeTempFile(bytes, "shrinking-load");

  // The whole load, uncut, for comparison.
  const psdtest::LoadOutcome whole = psdtest::loadComposite(path, kWidth, kHeight, 8);
  ASSERT_EQ(whole.status, STATUS_OK);

  hostkit::LoadSession session(kWidth, kHeight, 8);
  int32_t delivered = 0;
  bool zeroRow = false;
  session.setSink([&](const BitmapHandle&, const uint8_t* row, int32_t index, int32_t) {
    ++delivered;
    for (uint32_t x = 0; x < kWidth; ++x) zeroRow = zeroRow || row[x] == 0;
    if (index == 4) {
      EXPECT_EQ(::truncate(path.c_str(), 40 + 10 * kWidth), 0);
    }
    return STATUS_OK;
  });
  const std::u16string name = toU16(path);
  EXPECT_EQ(session.run(&fltLoad, name.c_str()), STATUS_READ_FAILED);
  EXPECT_LT(delivered, static_cast<int32_t>(kHeight));
  EXPECT_FALSE(zeroRow) << "no row delivered with zeros for the bytes cut off";
}

}  // namespace
