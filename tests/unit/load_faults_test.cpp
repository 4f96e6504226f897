// fltLoad on bad input and hostile destinations: every colour mode and depth
// against every destination depth, destinations narrower, wider and taller
// than the file, headers whose sizes do not fit, and fault sweeps (the Nth
// allocation failing, the Nth read short) over corpus files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
class LoadFaults : public psdtest::CleanHostTest {};

bool isConverted(uint32_t mode) { return mode == psdtest::MODE_CMYK || mode == psdtest::MODE_LAB; }

// Checks the rows of a successful load of image into a destination of
// width x height at bpp: for files that are not converted, row r against
// expected[r] (hexadecimal, bytes no sample reaches are 0); for CMYK and Lab
// (loaded with recording converters) the bytes the converter received and,
// at 32 bits, the fourth byte of each pixel.
void expectRows(const CompositeImage& image, const LoadOutcome& outcome, int32_t width, int32_t height,
                int32_t bpp, const std::vector<std::string>& expected) {
  ASSERT_EQ(outcome.status, STATUS_OK);
  ASSERT_EQ(outcome.rows.size(), static_cast<size_t>(height));
  EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
  if (!isConverted(image.mode)) {
    ASSERT_EQ(expected.size(), static_cast<size_t>(height));
    for (size_t r = 0; r < expected.size(); ++r) {
      const auto& bytes = outcome.rows[r].bytes;
      const std::vector<uint8_t> want = psdtest::hexRow(expected[r], bytes.size());
      EXPECT_TRUE(psdtest::sameBits(bytes, want, static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp)))
          << "row " << r << " got " << psdtest::hexBytes(bytes) << " want " << psdtest::hexBytes(want);
    }
    return;
  }
  const int32_t in = image.mode == psdtest::MODE_CMYK ? 4 : 3;
  const std::vector<uint8_t> recorded = hostkit::recordedConverterInput();
  ASSERT_EQ(recorded.size(),
            static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(in));
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t k = 0; k < in; ++k) {
        const size_t at = (static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                              static_cast<size_t>(in) +
                          static_cast<size_t>(k);
        ASSERT_EQ(recorded[at],
                  psdtest::converterInput(image, k, static_cast<uint32_t>(r), static_cast<uint32_t>(x)))
            << "row " << r << " pixel " << x << " channel " << k;
      }
      if (bpp != 32) continue;
      // The channel behind the colours, as placed (neither inverted nor
      // converted), or 0 without one.
      uint32_t fourth = 0;
      if (image.clampedChannels() > in && static_cast<uint32_t>(r) < image.height &&
          static_cast<uint32_t>(x) < image.width) {
        fourth = image.sample(in, static_cast<uint32_t>(r), static_cast<uint32_t>(x));
        if (image.depth == 16) fourth = fourth * 255 / 65535;
      }
      EXPECT_EQ(outcome.rows[static_cast<size_t>(r)].bytes[4 * static_cast<size_t>(x) + 3], fourth)
          << "row " << r << " pixel " << x;
    }
  }
}

// ---------------------------------------------------------------------------
// The one table: file colour mode x depth x destination depth.
// ---------------------------------------------------------------------------
constexpr int32_t DEPTHS[7] = {1, 4, 8, 16, 24, 32, 48};
constexpr int32_t OK = STATUS_OK;
constexpr int32_t SMALL = STATUS_DESTINATION_TOO_SMALL;  // destination samples narrower than the file's
constexpr int32_t UNSUP = STATUS_UNSUPPORTED_FORMAT;     // a depth the loader cannot decode
constexpr int32_t BAD = STATUS_BAD_FORMAT;               // a header no file has

// The rows of a lettered image of 2 rows (A0 A1 ... in channel 0, B0 ... in
// channel 1), delivered at each destination depth, written out from the
// placement rules. A packed row of a file that is not 16-bit is spread over
// a 2-byte pixel like any other; the same row read raw is copied to the
// start as it stands.
struct LiteralRows {
  const char* row0;
  const char* row1;
};
struct Layout {
  uint32_t width;
  LiteralRows at[7];  // for 1, 4, 8, 16, 24, 32, 48 bits per pixel; raw rows at 16
  LiteralRows packedAt16;
};

