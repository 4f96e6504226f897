// fltLoad's composite path over byte fixtures: every colour mode, depth and
// compression the module accepts, channel selection and order, palettes, the
// 16-bit reduction, row flags, statuses and what is released on each exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Format/PsdHeader.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/CleanHostTest.h"
#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::CompositeImage;
using psdtest::LoadOutcome;

// No fault armed, no converter recording, nothing left behind.
class CompositeLoader : public psdtest::CleanHostTest {};

// Lays the image out as a complete file in memory and writes it to a temporary file, whose path it
// returns. The tests pass colour mode data just for indexed images; for the other modes the
// section stays empty.
std::string writeImage(const CompositeImage& image, uint32_t compression,
                       const std::vector<uint8_t>& colorModeData = {}) {
  return psdtest::writeTempFile(psdtest::compositeFile(image, compression, colorModeData));
}

// Builds the flags from a base of 3, adding 4 on the first row and 8 on the last. With a height of
// 3 the rows give 7, 3 and 11; with a height of 1 both conditions hold for row 0, giving 3 + 4 + 8
// = 15.
int32_t expectedFlags(size_t row, size_t height) {
  int32_t flags = 3;
  if (row == 0) flags |= 4;
  if (row + 1 == height) flags |= 8;
  return flags;
}

// Every row index once, in order, with the flags 7, 3, ..., 11 (15 for one row).
void expectRowSequence(const LoadOutcome& outcome, size_t height) {
  // Fatal, so that the loop below cannot index past the rows that were delivered.
  ASSERT_EQ(outcome.rows.size(), height);
  for (size_t r = 0; r < height; ++r) {
    EXPECT_EQ(outcome.rows[r].index, static_cast<int32_t>(r));
    EXPECT_EQ(outcome.rows[r].flags, expectedFlags(r, height)) << "row " << r;
  }
  // The message is built just when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
}

// ---------------------------------------------------------------------------
// Every accepted colour mode x depth x compression, at the depth fltInfo
// reports for the file.
// ---------------------------------------------------------------------------
struct AcceptedKind {
  const char* name;
  uint32_t mode;
  // Bits per stored sample in the file, not bits per delivered pixel.
  uint32_t depth;
  // Channels stored in the file. The destination may get fewer, as in grey8_alpha, whose expected
  // rows are those of grey8.
  int32_t channels;
  // 2 for the bitmap file, 256 for one 8-bit sample per pixel, and 0 where the destination carries
  // no palette.
  int32_t paletteCount;  // colorCount the destination gets
  // The two delivered rows of the lettered 2 x 2 image (A0 A1 ... in
  // channel 0, B0 ... in channel 1), written out from the placement rules;
  // null for the converted modes, whose converter input is checked instead.
  const char* row0;
  // The digit counts bytes within a channel, so it starts at the stored row length: A2 for 8-bit
  // rows of two pixels, A4 for 16-bit ones, and A1 for the bitmap, whose two pixels share one
  // byte.
  const char* row1;
};

const AcceptedKind ACCEPTED[] = {
    {"bitmap", psdtest::MODE_BITMAP, 1, 1, 2, "A0", "A1"},
    {"grey8", psdtest::MODE_GRAYSCALE, 8, 1, 256, "A0 A1", "A2 A3"},
    {"grey8_alpha", psdtest::MODE_GRAYSCALE, 8, 2, 256, "A0 A1", "A2 A3"},
    {"grey16", psdtest::MODE_GRAYSCALE, 16, 1, 0, "A0 A1 A2 A3", "A4 A5 A6 A7"},
    {"indexed", psdtest::MODE_INDEXED, 8, 1, 256, "A0 A1", "A2 A3"},
    {"rgb8", psdtest::MODE_RGB, 8, 3, 0, "A0 B0 C0 A1 B1 C1", "A2 B2 C2 A3 B3 C3"},
    {"rgba8", psdtest::MODE_RGB, 8, 4, 0, "A0 B0 C0 D0 A1 B1 C1 D1", "A2 B2 C2 D2 A3 B3 C3 D3"},
    {"rgb16", psdtest::MODE_RGB, 16, 3, 0, "A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3",
     "A4 A5 B4 B5 C4 C5 A6 A7 B6 B7 C6 C7"},
    // Reported as 64 bits, loaded at 48: the transparency is left out.
    {"rgba16", psdtest::MODE_RGB, 16, 4, 0, "A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3",
     "A4 A5 B4 B5 C4 C5 A6 A7 B6 B7 C6 C7"},
    {"cmyk8", psdtest::MODE_CMYK, 8, 4, 0, nullptr, nullptr},
    {"cmyk16", psdtest::MODE_CMYK, 16, 4, 0, nullptr, nullptr},
    {"duotone8", psdtest::MODE_DUOTONE, 8, 1, 256, "A0 A1", "A2 A3"},
    {"duotone16", psdtest::MODE_DUOTONE, 16, 1, 0, "A0 A1 A2 A3", "A4 A5 A6 A7"},
    {"lab8", psdtest::MODE_LAB, 8, 3, 0, nullptr, nullptr},
    {"lab16", psdtest::MODE_LAB, 16, 3, 0, nullptr, nullptr},
    {"laba8", psdtest::MODE_LAB, 8, 4, 0, nullptr, nullptr},  // reported 32 bits
};

