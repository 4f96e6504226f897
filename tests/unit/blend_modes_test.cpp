// Blend modes: every key of the format names its mode, and each mode's
// B(Cb, Cs) on three pixels, composed through the whole compositor at 8, 16
// and 32 bits. The expected values are the published formulas worked out by
// hand (W3C Compositing and Blending Level 1 where it has the mode); with an
// opaque backdrop and an opaque source the composed colour is B itself.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "Common/Compose/BlendModes.h"
#include "Common/Compose/ComposeSamples.h"
#include "tests/support/ComposeFixtures.h"

namespace {

using psd::BlendMode;
using psd::SampleFormat;

TEST(BlendModeKeys, EveryKeyNamesOneModeAndBack) {
  const std::vector<std::string> keys = {"norm", "diss", "dark", "mul ", "idiv", "lbrn", "dkCl",
                                         "lite", "scrn", "div ", "lddg", "lgCl", "over", "sLit",
                                         "hLit", "vLit", "lLit", "pLit", "hMix", "diff", "smud",
                                         "fsub", "fdiv", "hue ", "sat ", "colr", "lum ", "pass"};
  std::vector<bool> seen(psd::BLEND_MODE_COUNT, false);
  for (const std::string& k : keys) {
    BlendMode mode = BlendMode::Normal;
    ASSERT_TRUE(psd::blendModeFromKey(psdtest::key(k), &mode)) << k;
    EXPECT_FALSE(seen[static_cast<size_t>(mode)]) << k << " names a mode twice";
    seen[static_cast<size_t>(mode)] = true;
    EXPECT_EQ(psd::blendModeKey(mode), psdtest::key(k));
  }
  EXPECT_EQ(psd::blendKey("norm"), 0x6E6F726Du);
  BlendMode untouched = BlendMode::Screen;
  for (const char* unknown : {"NORM", "mul\0", "xxxx", "    "}) {
    EXPECT_FALSE(psd::blendModeFromKey(psdtest::key(std::string(unknown, 4)), &untouched)) << unknown;
  }
  EXPECT_EQ(untouched, BlendMode::Screen);
}

// Backdrop and source of the three pixels (RGB).
const std::array<std::array<double, 3>, 3> BACKDROP = {{{0.2, 0.6, 1.0}, {0.8, 0.4, 0.0}, {0.2, 0.4, 0.6}}};
const std::array<std::array<double, 3>, 3> SOURCE = {{{0.4, 0.8, 0.0}, {0.6, 0.2, 1.0}, {1.0, 0.6, 0.2}}};

struct ModeCase {
  const char* key;
  std::array<double, 9> expected;  // the three pixels' R, G, B
};

const ModeCase MODE_CASES[] = {
    {"norm", {0.4, 0.8, 0, 0.6, 0.2, 1, 1, 0.6, 0.2}},
    // An opaque source dissolves to itself; a layer that says "pass" is normal.
    {"diss", {0.4, 0.8, 0, 0.6, 0.2, 1, 1, 0.6, 0.2}},
    {"pass", {0.4, 0.8, 0, 0.6, 0.2, 1, 1, 0.6, 0.2}},
    {"dark", {0.2, 0.6, 0, 0.6, 0.2, 0, 0.2, 0.4, 0.2}},
    {"mul ", {0.08, 0.48, 0, 0.48, 0.08, 0, 0.2, 0.24, 0.12}},
    // Colour burn: Cb = 1 gives 1 even with Cs = 0; Cs = 0 gives 0.
    {"idiv", {0, 0.5, 1, 0.666667, 0, 0, 0.2, 0, 0}},
    {"lbrn", {0, 0.4, 0, 0.4, 0, 0, 0.2, 0, 0}},
    {"lite", {0.4, 0.8, 1, 0.8, 0.4, 1, 1, 0.6, 0.6}},
    {"scrn", {0.52, 0.92, 1, 0.92, 0.52, 1, 1, 0.76, 0.68}},
    // Colour dodge: Cb = 0 gives 0 even with Cs = 1.
    {"div ", {0.333333, 1, 1, 1, 0.5, 0, 1, 1, 0.75}},
    {"lddg", {0.6, 1, 1, 1, 0.6, 1, 1, 1, 0.8}},
    {"over", {0.16, 0.84, 1, 0.84, 0.16, 0, 0.4, 0.48, 0.36}},
    // Soft light's D(Cb) polynomial for Cb <= 0.25 (third pixel, red).
    {"sLit", {0.168, 0.704758, 1, 0.818885, 0.256, 0, 0.448, 0.446491, 0.456}},
    {"hLit", {0.16, 0.84, 0, 0.84, 0.16, 1, 1, 0.52, 0.24}},
    // Vivid light: Cs = 0 gives 0 over Cb = 1, Cs = 1 gives 1 over Cb = 0.
    {"vLit", {0, 1, 0, 1, 0, 1, 1, 0.5, 0}},
    {"lLit", {0, 1, 0, 1, 0, 1, 1, 0.6, 0}},
    {"pLit", {0.2, 0.6, 0, 0.8, 0.4, 1, 1, 0.4, 0.4}},
    // Hard mix: sums of exactly 1 (0.6 + 0.4, 0.4 + 0.6, 0 + 1) give 0, but
    // Cb = 1 gives 1.
    {"hMix", {0, 1, 1, 1, 0, 0, 1, 0, 0}},
    {"diff", {0.2, 0.2, 1, 0.2, 0.2, 1, 0.8, 0.2, 0.4}},
    {"smud", {0.44, 0.44, 1, 0.44, 0.44, 1, 0.8, 0.52, 0.56}},
    {"fsub", {0, 0, 1, 0.2, 0.2, 0, 0, 0, 0.4}},
    // Divide: Cs = 0 gives 1 over a non-zero Cb, 0 over Cb = 0.
    {"fdiv", {0.5, 0.75, 1, 1, 1, 0, 0.2, 0.666667, 1}},
    {"hue ", {0.354054, 0.708108, 0, 0.645946, 0.291892, 1, 0.524, 0.324, 0.124}},
    {"sat ", {0.2, 0.6, 1, 0.8, 0.4, 0, 0.038, 0.438, 0.838}},
    {"colr", {0.354054, 0.708108, 0, 0.645946, 0.291892, 1, 0.608403, 0.304202, 0}},
    {"lum ", {0.314286, 0.657143, 1, 0.685714, 0.342857, 0, 0.514, 0.714, 0.914}},
    {"dkCl", {0.2, 0.6, 1, 0.6, 0.2, 1, 0.2, 0.4, 0.6}},
    {"lgCl", {0.4, 0.8, 0, 0.8, 0.4, 0, 1, 0.6, 0.2}},
};

class BlendModeTable : public testing::TestWithParam<SampleFormat> {};

TEST_P(BlendModeTable, OnePixelCasesMatchThePublishedFormulas) {
  const SampleFormat format = GetParam();
  const bool eightBit = format == SampleFormat::Bits8;
  const double scale = eightBit ? 255.0 : 65535.0;
  for (const ModeCase& c : MODE_CASES) {
    SCOPED_TRACE(c.key);
    std::vector<std::vector<double>> backdrop, source;
    for (int p = 0; p < 3; ++p) {
      backdrop.push_back({BACKDROP[p].begin(), BACKDROP[p].end()});
      source.push_back({SOURCE[p].begin(), SOURCE[p].end()});
    }
    psdtest::ComposeScene scene(3, 1, 3, format);
    scene.layer(0, 0, 3, 1).pixels(backdrop);
    scene.layer(0, 0, 3, 1, c.key).pixels(source);
    const psdtest::Picture picture = scene.compose();
    ASSERT_EQ(picture.premultiplied.size(), 12u);
    for (int32_t channel = 0; channel <= 3; ++channel) {
      std::array<uint16_t, 3> out16 = {};
      std::array<uint8_t, 3> out8 = {};
      if (eightBit) {
        psd::storeChannel8(picture.premultiplied.data(), 3, 3, channel, psd::Backdrop::Transparent,
                           out8.data(), 1);
      } else {
        psd::storeChannel16(picture.premultiplied.data(), 3, 3, channel, psd::Backdrop::Transparent,
                            out16.data(), 1);
      }
      for (int32_t p = 0; p < 3; ++p) {
        const double expected =
            channel == 3 ? 1.0 : c.expected[static_cast<size_t>(p) * 3 + static_cast<size_t>(channel)];
        const double got = eightBit ? out8[static_cast<size_t>(p)] : out16[static_cast<size_t>(p)];
        EXPECT_NEAR(got, std::round(expected * scale), eightBit ? 1.0 : 2.0)
            << "pixel " << p << " channel " << channel;
      }
    }
  }
}

// 32-bit float layers blend the same formulas on their (linear) values.
INSTANTIATE_TEST_SUITE_P(Depths, BlendModeTable,
                         testing::Values(SampleFormat::Bits8, SampleFormat::Bits16BigEndian,
                                         SampleFormat::Bits16Native, SampleFormat::Float32BigEndian));

// Grey: the non-separable modes see R = G = B, so a grey has no hue or
// saturation of its own and luminosity is the source's grey.
TEST(BlendModeColourModels, GreyNonSeparableModes) {
  const float cb = 0.25f;
  const float cs = 0.75f;
  const struct {
    BlendMode mode;
    float expected;
  } cases[] = {{BlendMode::Hue, cb},          {BlendMode::Saturation, cb},  {BlendMode::Color, cb},
               {BlendMode::Luminosity, cs},   {BlendMode::DarkerColor, cb}, {BlendMode::LighterColor, cs},
               {BlendMode::Multiply, cb * cs}};
  for (const auto& c : cases) {
    float out = -1.0f;
    psd::blendPixel(c.mode, 1, &cb, &cs, &out);
    EXPECT_NEAR(out, c.expected, 1e-6) << static_cast<int>(c.mode);
  }
}

// CMYK as stored (1 - ink): multiply darkens (adds ink) as it does in RGB;
// luminosity takes the source's black, colour keeps the backdrop's.
TEST(BlendModeColourModels, CmykAsStored) {
  const float cb[4] = {0.8f, 0.6f, 0.4f, 1.0f};  // no black ink
  const float cs[4] = {0.5f, 0.5f, 0.5f, 0.5f};  // half black
  float out[4];
  psd::blendPixel(BlendMode::Multiply, 4, cb, cs, out);
  EXPECT_NEAR(out[0], 0.4, 1e-6);
  EXPECT_NEAR(out[3], 0.5, 1e-6);
  // Luminosity: RGB backdrop (0.8, 0.6, 0.4), source grey 0.25: the backdrop's
  // colour (Lum 0.638) moved to Lum 0.25 -> (0.412, 0.212, 0.012), divided by
  // the black 0.5.
  psd::blendPixel(BlendMode::Luminosity, 4, cb, cs, out);
  EXPECT_NEAR(out[3], 0.5, 1e-6);
  EXPECT_NEAR(out[0], 0.824, 1e-4);
  EXPECT_NEAR(out[1], 0.424, 1e-4);
  EXPECT_NEAR(out[2], 0.024, 1e-4);
  psd::blendPixel(BlendMode::Color, 4, cb, cs, out);
  EXPECT_NEAR(out[3], 1.0, 1e-6);
  // Darker colour picks the whole source, black included.
  psd::blendPixel(BlendMode::DarkerColor, 4, cb, cs, out);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], cs[i]);
}

}  // namespace
