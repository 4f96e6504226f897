// hostkit::SaveSession converts source rows to the depth of the save: the
// saved file (read by the independent decoder) holds the source's colours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/SaveSession.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedPsd.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::makeSource;
using psdtest::runSave;
using psdtest::SourceBitmap;

// Thirteen pixels do not fill whole bytes at 1 bit each, so the last byte of a bitmap row is only
// partly used and the loops also cover that edge.
constexpr int32_t kWidth = 13;
constexpr int32_t kHeight = 5;

struct Rgb {
  int r, g, b;
};

class SaveSessionConversion : public ::testing::Test {
 protected:
  // Runs after the test body has ended, also when an ASSERT left it early, so a leak is reported
  // for failed tests too.
  void TearDown() override { psdtest::expectNothingLeft("after fltSave"); }
};

// The colour of source pixel (x, y) by the source's own depth and palette.
Rgb sourceColour(const std::vector<uint8_t>& rows, int32_t bpp, const std::vector<PaletteEntry>& palette,
                 int32_t x, int32_t y) {
  // Rows lie one after another, row 0 first, at the packed row size; sourceRows builds its buffer
  // with the same size, and the two must stay in step.
  const size_t rowBytes = psdtest::packedRowBytes(kWidth, bpp);
  const uint8_t* row = rows.data() + rowBytes * static_cast<size_t>(y);
  if (bpp == 1 || bpp == 8) {
    // The leftmost pixel of a 1-bit row is the highest bit of its byte: x = 10 reads byte 1, bit
    // 5. An 8-bit row holds the index itself.
    const int index = bpp == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
    // The index is not checked here, so the palette must hold 2 entries for a 1-bit source and 256
    // for an 8-bit source with random rows.
    const PaletteEntry& e = palette[static_cast<size_t>(index)];
    return Rgb{e.red, e.green, e.blue};
  }
  // The step is 3 or 4 bytes; the fourth byte of a 32-bit pixel is skipped and does not affect the
  // expected colour.
  const int step = bpp / 8;
  return Rgb{row[step * x], row[step * x + 1], row[step * x + 2]};
}

std::vector<uint8_t> sourceRows(int32_t bpp) {
  // The last argument differs by depth, so each depth gets its own samples.
  return psdtest::randomBytes(psdtest::packedRowBytes(kWidth, bpp) * kHeight,
                              static_cast<uint32_t>(bpp) * 31u);
}

TEST_F(SaveSessionConversion, RgbSavesTakeEverySourceDepthsColours) {
  for (const int32_t bpp : {1, 8, 24, 32}) {
    SCOPED_TRACE(bpp);
    const std::vector<uint8_t> rows = sourceRows(bpp);
    const std::vector<PaletteEntry> palette = bpp == 1   ? psdtest::twoColourPalette(false)
                                              : bpp == 8 ? psdtest::distinctPalette()
                                                         : std::vector<PaletteEntry>{};
    SourceBitmap source;
    makeSource(&source, kWidth, kHeight, bpp, rows, palette);
    const psdtest::SaveRun run = runSave(&source.handle, 24);
    ASSERT_EQ(run.status, STATUS_OK);
    const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
    ASSERT_TRUE(saved.ok) << saved.error;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const Rgb c = sourceColour(rows, bpp, palette, x, y);
        const auto yy = static_cast<uint32_t>(y);
        // The decoder returns one plane per channel, so the interleaved source pixel is compared
        // with planes 0, 1 and 2 at the same x.
        ASSERT_EQ(saved.row(0, yy)[x], c.r) << x << "," << y;
        ASSERT_EQ(saved.row(1, yy)[x], c.g) << x << "," << y;
        ASSERT_EQ(saved.row(2, yy)[x], c.b) << x << "," << y;
      }
    }
  }
}

TEST_F(SaveSessionConversion, BitmapSavesThresholdAtMidGrey) {
  for (const int32_t bpp : {8, 24, 32}) {
    SCOPED_TRACE(bpp);
    const std::vector<uint8_t> rows = sourceRows(bpp);
    const std::vector<PaletteEntry> palette =
        bpp == 8 ? psdtest::distinctPalette() : std::vector<PaletteEntry>{};
    SourceBitmap source;
    makeSource(&source, kWidth, kHeight, bpp, rows, palette);
    const psdtest::SaveRun run = runSave(&source.handle, 1);
    ASSERT_EQ(run.status, STATUS_OK);
    const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
    ASSERT_TRUE(saved.ok) << saved.error;
    // The count must end between 1 and 64 of the 65 pixels; otherwise the comparison below would
    // have tried just one side of the threshold.
    int black = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const Rgb c = sourceColour(rows, bpp, palette, x, y);
        // Rec. 601 luma, rounded.
        const int luma = (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000;
        const int fileBit = (saved.row(0, static_cast<uint32_t>(y))[x >> 3] >> (7 - (x & 7))) & 1;
        // A set bit in the file means black. Pure red has luma 76 and must give 1; pure green has
        // luma 150 and must give 0.
        ASSERT_EQ(fileBit == 1, luma < 128) << x << "," << y << " luma " << luma;
        black += fileBit;
      }
    }
    // Random samples give both colours.
    EXPECT_GT(black, 0);
    EXPECT_LT(black, kWidth * kHeight);
  }
}

