// The bounded reader: big-endian fields, and every read or move past the end
// measured at construction refused without a host read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Support/BoundedReader.h"
#include "tests/support/TestFiles.h"

namespace {

class BoundedReaderTest : public ::testing::Test {
 protected:
  void open(const std::vector<uint8_t>& bytes, int64_t end) {
    path_ = psdtest::writeTempFile(bytes);
    file_ = psdtest::openForReading(path_);
    ASSERT_NE(file_, INVALID_HOST_FILE);
    reader_ = new psd::BoundedReader(file_, end);
  }
  void TearDown() override {
    delete reader_;
    if (file_ != INVALID_HOST_FILE) hostFileClose(file_);
  }
  std::string path_;
  HostFile file_ = INVALID_HOST_FILE;
  psd::BoundedReader* reader_ = nullptr;
};

TEST_F(BoundedReaderTest, FieldsAreBigEndianAndAdvanceThePosition) {
  open({0x12, 0x34, 0xFF, 0xFE, 0x89, 0xAB, 0xCD, 0xEF, 0x80, 0,
        0,    0,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       20);
  uint16_t u16 = 0;
  int16_t s16 = 0;
  uint32_t u32 = 0;
  int32_t s32 = 0;
  uint64_t u64 = 0;
  ASSERT_EQ(reader_->readU16(&u16), STATUS_OK);
  ASSERT_EQ(reader_->readS16(&s16), STATUS_OK);
  ASSERT_EQ(reader_->readU32(&u32), STATUS_OK);
  ASSERT_EQ(reader_->readS32(&s32), STATUS_OK);
  ASSERT_EQ(reader_->readU64(&u64), STATUS_OK);
  EXPECT_EQ(u16, 0x1234u);
  EXPECT_EQ(s16, -2);
  EXPECT_EQ(u32, 0x89ABCDEFu);
  EXPECT_EQ(s32, INT32_MIN);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(reader_->position(), 20);
  EXPECT_EQ(reader_->remaining(), 0);
}

TEST_F(BoundedReaderTest, PastTheEndIsAShortReadAndThePositionStays) {
  // The file holds 12 bytes, the reader is told it ends at 6: the bytes
  // behind that are never read.
  open({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6);
  ASSERT_EQ(reader_->seekTo(4), STATUS_OK);
  uint32_t u32 = 0;
  EXPECT_EQ(reader_->readU32(&u32, STATUS_BAD_FORMAT), STATUS_BAD_FORMAT);
  EXPECT_EQ(reader_->position(), 4);
  uint64_t u64 = 0;
  EXPECT_EQ(reader_->readU64(&u64), STATUS_READ_FAILED);
  uint16_t u16 = 0;
  ASSERT_EQ(reader_->readU16(&u16), STATUS_OK);
  EXPECT_EQ(u16, 0x0506u);
  EXPECT_EQ(reader_->seekTo(7), STATUS_READ_FAILED);
  EXPECT_EQ(reader_->seekTo(-1), STATUS_READ_FAILED);
  EXPECT_EQ(reader_->skip(-1), STATUS_READ_FAILED);
  EXPECT_EQ(reader_->seekTo(6), STATUS_OK);
  EXPECT_EQ(reader_->skip(1), STATUS_READ_FAILED);
  EXPECT_EQ(reader_->position(), 6);
}

TEST_F(BoundedReaderTest, PositionsBeyondTheHostsOffsetsAreShortReads) {
  // An end beyond 32-bit offsets (a large-document length) bounds nothing
  // the host could reach.
  open({0, 0}, int64_t{1} << 33);
  EXPECT_EQ(reader_->seekTo(int64_t{INT32_MAX} + 1), STATUS_READ_FAILED);
  EXPECT_EQ(reader_->seekTo(INT32_MAX), STATUS_OK);
}

}  // namespace