// Runs each table entry as a round trip: write the file, ask fltInfo for its depth, load at that
// depth, then compare. Plain modes are compared by their delivered rows. CMYK and Lab are compared
// by what reached the converter, so the result does not depend on any colour profile arithmetic.
TEST_F(CompositeLoader, EveryAcceptedModeDepthAndCompressionAtTheReportedDepth) {
  for (const AcceptedKind& kind : ACCEPTED) {
    // 0 stores the rows raw and 1 stores them packed; both must deliver the same rows.
    for (uint32_t compression : {0u, 1u}) {
      SCOPED_TRACE(std::string(kind.name) + (compression ? " packed" : " raw"));
      const CompositeImage image = psdtest::letteredImage(kind.mode, kind.depth, kind.channels, 2, 2);
      const bool indexed = kind.mode == psdtest::MODE_INDEXED;
      // An indexed file carries its palette in the colour mode data section, so this is the one
      // mode here that needs content there.
      const std::string path =
          writeImage(image, compression, indexed ? psdtest::testPalette() : std::vector<uint8_t>{});
      FileInfo info;
      ASSERT_EQ(psdtest::probe(path, &info), STATUS_OK);
      // fltInfo can report 64 bits, but fltLoad refuses 64 as a destination depth, so such a file
      // is loaded at 48.
      const int32_t bpp = info.bitsPerPixel == 64 ? 48 : info.bitsPerPixel;
      const bool converted = kind.mode == psdtest::MODE_CMYK || kind.mode == psdtest::MODE_LAB;
      // Set on every pass, before the load, so that a plain mode does not run with the recording
      // left on by a converted one.
      hostkit::setRecordingConverters(converted);

      const LoadOutcome outcome = psdtest::loadComposite(path, 2, 2, bpp);
      ASSERT_EQ(outcome.status, STATUS_OK);
      expectRowSequence(outcome, 2);
      EXPECT_EQ(outcome.destinationFrees, 1);
      EXPECT_EQ(outcome.bitmap.orientation, 1);
      EXPECT_EQ(outcome.bitmap.colorOrder, 0);
      EXPECT_EQ(outcome.bitmap.colorCount, kind.paletteCount);
      // The palette must be present exactly when colorCount is not zero.
      EXPECT_EQ(outcome.palette.empty(), kind.paletteCount == 0);
      // Just a single 16-bit sample per pixel brings these range fields into play; 48-bit
      // destinations are not checked for them.
      if (bpp == 16) {
        EXPECT_EQ(outcome.bitmap.lowBit, 0);
        EXPECT_EQ(outcome.bitmap.highBit, 15);
        EXPECT_EQ(outcome.bitmap.minValue, 0);
        EXPECT_EQ(outcome.bitmap.maxValue, 65535);
      }
      if (!converted) {
        // Reached by the plain modes alone: the converted entries have null row strings, which
        // must not be parsed.
        const std::vector<uint8_t> expected[2] = {psdtest::hexRow(kind.row0), psdtest::hexRow(kind.row1)};
        for (size_t r = 0; r < 2; ++r) {
          // Compares two pixels' worth of bits and leaves out whatever follows them in the row: 2
          // bits for the bitmap, 48 bits (6 bytes) at 24 bits per pixel.
          EXPECT_TRUE(
              psdtest::sameBits(outcome.rows[r].bytes, expected[r], 2ull * static_cast<uint64_t>(bpp)))
              << "row " << r << " got " << psdtest::hexBytes(outcome.rows[r].bytes) << " want "
              << psdtest::hexBytes(expected[r]);
        }
        continue;
      }
      // CMYK and Lab: what the converter received, pixel by pixel, then the
      // fourth byte at 32 bits.
      EXPECT_EQ(hostkit::lastConverterKind(), kind.mode == psdtest::MODE_CMYK ? 2 : 7);
      // Samples per pixel that enter the converter. For laba8 this stays 3 although four channels
      // are stored, since its fourth channel goes around the converter.
      const int32_t in = kind.mode == psdtest::MODE_CMYK ? 4 : 3;
      const std::vector<uint8_t> recorded = hostkit::recordedConverterInput();
      // One byte per sample even for 16-bit files, because the samples are reduced before
      // conversion: 16 bytes for CMYK and 12 for Lab. The size must hold before the indexing
      // below.
      ASSERT_EQ(recorded.size(), static_cast<size_t>(2 * 2 * in));
      for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t x = 0; x < 2; ++x) {
          for (int32_t k = 0; k < in; ++k) {
            // The input is interleaved by pixel across both rows. For CMYK, channel 2 of pixel 0
            // in row 1 is at (1 * 2 + 0) * 4 + 2 = 10.
            EXPECT_EQ(recorded[(r * 2 + x) * static_cast<size_t>(in) + static_cast<size_t>(k)],
                      psdtest::converterInput(image, k, r, x))
                << "row " << r << " pixel " << x << " channel " << k;
          }
          if (bpp == 32) {
            // The converter does not produce this byte; it must equal the stored sample of channel
            // 3 as it stands.
            EXPECT_EQ(outcome.rows[r].bytes[4 * x + 3], image.sample(3, r, x));
          }
        }
      }
    }
  }
  // The table ends with a converted mode, so the recording is still on here and has to be switched
  // off for the tests that follow.
  hostkit::setRecordingConverters(false);
}

