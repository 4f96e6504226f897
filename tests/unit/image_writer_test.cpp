// fltSave: file layout, palette, resolution, row order, callbacks, flags,
// default layer records, refusals, and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "hostkit/SaveSession.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedPsd.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::beU16;
using psdtest::beU32;
using psdtest::makeSource;
using psdtest::runSave;
using psdtest::SaveRun;
using psdtest::SourceBitmap;

// Fixture shared by the tests here. Clearing injected faults before the body and checking for
// leftovers after it keeps one test's state from reaching the next.
class ImageWriter : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  // Google Test calls TearDown after the body has returned, also when an ASSERT left it early, so
  // objects local to the body are already destroyed when the leftover check runs.
  void TearDown() override { psdtest::expectNothingLeft("after fltSave"); }
};

// Copies n bytes from offset at, or gives an empty vector when the range does not fit. A file that
// came out too short then shows up as a failed comparison instead of a read past the end.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
  // The order of the two tests matters: b.size() - at is unsigned and would wrap if at lay beyond
  // the end. With 72 bytes, at 66 and n 6 the difference is exactly 6, so the range is accepted.
  if (at > b.size() || b.size() - at < n) return {};
  return std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(at),
                              b.begin() + static_cast<ptrdiff_t>(at + n));
}

// ---------------------------------------------------------------------------
// Layout without layers
// ---------------------------------------------------------------------------
struct LayoutCase {
  int32_t bitsPerPixel;
  uint32_t channels, depth, colorMode, colorModeLength;
  size_t resources, layerSection, compression, counts;
};

class ImageWriterLayout : public ImageWriter, public ::testing::WithParamInterface<LayoutCase> {};

// Checks raw bytes at fixed offsets first and only then uses the decoder, so a mistake shared by
// writer and decoder about where a section starts cannot hide. At 8 bits the 768 colour bytes push
// the resources from 30 to 798, and what follows moves by the same amount.
TEST_P(ImageWriterLayout, SectionsLieAtTheirOffsets) {
  const LayoutCase& c = GetParam();
  constexpr int32_t width = 5;
  constexpr int32_t height = 3;
  SourceBitmap source;
  // Bitmap and indexed saves need a palette and the 24-bit save does not, so the palette is left
  // empty for 24 bits. The pixels are random because only the structure is checked here.
  makeSource(&source, width, height, c.bitsPerPixel,
             psdtest::randomBytes(psdtest::packedRowBytes(width, c.bitsPerPixel) * height, 7),
             c.bitsPerPixel == 24 ? std::vector<PaletteEntry>{} : psdtest::twoColourPalette(true));
  const SaveRun run = runSave(&source.handle, c.bitsPerPixel);
  ASSERT_EQ(run.status, STATUS_OK);
  const std::vector<uint8_t>& b = run.bytes;
  // Fatal, because the reads below go to fixed offsets in front of the count table and mean
  // nothing in a shorter file.
  ASSERT_GE(b.size(), c.counts);

  EXPECT_EQ(slice(b, 0, 4), (std::vector<uint8_t>{'8', 'B', 'P', 'S'}));
  EXPECT_EQ(beU16(b, 4), 1u);
  EXPECT_EQ(slice(b, 6, 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(beU16(b, 12), c.channels);
  EXPECT_EQ(beU32(b, 14), uint32_t{height});
  EXPECT_EQ(beU32(b, 18), uint32_t{width});
  EXPECT_EQ(beU16(b, 22), c.depth);
  EXPECT_EQ(beU16(b, 24), c.colorMode);
  EXPECT_EQ(beU32(b, 26), c.colorModeLength);
  // The resource section's length does not include its own four bytes: 30 + 4 + 28 = 62, which is
  // where the layer section length lies in the 1-bit and 24-bit cases.
  EXPECT_EQ(beU32(b, c.resources), 28u);
  EXPECT_EQ(slice(b, c.resources + 4, 4), (std::vector<uint8_t>{'8', 'B', 'I', 'M'}));
  EXPECT_EQ(beU16(b, c.resources + 8), 1005u);
  // A save without layers still has the layer section's length field, holding zero. Leaving it out
  // would shift the compression code and everything behind it by four bytes.
  EXPECT_EQ(beU32(b, c.layerSection), 0u);
  EXPECT_EQ(beU16(b, c.compression), 1u);

  // One count per row and channel, then the packed rows back to back to the
  // end of the file.
  const size_t rows = static_cast<size_t>(height) * c.channels;
  size_t total = 0;
  // The sum of the counts must account for the rest of the file exactly. For 24 bits there are 3 *
  // 3 = 9 counts, so the table takes 18 bytes and the packed data starts at 68 + 18 = 86.
  for (size_t i = 0; i < rows; ++i) total += beU16(b, c.counts + 2 * i);
  EXPECT_EQ(b.size(), c.counts + 2 * rows + total);

  const psdtest::SavedPsd saved = psdtest::readSavedPsd(b);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.compressionOffset, c.compression);
  EXPECT_TRUE(saved.dataContiguous);
  EXPECT_TRUE(saved.onlyWriterHeaders);
  // The start and end callbacks must come once per save, not once per channel, even though the
  // 24-bit case goes over the rows three times.
  EXPECT_EQ(run.record.startCalls, 1);
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_TRUE(run.record.endConsistent);
  EXPECT_TRUE(run.record.rowsConsistent);
}

INSTANTIATE_TEST_SUITE_P(Depths, ImageWriterLayout,
                         ::testing::Values(LayoutCase{1, 1, 1, 0, 0, 30, 62, 66, 68},
                                           LayoutCase{8, 1, 8, 2, 768, 798, 830, 834, 836},
                                           LayoutCase{24, 3, 8, 3, 0, 30, 62, 66, 68}),
                         [](const auto& p) { return std::to_string(p.param.bitsPerPixel) + "bit"; });

// The file keeps the palette as three planes of 256 bytes, not as entries. Behind the length field
// at 26, red starts at 30, green at 286 and blue at 542, and the planes end at 798, the size
// asserted before the loop.
TEST_F(ImageWriter, PaletteIsWrittenAsRedThenGreenThenBluePlanes) {
  // The planes are only told apart if the components differ, which a grey palette with equal red,
  // green and blue could not show.
  const std::vector<PaletteEntry> palette = psdtest::distinctPalette();
  SourceBitmap source;
  makeSource(&source, 2, 1, 8, {0, 255}, palette);
  const SaveRun run = runSave(&source.handle, 8);
  ASSERT_EQ(run.status, STATUS_OK);
  ASSERT_GE(run.bytes.size(), 798u);
  // The assertions inside are fatal so that a swapped plane reports one entry and not up to 768
  // failures.
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(run.bytes[30 + i], palette[i].red) << "red of entry " << i;
    ASSERT_EQ(run.bytes[30 + 256 + i], palette[i].green) << "green of entry " << i;
    ASSERT_EQ(run.bytes[30 + 512 + i], palette[i].blue) << "blue of entry " << i;
  }
}

