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
#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::CompositeImage;
using psdtest::LoadOutcome;

class LoadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    hostkit::resetFaults();
    hostkit::setRecordingConverters(false);
  }
  void TearDown() override {
    hostkit::resetFaults();
    hostkit::setRecordingConverters(false);
    psdtest::expectNothingLeft("after the test");
  }
};

bool isConverted(uint32_t mode) { return mode == psdtest::MODE_CMYK || mode == psdtest::MODE_LAB; }

// Checks the rows of a successful load of image into a destination of
// width x height at bpp: the placement model for files that are not
// converted; for CMYK and Lab (loaded with recording converters) the bytes
// the converter received and, at 32 bits, the fourth byte of each pixel.
void expectRows(const CompositeImage& image, const LoadOutcome& outcome, int32_t width, int32_t height,
                int32_t bpp, bool compressed) {
  ASSERT_EQ(outcome.status, STATUS_OK);
  ASSERT_EQ(outcome.rows.size(), static_cast<size_t>(height));
  EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
  if (!isConverted(image.mode)) {
    for (int32_t r = 0; r < height; ++r) {
      const auto& bytes = outcome.rows[static_cast<size_t>(r)].bytes;
      const auto expected =
          psdtest::expectedRow(image, static_cast<uint32_t>(r), width, bpp, bytes.size(), compressed);
      EXPECT_TRUE(
          psdtest::sameBits(bytes, expected, static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp)))
          << "row " << r << " got " << psdtest::hexBytes(bytes) << " want " << psdtest::hexBytes(expected);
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

struct ModeDepthCase {
  const char* name;
  uint32_t mode;
  uint32_t depth;
  int32_t storedChannels;
  int32_t expected[7];  // for 1, 4, 8, 16, 24, 32, 48 bits per pixel
};

const ModeDepthCase MODE_DEPTH_TABLE[] = {
    //                                          1      4      8      16     24     32     48
    {"bitmap 1-bit", psdtest::MODE_BITMAP, 1, 1, {OK, OK, OK, OK, OK, OK, OK}},
    {"grey 1-bit", psdtest::MODE_GRAYSCALE, 1, 1, {OK, OK, OK, OK, OK, OK, OK}},
    {"grey 8-bit", psdtest::MODE_GRAYSCALE, 8, 1, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"grey 8-bit + alpha", psdtest::MODE_GRAYSCALE, 8, 2, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"indexed 8-bit", psdtest::MODE_INDEXED, 8, 1, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"duotone 8-bit", psdtest::MODE_DUOTONE, 8, 1, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"RGB 8-bit", psdtest::MODE_RGB, 8, 3, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"RGBA 8-bit", psdtest::MODE_RGB, 8, 4, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"RGB 8-bit, 5 stored", psdtest::MODE_RGB, 8, 5, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"multichannel 8-bit", psdtest::MODE_MULTICHANNEL, 8, 3, {SMALL, SMALL, OK, OK, OK, OK, OK}},
    {"grey 16-bit", psdtest::MODE_GRAYSCALE, 16, 1, {SMALL, SMALL, SMALL, OK, OK, OK, OK}},
    {"grey 16-bit + alpha", psdtest::MODE_GRAYSCALE, 16, 2, {SMALL, SMALL, SMALL, OK, OK, OK, OK}},
    {"duotone 16-bit", psdtest::MODE_DUOTONE, 16, 1, {SMALL, SMALL, SMALL, OK, OK, OK, OK}},
    {"RGB 16-bit", psdtest::MODE_RGB, 16, 3, {SMALL, SMALL, SMALL, OK, SMALL, SMALL, OK}},
    {"RGBA 16-bit", psdtest::MODE_RGB, 16, 4, {SMALL, SMALL, SMALL, OK, SMALL, SMALL, OK}},
    {"CMYK 8-bit", psdtest::MODE_CMYK, 8, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"CMYK 8-bit, 3 stored", psdtest::MODE_CMYK, 8, 3, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"CMYK 8-bit, 6 stored", psdtest::MODE_CMYK, 8, 6, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"CMYK 16-bit", psdtest::MODE_CMYK, 16, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"CMYK 16-bit, 6 stored", psdtest::MODE_CMYK, 16, 6, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"Lab 8-bit", psdtest::MODE_LAB, 8, 3, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"Lab 8-bit + alpha", psdtest::MODE_LAB, 8, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"Lab 16-bit", psdtest::MODE_LAB, 16, 3, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"Lab 16-bit + alpha", psdtest::MODE_LAB, 16, 4, {SMALL, SMALL, SMALL, SMALL, OK, OK, SMALL}},
    {"RGB 32-bit", psdtest::MODE_RGB, 32, 3, {UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP}},
    {"grey 32-bit", psdtest::MODE_GRAYSCALE, 32, 1, {UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP}},
    // Depths no file has are refused with the header, before the destination
    // is looked at.
    {"RGB 2-bit", psdtest::MODE_RGB, 2, 3, {BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
    {"RGB 0-bit", psdtest::MODE_RGB, 0, 3, {BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
    {"CMYK 1-bit", psdtest::MODE_CMYK, 1, 4, {UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP}},
    {"Lab 1-bit", psdtest::MODE_LAB, 1, 3, {UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP, UNSUP}},
};

TEST_F(LoadFaults, EveryModeAndDepthAgainstEveryDestinationDepth) {
  const int32_t width = 7;
  const int32_t height = 3;
  for (const ModeDepthCase& c : MODE_DEPTH_TABLE) {
    const CompositeImage image = psdtest::patternImage(c.mode, c.depth, c.storedChannels, width, height);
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
          expectRows(image, outcome, width, height, bpp, compression != 0);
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
struct GeometryKind {
  const char* name;
  uint32_t mode;
  uint32_t depth;
  int32_t stored;
  int32_t bpp;
};

const GeometryKind GEOMETRY_KINDS[] = {
    {"bitmap", psdtest::MODE_BITMAP, 1, 1, 1},        {"grey 8", psdtest::MODE_GRAYSCALE, 8, 1, 8},
    {"RGB 8", psdtest::MODE_RGB, 8, 3, 24},           {"RGBA 8", psdtest::MODE_RGB, 8, 4, 32},
    {"grey 16", psdtest::MODE_GRAYSCALE, 16, 1, 16},  {"RGB 16", psdtest::MODE_RGB, 16, 3, 48},
    {"CMYK 8", psdtest::MODE_CMYK, 8, 4, 24},         {"CMYK 16 at 32", psdtest::MODE_CMYK, 16, 6, 32},
    {"Lab 8", psdtest::MODE_LAB, 8, 3, 24},           {"Lab 16 at 32", psdtest::MODE_LAB, 16, 4, 32},
    {"bitmap at 24", psdtest::MODE_BITMAP, 1, 1, 24}, {"grey 16 at 24", psdtest::MODE_GRAYSCALE, 16, 1, 24},
};

TEST_F(LoadFaults, DestinationsOfAnotherSizeGetClippedOrBlankPixels) {
  const uint32_t fileWidth = 11;
  const uint32_t fileHeight = 4;
  struct Size {
    int32_t width;
    int32_t height;
  };
  const Size sizes[] = {{3, 4}, {11, 2}, {20, 4}, {11, 7}, {1, 1}, {25, 9}, {0, 3}};
  for (const GeometryKind& kind : GEOMETRY_KINDS) {
    const CompositeImage image =
        psdtest::patternImage(kind.mode, kind.depth, kind.stored, fileWidth, fileHeight);
    for (uint32_t compression : {0u, 1u}) {
      const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, compression));
      for (const Size& size : sizes) {
        SCOPED_TRACE(std::string(kind.name) + (compression ? " packed " : " raw ") +
                     std::to_string(size.width) + "x" + std::to_string(size.height));
        hostkit::setRecordingConverters(isConverted(kind.mode));
        const LoadOutcome outcome = psdtest::loadComposite(path, size.width, size.height, kind.bpp);
        hostkit::setRecordingConverters(false);
        expectRows(image, outcome, size.width, size.height, kind.bpp, compression != 0);
        psdtest::expectNothingLeft("after the load");
      }
    }
  }
}

TEST_F(LoadFaults, ABytesPerLineSmallerThanTheRowStillKeepsEveryStoreInside) {
  // A host whose bytesPerLine is below its own width: the module's row still
  // holds every pixel, the host reads what it asked for.
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 4, 9, 2);
  for (uint32_t compression : {0u, 1u}) {
    const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, compression));
    const LoadOutcome outcome =
        psdtest::loadComposite(path, 9, 2, 32, [](hostkit::LoadSession& s) { s.bitmap()->bytesPerLine = 5; });
    ASSERT_EQ(outcome.status, STATUS_OK);
    for (uint32_t r = 0; r < 2; ++r) {
      std::vector<uint8_t> expected = psdtest::expectedRow(image, r, 9, 32, 36);
      expected.resize(5);
      EXPECT_EQ(outcome.rows[r].bytes, expected);
    }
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