// Whole pixels from every channel (the rows interleaved in one pass), at
// widths around every vector block: byte b of sample x of channel c at
// x * pixel + c * sample + b, raw and packed.
TEST_F(CompositeLoader, WholePixelsOfEveryWidthHoldEachChannelsSamplesInOrder) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t depth;
    int32_t channels;
    // Equals depth times channels in each case, so no channel is dropped and none is converted.
    int32_t bpp;
  };
  const Case cases[] = {
      {"rgb8 at 24", psdtest::MODE_RGB, 8, 3, 24},
      {"rgba8 at 32", psdtest::MODE_RGB, 8, 4, 32},
      {"rgb16 at 48", psdtest::MODE_RGB, 16, 3, 48},
  };
  for (const Case& c : cases) {
    for (uint32_t compression : {0u, 1u}) {
      // 67 goes three past 64, so blocks of 16, 32 or 64 pixels are met exactly full, one short,
      // and with a tail of one to three pixels.
      for (uint32_t width = 1; width <= 67; ++width) {
        SCOPED_TRACE(std::string(c.name) + (compression ? " packed" : " raw") + ", width " +
                     std::to_string(width));
        const CompositeImage image = psdtest::patternImage(c.mode, c.depth, c.channels, width, 2);
        const LoadOutcome outcome =
            psdtest::loadComposite(writeImage(image, compression), static_cast<int32_t>(width), 2, c.bpp);
        ASSERT_EQ(outcome.status, STATUS_OK);
        ASSERT_EQ(outcome.rows.size(), 2u);
        // Bytes per sample, 1 or 2; the pixel stride that follows is then 3, 4 or 6 bytes.
        const size_t sample = c.depth / 8;
        const size_t pixel = sample * static_cast<size_t>(c.channels);
        for (uint32_t r = 0; r < 2; ++r) {
          const std::vector<uint8_t>& row = outcome.rows[r].bytes;
          // A delivered row may be longer than its pixels, so this asks for enough bytes rather
          // than an exact size, and the loop stays within the pixels.
          ASSERT_GE(row.size(), pixel * width);
          for (int32_t k = 0; k < c.channels; ++k) {
            // The fixture is planar: each channel holds its own rows one after another, so row r
            // starts r * rowBytes() into the channel.
            const uint8_t* stored =
                image.channels[static_cast<size_t>(k)].data() + static_cast<size_t>(r) * image.rowBytes();
            for (size_t i = 0; i < sample * width; ++i) {
              // Maps a byte of the planar row to its place in the interleaved one. For rgb16, byte
              // i = 5 of channel 1 is the low byte of sample 2: 5 / 2 * 6 + 1 * 2 + 5 % 2 = 12 + 2
              // + 1 = 15.
              ASSERT_EQ(row[i / sample * pixel + static_cast<size_t>(k) * sample + i % sample], stored[i])
                  << "row " << r << " channel " << k << " byte " << i;
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Channels: which are read, and where they go
// ---------------------------------------------------------------------------

// Keeps the file up to and including the image data of channel `through`
// (its packed rows or its raw rows); channels behind it are cut off.
std::vector<uint8_t> truncatedAfterChannel(const CompositeImage& image, uint32_t compression,
                                           int32_t through) {
  std::vector<uint8_t> file = psdtest::compositeFile(image, compression);
  std::vector<size_t> starts;
  // Called for the channel start offsets alone; the image data it returns are already part of the
  // file built above.
  psdtest::imageDataOf(image, compression, &starts);
  // Both ways of computing the end count from here, the first byte behind the compression word.
  const size_t base = psdtest::imageDataOffset();
  size_t end = 0;
  if (compression == 0) {
    // Raw channels are blocks of equal size. For the 2 x 2 lettered image at 8 bits, keeping
    // channels 0 to 2 keeps 3 * 2 * 2 = 12 bytes of image data.
    end = base + static_cast<size_t>(through + 1) * image.rowBytes() * image.height;
  } else {
    // Packed channels differ in size, so the end is where the next channel starts. The row length
    // tables lie ahead of all packed rows and are kept whole, including the entries of the
    // channels cut off. The tests pass a channel that has at least one more behind it.
    end = base + starts[static_cast<size_t>(through) + 1];
  }
  file.resize(end);
  return file;
}

// With H = 2 the tables take 2 * 2 * 5 = 20 bytes. A loader that skipped the tables of just the
// four channels it uses would go 16 bytes and take the fifth channel's lengths for packed data.
TEST_F(CompositeLoader, FiveChannelRgbPackedRowsStartBehindAllFiveTables) {
  // Five stored channels are clamped to four, but channel 0's packed rows
  // begin 2 * H * 5 = 10 * H bytes behind the image data position; the fifth
  // channel's rows are cut off and never needed.
  const CompositeImage image = psdtest::letteredImage(psdtest::MODE_RGB, 8, 5, 3, 2);
  const std::string path = psdtest::writeTempFile(truncatedAfterChannel(image, 1, 3));
  struct Case {
    int32_t bpp;
    const char* row0;
    const char* row1;
  };
  // The same file is loaded with and without its fourth channel; the position of channel 0's rows
  // must not depend on how many channels the destination takes. Rows are three pixels wide, so the
  // second one starts at digit 3.
  for (const Case& c :
       {Case{24, "A0 B0 C0 A1 B1 C1 A2 B2 C2", "A3 B3 C3 A4 B4 C4 A5 B5 C5"},
        Case{32, "A0 B0 C0 D0 A1 B1 C1 D1 A2 B2 C2 D2", "A3 B3 C3 D3 A4 B4 C4 D4 A5 B5 C5 D5"}}) {
    SCOPED_TRACE(c.bpp);
    const LoadOutcome outcome = psdtest::loadComposite(path, 3, 2, c.bpp);
    ASSERT_EQ(outcome.status, STATUS_OK);
    expectRowSequence(outcome, 2);
    // The expected row is made as long as the delivered one because vector equality compares sizes
    // too. Bytes behind the last pixel are therefore part of the comparison.
    EXPECT_EQ(outcome.rows[0].bytes, psdtest::hexRow(c.row0, outcome.rows[0].bytes.size()));
    EXPECT_EQ(outcome.rows[1].bytes, psdtest::hexRow(c.row1, outcome.rows[1].bytes.size()));
  }
}

// Shows by missing data which channels are read. Success at 24 bits alone would not tell a skipped
// channel from one whose absence is tolerated, so a file cut in the same way must fail at 32 bits.
TEST_F(CompositeLoader, TransparencyIsNotReadAt24BitsAndIsByte3At32) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 4, 5, 3);
  const CompositeImage lettered = psdtest::letteredImage(psdtest::MODE_RGB, 8, 4, 2, 2);
  for (uint32_t compression : {0u, 1u}) {
    SCOPED_TRACE(compression);
    // Without channel 3's data the load at 24 bits succeeds: it is never read.
    const LoadOutcome at24 = psdtest::loadComposite(
        psdtest::writeTempFile(truncatedAfterChannel(lettered, compression, 2)), 2, 2, 24);
    ASSERT_EQ(at24.status, STATUS_OK);
    EXPECT_EQ(at24.rows[0].bytes, psdtest::hexRow("A0 B0 C0 A1 B1 C1", at24.rows[0].bytes.size()));
    EXPECT_EQ(at24.rows[1].bytes, psdtest::hexRow("A2 B2 C2 A3 B3 C3", at24.rows[1].bytes.size()));
    const std::string cut = psdtest::writeTempFile(truncatedAfterChannel(image, compression, 2));
    // At 32 bits the same cut file is short, and the whole one delivers
    // byte 3 of each pixel from channel 3.
    EXPECT_EQ(psdtest::loadComposite(cut, 5, 3, 32).status, STATUS_READ_FAILED);
    const LoadOutcome at32 = psdtest::loadComposite(writeImage(image, compression), 5, 3, 32);
    ASSERT_EQ(at32.status, STATUS_OK);
    for (uint32_t r = 0; r < 3; ++r) {
      // Each pixel takes four bytes at 32 bits, so the transparency of pixel 4 is at byte 19.
      for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(at32.rows[r].bytes[4 * x + 3], image.sample(3, r, x));
    }
  }
}

// With one byte per pixel the colours are neither mixed nor reduced to a brightness: byte x is the
// stored sample x of channel 0. Bytes behind the seventh pixel are not compared.
TEST_F(CompositeLoader, AnRgbFileAt8BitsDeliversItsRedChannelOnly) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 7, 3);
  for (uint32_t compression : {0u, 1u}) {
    SCOPED_TRACE(compression);
    // Green and blue are cut off: at 8 bits they are never read.
    const std::string path = psdtest::writeTempFile(truncatedAfterChannel(image, compression, 0));
    const LoadOutcome outcome = psdtest::loadComposite(path, 7, 3, 8);
    ASSERT_EQ(outcome.status, STATUS_OK);
    for (uint32_t r = 0; r < 3; ++r) {
      for (uint32_t x = 0; x < 7; ++x) EXPECT_EQ(outcome.rows[r].bytes[x], image.sample(0, r, x));
    }
  }
}

TEST_F(CompositeLoader, SixteenBitRgbAt48BitsIsRedGreenBlueMostSignificantByteFirst) {
  CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 16, 3, 2, 1);
  // Each channel holds two samples, high byte first: red is 0x1234 in pixel 0 and 0xABCD in pixel
  // 1. All twelve bytes differ, so any swap of bytes, channels or pixels shows. The four bytes
  // match the image's two pixels by one row.
  image.channels[0] = {0x12, 0x34, 0xAB, 0xCD};
  image.channels[1] = {0x56, 0x78, 0xEF, 0x01};
  image.channels[2] = {0x9A, 0xBC, 0x23, 0x45};
  for (uint32_t compression : {0u, 1u}) {
    const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, compression), 2, 1, 48);
    ASSERT_EQ(outcome.status, STATUS_OK);
    // Two pixels of six bytes each; whatever the row holds behind them is left out.
    const std::vector<uint8_t> pixels(outcome.rows[0].bytes.begin(), outcome.rows[0].bytes.begin() + 12);
    EXPECT_EQ(pixels,
              (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}))
        << "compression " << compression;
  }
}