// A horizontal and vertical resolution with the bytes they must give. Each value is stored as a
// 16-bit integer part, a 16-bit fraction of zero and two 16-bit unit fields of 1, so x fills the
// first eight bytes and y the last eight.
struct ResolutionCase {
  int32_t x, y;
  std::vector<uint8_t> data;  // the 16 data bytes of the resource
};

class ImageWriterResolution : public ImageWriter, public ::testing::WithParamInterface<ResolutionCase> {};

// Uses unequal values in one case, 300 and 150, so that swapped axes would be noticed: 300 is
// 0x012C and 150 is 0x0096.
TEST_P(ImageWriterResolution, ResolutionInfoHoldsIntegerPartsInPixelsPerInch) {
  const ResolutionCase& c = GetParam();
  SourceBitmap source;
  // A single 24-bit pixel keeps the resource section at offset 30, since there is no colour data
  // in front of it.
  makeSource(&source, 1, 1, 24, {1, 2, 3});
  source.handle.xResolution = c.x;
  source.handle.yResolution = c.y;
  const SaveRun run = runSave(&source.handle, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  // Section length 28, "8BIM", id 1005, empty name padded to two bytes, data
  // size 16, then the data.
  psdtest::Bytes head;
  head.u32(28).text("8BIM").u16(1005).u16(0).u32(16);
  EXPECT_EQ(slice(run.bytes, 30, 16), head.data());
  // The data begins at 30 + 16 = 46 and ends at 62, directly in front of the layer section.
  EXPECT_EQ(slice(run.bytes, 46, 16), c.data);
}

// In the last case 0x12345 keeps 0x2345 and 0x10000 becomes 0. The upper bits are dropped rather
// than clamped to the largest value, and the save still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Values, ImageWriterResolution,
    ::testing::Values(ResolutionCase{72, 72, {0x00, 0x48, 0, 0, 0, 1, 0, 1, 0x00, 0x48, 0, 0, 0, 1, 0, 1}},
                      ResolutionCase{300, 150, {0x01, 0x2C, 0, 0, 0, 1, 0, 1, 0x00, 0x96, 0, 0, 0, 1, 0, 1}},
                      // Only the low 16 bits of the host's value fit the integer part.
                      ResolutionCase{
                          0x12345, 0x10000, {0x23, 0x45, 0, 0, 0, 1, 0, 1, 0x00, 0x00, 0, 0, 0, 1, 0, 1}}));

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------
struct BitmapModeCase {
  const char* name;
  PaletteEntry entry0;
  uint8_t fileByte;  // the one packed data byte behind the literal header 00
};

class ImageWriterBitmapMode : public ImageWriter, public ::testing::WithParamInterface<BitmapModeCase> {};

// A set bit is black in a PSD bitmap. If entry 0 is white, a set source bit already means the
// other colour and the row is kept; otherwise it is complemented, and 0xB0 (10110000) becomes 0x4F
// (01001111).
TEST_P(ImageWriterBitmapMode, RowIsInvertedUnlessEntryZeroIsWhite) {
  const BitmapModeCase& c = GetParam();
  std::vector<PaletteEntry> palette = psdtest::twoColourPalette(true);
  palette[0] = c.entry0;
  SourceBitmap source;
  // Eight pixels fill one byte exactly, so no padding bits take part in the comparison.
  makeSource(&source, 8, 1, 1, {0xB0}, palette);
  const SaveRun run = runSave(&source.handle, 1);
  ASSERT_EQ(run.status, STATUS_OK);
  // One row of one byte: a count of 2 at 68, then the literal 00 xx at 70.
  EXPECT_EQ(slice(run.bytes, 66, 6), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02, 0x00, c.fileByte}));
  // The total is 68 bytes up to the count table, one count of 2 bytes and 2 packed bytes.
  EXPECT_EQ(run.bytes.size(), 72u);
}

// The red byte must be exactly 255 for the row to be kept: 254 inverts it although the colour is
// nearly white, while pure red counts as white.
INSTANTIATE_TEST_SUITE_P(Palettes, ImageWriterBitmapMode,
                         ::testing::Values(BitmapModeCase{"entry0White", {255, 255, 255, 0}, 0xB0},
                                           BitmapModeCase{"entry0Black", {0, 0, 0, 0}, 0x4F},
                                           // Only the red byte decides.
                                           BitmapModeCase{"entry0RedOnly", {0, 0, 255, 0}, 0xB0},
                                           BitmapModeCase{"entry0AlmostWhite", {255, 255, 254, 0}, 0x4F}),
                         [](const auto& p) { return std::string(p.param.name); });

// Covers rows whose width is not a multiple of eight, with entry 0 black so that inversion is
// needed.
TEST_F(ImageWriter, BitmapModeHasOneCountPerRowAndInvertsWholeRows) {
  // 10 pixels: two bytes a row, the last with six padding bits.
  const std::vector<uint8_t> rows = {0xFF, 0xC0, 0x00, 0x00, 0xA5, 0x40};
  SourceBitmap source;
  makeSource(&source, 10, 3, 1, rows, psdtest::twoColourPalette(false));
  const SaveRun run = runSave(&source.handle, 1);
  ASSERT_EQ(run.status, STATUS_OK);
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  // A bitmap has a single channel, so three rows give three counts. The check is fatal because the
  // loop below reads three rows.
  ASSERT_EQ(saved.counts.size(), 3u);
  for (uint32_t y = 0; y < 3; ++y) {
    // The ten pixels are the complement of what was delivered.
    const uint8_t* row = saved.row(0, y);
    EXPECT_EQ(row[0], static_cast<uint8_t>(~rows[2 * y])) << "row " << y;
    // Ten pixels use only the top two bits of the second byte, so the mask 0xC0 leaves the six
    // padding bits unchecked. For the last row 0x40 complements to 0xBF, and 0x80 remains after
    // masking.
    EXPECT_EQ(row[1] & 0xC0, ~rows[2 * y + 1] & 0xC0) << "row " << y;
  }
}