// Width 9: two bytes of 8 pixels each per row, placed at the pixel step.
const Layout BITS_1 = {9,
                       {{"A0 A1", "A2 A3"},
                        {"A0 A1", "A2 A3"},
                        {"A0 A1", "A2 A3"},
                        {"A0 A1", "A2 A3"},
                        {"A0 00 00 A1", "A2 00 00 A3"},
                        {"A0 00 00 00 A1", "A2 00 00 00 A3"},
                        {"A0 00 00 00 00 00 A1", "A2 00 00 00 00 00 A3"}},
                       {"A0 00 A1", "A2 00 A3"}};
const Layout BYTES_1 = {2,
                        {{nullptr, nullptr},
                         {nullptr, nullptr},
                         {"A0 A1", "A2 A3"},
                         {"A0 A1", "A2 A3"},
                         {"A0 00 00 A1", "A2 00 00 A3"},
                         {"A0 00 00 00 A1", "A2 00 00 00 A3"},
                         {"A0 00 00 00 00 00 A1", "A2 00 00 00 00 00 A3"}},
                        {"A0 00 A1", "A2 00 A3"}};
const Layout BYTES_2 = {2,
                        {{nullptr, nullptr},
                         {nullptr, nullptr},
                         {"A0 A1", "A2 A3"},
                         {"A0 A1", "A2 A3"},
                         {"A0 B0 00 A1 B1", "A2 B2 00 A3 B3"},
                         // Grey with transparency at 32 bits: the grey as red, green and
                         // blue, the transparency behind.
                         {"A0 A0 A0 B0 A1 A1 A1 B1", "A2 A2 A2 B2 A3 A3 A3 B3"},
                         {"A0 B0 00 00 00 00 A1 B1", "A2 B2 00 00 00 00 A3 B3"}},
                        {"A0 B0 A1 B1", "A2 B2 A3 B3"}};
const Layout BYTES_3 = {2,
                        {{nullptr, nullptr},
                         {nullptr, nullptr},
                         {"A0 A1", "A2 A3"},
                         {"A0 A1", "A2 A3"},
                         {"A0 B0 C0 A1 B1 C1", "A2 B2 C2 A3 B3 C3"},
                         {"A0 B0 C0 00 A1 B1 C1", "A2 B2 C2 00 A3 B3 C3"},
                         {"A0 B0 C0 00 00 00 A1 B1 C1", "A2 B2 C2 00 00 00 A3 B3 C3"}},
                        {"A0 B0 A1 B1", "A2 B2 A3 B3"}};
const Layout BYTES_4 = {2,
                        {{nullptr, nullptr},
                         {nullptr, nullptr},
                         {"A0 A1", "A2 A3"},
                         {"A0 A1", "A2 A3"},
                         {"A0 B0 C0 A1 B1 C1", "A2 B2 C2 A3 B3 C3"},
                         {"A0 B0 C0 D0 A1 B1 C1 D1", "A2 B2 C2 D2 A3 B3 C3 D3"},
                         {"A0 B0 C0 D0 00 00 A1 B1 C1 D1", "A2 B2 C2 D2 00 00 A3 B3 C3 D3"}},
                        {"A0 B0 A1 B1", "A2 B2 A3 B3"}};
// 16-bit samples: A0 A1 is channel 0's first sample. A channel goes into a
// pixel only where its whole sample fits.
const Layout SAMPLES_1 = {2,
                          {{nullptr, nullptr},
                           {nullptr, nullptr},
                           {nullptr, nullptr},
                           {"A0 A1 A2 A3", "A4 A5 A6 A7"},
                           {"A0 A1 00 A2 A3", "A4 A5 00 A6 A7"},
                           {"A0 A1 00 00 A2 A3", "A4 A5 00 00 A6 A7"},
                           {"A0 A1 00 00 00 00 A2 A3", "A4 A5 00 00 00 00 A6 A7"}},
                          {nullptr, nullptr}};
const Layout SAMPLES_2 = {2,
                          {{nullptr, nullptr},
                           {nullptr, nullptr},
                           {nullptr, nullptr},
                           {"A0 A1 A2 A3", "A4 A5 A6 A7"},
                           {"A0 A1 00 A2 A3", "A4 A5 00 A6 A7"},
                           // At 32 bits as 8-bit grey with transparency: each
                           // sample by its high byte.
                           {"A0 A0 A0 B0 A2 A2 A2 B2", "A4 A4 A4 B4 A6 A6 A6 B6"},
                           {"A0 A1 B0 B1 00 00 A2 A3 B2 B3", "A4 A5 B4 B5 00 00 A6 A7 B6 B7"}},
                          {nullptr, nullptr}};