TEST_F(SaveSessionConversion, IndexedSavesOfColourSourcesTakeTheNearestEntry) {
  // A coarse palette of 27 colours (levels 0, 128, 255), the rest black.
  std::vector<PaletteEntry> palette(256, PaletteEntry{0, 0, 0, 0});
  const uint8_t levels[3] = {0, 128, 255};
  // The index is read as three base-3 digits, lowest first: i = 14 gives levels 255, 128, 128.
  // Entry 0 is black as well, so black occurs many times in the table.
  for (int i = 0; i < 27; ++i)
    palette[static_cast<size_t>(i)] = PaletteEntry{levels[i % 3], levels[i / 3 % 3], levels[i / 9], 0};
  for (const int32_t bpp : {24, 32}) {
    SCOPED_TRACE(bpp);
    const std::vector<uint8_t> rows = sourceRows(bpp);
    SourceBitmap source;
    makeSource(&source, kWidth, kHeight, bpp, rows);
    const psdtest::SaveRun run = runSave(&source.handle, 8, palette);
    ASSERT_EQ(run.status, STATUS_OK);
    const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
    ASSERT_TRUE(saved.ok) << saved.error;
    ASSERT_EQ(saved.colorModeData.size(), 768u);
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        // The empty palette is enough because 24 and 32-bit sources never index it.
        const Rgb c = sourceColour(rows, bpp, {}, x, y);
        // Larger than the greatest possible distance, 3 * 255 * 255 = 195075, so the first entry
        // always replaces it.
        int bestDistance = 1 << 30;
        for (int i = 0; i < 256; ++i) {
          const PaletteEntry& e = palette[static_cast<size_t>(i)];
          const int d = (e.red - c.r) * (e.red - c.r) + (e.green - c.g) * (e.green - c.g) +
                        (e.blue - c.b) * (e.blue - c.b);
          bestDistance = std::min(bestDistance, d);
        }
        // The entry written is one of the nearest (ties may go either way).
        const uint8_t index = saved.row(0, static_cast<uint32_t>(y))[x];
        // The colour is looked up in the table stored in the file, not in the local palette, so a
        // wrong index and a wrongly written table both show. Comparing distances instead of
        // indices allows for duplicates and ties.
        const int r = saved.colorModeData[index], g = saved.colorModeData[256 + index],
                  b = saved.colorModeData[512 + index];
        ASSERT_EQ((r - c.r) * (r - c.r) + (g - c.g) * (g - c.g) + (b - c.b) * (b - c.b), bestDistance)
            << x << "," << y;
      }
    }
  }
}

TEST_F(SaveSessionConversion, IndexedSaveOfBitmapSourceKeepsItsTwoEntries) {
  const std::vector<uint8_t> rows = sourceRows(1);
  std::vector<PaletteEntry> palette = psdtest::twoColourPalette(false);
  // Three different values make a swapped colour plane visible, which a grey entry would hide.
  palette[1] = PaletteEntry{10, 200, 30, 0};
  SourceBitmap source;
  makeSource(&source, kWidth, kHeight, 1, rows, palette);
  // No palette is passed, so the table checked below has to come from the source bitmap.
  const psdtest::SaveRun run = runSave(&source.handle, 8);
  ASSERT_EQ(run.status, STATUS_OK);
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  // The table holds 256 values per plane, so entry 1 lies at 1, 257 and 513. Its initialiser 10,
  // 200, 30 comes back as 30, 200, 10 because the file puts red first.
  EXPECT_EQ(saved.colorModeData[1], 30);
  EXPECT_EQ(saved.colorModeData[256 + 1], 200);
  EXPECT_EQ(saved.colorModeData[512 + 1], 10);
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      const int bit =
          (rows[psdtest::packedRowBytes(kWidth, 1) * static_cast<size_t>(y) + static_cast<size_t>(x >> 3)] >>
           (7 - (x & 7))) &
          1;
      // The source bit itself is the expected index; no colour matching may renumber the two
      // entries.
      ASSERT_EQ(saved.row(0, static_cast<uint32_t>(y))[x], bit) << x << "," << y;
    }
  }
}

TEST_F(SaveSessionConversion, SessionIsFoundOnlyThroughItsOwnBitmap) {
  SourceBitmap source;
  makeSource(&source, 2, 2, 24, psdtest::randomBytes(12, 1));
  hostkit::SaveSession session(&source.handle);
  SaveRequest request;
  const std::u16string name = psdtest::toU16(psdtest::freshPath("foreign"));
  session.prepare(&request, name.c_str(), 24);
  // A request whose bitmap is not the session's: the callbacks refuse it.
  request.bitmap = &source.handle;
  EXPECT_EQ(fltSave(&request), STATUS_BAD_PARAMETER);
  // The refusal has to come before the session records a start, so a foreign request leaves its
  // record untouched.
  EXPECT_EQ(session.record().startCalls, 0);
}

}  // namespace
