// Composite images stored as ZIP (one zlib stream of every channel's rows)
// and ZIP with prediction: the rows the raw file gives, and -9 with no row
// beyond what was decoded for streams that do not hold exactly the rows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::CompositeImage;
using Bytes = std::vector<uint8_t>;

// Each row as differences from the sample before it (2-byte samples at
// depth 16, most significant byte first).
Bytes predicted(const CompositeImage& image, const Bytes& rows) {
  Bytes out = rows;
  const size_t rowBytes = image.rowBytes();
  for (size_t start = 0; start < rows.size(); start += rowBytes) {
    if (image.depth == 16) {
      for (size_t i = rowBytes - 2; i >= 2; i -= 2) {
        const uint32_t v = (uint32_t{rows[start + i]} << 8) | rows[start + i + 1];
        const uint32_t p = (uint32_t{rows[start + i - 2]} << 8) | rows[start + i - 1];
        const uint32_t d = (v - p) & 0xFFFF;
        out[start + i] = static_cast<uint8_t>(d >> 8);
        out[start + i + 1] = static_cast<uint8_t>(d);
      }
    } else {
      for (size_t i = rowBytes - 1; i >= 1; --i) {
        out[start + i] = static_cast<uint8_t>(rows[start + i] - rows[start + i - 1]);
      }
    }
  }
  return out;
}

Bytes deflated(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// The raw file with its image data replaced by the stream of compression
// 2 or 3; extraRows rows of zeros are added to what the stream holds.
Bytes zipFile(const CompositeImage& image, uint32_t compression, size_t extraRows = 0) {
  Bytes rows = psdtest::imageDataOf(image, 0);
  if (compression == 3) rows = predicted(image, rows);
  rows.resize(rows.size() + extraRows * image.rowBytes(), 0);
  Bytes file = psdtest::compositeFile(image, 0);
  const size_t at = psdtest::imageDataOffset();
  file.resize(at);
  file[at - 1] = static_cast<uint8_t>(compression);
  const Bytes stream = deflated(rows);
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

std::vector<Bytes> rowsOf(const psdtest::LoadOutcome& outcome) {
  std::vector<Bytes> rows;
  for (const auto& row : outcome.rows) rows.push_back(row.bytes);
  return rows;
}

TEST(CompositeZip, RowsAsTheRawFileGivesThem) {
  struct Case {
    uint32_t mode, depth;
    int32_t channels, bitsPerPixel;
  };
  const Case cases[] = {
      {psdtest::MODE_RGB, 8, 3, 24},        {psdtest::MODE_RGB, 8, 4, 32},
      {psdtest::MODE_RGB, 16, 3, 48},       {psdtest::MODE_GRAYSCALE, 8, 1, 8},
      {psdtest::MODE_GRAYSCALE, 16, 2, 16}, {psdtest::MODE_CMYK, 8, 4, 24},
      {psdtest::MODE_BITMAP, 1, 1, 1},      {psdtest::MODE_RGB, 32, 4, 48},
      {psdtest::MODE_GRAYSCALE, 32, 2, 32},
  };
  for (const Case& c : cases) {
    const CompositeImage image = psdtest::patternImage(c.mode, c.depth, c.channels, 11, 6);
    const std::string raw = psdtest::writeTempFile(psdtest::compositeFile(image, 0));
    const psdtest::LoadOutcome want = psdtest::loadComposite(raw, 11, 6, c.bitsPerPixel);
    ASSERT_EQ(want.status, STATUS_OK);
    for (uint32_t compression : {2u, 3u}) {
      if (c.depth == 1 && compression == 3) continue;   // no prediction of single bits
      if (c.depth == 32 && compression == 3) continue;  // predicted() knows no 4-byte samples
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth) + " compression " +
                   std::to_string(compression));
      const std::string zip = psdtest::writeTempFile(zipFile(image, compression), "zip");
      const psdtest::LoadOutcome got = psdtest::loadComposite(zip, 11, 6, c.bitsPerPixel);
      EXPECT_EQ(got.status, STATUS_OK);
      EXPECT_EQ(rowsOf(got), rowsOf(want));
      psdtest::expectNothingLeft("zip composite");
    }
  }
}

TEST(CompositeZip, StreamsThatDoNotHoldExactlyTheRowsAreBadData) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_GRAYSCALE, 8, 1, 16, 8);
  const Bytes good = zipFile(image, 2);
  struct Case {
    const char* what;
    Bytes file;
    size_t maxRows;  // rows that may be delivered before the failure
  };
  Bytes corrupt = good;
  corrupt[psdtest::imageDataOffset() + 4] ^= 0xFF;
  Bytes cut = good;
  cut.resize(good.size() - 12);
  Bytes badHeader = good;
  badHeader[psdtest::imageDataOffset()] = 0x00;
  const Case cases[] = {
      {"stream longer than its rows", zipFile(image, 2, 3), 7},
      {"stream cut short", cut, 7},
      {"corrupt data", corrupt, 7},
      {"not a zlib stream", badHeader, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(psdtest::writeTempFile(c.file), 16, 8, 8);
    EXPECT_EQ(outcome.status, STATUS_BAD_FORMAT);
    EXPECT_LE(outcome.rows.size(), c.maxRows);
    // Whatever was delivered is what the stream held.
    for (size_t r = 0; r < outcome.rows.size(); ++r) {
      EXPECT_EQ(Bytes(outcome.rows[r].bytes.begin(), outcome.rows[r].bytes.begin() + 16),
                Bytes(image.channels[0].begin() + static_cast<long>(16 * r),
                      image.channels[0].begin() + static_cast<long>(16 * (r + 1))));
    }
    psdtest::expectNothingLeft(c.what);
  }
}

}  // namespace