TEST_F(CompositeLoader, SixteenBitGreyArrivesAsStoredWithTheSixteenBitFieldsAndNoPalette) {
  CompositeImage image = psdtest::patternImage(psdtest::MODE_GRAYSCALE, 16, 1, 3, 1);
  // The two bytes of each sample differ, so swapping them would change the row: 0xFE01 would
  // arrive as 01 FE.
  image.channels[0] = {0xFE, 0x01, 0x00, 0xFF, 0x80, 0x7F};
  for (uint32_t compression : {0u, 1u}) {
    const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, compression), 3, 1, 16);
    ASSERT_EQ(outcome.status, STATUS_OK);
    EXPECT_EQ(std::vector<uint8_t>(outcome.rows[0].bytes.begin(), outcome.rows[0].bytes.begin() + 6),
              image.channels[0]);
    // The sixteen-bit range goes together with a colorCount of 0: such samples are values, not
    // indexes into a palette.
    EXPECT_EQ(outcome.bitmap.lowBit, 0);
    EXPECT_EQ(outcome.bitmap.highBit, 15);
    EXPECT_EQ(outcome.bitmap.minValue, 0);
    EXPECT_EQ(outcome.bitmap.maxValue, 65535);
    EXPECT_EQ(outcome.bitmap.colorCount, 0);
    EXPECT_TRUE(outcome.palette.empty());
  }
}

// ---------------------------------------------------------------------------
// Palettes
// ---------------------------------------------------------------------------

TEST_F(CompositeLoader, IndexedPaletteEntriesAreBlueGreenRedZero) {
  // The stored palette is planar: 256 reds, then 256 greens, then 256 blues. Entry 0 gets three
  // different values, so that an exchange of colours cannot go unnoticed.
  std::vector<uint8_t> palette = psdtest::testPalette();
  palette[0] = 10;    // red of entry 0
  palette[256] = 20;  // green
  palette[512] = 30;  // blue
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_INDEXED, 8, 1, 2, 2);
  const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, 0, palette), 2, 2, 8);
  ASSERT_EQ(outcome.status, STATUS_OK);
  ASSERT_EQ(outcome.palette.size(), 256u);
  EXPECT_EQ(outcome.bitmap.colorCount, 256);
  const PaletteEntry& first = outcome.palette[0];
  EXPECT_EQ((std::vector<int>{first.blue, first.green, first.red, first.zero}),
            (std::vector<int>{30, 20, 10, 0}));
  // The remaining entries check the stride between the planes; entry 5 takes its red from byte 5,
  // green from 261 and blue from 517.
  for (int i = 1; i < 256; ++i) {
    const PaletteEntry& e = outcome.palette[static_cast<size_t>(i)];
    EXPECT_EQ(e.red, palette[static_cast<size_t>(i)]);
    EXPECT_EQ(e.green, palette[static_cast<size_t>(256 + i)]);
    EXPECT_EQ(e.blue, palette[static_cast<size_t>(512 + i)]);
    EXPECT_EQ(e.zero, 0);
  }
}