const Layout SAMPLES_3 = {2,
                          {{nullptr, nullptr},
                           {nullptr, nullptr},
                           {nullptr, nullptr},
                           {"A0 A1 A2 A3", "A4 A5 A6 A7"},
                           {nullptr, nullptr},
                           {nullptr, nullptr},
                           {"A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3", "A4 A5 B4 B5 C4 C5 A6 A7 B6 B7 C6 C7"}},
                          {nullptr, nullptr}};

struct ModeDepthCase {
  const char* name;
  uint32_t mode;
  uint32_t depth;
  int32_t storedChannels;
  int32_t expected[7];   // for 1, 4, 8, 16, 24, 32, 48 bits per pixel
  const Layout* layout;  // the rows delivered; null for the converted modes
};

const ModeDepthCase MODE_DEPTH_TABLE[] = {
    //                                          1      4      8      16     24     32     48
    {"bitmap 1-bit", psdtest::MODE_BITMAP, 1, 1, {OK, OK, OK, OK, OK, OK, OK}, &BITS_1},
    {"grey 1-bit", psdtest::MODE_GRAYSCALE, 1, 1, {OK, OK, OK, OK, OK, OK, OK}, &BITS_1},
    {"grey 8-bit", psdtest::MODE_GRAYSCALE, 8, 1, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_1},
    {"grey 8-bit + alpha", psdtest::MODE_GRAYSCALE, 8, 2, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_2},
    {"indexed 8-bit", psdtest::MODE_INDEXED, 8, 1, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_1},
    {"duotone 8-bit", psdtest::MODE_DUOTONE, 8, 1, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_1},
    {"RGB 8-bit", psdtest::MODE_RGB, 8, 3, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_3},
    {"RGBA 8-bit", psdtest::MODE_RGB, 8, 4, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_4},
    {"RGB 8-bit, 5 stored", psdtest::MODE_RGB, 8, 5, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_4},
    {"multichannel 8-bit", psdtest::MODE_MULTICHANNEL, 8, 3, {SMALL, SMALL, OK, OK, OK, OK, OK}, &BYTES_1},
    {"grey 16-bit", psdtest::MODE_GRAYSCALE, 16, 1, {SMALL, SMALL, SMALL, OK, OK, OK, OK}, &SAMPLES_1},
    {"grey 16-bit + alpha",
     psdtest::MODE_GRAYSCALE,
     16,
     2,
     {SMALL, SMALL, SMALL, OK, OK, OK, OK},
     &SAMPLES_2},
    {"duotone 16-bit", psdtest::MODE_DUOTONE, 16, 1, {SMALL, SMALL, SMALL, OK, OK, OK, OK}, &SAMPLES_1},
    {"RGB 16-bit", psdtest::MODE_RGB, 16, 3, {SMALL, SMALL, SMALL, OK, SMALL, SMALL, OK}, &SAMPLES_3},
    {"RGBA 16-bit", psdtest::MODE_RGB, 16, 4, {SMALL, SMALL, SMALL, OK, SMALL, SMALL, OK}, &SAMPLES_3},
    {"CMYK 8-bit", psdtest::MODE_CMYK, 8, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"CMYK 8-bit, 3 stored", psdtest::MODE_CMYK, 8, 3, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"CMYK 8-bit, 6 stored", psdtest::MODE_CMYK, 8, 6, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"CMYK 16-bit", psdtest::MODE_CMYK, 16, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"CMYK 16-bit, 6 stored",
     psdtest::MODE_CMYK,
     16,
     6,
     {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL},
     nullptr},
    {"Lab 8-bit", psdtest::MODE_LAB, 8, 3, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"Lab 8-bit + alpha", psdtest::MODE_LAB, 8, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"Lab 16-bit", psdtest::MODE_LAB, 16, 3, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    {"Lab 16-bit + alpha", psdtest::MODE_LAB, 16, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}, nullptr},
    // Depths no file has are refused with the header, before the destination
    // is looked at.
    {"RGB 2-bit", psdtest::MODE_RGB, 2, 3, {BAD, BAD, BAD, BAD, BAD, BAD, BAD}, nullptr},
    {"RGB 0-bit", psdtest::MODE_RGB, 0, 3, {BAD, BAD, BAD, BAD, BAD, BAD, BAD}, nullptr},
    {"CMYK 1-bit", psdtest::MODE_CMYK, 1, 4, {UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP}, nullptr},
    {"Lab 1-bit", psdtest::MODE_LAB, 1, 3, {UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP}, nullptr},
};

