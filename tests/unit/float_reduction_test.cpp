// 32-bit float samples to 16 bits, against values worked out independently:
// sRGB-encoded for colour, scaled as they stand for transparency.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Common/Support/FloatReduction.h"

namespace {

using psd::FloatEncoding;

// Samples are given as bit patterns so that subnormals, the sign of zero and NaN payloads reach
// the code exactly. Input outside 0 to 1 is expected to clamp, and NaN of either sign to give 0.
TEST(FloatReduction, SamplesClampEncodeAndRound) {
  struct Case {
    uint32_t bits;  // the float's IEEE 754 bits
    const char* what;
    uint16_t srgb, linear;
  };
  const Case cases[] = {
      {0x00000000, "0", 0, 0},
      {0x3F800000, "1", 65535, 65535},
      {0x3F000000, "0.5", 48192, 32768},
      {0x3E3851EC, "0.18 (mid grey)", 30235, 11796},
      {0x3F666666, "0.9", 62565, 58981},
      {0x3C23D70A, "0.01", 6544, 655},
      {0x3A83126F, "0.001 (the linear segment)", 847, 66},
      {0x3B4D2E1C, "0.0031308 (where the segments meet)", 2651, 205},
      {0x00000001, "the smallest subnormal", 0, 0},
      {0x80000000, "-0", 0, 0},
      {0xBF800000, "-1", 0, 0},
      {0x40000000, "2", 65535, 65535},
      {0x7F800000, "+infinity", 65535, 65535},
      {0xFF800000, "-infinity", 0, 0},
      {0x7FC00000, "NaN", 0, 0},
      {0xFFC00001, "negative NaN", 0, 0},
  };
  for (const Case& c : cases) {
    // The bytes are laid out most significant first, the order the conversion reads: 0.5 is 3F 00
    // 00 00.
    const uint8_t stored[4] = {static_cast<uint8_t>(c.bits >> 24), static_cast<uint8_t>(c.bits >> 16),
                               static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)};
    EXPECT_EQ(psd::floatSampleTo16(stored, FloatEncoding::Srgb), c.srgb) << c.what;
    // Linear is v * 65535 rounded to nearest: 0.5 gives 32767.5 and so 32768, 0.01 gives 655.35
    // and so 655.
    EXPECT_EQ(psd::floatSampleTo16(stored, FloatEncoding::Linear), c.linear) << c.what;
  }
}

TEST(FloatReduction, RowsAreWrittenMostSignificantByteFirst) {
  const std::vector<uint8_t> in = {0x3F, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00, 0x7F, 0xC0, 0x00, 0x00};
  // Filling with 0xAA makes an unwritten byte show up, in particular for the NaN sample, whose
  // expected result is two zero bytes.
  std::vector<uint8_t> out(6, 0xAA);
  psd::floatRowTo16(in.data(), 3, out.data(), FloatEncoding::Srgb);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xBC, 0x40, 0xFF, 0xFF, 0x00, 0x00}));  // 48192, 65535, 0
  psd::floatRowTo16(in.data(), 3, out.data(), FloatEncoding::Linear);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00}));  // 32768, 65535, 0
}

}  // namespace