// A clear bit selects entry 0 and a set bit entry 1, so in this mode a set bit means black.
TEST_F(CompositeLoader, BitmapFilesGetTheTwoEntryPaletteWhiteThenBlack) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_BITMAP, 1, 1, 9, 2);
  const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, 0), 9, 2, 1);
  ASSERT_EQ(outcome.status, STATUS_OK);
  EXPECT_EQ(outcome.bitmap.colorCount, 2);
  // The captured palette has 256 slots although colorCount is 2; just the first two are checked.
  ASSERT_EQ(outcome.palette.size(), 256u);
  const PaletteEntry& white = outcome.palette[0];
  const PaletteEntry& black = outcome.palette[1];
  EXPECT_EQ((std::vector<int>{white.blue, white.green, white.red, white.zero}),
            (std::vector<int>{255, 255, 255, 0}));
  EXPECT_EQ((std::vector<int>{black.blue, black.green, black.red, black.zero}),
            (std::vector<int>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// 16-bit CMYK: reduction, then inversion, as the converter sees it
// ---------------------------------------------------------------------------

TEST_F(CompositeLoader, SixteenBitCmykSamplesAreReducedThenInvertedBeforeConversion) {
  struct Case {
    // The 16-bit value stored in the file, followed by the 8-bit value it must become before it is
    // inverted.
    uint32_t sample;
    uint8_t reduced;
  };
  // The reduction is a division by 257 rounded down, not a shift by eight bits. 32768 / 257 gives
  // 127 where a shift gives 128, and 65280 gives 254 where a shift gives 255. The values on either
  // side of a multiple of 257 pin the rounding: 256 gives 0 and 257 gives 1.
  const Case cases[] = {{0, 0},       {256, 0},     {257, 1},     {32768, 127},
                        {65280, 254}, {65534, 254}, {65535, 255}, {514, 2}};
  // One pixel for each case, so the table decides the width of the image.
  const uint32_t width = sizeof cases / sizeof cases[0];
  CompositeImage image = psdtest::patternImage(psdtest::MODE_CMYK, 16, 4, width, 1);
  for (uint32_t x = 0; x < width; ++x) {
    // Samples are stored high byte first; 32768 becomes 0x80, 0x00. Only channel 0 carries the
    // cases, while the other three keep the pattern.
    image.channels[0][2 * x] = static_cast<uint8_t>(cases[x].sample >> 8);
    image.channels[0][2 * x + 1] = static_cast<uint8_t>(cases[x].sample);
  }
  for (uint32_t compression : {0u, 1u}) {
    SCOPED_TRACE(compression);
    hostkit::setRecordingConverters(true);
    const LoadOutcome outcome =
        psdtest::loadComposite(writeImage(image, compression), static_cast<int32_t>(width), 1, 24);
    // Switched off before the assertions, so that a failing one cannot leave the recording on.
    // What was recorded can still be read afterwards.
    hostkit::setRecordingConverters(false);
    ASSERT_EQ(outcome.status, STATUS_OK);
    const std::vector<uint8_t> input = hostkit::recordedConverterInput();
    ASSERT_EQ(input.size(), 4u * width);
    for (uint32_t x = 0; x < width; ++x) {
      // Channel 0 is the first of four bytes per pixel. Sample 32768 must arrive as 255 - 127 =
      // 128, and sample 0 as 255.
      EXPECT_EQ(input[4 * x], 255 - cases[x].reduced) << "sample " << cases[x].sample;
    }
  }
}

// ---------------------------------------------------------------------------
// Statuses
// ---------------------------------------------------------------------------

TEST_F(CompositeLoader, CompressionWordsTheFormatDoesNotHaveAreRefusedBeforeAnyRow) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 2);
  // 0x0102 has to be read as a whole word: its high byte alone would pass for PackBits.
  for (uint32_t compression : {4u, 0x0102u, 0xFFFFu}) {
    SCOPED_TRACE(compression);
    // The data are laid out as PackBits would be; read so they would pass.
    std::vector<uint8_t> file = psdtest::compositeFile(image, 1);
    // The compression word is the two bytes right before the image data, high byte first.
    file[psdtest::imageDataOffset() - 2] = static_cast<uint8_t>(compression >> 8);
    file[psdtest::imageDataOffset() - 1] = static_cast<uint8_t>(compression);
    const LoadOutcome outcome = psdtest::loadComposite(psdtest::writeTempFile(file), 4, 2, 24);
    EXPECT_EQ(outcome.status, STATUS_BAD_COMPRESSION);
    EXPECT_EQ(outcome.callbacks, 0);
    // The refusal comes after the point from which the destination is released on exit, hence one
    // free although no row was delivered.
    EXPECT_EQ(outcome.destinationFrees, 1);
    psdtest::expectNothingLeft("after the refused compression");
  }
}

TEST_F(CompositeLoader, UnacceptedDestinationDepthsAreRefusedBeforeAnyFileAccess) {
  // A file that does not exist also fixes the order of the checks: if the open came first, the
  // status would be STATUS_OPEN_FAILED.
  const std::string missing = psdtest::tempDir() + "/no-such-file.psd";
  // 64 is in the list although fltInfo reports it for some files. 4 is not: it passes this check
  // and is refused later with STATUS_DESTINATION_TOO_SMALL, after which the destination is freed.
  for (int32_t bpp : {0, 2, 3, 5, 12, 15, 33, 64, -1, -24}) {
    SCOPED_TRACE(bpp);
    // Each depth starts from fresh call counts, so the zeros below speak for this load alone.
    hostkit::resetFaults();
    const LoadOutcome outcome = psdtest::loadComposite(
        missing, 4, 4, bpp, [](hostkit::LoadSession& s) { s.bitmap()->orientation = 4; });
    EXPECT_EQ(outcome.status, STATUS_BAD_BITS_PER_PIXEL);
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Open), 0u);
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Read), 0u);
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Seek), 0u);
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Alloc), 0u);
    EXPECT_EQ(outcome.destinationFrees, 0);
    // A successful load sets the orientation to 1, so the 4 put in beforehand survives just if
    // nothing was written.
    EXPECT_EQ(outcome.bitmap.orientation, 4) << "the destination is untouched";
  }
}