TEST_F(LoadFaults, EveryModeAndDepthAgainstEveryDestinationDepth) {
  const int32_t height = 2;
  for (const ModeDepthCase& c : MODE_DEPTH_TABLE) {
    const int32_t width = c.layout != nullptr ? static_cast<int32_t>(c.layout->width) : 7;
    const CompositeImage image =
        psdtest::letteredImage(c.mode, c.depth, c.storedChannels, static_cast<uint32_t>(width), height);
    const std::vector<uint8_t> palette =
        c.mode == psdtest::MODE_INDEXED ? psdtest::testPalette() : std::vector<uint8_t>{};
    for (uint32_t compression : {0u, 1u}) {
      const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, compression, palette));
      for (int d = 0; d < 7; ++d) {
        const int32_t bpp = DEPTHS[d];
        SCOPED_TRACE(std::string(c.name) + (compression ? " packed" : " raw") + " at " + std::to_string(bpp));
        hostkit::setRecordingConverters(isConverted(c.mode));
        const LoadOutcome outcome = psdtest::loadComposite(path, width, height, bpp);
        hostkit::setRecordingConverters(false);
        EXPECT_EQ(outcome.status, c.expected[d]);
        // A header refusal ends the load before the destination is set up.
        EXPECT_EQ(outcome.destinationFrees, c.expected[d] == BAD ? 0 : 1);
        if (c.expected[d] == OK) {
          std::vector<std::string> rows;
          if (c.layout != nullptr) {
            const bool packedAt16 = compression != 0 && bpp == 16 && c.layout->packedAt16.row0 != nullptr;
            const LiteralRows& literal = packedAt16 ? c.layout->packedAt16 : c.layout->at[d];
            ASSERT_NE(literal.row0, nullptr) << "no expected rows written for an accepted depth";
            rows = {literal.row0, literal.row1};
          }
          expectRows(image, outcome, width, height, bpp, rows);
        } else {
          EXPECT_EQ(outcome.callbacks, 0) << "a refusal comes before any row";
        }
        psdtest::expectNothingLeft("after the load");
      }
    }
  }
}

