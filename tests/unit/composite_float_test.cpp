// 32-bit float composites delivered as 16-bit ones (colour by the sRGB
// curve, transparency linearly, clamped to [0, 1]), and multichannel files
// delivered as grey from their first channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Common/Support/FloatReduction.h"
#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::CompositeImage;

// One channel row of 32-bit samples, most significant byte first.
std::vector<uint8_t> floatRow(const std::vector<float>& values) {
  // Samples go out most significant byte first, so 0.5f (bits 0x3F000000) becomes 3F 00 00 00.
  std::vector<uint8_t> out;
  for (float v : values) {
    uint32_t bits = 0;
    // Copying the bits keeps NaN, negative and above-one values exactly as given, which the
    // clamping tests depend on.
    std::memcpy(&bits, &v, sizeof bits);
    // The shift is signed so that the loop can end: it runs 24, 16, 8, 0 and stops at -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return out;
}

// The 16-bit counterpart of floatRow, also high byte first: 48192 (0xBC40) becomes BC 40. It
// builds both stored channels and expected delivered rows.
std::vector<uint8_t> sixteenRow(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return out;
}

CompositeImage imageOf(uint32_t mode, uint32_t depth, uint32_t width,
                       const std::vector<std::vector<uint8_t>>& channels) {
  CompositeImage image;
  image.mode = mode;
  image.depth = depth;
  image.width = width;
  image.height = 1;
  // Taken from the rows passed in, once. A test that adds a channel afterwards has to raise this
  // count itself.
  image.storedChannels = static_cast<int32_t>(channels.size());
  image.channels = channels;
  return image;
}

const float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

std::vector<uint8_t> loadedRow(const CompositeImage& image, uint32_t compression, int32_t bpp,
                               int32_t* status) {
  const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, compression));
  const psdtest::LoadOutcome outcome =
      psdtest::loadComposite(path, static_cast<int32_t>(image.width), 1, bpp);
  *status = outcome.status;
  // A load that delivers no rows gives an empty vector, so a caller expecting pixels sees a
  // mismatch instead of an access to a missing first row.
  if (outcome.rows.empty()) return {};
  std::vector<uint8_t> row = outcome.rows[0].bytes;
  // Only the bytes of the image's pixels are compared.
  const size_t used = (static_cast<size_t>(bpp) * image.width + 7) / 8;
  // Rounded up to whole bytes, four pixels use 1 byte at 1 bit, 2 at 4 bits and 24 at 48 bits. The
  // row is only ever shortened: one that is too short stays so and fails the comparison.
  if (row.size() > used) row.resize(used);
  return row;
}

int32_t infoBitsPerPixel(const CompositeImage& image) {
  const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, 0));
  FileInfo info{};
  const int32_t status = psdtest::probe(path, &info);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(status, STATUS_OK);
  return info.bitsPerPixel;
}

TEST(CompositeFloat, GreySamplesAreClampedAndEncoded) {
  // 0, 0.5, 1, 2, -1 and NaN.
  const CompositeImage image =
      imageOf(psdtest::MODE_GRAYSCALE, 32, 6, {floatRow({0.0f, 0.5f, 1.0f, 2.0f, -1.0f, NOT_A_NUMBER})});
  EXPECT_EQ(infoBitsPerPixel(image), 16);
  // By the sRGB curve 0.5 becomes about 0.73536, and times 65535 that rounds to 48192. 2 is
  // clamped to 65535, while -1 and NaN both end at 0.
  const std::vector<uint8_t> expected = sixteenRow({0, 48192, 65535, 65535, 0, 0});
  for (uint32_t compression : {0u, 1u}) {
    SCOPED_TRACE(compression);
    int32_t status = 0;
    EXPECT_EQ(loadedRow(image, compression, 16, &status), expected);
    EXPECT_EQ(status, STATUS_OK);
  }
  psdtest::expectNothingLeft("grey float");
}

TEST(CompositeFloat, RgbColoursByTheCurveTransparencyLinearly) {
  const CompositeImage rgb =
      imageOf(psdtest::MODE_RGB, 32, 2,
              {floatRow({0.5f, 2.0f}), floatRow({1.0f, -1.0f}), floatRow({NOT_A_NUMBER, 0.0f})});
  EXPECT_EQ(infoBitsPerPixel(rgb), 48);
  CompositeImage rgba = rgb;
  rgba.channels.push_back(floatRow({0.5f, 1.0f}));
  // imageOf set the count to 3 for the copied image, so it must follow the added channel.
  rgba.storedChannels = 4;
  EXPECT_EQ(infoBitsPerPixel(rgba), 64);
  // Pixels are interleaved: the first is 0.5, 1 and NaN from the three channels (48192, 65535, 0),
  // the second 2, -1 and 0 (65535, 0, 0).
  const std::vector<uint8_t> expected = sixteenRow({48192, 65535, 0, 65535, 0, 0});
  for (uint32_t compression : {0u, 1u}) {
    SCOPED_TRACE(compression);
    int32_t status = 0;
    EXPECT_EQ(loadedRow(rgb, compression, 48, &status), expected);
    EXPECT_EQ(status, STATUS_OK);
    // The same row is expected although the first pixel is half transparent: at 48 bits the
    // colours arrive unblended and the fourth channel is dropped.
    EXPECT_EQ(loadedRow(rgba, compression, 48, &status), expected);
    EXPECT_EQ(status, STATUS_OK);
  }
  psdtest::expectNothingLeft("RGB float");
}