TEST_F(CompositeLoader, NoFileNameIsRefusedWithoutOpeningAnything) {
  hostkit::LoadSession session(4, 4, 24);
  LoadRequest request = session.makeRequest(nullptr);
  EXPECT_EQ(fltLoad(&request), STATUS_NO_FILE_NAME);
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Open), 0u);
  EXPECT_EQ(session.callbackCount(), 0);
}

TEST_F(CompositeLoader, NoRequestNoDestinationOrNoCallbackIsRefusedBeforeAnyFileAccess) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 2);
  const std::string path = writeImage(image, 0);
  // The requests hold a pointer into this string, so it has to outlive them.
  const std::u16string name = psdtest::toU16(path);
  hostkit::LoadSession session(4, 2, 24);
  EXPECT_EQ(fltLoad(nullptr), STATUS_BAD_PARAMETER);
  LoadRequest request = session.makeRequest(name.c_str());
  request.bitmap = nullptr;
  EXPECT_EQ(fltLoad(&request), STATUS_BAD_PARAMETER);
  // A fresh request restores the field cleared before, so each refusal has a single cause.
  request = session.makeRequest(name.c_str());
  request.rowCallback = nullptr;
  EXPECT_EQ(fltLoad(&request), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Open), 0u);
  // The same request with its callback loads.
  request = session.makeRequest(name.c_str());
  EXPECT_EQ(fltLoad(&request), STATUS_OK);
  // Two callbacks for a height of two. The session is shared with the refused requests, so the
  // total also shows that none of those reached the callback.
  EXPECT_EQ(session.callbackCount(), 2);
}

TEST_F(CompositeLoader, AMissingFileGivesOpenFailed) {
  const LoadOutcome outcome = psdtest::loadComposite(psdtest::tempDir() + "/missing.psd", 4, 4, 24);
  EXPECT_EQ(outcome.status, STATUS_OPEN_FAILED);
  // The open fails before the load has taken on releasing the destination.
  EXPECT_EQ(outcome.destinationFrees, 0);
}

// The number of seeks and reads that the header and section walk of a file
// makes, counted on a walk of its own.
void countWalk(const std::string& path, uint64_t* seeks, uint64_t* reads) {
  const HostFile file = psdtest::openForReading(path);
  ASSERT_NE(file, INVALID_HOST_FILE);
  // Counting starts after the open, so the numbers belong to the walk alone.
  hostkit::resetFaults();
  psd::PsdHeader header{};
  psd::ImageDataStart start{};
  // The header has to be read first: the section walk takes it as input.
  ASSERT_EQ(psd::readFileHeader(file, &header), STATUS_OK);
  ASSERT_EQ(psd::walkSections(file, header, nullptr, &start), STATUS_OK);
  *seeks = hostkit::callCount(hostkit::Service::Seek);
  *reads = hostkit::callCount(hostkit::Service::Read);
  hostFileClose(file);
  // Clears the counts again, so that a fault armed by the caller is numbered from the start of the
  // caller's own load.
  hostkit::resetFaults();
}

TEST_F(CompositeLoader, TheIndexedPaletteSeekAndReadFailuresFreeTheDestination) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_INDEXED, 8, 1, 3, 2);
  const std::string path = writeImage(image, 0, psdtest::testPalette());
  uint64_t seeks = 0, reads = 0;
  // Calls are numbered from 1, so arming call seeks + 1 lets the whole walk pass and hits the
  // palette's seek. The count is measured rather than written down, and thus follows any change in
  // the walk.
  countWalk(path, &seeks, &reads);

  // The seek to offset 30 is the first behind the walk's, and so is the read.
  hostkit::failNthCall(hostkit::Service::Seek, seeks + 1);
  LoadOutcome outcome = psdtest::loadComposite(path, 3, 2, 8);
  // Proves that the armed call was really made; without it the status could come from another
  // failure.
  EXPECT_EQ(hostkit::faultsFired(), 1u);
  EXPECT_EQ(outcome.status, STATUS_SEEK_FAILED);
  EXPECT_EQ(outcome.destinationFrees, 1);
  EXPECT_EQ(outcome.callbacks, 0);
  psdtest::expectNothingLeft("after the failed palette seek");

  // Drops the first fault and its counts, so that the second load is numbered from 1 and its seek
  // succeeds.
  hostkit::resetFaults();
  hostkit::failNthCall(hostkit::Service::Read, reads + 1);
  outcome = psdtest::loadComposite(path, 3, 2, 8);
  EXPECT_EQ(hostkit::faultsFired(), 1u);
  EXPECT_EQ(outcome.status, STATUS_READ_FAILED);
  EXPECT_EQ(outcome.destinationFrees, 1);
  psdtest::expectNothingLeft("after the short palette read");
}

// The result 0 is handed back as it is, not turned into an error code. The row on which the
// callback stops has already been delivered, so stopping at row 5 leaves six rows, 0 to 5.
TEST_F(CompositeLoader, ACallbackThatReturnsZeroAtRow5EndsTheLoadWithZero) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 9);
  for (uint32_t compression : {0u, 1u}) {
    const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, compression), 4, 9, 24,
                                                       [](hostkit::LoadSession& s) { s.stopAtRow(5, 0); });
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.rows.size(), 6u);
    for (size_t r = 0; r < 6; ++r) EXPECT_EQ(outcome.rows[r].index, static_cast<int32_t>(r));
    EXPECT_EQ(outcome.destinationFrees, 1);
    psdtest::expectNothingLeft("after the callback's 0");
  }
}