TEST_F(LoadFaults, ConvertedFilesAt32BitsGiveTheSameColoursAsAt24) {
  // Through the real converters: the RGB of each pixel at 32 bits equals
  // that at 24 bits, and byte 3 holds the channel behind the colours.
  struct Case {
    uint32_t mode;
    uint32_t depth;
    int32_t stored;
  };
  for (const Case& c : {Case{psdtest::MODE_CMYK, 8, 4}, Case{psdtest::MODE_CMYK, 16, 6},
                        Case{psdtest::MODE_LAB, 8, 4}, Case{psdtest::MODE_LAB, 16, 3}}) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.depth) + "/" + std::to_string(c.stored));
    const CompositeImage image = psdtest::patternImage(c.mode, c.depth, c.stored, 6, 2);
    const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, 1));
    const LoadOutcome at24 = psdtest::loadComposite(path, 6, 2, 24);
    const LoadOutcome at32 = psdtest::loadComposite(path, 6, 2, 32);
    ASSERT_EQ(at24.status, STATUS_OK);
    ASSERT_EQ(at32.status, STATUS_OK);
    const int32_t in = c.mode == psdtest::MODE_CMYK ? 4 : 3;
    for (size_t r = 0; r < 2; ++r) {
      for (uint32_t x = 0; x < 6; ++x) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(at32.rows[r].bytes[4 * x + k], at24.rows[r].bytes[3 * x + k]);
        if (c.mode == psdtest::MODE_CMYK) {
          // The uncalibrated formula on the file's bytes v (ink 255 - v):
          // red = vC * vK / 255, green with M, blue with Y.
          const uint32_t k = 255u - psdtest::converterInput(image, 3, static_cast<uint32_t>(r), x);
          for (int ch = 0; ch < 3; ++ch) {
            const uint32_t v = 255u - psdtest::converterInput(image, ch, static_cast<uint32_t>(r), x);
            EXPECT_EQ(at24.rows[r].bytes[3 * x + static_cast<uint32_t>(ch)], (v * k + 127) / 255);
          }
        }
        uint32_t fourth = 0;
        if (image.clampedChannels() > in) {
          fourth = image.sample(in, static_cast<uint32_t>(r), x);
          if (c.depth == 16) fourth = fourth * 255 / 65535;
        }
        EXPECT_EQ(at32.rows[r].bytes[4 * x + 3], fourth);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Destinations narrower, wider, taller or shorter than the file: each row
// holds the file's pixels that fit, 0 beyond the file's width and height.
// ---------------------------------------------------------------------------
// The file is a lettered image of 3 x 2 pixels (A0 A1 A2 in row 0 of channel
// 0, A3 A4 A5 in row 1; at depth 16 A0 A1 is the first sample); the bitmap
// file's rows are BF and 7F, so that its padding bits are set. The rows
// delivered to a destination of 2 x 3 (narrower and taller) and of 5 x 1
// (wider and shorter) are written out; a wider destination has the bitmap
// file's padding bits cleared, as they would show as pixels there. The
// converted modes are checked by what their converter received.
struct GeometryKind {
  const char* name;
  uint32_t mode;
  uint32_t depth;
  int32_t stored;
  int32_t bpp;
  const char* narrow[2];  // rows 0 and 1 at 2 x 3; row 2 is blank
  const char* wide;       // row 0 at 5 x 1
};

const GeometryKind GEOMETRY_KINDS[] = {
    {"bitmap", psdtest::MODE_BITMAP, 1, 1, 1, {"BF", "7F"}, "A0"},
    {"grey 8", psdtest::MODE_GRAYSCALE, 8, 1, 8, {"A0 A1", "A3 A4"}, "A0 A1 A2"},
    {"RGB 8",
     psdtest::MODE_RGB,
     8,
     3,
     24,
     {"A0 B0 C0 A1 B1 C1", "A3 B3 C3 A4 B4 C4"},
     "A0 B0 C0 A1 B1 C1 A2 B2 C2"},
    {"RGBA 8",
     psdtest::MODE_RGB,
     8,
     4,
     32,
     {"A0 B0 C0 D0 A1 B1 C1 D1", "A3 B3 C3 D3 A4 B4 C4 D4"},
     "A0 B0 C0 D0 A1 B1 C1 D1 A2 B2 C2 D2"},
    {"grey 16", psdtest::MODE_GRAYSCALE, 16, 1, 16, {"A0 A1 A2 A3", "A6 A7 A8 A9"}, "A0 A1 A2 A3 A4 A5"},
    {"RGB 16",
     psdtest::MODE_RGB,
     16,
     3,
     48,
     {"A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3", "A6 A7 B6 B7 C6 C7 A8 A9 B8 B9 C8 C9"},
     "A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3 A4 A5 B4 B5 C4 C5"},
    {"CMYK 8", psdtest::MODE_CMYK, 8, 4, 24, {nullptr, nullptr}, nullptr},
    {"CMYK 16 at 32", psdtest::MODE_CMYK, 16, 6, 32, {nullptr, nullptr}, nullptr},
    {"Lab 8", psdtest::MODE_LAB, 8, 3, 24, {nullptr, nullptr}, nullptr},
    {"Lab 16 at 32", psdtest::MODE_LAB, 16, 4, 32, {nullptr, nullptr}, nullptr},
    {"bitmap at 24", psdtest::MODE_BITMAP, 1, 1, 24, {"BF", "7F"}, "A0"},
    {"grey 16 at 24",
     psdtest::MODE_GRAYSCALE,
     16,
     1,
     24,
     {"A0 A1 00 A2 A3", "A6 A7 00 A8 A9"},
     "A0 A1 00 A2 A3 00 A4 A5"},
};

TEST_F(LoadFaults, DestinationsOfAnotherSizeGetClippedOrBlankPixels) {
  for (const GeometryKind& kind : GEOMETRY_KINDS) {
    CompositeImage image = psdtest::letteredImage(kind.mode, kind.depth, kind.stored, 3, 2);
    if (kind.depth == 1) image.channels[0] = {0xBF, 0x7F};
    const bool literal = kind.wide != nullptr;
    struct Size {
      int32_t width;
      int32_t height;
      std::vector<std::string> rows;
    };
    const Size sizes[] = {
        {2, 3,
         literal ? std::vector<std::string>{kind.narrow[0], kind.narrow[1], ""} : std::vector<std::string>{}},
        {5, 1, literal ? std::vector<std::string>{kind.wide} : std::vector<std::string>{}},
        {0, 2, literal ? std::vector<std::string>{"", ""} : std::vector<std::string>{}},
    };
    for (uint32_t compression : {0u, 1u}) {
      const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, compression));
      for (const Size& size : sizes) {
        SCOPED_TRACE(std::string(kind.name) + (compression ? " packed " : " raw ") +
                     std::to_string(size.width) + "x" + std::to_string(size.height));
        hostkit::setRecordingConverters(isConverted(kind.mode));
        const LoadOutcome outcome = psdtest::loadComposite(path, size.width, size.height, kind.bpp);
        hostkit::setRecordingConverters(false);
        expectRows(image, outcome, size.width, size.height, kind.bpp, size.rows);
        psdtest::expectNothingLeft("after the load");
      }
    }
  }
}