TEST(CompositeFloat, TransparencyHalfIsHalfOfTheSixteenBitRange) {
  // Grey 0.5 with transparency 0.5, -1 and 2: at 32 bits grey goes to red,
  // green and blue and the transparency to the fourth byte (high bytes).
  const CompositeImage image =
      imageOf(psdtest::MODE_GRAYSCALE, 32, 3, {floatRow({0.5f, 0.5f, 0.5f}), floatRow({0.5f, -1.0f, 2.0f})});
  int32_t status = 0;
  // Grey 0.5 goes through the curve to 0xBC40, high byte BC. Transparency 0.5 stays linear at
  // 0x8000, high byte 80; the curve would have made it BC as well. -1 and 2 clamp to 00 and FF.
  EXPECT_EQ(loadedRow(image, 0, 32, &status),
            (std::vector<uint8_t>{0xBC, 0xBC, 0xBC, 0x80, 0xBC, 0xBC, 0xBC, 0x00, 0xBC, 0xBC, 0xBC, 0xFF}));
  EXPECT_EQ(status, STATUS_OK);
  psdtest::expectNothingLeft("grey float with transparency");
}

TEST(CompositeFloat, DeliversWhatTheSixteenBitFileOfTheReducedSamplesDelivers) {
  const std::vector<std::vector<float>> values = {{0.0f, 0.25f, 0.5f, 1.5f},
                                                  {0.75f, -0.5f, 1.0f, 0.125f},
                                                  {0.01f, 0.99f, NOT_A_NUMBER, 0.5f},
                                                  {0.5f, 0.0f, 1.0f, 0.25f}};
  // The reduced samples: colour channels by the curve, the fourth linearly.
  std::vector<std::vector<uint16_t>> reduced;
  for (size_t c = 0; c < values.size(); ++c) {
    const std::vector<uint8_t> bytes = floatRow(values[c]);
    std::vector<uint16_t> samples;
    for (size_t i = 0; i < values[c].size(); ++i) {
      // The reduction reads the four stored bytes of sample i, hence the byte rows from floatRow
      // and the step of 4.
      samples.push_back(psd::floatSampleTo16(bytes.data() + 4 * i,
                                             c == 3 ? psd::FloatEncoding::Linear : psd::FloatEncoding::Srgb));
    }
    reduced.push_back(samples);
  }
  // Pins the linear reduction to known numbers before it serves as a reference: 0.5 * 65535 =
  // 32767.5 rounds to 32768, and 0.25 gives 16383.75, so 16384; -0.5 clamps to 0.
  EXPECT_EQ(reduced[3], (std::vector<uint16_t>{32768, 0, 65535, 16384}));
  for (uint32_t mode : {psdtest::MODE_GRAYSCALE, psdtest::MODE_RGB}) {
    for (size_t channels : {size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
      // What remains is grey with one or two channels and RGB with three or four, the last one
      // being transparency in the larger of each pair.
      if (mode == psdtest::MODE_RGB && channels < 3) continue;
      if (mode == psdtest::MODE_GRAYSCALE && channels > 2) continue;
      std::vector<std::vector<uint8_t>> floats, sixteens;
      for (size_t c = 0; c < channels; ++c) {
        // Grey's second channel is its transparency: the linear samples.
        const size_t source = mode == psdtest::MODE_GRAYSCALE && c == 1 ? 3 : c;
        floats.push_back(floatRow(values[source]));
        // Both files take the same source channel, so they differ only in how the samples are
        // stored.
        sixteens.push_back(sixteenRow(reduced[source]));
      }
      const CompositeImage floatImage = imageOf(mode, 32, 4, floats);
      const CompositeImage sixteenImage = imageOf(mode, 16, 4, sixteens);
      for (int32_t bpp : {1, 4, 8, 16, 24, 32, 48}) {
        for (uint32_t compression : {0u, 1u}) {
          SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(channels) + " channels at " +
                       std::to_string(bpp) + " compression " + std::to_string(compression));
          int32_t floatStatus = 0, sixteenStatus = 0;
          const std::vector<uint8_t> fromFloat = loadedRow(floatImage, compression, bpp, &floatStatus);
          const std::vector<uint8_t> fromSixteen = loadedRow(sixteenImage, compression, bpp, &sixteenStatus);
          // The two statuses are compared with each other, not with STATUS_OK: a depth that is
          // refused for both files passes, with two empty rows.
          EXPECT_EQ(floatStatus, sixteenStatus);
          EXPECT_EQ(fromFloat, fromSixteen);
        }
      }
    }
  }
  psdtest::expectNothingLeft("float against 16-bit");
}

TEST(CompositeMultichannel, FirstChannelAsGrey) {
  const CompositeImage eight = imageOf(psdtest::MODE_MULTICHANNEL, 8, 2, {{10, 20}, {30, 40}, {50, 60}});
  // One channel's depth is reported, 8 bits and not 24, although three channels are stored.
  EXPECT_EQ(infoBitsPerPixel(eight), 8);
  const CompositeImage sixteen =
      imageOf(psdtest::MODE_MULTICHANNEL, 16, 2,
              {sixteenRow({0x1234, 0xABCD}), sixteenRow({1, 2}), sixteenRow({3, 4})});
  EXPECT_EQ(infoBitsPerPixel(sixteen), 16);
  for (uint32_t compression : {0u, 1u}) {
    SCOPED_TRACE(compression);
    int32_t status = 0;
    // Only the first channel's samples may appear; 30 to 60 belong to the other two.
    EXPECT_EQ(loadedRow(eight, compression, 8, &status), (std::vector<uint8_t>{10, 20}));
    EXPECT_EQ(status, STATUS_OK);
    // At 16 bits the samples keep their full precision and arrive high byte first, so 0x1234 is 12
    // 34.
    EXPECT_EQ(loadedRow(sixteen, compression, 16, &status), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(status, STATUS_OK);
  }
  psdtest::expectNothingLeft("multichannel");
}

}  // namespace