TEST_F(CompositeLoader, TheCallbacksOtherResultsArePassedUpUnchanged) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_GRAYSCALE, 8, 1, 4, 3);
  // The 2 shows that a positive result does not let the load go on; with any of these values the
  // first callback is also the last.
  for (int32_t value : {-1, -7, 2, -12345}) {
    const LoadOutcome outcome = psdtest::loadComposite(
        writeImage(image, 0), 4, 3, 8, [value](hostkit::LoadSession& s) { s.stopAtRow(0, value); });
    EXPECT_EQ(outcome.status, value);
    EXPECT_EQ(outcome.callbacks, 1);
  }
}

// The number of rows comes from the destination, not from the file, which has three. An empty loop
// still leaves through the exit that frees the destination.
TEST_F(CompositeLoader, ADestinationOfHeightZeroGivesSuccessWithoutACallback) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 3);
  for (uint32_t compression : {0u, 1u}) {
    const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, compression), 4, 0, 24);
    EXPECT_EQ(outcome.status, STATUS_OK);
    EXPECT_EQ(outcome.callbacks, 0);
    EXPECT_EQ(outcome.destinationFrees, 1);
  }
}

TEST_F(CompositeLoader, RowFlagsAre15ForAPictureOneRowHigh) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 1);
  const LoadOutcome outcome = psdtest::loadComposite(writeImage(image, 1), 4, 1, 24);
  ASSERT_EQ(outcome.status, STATUS_OK);
  ASSERT_EQ(outcome.rows.size(), 1u);
  // A single row is both first and last, so the base 3 takes both 4 and 8.
  EXPECT_EQ(outcome.rows[0].flags, 15);
}

TEST_F(CompositeLoader, ThePackedRowBufferIsNeverOverrun) {
  // A byte count of 200 for a row of 4 pixels: more than the packed-row
  // buffer of (2 * 8 * 4 + 7) / 8 = 8 bytes.
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_GRAYSCALE, 8, 1, 4, 2);
  psdtest::Bytes data;
  // The table gives 200 bytes for row 0 and 5 for row 1. All 200 bytes are present, so a short
  // read cannot be what stops the load. Row 1 is well formed: 0x03 announces four literal bytes.
  data.u16(200).u16(5).fill(200, 0x00).raw({0x03, 1, 2, 3, 4});
  psdtest::FileParts parts;
  parts.header.channels = 1;
  parts.header.width = 4;
  parts.header.height = 2;
  parts.header.colorMode = psdtest::MODE_GRAYSCALE;
  parts.compression = 1;
  parts.imageData = data.data();
  const LoadOutcome outcome = psdtest::loadComposite(psdtest::writeTempFile(psdFile(parts).data()), 4, 2, 8);
  // The count is compared with the buffer's 8 bytes and refused, with no row delivered.
  EXPECT_EQ(outcome.status, STATUS_PACKED_ROW_TOO_LONG);
  EXPECT_EQ(outcome.callbacks, 0);
  EXPECT_EQ(outcome.destinationFrees, 1);
}

// ---------------------------------------------------------------------------
// hostBitmapFree(bitmap): on the palette's two failures and on every exit
// after the converter set-up, and nowhere else.
// ---------------------------------------------------------------------------