// PSD rows run from top to bottom, so for a bottom-up source the writer reverses the order of its
// requests. The request order and the resulting pixels are both checked, because either could be
// right while the other is wrong.
TEST_F(ImageWriter, BottomUpSourceIsAskedForItsLastRowFirst) {
  for (const int32_t bpp : {8, 24}) {
    SCOPED_TRACE(bpp);
    const int32_t height = 4;
    const std::vector<uint8_t> rows = psdtest::randomBytes(psdtest::packedRowBytes(3, bpp) * height, 11);
    SourceBitmap source;
    makeSource(&source, 3, height, bpp, rows,
               bpp == 8 ? psdtest::distinctPalette() : std::vector<PaletteEntry>{});
    source.handle.orientation = ORIENTATION_BOTTOM_UP;
    const SaveRun run = runSave(&source.handle, bpp);
    ASSERT_EQ(run.status, STATUS_OK);
    std::vector<int32_t> expected;
    // Three passes at 24 bits and one at 8. With height 4 the indexed save asks for 3, 2, 1, 0,
    // and the 24-bit save repeats that sequence for each channel instead of running on or turning
    // round.
    for (int pass = 0; pass < (bpp == 24 ? 3 : 1); ++pass) {
      for (int32_t r = height - 1; r >= 0; --r) expected.push_back(r);
    }
    EXPECT_EQ(run.record.rows, expected);
    // The file's top row is the source's stored row height - 1.
    const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
    ASSERT_TRUE(saved.ok) << saved.error;
    const size_t rowBytes = psdtest::packedRowBytes(3, bpp);
    for (int32_t y = 0; y < height; ++y) {
      // The stored row is found by mirroring y: for y = 0 at 24 bits this is row 3, which starts
      // at byte 9 * 3 = 27.
      const uint8_t* stored = rows.data() + rowBytes * static_cast<size_t>(height - 1 - y);
      for (int32_t x = 0; x < 3; ++x) {
        if (bpp == 8) {
          EXPECT_EQ(saved.row(0, static_cast<uint32_t>(y))[x], stored[x]);
        } else {
          for (uint32_t ch = 0; ch < 3; ++ch)
            EXPECT_EQ(saved.row(ch, static_cast<uint32_t>(y))[x], stored[3 * x + ch]);
        }
      }
    }
  }
}

// The file holds whole planes one after the other, while a delivered row holds all three samples
// of a pixel. The writer asks for the complete set of rows again for each plane, so a host must be
// able to deliver a row more than once.
TEST_F(ImageWriter, RgbSaveAsksForEveryRowOncePerChannel) {
  const int32_t width = 4;
  const int32_t height = 3;
  const std::vector<uint8_t> rows = psdtest::randomBytes(static_cast<size_t>(width) * 3 * height, 5);
  SourceBitmap source;
  makeSource(&source, width, height, 24, rows);
  const SaveRun run = runSave(&source.handle, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(run.record.rows, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  // Pass c keeps byte c of every pixel: red, green, blue planes.
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t y = 0; y < uint32_t{height}; ++y) {
      for (uint32_t x = 0; x < uint32_t{width}; ++x) {
        // The delivered rows have no gap between them here. For channel 1, row 2, column 3 the
        // sample is at (2 * 4 + 3) * 3 + 1 = 34.
        EXPECT_EQ(saved.row(c, y)[x], rows[(y * width + x) * 3 + c]) << c << "," << y << "," << x;
      }
    }
  }
}

// Pins the exact packed bytes, which a round trip could not do, since a literal of the same bytes
// would decode to the same pixels.
TEST_F(ImageWriter, UniformRowsPackAsRuns) {
  // Each row of 5 equal bytes packs to the run FC xx (257 - 0xFC = 5).
  const std::vector<uint8_t> rows = {7, 7, 7, 7, 7, 9, 9, 9, 9, 9};
  SourceBitmap source;
  makeSource(&source, 5, 2, 8, rows, psdtest::distinctPalette());
  const SaveRun run = runSave(&source.handle, 8);
  ASSERT_EQ(run.status, STATUS_OK);
  // From 834 come the compression code 1, two counts of 2 and the two runs. The counts stand
  // together in front of the data and are not mixed with the rows.
  EXPECT_EQ(slice(run.bytes, 834, run.bytes.size() - 834),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0xFC, 0x07, 0xFC, 0x09}));
}

// ---------------------------------------------------------------------------
// Callbacks and flags
// ---------------------------------------------------------------------------
struct StartCase {
  int32_t startResult;
  int32_t status;
  bool written;
};

class ImageWriterStart : public ImageWriter, public ::testing::WithParamInterface<StartCase> {};

// A start result below one stops the save and becomes its status unchanged. The end callback still
// follows, so a host can release in it what it set up at the start.
TEST_P(ImageWriterStart, StartResultsOfOneOrMoreGoOn) {
  const StartCase& c = GetParam();
  SourceBitmap source;
  makeSource(&source, 2, 2, 24, psdtest::randomBytes(12, 3));
  // The function passed to runSave adjusts the request or the session before the save runs. The
  // tests below use it to set flags, layers, and failures.
  const SaveRun run = runSave(&source.handle, 24, {}, [&](SaveRequest*, hostkit::SaveSession* session) {
    session->setStartResult(c.startResult);
  });
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.fileExists, c.written);
  EXPECT_EQ(run.record.startCalls, 1);
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_TRUE(run.record.endConsistent);
  // Two rows in three passes make 6 requests. A refused start must not lead to a single one.
  EXPECT_EQ(run.record.rowCalls, c.written ? 6 : 0);
}

INSTANTIATE_TEST_SUITE_P(Results, ImageWriterStart,
                         ::testing::Values(StartCase{2, STATUS_OK, true}, StartCase{0, 0, false},
                                           StartCase{-5, -5, false}, StartCase{-1000, -1000, false}));