TEST_F(LoadFaults, ABytesPerLineSmallerThanTheRowStillKeepsEveryStoreInside) {
  // A host whose bytesPerLine is below its own width: the module's row still
  // holds every pixel, the host reads what it asked for.
  const CompositeImage image = psdtest::letteredImage(psdtest::MODE_RGB, 8, 4, 9, 2);
  for (uint32_t compression : {0u, 1u}) {
    const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, compression));
    const LoadOutcome outcome =
        psdtest::loadComposite(path, 9, 2, 32, [](hostkit::LoadSession& s) { s.bitmap()->bytesPerLine = 5; });
    ASSERT_EQ(outcome.status, STATUS_OK);
    ASSERT_EQ(outcome.rows.size(), 2u);
    EXPECT_EQ(outcome.rows[0].bytes, psdtest::hexRow("A0 B0 C0 D0 A1"));
    EXPECT_EQ(outcome.rows[1].bytes, psdtest::hexRow("A9 B9 C9 D9 AA"));
  }
}

TEST_F(LoadFaults, ANegativeDestinationWidthIsRefused) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 2);
  const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, 0));
  const LoadOutcome outcome =
      psdtest::loadComposite(path, 4, 2, 24, [](hostkit::LoadSession& s) { s.bitmap()->width = -4; });
  EXPECT_EQ(outcome.status, STATUS_DESTINATION_TOO_SMALL);
  EXPECT_EQ(outcome.callbacks, 0);
}

// ---------------------------------------------------------------------------
// Headers whose sizes do not fit
// ---------------------------------------------------------------------------
TEST_F(LoadFaults, HugeHeadersNeitherOverflowNorAllocateRowsTheyCannotHave) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t compression;
    int32_t destinationWidth;
    int32_t status;
  };
  const Case cases[] = {
      // The byte-count tables fit the positions; the file ends inside them.
      {"300000 x 300000 packed", 300000, 300000, 8, 1, 300000, STATUS_READ_FAILED},
      // Three channels of 9 * 10^10 bytes lie beyond every 32-bit position.
      {"300000 x 300000 raw", 300000, 300000, 8, 0, 300000, STATUS_IMAGE_TOO_LARGE},
      {"300000 x 300000 raw, 16-bit", 300000, 300000, 16, 0, 4, STATUS_IMAGE_TOO_LARGE},
      {"4 x 2^32-1 packed: the tables pass 2^31", 4, 0xFFFFFFFFu, 8, 1, 4, STATUS_IMAGE_TOO_LARGE},
      {"wider than the format allows", 300001, 2, 8, 0, 4, STATUS_IMAGE_TOO_LARGE},
      {"2^32-1 wide, 16-bit", 0xFFFFFFFFu, 2, 16, 1, 4, STATUS_IMAGE_TOO_LARGE},
      {"2^31 wide", 0x80000000u, 2, 8, 0, 4, STATUS_IMAGE_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psdtest::FileParts parts;
    parts.header.channels = 3;
    parts.header.width = c.width;
    parts.header.height = c.height;
    parts.header.depth = c.depth;
    parts.header.colorMode = psdtest::MODE_RGB;
    parts.compression = c.compression;
    parts.imageData = std::vector<uint8_t>(64, 0x01);
    const std::string path = psdtest::writeTempFile(psdFile(parts).data());
    const LoadOutcome outcome = psdtest::loadComposite(path, c.destinationWidth, 2, c.depth == 16 ? 48 : 24);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.callbacks, 0);
    psdtest::expectNothingLeft(c.name);
  }
}