TEST_F(CompositeLoader, TheDestinationIsFreedExactlyOnItsExits) {
  const CompositeImage rgb = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 3);
  const CompositeImage cmyk = psdtest::patternImage(psdtest::MODE_CMYK, 8, 4, 4, 3);
  const CompositeImage indexed = psdtest::patternImage(psdtest::MODE_INDEXED, 8, 1, 4, 3);
  const std::string rgbPath = writeImage(rgb, 1);
  const std::string cmykPath = writeImage(cmyk, 0);
  const std::string indexedPath = writeImage(indexed, 0, psdtest::testPalette());
  // Twelve bytes are less than a file header, so the header read itself comes up short.
  const std::string shortPath = psdtest::writeTempFile(std::vector<uint8_t>(12, 0x38));
  std::vector<uint8_t> zip = psdtest::compositeFile(rgb, 1);
  // Changes the low byte of the compression word from 1 to 4 and leaves the packed data as they
  // were.
  zip[psdtest::imageDataOffset() - 1] = 4;
  const std::string zipPath = psdtest::writeTempFile(zip);
  std::vector<uint8_t> cut = psdtest::compositeFile(rgb, 0);
  // Takes three of the four bytes of the last channel's last row, so the failure comes in the row
  // loop, well after the set-up.
  cut.resize(cut.size() - 3);
  const std::string cutPath = psdtest::writeTempFile(cut);

  // How many blocks the converter set-up of the CMYK file allocates: counted
  // on a load whose converter creation fails.
  hostkit::resetFaults();
  // The converter is created after its blocks are allocated, so failing the creation stops the
  // load when exactly those have been counted. Its own code, -33, comes back as the status.
  hostkit::failNthCall(hostkit::Service::ConverterCreate, 1, -33);
  ASSERT_EQ(psdtest::loadComposite(cmykPath, 4, 3, 24).status, -33);
  const uint64_t converterBlocks = hostkit::callCount(hostkit::Service::Alloc);
  // The cases for blocks A and B fail allocations 1 and 2, which are the right ones just as long
  // as the set-up makes two.
  ASSERT_EQ(converterBlocks, 2u);

  struct Case {
    const char* name;
    std::string path;
    int32_t bpp;
    hostkit::Service service;  // Count_: no fault
    // Which call of the service fails, counted from 1 after the counts are reset.
    uint64_t n;
    // Handed to the fault: the error code for the converter creation, 0 for the allocations.
    int32_t value;
    // The row at which the callback returns STATUS_FAILURE; -1 lets it accept every row.
    int32_t stopRow;
    int32_t status;
    int32_t frees;
  };
  const hostkit::Service none = hostkit::Service::Count_;
  // The frees column turns from 0 to 1 once the converter set-up is done. The allocation numbers
  // depend on the mode: for CMYK the converter takes the first two and the file row buffer is the
  // third, while RGB needs no converter, so its pixel row is already the second.
  const Case cases[] = {
      {"success", rgbPath, 24, none, 0, 0, -1, STATUS_OK, 1},
      {"depth refused before anything", rgbPath, 12, none, 0, 0, -1, STATUS_BAD_BITS_PER_PIXEL, 0},
      {"missing file", psdtest::tempDir() + "/missing.psd", 24, none, 0, 0, -1, STATUS_OPEN_FAILED, 0},
      {"short header", shortPath, 24, none, 0, 0, -1, STATUS_READ_FAILED, 0},
      {"converter creation fails", cmykPath, 24, hostkit::Service::ConverterCreate, 1, -33, -1, -33, 0},
      {"block A cannot be allocated", cmykPath, 24, hostkit::Service::Alloc, 1, 0, -1, STATUS_NO_MEMORY, 0},
      {"block B cannot be allocated", cmykPath, 24, hostkit::Service::Alloc, 2, 0, -1, STATUS_NO_MEMORY, 0},
      {"file-row buffer cannot be allocated", cmykPath, 24, hostkit::Service::Alloc, converterBlocks + 1, 0,
       -1, STATUS_NO_MEMORY, 1},
      {"pixel row cannot be allocated", rgbPath, 24, hostkit::Service::Alloc, 2, 0, -1, STATUS_NO_MEMORY, 1},
      {"short row read", cutPath, 24, none, 0, 0, -1, STATUS_READ_FAILED, 1},
      {"callback ends the load", rgbPath, 24, none, 0, 0, 1, STATUS_FAILURE, 1},
      {"compression refused", zipPath, 24, none, 0, 0, -1, STATUS_BAD_COMPRESSION, 1},
      {"destination too shallow", rgbPath, 4, none, 0, 0, -1, STATUS_DESTINATION_TOO_SMALL, 1},
      {"CMYK success", cmykPath, 24, none, 0, 0, -1, STATUS_OK, 1},
      {"indexed success", indexedPath, 8, none, 0, 0, -1, STATUS_OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostkit::resetFaults();
    // Armed after the reset, which would otherwise clear it.
    if (c.service != none) hostkit::failNthCall(c.service, c.n, c.value);
    const int32_t stopRow = c.stopRow;
    const LoadOutcome outcome =
        psdtest::loadComposite(c.path, 4, 3, c.bpp, [stopRow](hostkit::LoadSession& s) {
          if (stopRow >= 0) s.stopAtRow(stopRow, STATUS_FAILURE);
        });
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.destinationFrees, c.frees);
    if (c.service != none) {
      // A case whose call number is never reached would otherwise pass or fail for the wrong
      // reason.
      EXPECT_EQ(hostkit::faultsFired(), 1u);
    }
    psdtest::expectNothingLeft(c.name);
  }
}

TEST_F(CompositeLoader, TheLayerPathFreesTheDestinationOnlyAsItReports) {
  // A LayerInfo whose size member is not 542 ends the layer path at its
  // first step, before anything that asks for the destination to be freed;
  // the converter of the CMYK file is freed all the same.
  const CompositeImage cmyk = psdtest::patternImage(psdtest::MODE_CMYK, 8, 4, 4, 3);
  LayerInfo layer{};
  // One less than the accepted size, with everything else left at zero.
  layer.structSize = 541;
  // Passing a LayerInfo is what sends the load down the layer path; the empty argument before it
  // means no preparation of the session.
  const LoadOutcome outcome = psdtest::loadComposite(writeImage(cmyk, 0), 4, 3, 24, {}, &layer);
  EXPECT_EQ(outcome.status, STATUS_BAD_PARAMETER);
  EXPECT_EQ(outcome.destinationFrees, 0);
  EXPECT_EQ(outcome.callbacks, 0);
  EXPECT_EQ(hostkit::liveConverterCount(), 0);

  // A CMYK file's layer (its second: the first is empty): loaded, the destination is not freed; the callback
  // ending the load, it is, once. The converter goes either way.
  const std::string path = psdtest::corpusPath("colormodes-4x4_8bit_cmyk.psd");
  LayerInfo selected{};
  selected.structSize = LAYER_INFO_SIZE;
  LoadRequest options{};
  // Layers count from 0, so 1 selects the second.
  options.layerIndex = 1;
  options.layerInfo = &selected;
  FileInfo info{};
  const HostFile file = psdtest::openForReading(path);
  ASSERT_NE(file, INVALID_HOST_FILE);
  // With the options attached, fltInfo reports the size of the selected layer, which the loads
  // below use for their destination.
  InfoRequest probe{file, &info, &options};
  ASSERT_EQ(fltInfo(&probe), STATUS_OK);
  hostFileClose(file);
  // With no rows the callback would not be called, and the case that stops at row 0 could not end
  // the load.
  ASSERT_GT(info.height, 0);
  // -1 runs the layer to its end; 0 makes the callback fail on the first row.
  for (int32_t stop : {-1, 0}) {
    SCOPED_TRACE(stop);
    // Each load gets a LayerInfo of its own, so nothing written by the first reaches the second.
    LayerInfo target{};
    target.structSize = LAYER_INFO_SIZE;
    const LoadOutcome loaded = psdtest::loadComposite(
        path, info.width, info.height, 24,
        [stop](hostkit::LoadSession& s) {
          if (stop >= 0) s.stopAtRow(stop, STATUS_FAILURE);
        },
        &target, 1);
    EXPECT_EQ(loaded.status, stop < 0 ? STATUS_OK : STATUS_FAILURE);
    EXPECT_EQ(loaded.callbacks, stop < 0 ? info.height : 1);
    // This differs from the composite path, where a successful load frees the destination once.
    // Here success leaves it alone and just the stopped load frees it.
    EXPECT_EQ(loaded.destinationFrees, stop < 0 ? 0 : 1);
    psdtest::expectNothingLeft("after the layer load");
  }
}

}  // namespace