// The host finds its own state through the two callback data values, so these and the flags must
// arrive as given in the request.
TEST_F(ImageWriter, CallbacksReceiveTheRequestsValues) {
  SourceBitmap source;
  makeSource(&source, 2, 1, 8, {1, 2}, psdtest::distinctPalette());
  const SaveRun run = runSave(&source.handle, 8, {},
                              [](SaveRequest* request, hostkit::SaveSession*) { request->flags = 0x11; });
  ASSERT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(run.record.startBitsPerPixel, 8);
  EXPECT_EQ(run.record.startConstant, 1);
  EXPECT_EQ(run.record.startFlagsCopy, 0x11u);
  EXPECT_EQ(run.record.startData1, uint32_t{hostkit::SaveSession::CALLBACK_DATA_1});
  EXPECT_EQ(run.record.startData2, uint32_t{hostkit::SaveSession::CALLBACK_DATA_2});
  EXPECT_TRUE(run.record.rowsConsistent);
  EXPECT_TRUE(run.record.endAfterRows);
  // One row at 8 bits means one row request, hence one entry. The value is still 0x11 because bit
  // 0x400 is not added to an indexed save.
  EXPECT_EQ(run.record.rowFlags, std::vector<uint32_t>{0x11u});
}

// A source depth, a save depth and whether bit 0x400 must be set for the pair.
struct FlagCase {
  int32_t sourceBitsPerPixel;
  int32_t bitsPerPixel;
  bool set;
};

class ImageWriterFlag : public ImageWriter, public ::testing::WithParamInterface<FlagCase> {};