TEST_F(LoadFaults, TruncatedFilesEndWithReadFailedWhereverTheyEnd) {
  // Every length of a small packed RGB file and of an uncompressed 16-bit
  // CMYK file short of the whole: the load ends with -7, never with success.
  const CompositeImage rgb = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 5, 3);
  const CompositeImage cmyk = psdtest::patternImage(psdtest::MODE_CMYK, 16, 4, 3, 2);
  struct Source {
    std::vector<uint8_t> bytes;
    int32_t width;
    int32_t height;
  };
  for (const Source& source :
       {Source{psdtest::compositeFile(rgb, 1), 5, 3}, Source{psdtest::compositeFile(cmyk, 0), 3, 2}}) {
    for (size_t length = 0; length < source.bytes.size(); ++length) {
      std::vector<uint8_t> cut(source.bytes.begin(),
                               source.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      const LoadOutcome outcome =
          psdtest::loadComposite(psdtest::writeTempFile(cut), source.width, source.height, 24);
      EXPECT_EQ(outcome.status, STATUS_READ_FAILED) << "length " << length;
      psdtest::expectNothingLeft("after the truncated load");
    }
  }
}

// ---------------------------------------------------------------------------
// Fault sweeps over corpus files: the Nth allocation fails, the Nth read is
// short, for every N until the load succeeds.
// ---------------------------------------------------------------------------
struct SweepFile {
  const char* name;
  int32_t bpp;
};

const SweepFile SWEEP_FILES[] = {
    {"1layer.psd", 24},                          // packed RGB
    {"colormodes-4x4_8bit_index_color.psd", 8},  // indexed
    {"colormodes-4x4_8bit_cmyk.psd", 24},        // CMYK, raw
    {"colormodes-4x4_16bit_cmyk.psd", 24},       // CMYK, 16-bit: per-row reduction buffers
};

TEST_F(LoadFaults, EveryAllocationAndEveryReadFailureIsReportedAndCleanedUp) {
  for (const SweepFile& f : SWEEP_FILES) {
    SCOPED_TRACE(f.name);
    const std::string path = psdtest::corpusPath(f.name);
    // The size from the header's bytes: height at offset 14, width at 18.
    const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
    ASSERT_GE(bytes.size(), 26u);
    auto be32 = [&bytes](size_t at) {
      return static_cast<int32_t>((static_cast<uint32_t>(bytes[at]) << 24) |
                                  (static_cast<uint32_t>(bytes[at + 1]) << 16) |
                                  (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3]);
    };
    struct {
      int32_t width, height;
    } info{be32(18), be32(14)};

    hostkit::resetFaults();
    const LoadOutcome clean = psdtest::loadComposite(path, info.width, info.height, f.bpp);
    ASSERT_EQ(clean.status, STATUS_OK);
    const uint64_t allocations = hostkit::callCount(hostkit::Service::Alloc);
    const uint64_t reads = hostkit::callCount(hostkit::Service::Read);
    ASSERT_GT(allocations, 0u);
    ASSERT_GT(reads, 0u);

    struct Sweep {
      hostkit::Service service;
      uint64_t calls;
      int32_t status;
    };
    for (const Sweep& sweep : {Sweep{hostkit::Service::Alloc, allocations, STATUS_NO_MEMORY},
                               Sweep{hostkit::Service::Read, reads, STATUS_READ_FAILED}}) {
      uint64_t failing = 0;
      for (uint64_t n = 1;; ++n) {
        hostkit::resetFaults();
        hostkit::failNthCall(sweep.service, n);
        const LoadOutcome outcome = psdtest::loadComposite(path, info.width, info.height, f.bpp);
        psdtest::expectNothingLeft(hostkit::serviceName(sweep.service));
        if (hostkit::faultsFired() == 0) {
          EXPECT_EQ(outcome.status, STATUS_OK)
              << "call " << n << " of " << hostkit::serviceName(sweep.service);
          break;
        }
        ++failing;
        EXPECT_EQ(outcome.status, sweep.status)
            << "call " << n << " of " << hostkit::serviceName(sweep.service);
        ASSERT_LE(n, sweep.calls + 1) << "the sweep does not end";
      }
      // Every call the clean load made was made to fail once.
      EXPECT_EQ(failing, sweep.calls) << hostkit::serviceName(sweep.service);
    }
  }
}

}  // namespace