// The bit needs both depths to be 24. It is added to the host's flags and does not replace them:
// 0x3 becomes 0x403.
TEST_P(ImageWriterFlag, Bit0x400MarksA24BitSourceSavedAt24) {
  const FlagCase& c = GetParam();
  SourceBitmap source;
  makeSource(&source, 2, 2, c.sourceBitsPerPixel,
             psdtest::randomBytes(psdtest::packedRowBytes(2, c.sourceBitsPerPixel) * 2, 9),
             c.sourceBitsPerPixel == 8 ? psdtest::greyPalette() : std::vector<PaletteEntry>{});
  // The source depth is in the bitmap and the save depth is passed separately, so the two can
  // differ and the save still succeeds.
  const SaveRun run = runSave(&source.handle, c.bitsPerPixel, {},
                              [](SaveRequest* request, hostkit::SaveSession*) { request->flags = 0x3; });
  ASSERT_EQ(run.status, STATUS_OK);
  const uint32_t expected = c.set ? 0x403u : 0x3u;
  // The bit stays in the request after the save has returned, so a caller that uses the same
  // request again starts with it set.
  EXPECT_EQ(run.request.flags, expected);
  // The start callback ran before the bit was set; every row saw it.
  EXPECT_EQ(run.record.startFlagsCopy, 0x3u);
  // Without this check the loop would pass on an empty list and prove nothing about the rows.
  ASSERT_FALSE(run.record.rowFlags.empty());
  for (uint32_t f : run.record.rowFlags) EXPECT_EQ(f, expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ImageWriterFlag,
                         ::testing::Values(FlagCase{24, 24, true}, FlagCase{32, 24, false},
                                           FlagCase{8, 24, false}, FlagCase{24, 8, false},
                                           FlagCase{24, 1, false}));

// ---------------------------------------------------------------------------
// Default layer records
// ---------------------------------------------------------------------------
struct ListHolder {
  BitmapList list = hostkit::bitmapListCreate();
  ~ListHolder() { hostkit::bitmapListDestroy(list); }
};

// With a bitmap list but no layer records, the writer takes the count from the list and supplies
// records of its own. These last only for the call: afterwards layerInfo is null again, while
// layerCount keeps the count of 2.
TEST_F(ImageWriter, BitmapListWithoutLayerInfoGetsDefaultRecordsForTheCall) {
  SourceBitmap source;
  makeSource(&source, 3, 2, 24, psdtest::randomBytes(18, 1));
  SourceBitmap layer;
  makeSource(&layer, 2, 2, 24, psdtest::randomBytes(12, 2));
  ListHolder list;
  ASSERT_NE(list.list, nullptr);
  // The same bitmap goes in twice. The count follows the entries of the list, not the number of
  // different bitmaps.
  ASSERT_EQ(hostkit::bitmapListAppend(list.list, &layer.handle), STATUS_OK);
  ASSERT_EQ(hostkit::bitmapListAppend(list.list, &layer.handle), STATUS_OK);
  const SaveRun run = runSave(&source.handle, 24, {}, [&](SaveRequest* request, hostkit::SaveSession*) {
    request->bitmapList = list.list;
    request->layerInfo = nullptr;
    request->layerCount = 0;
  });
  EXPECT_EQ(run.request.layerCount, 2);
  EXPECT_EQ(run.request.layerInfo, nullptr);
  EXPECT_EQ(run.record.endCalls, 1);
  ASSERT_EQ(run.status, STATUS_OK);
  // The records the layer writer wrote show the defaults: left and top 0,
  // blend "norm", opacity 255, the name "Layer".
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  const std::vector<uint8_t>& s = saved.layerSection;
  // The first four bytes are the length of the layer info and the next two the layer count, so the
  // first record starts at 6.
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(beU16(s, 4), 2u);
  size_t at = 6;
  for (int layerIndex = 0; layerIndex < 2; ++layerIndex) {
    SCOPED_TRACE(layerIndex);
    // A record begins with a rectangle of 16 bytes and a 2-byte channel count. These 18 bytes must
    // be there before the channel count can be used to find the rest.
    ASSERT_GE(s.size(), at + 18);
    EXPECT_EQ(beU32(s, at), 0u);      // top
    EXPECT_EQ(beU32(s, at + 4), 0u);  // left
    const uint32_t channels = beU16(s, at + 16);
    // Skips 6 bytes per channel, an id and a data length. With three channels the first record
    // goes from 6 to 6 + 18 + 18 = 42, where the blend signature lies.
    at += 18 + 6 * channels;
    ASSERT_GE(s.size(), at + 16 + 304);
    EXPECT_EQ(slice(s, at, 8), (std::vector<uint8_t>{'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm'}));
    EXPECT_EQ(s[at + 8], 255);  // opacity
    EXPECT_EQ(s[at + 9], 0);    // clipping
    // The fixed part behind the channels takes 16 bytes. In the extra data a 4-byte mask length, a
    // 4-byte range length and 40 bytes of ranges come before the name. From at = 42 the name field
    // is at 106.
    const size_t name = at + 16 + 4 + 4 + 40;
    // The name starts with its length byte, so the text begins one byte further on. The zero after
    // "Layer" is compared as well.
    EXPECT_EQ(slice(s, name + 1, 6), (std::vector<uint8_t>{'L', 'a', 'y', 'e', 'r', 0}));
    // Moves over the fixed 16 bytes and the 304 bytes of extra data to the next record. Those 304
    // bytes are 48 in front of the name and 256 for the name field.
    at += 16 + 304;
  }
}

// An empty list is no error and ends in the same zero section length as a save without layers. The
// host's count of 7 must be replaced, or the writer would look for layers the list does not have.
TEST_F(ImageWriter, EmptyBitmapListWithoutLayerInfoWritesNoLayers) {
  SourceBitmap source;
  makeSource(&source, 1, 1, 24, {4, 5, 6});
  ListHolder list;
  const SaveRun run = runSave(&source.handle, 24, {}, [&](SaveRequest* request, hostkit::SaveSession*) {
    request->bitmapList = list.list;
    request->layerCount = 7;  // replaced by the list's count
  });
  ASSERT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(run.request.layerCount, 0);
  EXPECT_EQ(run.request.layerInfo, nullptr);
  EXPECT_EQ(beU32(run.bytes, 62), 0u);
}

// Records given by the host are used in place and not replaced by defaults: the pointer, the count
// and the opacity of 12 must come back untouched.
TEST_F(ImageWriter, HostsLayerInfoIsLeftAsGiven) {
  SourceBitmap source;
  makeSource(&source, 1, 1, 8, {3}, psdtest::greyPalette());
  SourceBitmap layer;
  makeSource(&layer, 1, 1, 8, {3}, psdtest::greyPalette());
  ListHolder list;
  ASSERT_EQ(hostkit::bitmapListAppend(list.list, &layer.handle), STATUS_OK);
  // Zeroed first so that the fields not set here have a known value. The size field is filled in
  // as part of the host's side of the structure.
  LayerInfo info;
  std::memset(&info, 0, sizeof info);
  info.structSize = LAYER_INFO_SIZE;
  info.opacity = 12;
  std::memcpy(info.blendKey, "mul ", 4);
  const SaveRun run = runSave(&source.handle, 8, {}, [&](SaveRequest* request, hostkit::SaveSession*) {
    request->bitmapList = list.list;
    request->layerInfo = &info;
    request->layerCount = 1;
  });
  EXPECT_EQ(run.request.layerInfo, &info);
  EXPECT_EQ(run.request.layerCount, 1);
  EXPECT_EQ(info.opacity, 12);
  EXPECT_EQ(run.record.endCalls, 1);
}

// Without a bitmap list there is no pixel data for layers, so the count alone has no effect on the
// file. Unlike with an empty list, the count is left at 3 and not corrected.
TEST_F(ImageWriter, LayerCountWithoutBitmapListWritesAnEmptyLayerSection) {
  SourceBitmap source;
  makeSource(&source, 2, 1, 24, {1, 2, 3, 4, 5, 6});
  const SaveRun run = runSave(&source.handle, 24, {},
                              [](SaveRequest* request, hostkit::SaveSession*) { request->layerCount = 3; });
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_EQ(run.request.layerCount, 3);
  ASSERT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(beU32(run.bytes, 62), 0u);
  // The compression code directly behind the section length shows that nothing was written for the
  // three layers.
  EXPECT_EQ(beU16(run.bytes, 66), 1u);
}

// Layers cannot go with a 1-bit save. The refusal comes after the start callback but before the
// file is created and before a row is requested, so the end callback is due and an existing output
// would not be cut.
TEST_F(ImageWriter, BitmapSaveWithLayersIsRefusedBeforeTheOutputIsCreated) {
  SourceBitmap source;
  makeSource(&source, 8, 1, 1, {0x0F}, psdtest::twoColourPalette(true));
  SourceBitmap layer;
  makeSource(&layer, 1, 1, 8, {0}, psdtest::greyPalette());
  ListHolder list;
  ASSERT_EQ(hostkit::bitmapListAppend(list.list, &layer.handle), STATUS_OK);
  const SaveRun run = runSave(&source.handle, 1, {}, [&](SaveRequest* request, hostkit::SaveSession*) {
    request->bitmapList = list.list;
  });
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_EQ(run.record.rowCalls, 0);
  // A failed save must also leave no pointer to default records in the request.
  EXPECT_EQ(run.request.layerInfo, nullptr);
  EXPECT_EQ(run.status, STATUS_BAD_PARAMETER);
  EXPECT_FALSE(run.fileExists);
}

// ---------------------------------------------------------------------------
// Refusals and edge cases
// ---------------------------------------------------------------------------
TEST_F(ImageWriter, UnsupportedDepthsAreRefusedBeforeAnyCallback) {
  SourceBitmap source;
  makeSource(&source, 1, 1, 24, {1, 2, 3});
  // Includes values a bitmap could have, such as 4, 16 and 32, next to zero and a negative one, so
  // that a test like "at most 24" would not be enough.
  for (const int32_t bpp : {32, 0, 2, 4, 16, 48, -1}) {
    SCOPED_TRACE(bpp);
    const SaveRun run = runSave(&source.handle, bpp);
    EXPECT_EQ(run.status, STATUS_BAD_BITS_PER_PIXEL);
    EXPECT_EQ(run.record.startCalls, 0);
    EXPECT_EQ(run.record.endCalls, 0);
    EXPECT_FALSE(run.fileExists);
  }
}

// A height of zero is a valid picture. The count table and the data are empty and the file ends
// with the compression code, at 836 bytes with colour data and at 68 without.
TEST_F(ImageWriter, PictureOfHeightZeroHasSectionsAndNoRows) {
  for (const int32_t bpp : {1, 8, 24}) {
    SCOPED_TRACE(bpp);
    SourceBitmap source;
    makeSource(&source, 4, 0, bpp, {}, bpp == 24 ? std::vector<PaletteEntry>{} : psdtest::greyPalette());
    const SaveRun run = runSave(&source.handle, bpp);
    ASSERT_EQ(run.status, STATUS_OK);
    const size_t end = bpp == 8 ? 836 : 68;
    EXPECT_EQ(run.bytes.size(), end);
    EXPECT_EQ(beU16(run.bytes, end - 2), 1u);
    EXPECT_EQ(run.record.rowCalls, 0);
    EXPECT_EQ(run.record.endCalls, 1);
  }
}

// Rows without pixels still need their counts. Two rows in three channels give six counts of zero,
// 12 bytes behind the 2-byte compression code, and no packed data.
TEST_F(ImageWriter, PictureOfWidthZeroHasZeroCounts) {
  SourceBitmap source;
  makeSource(&source, 0, 2, 24, {});
  const SaveRun run = runSave(&source.handle, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(slice(run.bytes, 66, run.bytes.size() - 66),
            (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The height to be saved must equal the source's height of 3, whether it is smaller, larger or
// zero. Zero is refused here although a source of height zero can be saved, because it is the
// difference that counts.
TEST_F(ImageWriter, HeightDifferentFromTheSourceIsRefusedBeforeTheFileIsCreated) {
  for (const int32_t saveHeight : {2, 4, 0}) {
    SCOPED_TRACE(saveHeight);
    SourceBitmap source;
    makeSource(&source, 2, 3, 24, psdtest::randomBytes(18, 4));
    const SaveRun run = runSave(&source.handle, 24, {}, [&](SaveRequest*, hostkit::SaveSession* session) {
      session->overrideSaveHeight(saveHeight);
    });
    EXPECT_EQ(run.status, STATUS_HEIGHT_MISMATCH);
    EXPECT_FALSE(run.fileExists);
    // The mismatch is found after the start callback, so the end callback must still come.
    EXPECT_EQ(run.record.startCalls, 1);
    EXPECT_EQ(run.record.endCalls, 1);
    EXPECT_TRUE(run.record.endConsistent);
    EXPECT_EQ(run.record.rowCalls, 0);
  }
}

// A depth and width with the expected status. The widths lie on both sides of the longest row that
// is accepted.
struct WidthCase {
  int32_t bitsPerPixel;
  int32_t width;
  int32_t status;
};

class ImageWriterWidth : public ImageWriter, public ::testing::WithParamInterface<WidthCase> {};

// The limit applies to the worst packed size, not to the actual one, since it is decided before a
// row has been requested. A row of 32511 bytes needs up to 32511 + 256 = 32767 and passes; 32512 +
// 256 = 32768 is refused.
TEST_P(ImageWriterWidth, RowsBeyondA16BitCountAreRefusedBeforeTheFileIsCreated) {
  const WidthCase& c = GetParam();
  // No two neighbouring bytes are equal: the worst case for packing.
  const size_t bytes = psdtest::packedRowBytes(c.width, c.bitsPerPixel);
  std::vector<uint8_t> row(bytes);
  // Alternating bytes offer no run, so the packed row really reaches the computed maximum.
  for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(i % 2 == 0 ? 0x55 : 0xAA);
  SourceBitmap source;
  makeSource(&source, c.width, 1, c.bitsPerPixel, row,
             c.bitsPerPixel == 24 ? std::vector<PaletteEntry>{} : psdtest::twoColourPalette(true));
  const SaveRun run = runSave(&source.handle, c.bitsPerPixel);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.record.endCalls, 1);
  if (c.status != STATUS_OK) {
    EXPECT_FALSE(run.fileExists);
    EXPECT_EQ(run.record.rowCalls, 0);
    return;
  }
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  // A 24-bit row is packed one channel at a time, so a third of its bytes is what counts against
  // the limit.
  const size_t channelRow = c.bitsPerPixel == 24 ? bytes / 3 : bytes;
  // rowBytes + ceil(rowBytes / 127) packed bytes, at most 32,767.
  EXPECT_EQ(saved.counts[0], channelRow + (channelRow + 126) / 127);
  EXPECT_LE(saved.counts[0], 32767u);
  // The 1-bit row can be compared as it is because entry 0 is white and nothing is inverted. At 24
  // bits the length is zero, as a single plane does not match the interleaved source row.
  EXPECT_EQ(0, std::memcmp(saved.row(0, 0), row.data(), c.bitsPerPixel == 24 ? 0 : channelRow));
}

// At 1 bit, 32511 * 8 pixels fill 32511 bytes; one more pixel starts another byte and crosses the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Widths, ImageWriterWidth,
    ::testing::Values(WidthCase{8, 32511, STATUS_OK}, WidthCase{8, 32512, STATUS_ROW_TOO_LONG},
                      WidthCase{24, 32511, STATUS_OK}, WidthCase{24, 32512, STATUS_ROW_TOO_LONG},
                      WidthCase{1, 32511 * 8, STATUS_OK}, WidthCase{1, 32511 * 8 + 1, STATUS_ROW_TOO_LONG}));

// The status of the row callback is passed on and no more rows are requested. The partial file
// stays on disk, in contrast to the refusals made before it is created.
TEST_F(ImageWriter, RowCallbackFailureEndsTheSaveAndKeepsWhatWasWritten) {
  SourceBitmap source;
  makeSource(&source, 3, 3, 24, psdtest::randomBytes(27, 6));
  const SaveRun run = runSave(&source.handle, 24, {}, [](SaveRequest*, hostkit::SaveSession* session) {
    // With three rows a pass, the fourth request is the first one of the green pass, so the
    // failure comes just after the red plane is complete.
    session->failRowRequest(4, -321);
  });
  EXPECT_EQ(run.status, -321);
  EXPECT_EQ(run.record.rowCalls, 4);
  EXPECT_EQ(run.record.endCalls, 1);
  ASSERT_TRUE(run.fileExists);
  // The three red rows are in: counts at 68, 70, 72, data behind the table.
  ASSERT_GE(run.bytes.size(), 68u + 18);
  const size_t red = beU16(run.bytes, 68) + beU16(run.bytes, 70) + beU16(run.bytes, 72);
  // The table has its full size of 9 counts, 18 bytes, from the outset, with the red counts
  // already filled in. Behind it lies the red data and nothing else.
  EXPECT_EQ(run.bytes.size(), 68u + 18 + red);
}

// The file is created after the start callback and before the first row request, so this failure
// calls for the end callback but has asked for no pixels.
TEST_F(ImageWriter, OutputThatCannotBeCreatedGivesCreateFailed) {
  SourceBitmap source;
  makeSource(&source, 1, 1, 24, {1, 2, 3});
  const std::string path = psdtest::tempDir() + "/no-such-directory/out.psd";
  const SaveRun run = runSave(&source.handle, 24, {}, {}, path);
  EXPECT_EQ(run.status, STATUS_CREATE_FAILED);
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_EQ(run.record.rowCalls, 0);
}

// The new picture needs fewer than 100 bytes. If the old 5000 bytes were overwritten in place
// without shortening the file, the rest would remain as 0xEE behind the image data.
TEST_F(ImageWriter, SavingOverALongerFileLeavesNoStaleBytes) {
  const std::string path = psdtest::freshPath("overwrite");
  {
    std::vector<uint8_t> junk(5000, 0xEE);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(junk.data(), 1, junk.size(), f);
    // The old contents must be on disk before the save opens the same path.
    std::fclose(f);
  }
  SourceBitmap source;
  makeSource(&source, 2, 1, 24, {1, 1, 1, 1, 1, 1});
  const SaveRun run = runSave(&source.handle, 24, {}, {}, path);
  ASSERT_EQ(run.status, STATUS_OK);
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.dataContiguous);
}

// One way in which the host's description of its rows can be unusable: a bad row length or a
// missing palette. bytesPerLine counts only if overrideBytesPerLine is set.
struct DescriptionCase {
  const char* name;
  int32_t bitsPerPixel;
  bool overrideBytesPerLine;
  int32_t bytesPerLine;
  bool withholdPalette;
};

class ImageWriterDescription : public ImageWriter, public ::testing::WithParamInterface<DescriptionCase> {};

// The source is 9 pixels wide, which needs 27 bytes at 24 bits, 9 at 8 bits and 2 at 1 bit. The
// short cases give 26, 8 and 1, one byte too few, where reading a whole row would run past its
// end.
TEST_P(ImageWriterDescription, UnusableRowDescriptionIsRefused) {
  const DescriptionCase& c = GetParam();
  SourceBitmap source;
  makeSource(&source, 9, 2, c.bitsPerPixel,
             psdtest::randomBytes(psdtest::packedRowBytes(9, c.bitsPerPixel) * 2, 8),
             c.bitsPerPixel == 24 ? std::vector<PaletteEntry>{} : psdtest::greyPalette());
  const SaveRun run =
      runSave(&source.handle, c.bitsPerPixel, {}, [&](SaveRequest*, hostkit::SaveSession* session) {
        if (c.overrideBytesPerLine) session->overrideBytesPerLine(c.bytesPerLine);
        if (c.withholdPalette) session->withholdPalette();
      });
  EXPECT_EQ(run.status, STATUS_BAD_PARAMETER);
  EXPECT_FALSE(run.fileExists);
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_EQ(run.record.rowCalls, 0);
}

// The bitmap save needs the palette too, although it writes no colours, because entry 0 decides
// whether the rows are inverted.
INSTANTIATE_TEST_SUITE_P(Cases, ImageWriterDescription,
                         ::testing::Values(DescriptionCase{"rgbRowShorterThanThreeBytesAPixel", 24, true, 26,
                                                           false},
                                           DescriptionCase{"indexedRowShorterThanWidth", 8, true, 8, false},
                                           DescriptionCase{"bitmapRowShorterThanItsBits", 1, true, 1, false},
                                           DescriptionCase{"negativeRowLength", 8, true, -5, false},
                                           DescriptionCase{"indexedWithoutPalette", 8, false, 0, true},
                                           DescriptionCase{"bitmapWithoutPalette", 1, false, 0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The counterpart of the palette refusals above: a missing palette must not stop a save that has
// no use for one.
TEST_F(ImageWriter, RgbSaveNeedsNoPalette) {
  SourceBitmap source;
  makeSource(&source, 2, 1, 24, {1, 2, 3, 4, 5, 6});
  const SaveRun run = runSave(&source.handle, 24, {}, [](SaveRequest*, hostkit::SaveSession* session) {
    session->withholdPalette();
  });
  EXPECT_EQ(run.status, STATUS_OK);
}

// The three callbacks and the bitmap are checked before the first call out, so a request without
// an end callback never gets its start callback either.
TEST_F(ImageWriter, RequestWithoutCallbacksIsRefused) {
  SourceBitmap source;
  makeSource(&source, 1, 1, 24, {1, 2, 3});
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    const SaveRun run = runSave(&source.handle, 24, {}, [which](SaveRequest* request, hostkit::SaveSession*) {
      if (which == 0) request->saveStartCallback = nullptr;
      if (which == 1) request->getRowCallback = nullptr;
      if (which == 2) request->saveEndCallback = nullptr;
      if (which == 3) request->bitmap = nullptr;
    });
    EXPECT_EQ(run.status, STATUS_BAD_PARAMETER);
    EXPECT_EQ(run.record.startCalls, 0);
    EXPECT_FALSE(run.fileExists);
  }
  // A null request is answered with a status as well, before a field of it is read.
  EXPECT_EQ(fltSave(nullptr), STATUS_BAD_PARAMETER);
}

// ---------------------------------------------------------------------------
// Round trips: what fltSave wrote, our fltLoad and the independent decoder
// both give back pixel for pixel.
// ---------------------------------------------------------------------------
struct RoundTripCase {
  const char* name;
  int32_t bitsPerPixel;
  bool photoLike;
  bool entry0White;  // 1-bit palettes
  int32_t width, height;
};

class ImageWriterRoundTrip : public ImageWriter, public ::testing::WithParamInterface<RoundTripCase> {};

// Sorts a colour into dark or light by comparing the sum of its components with 384. The sum is
// taken as int, so three bytes of 255 give 765 without wrapping.
bool isDark(const PaletteEntry& e) { return int{e.red} + e.green + e.blue < 3 * 128; }

// Checks the saved file twice, with the test decoder and with fltLoad. The decoder shows the file
// is right by itself; the load alone would also pass if writer and reader made the same mistake.
TEST_P(ImageWriterRoundTrip, LoadsBackPixelIdentical) {
  const RoundTripCase& c = GetParam();
  const int32_t bpp = c.bitsPerPixel;
  const size_t rowBytes = psdtest::packedRowBytes(c.width, bpp);
  std::vector<uint8_t> rows = c.photoLike
                                  ? psdtest::photoLikeBytes(static_cast<int32_t>(rowBytes), c.height, 1, 21)
                                  : psdtest::randomBytes(rowBytes * static_cast<size_t>(c.height), 22);
  std::vector<PaletteEntry> palette;
  if (bpp == 8) palette = psdtest::distinctPalette();
  if (bpp == 1) palette = psdtest::twoColourPalette(c.entry0White);
  SourceBitmap source;
  makeSource(&source, c.width, c.height, bpp, rows, palette);
  source.handle.xResolution = 96;
  source.handle.yResolution = 96;
  const SaveRun run = runSave(&source.handle, bpp);
  ASSERT_EQ(run.status, STATUS_OK);

  // A source pixel as black (1-bit), palette index (8-bit) or sample.
  auto sourceBit = [&](int32_t x, int32_t y) {
    // The leftmost pixel is the highest bit. For x = 10 this is byte 1, shifted right by 7 - 2 =
    // 5.
    return (rows[rowBytes * static_cast<size_t>(y) + static_cast<size_t>(x >> 3)] >> (7 - (x & 7))) & 1;
  };

  const psdtest::SavedPsd saved = psdtest::readSavedPsd(run.bytes);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.dataContiguous);
  EXPECT_TRUE(saved.onlyWriterHeaders);
  for (int32_t y = 0; y < c.height; ++y) {
    for (int32_t x = 0; x < c.width; ++x) {
      if (bpp == 1) {
        // In the file a set bit is black.
        const int fileBit = (saved.row(0, static_cast<uint32_t>(y))[x >> 3] >> (7 - (x & 7))) & 1;
        // Compares colours and not bits, since the file's bits are the complement of the source's
        // when entry 0 is black.
        ASSERT_EQ(fileBit == 1, isDark(palette[static_cast<size_t>(sourceBit(x, y))])) << x << "," << y;
      } else if (bpp == 8) {
        ASSERT_EQ(saved.row(0, static_cast<uint32_t>(y))[x],
                  rows[rowBytes * static_cast<size_t>(y) + static_cast<size_t>(x)]);
      } else {
        for (uint32_t ch = 0; ch < 3; ++ch) {
          ASSERT_EQ(saved.row(ch, static_cast<uint32_t>(y))[x],
                    rows[rowBytes * static_cast<size_t>(y) + 3 * static_cast<size_t>(x) + ch]);
        }
      }
    }
  }

  hostkit::LoadSession load(c.width, c.height, bpp);
  // fltLoad takes its path as UTF-16, so the path of the saved file is converted. The string is
  // kept in a variable to stay alive during the call.
  const std::u16string name = psdtest::toU16(run.path);
  ASSERT_EQ(load.run(fltLoad, name.c_str()), STATUS_OK);
  EXPECT_TRUE(load.problems().empty());
  ASSERT_EQ(load.rows().size(), static_cast<size_t>(c.height));
  const PaletteEntry* loadedPalette = load.palette();
  if (bpp != 24) {
    // Fatal, because the 1-bit and 8-bit comparisons below index into this palette. The 24-bit
    // comparison does not use it.
    ASSERT_NE(loadedPalette, nullptr);
  }
  // Rows are matched by their index and not by the order of delivery, so the order in which the
  // loader hands them out does not matter here.
  for (const hostkit::DeliveredRow& row : load.rows()) {
    ASSERT_GE(row.index, 0);
    ASSERT_LT(row.index, c.height);
    // A delivered row may be longer than its pixels need. Only the pixels are compared, and
    // padding may hold anything.
    ASSERT_GE(row.bytes.size(), rowBytes);
    const int32_t y = row.index;
    for (int32_t x = 0; x < c.width; ++x) {
      if (bpp == 1) {
        const int loadedBit = (row.bytes[static_cast<size_t>(x >> 3)] >> (7 - (x & 7))) & 1;
        // The loaded palette may have black and white the other way round from the source, so
        // equal bits are not required, only equal darkness.
        ASSERT_EQ(isDark(loadedPalette[loadedBit]), isDark(palette[static_cast<size_t>(sourceBit(x, y))]))
            << x << "," << y;
      } else if (bpp == 8) {
        const uint8_t index = row.bytes[static_cast<size_t>(x)];
        const uint8_t expected = rows[rowBytes * static_cast<size_t>(y) + static_cast<size_t>(x)];
        // Indexed pixels are compared by the colour they lead to, which checks the loaded indices
        // and the loaded palette together.
        ASSERT_EQ(loadedPalette[index].red, palette[expected].red) << x << "," << y;
        ASSERT_EQ(loadedPalette[index].green, palette[expected].green) << x << "," << y;
        ASSERT_EQ(loadedPalette[index].blue, palette[expected].blue) << x << "," << y;
      } else {
        ASSERT_EQ(0, std::memcmp(row.bytes.data() + 3 * x,
                                 rows.data() + rowBytes * static_cast<size_t>(y) + 3 * x, 3))
            << x << "," << y;
      }
    }
  }

  // The resolution comes back through fltInfo.
  FileInfo info;
  std::memset(&info, 0, sizeof info);
  InfoRequest request{psdtest::openForReading(run.path), &info, nullptr};
  ASSERT_NE(request.file, INVALID_HOST_FILE);
  // Not fatal on purpose of order: a return at this point would skip the close below and leave the
  // file open.
  EXPECT_EQ(fltInfo(&request), STATUS_OK);
  hostFileClose(request.file);
  EXPECT_EQ(info.xResolution, 96);
  EXPECT_EQ(info.yResolution, 96);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.bitsPerPixel, bpp);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageWriterRoundTrip,
                         ::testing::Values(RoundTripCase{"random1bitEntry0Black", 1, false, false, 67, 23},
                                           RoundTripCase{"random1bitEntry0White", 1, false, true, 64, 9},
                                           RoundTripCase{"photo1bit", 1, true, false, 130, 40},
                                           RoundTripCase{"random8bit", 8, false, false, 67, 23},
                                           RoundTripCase{"photo8bit", 8, true, false, 300, 41},
                                           RoundTripCase{"random24bit", 24, false, false, 67, 23},
                                           RoundTripCase{"photo24bit", 24, true, false, 301, 40},
                                           RoundTripCase{"wide24bit", 24, false, false, 1000, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
