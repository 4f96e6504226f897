// The built-in Lab -> sRGB formulas that Lab converters use where LittleCMS
// is not available (the Windows build). Compared with LittleCMS over a dense
// grid of 8-bit Lab values where LittleCMS is linked in, and on every build
// with reference colours that LittleCMS gives for the same Lab values (D50
// Lab to its built-in sRGB profile, relative colorimetric, full-precision
// pipeline). Tolerance: one level per channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "host/HostColor.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LabFormula.h"
#include "tests/support/TestFiles.h"

#if defined(PSD_TEST_HAVE_LCMS2)
#include <lcms2.h>
#endif

namespace {

constexpr int kTolerance = 1;

struct Reference {
  uint8_t lab[3];
  uint8_t rgb[3];
};

// From LittleCMS 2.14 (cmsCreateLab4Profile, cmsCreate_sRGBProfile,
// TYPE_Lab_8 to TYPE_RGB_8).
const Reference kReferences[] = {
    {{255, 128, 128}, {255, 255, 255}},  // white
    {{0, 128, 128}, {0, 0, 0}},          // black
    {{128, 128, 128}, {119, 119, 119}},  // L 50 grey
    {{136, 208, 195}, {251, 0, 8}},      // red, just outside sRGB
    {{224, 0, 255}, {0, 255, 0}},        // green far outside: clipped
    {{81, 194, 30}, {78, 7, 237}},       // blue
    {{168, 100, 60}, {0, 178, 255}},     // sky blue
    {{50, 150, 90}, {52, 36, 104}},      // dark violet
};

void expectNear(const uint8_t* got, const uint8_t* want, const char* what) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(std::abs(got[c] - want[c]), kTolerance)
        << what << " channel " << c << ": " << int(got[c]) << " vs " << int(want[c]);
  }
}

TEST(LabFormula, MatchesTheReferenceColours) {
  for (const Reference& r : kReferences) {
    uint8_t rgb[3] = {};
    hostkit::labToSrgb(r.lab, rgb, 1);
    expectNear(rgb, r.rgb, "formula");
  }
}

TEST(LabFormula, ConvertsInPlace) {
  std::vector<uint8_t> row;
  for (const Reference& r : kReferences) row.insert(row.end(), r.lab, r.lab + 3);
  hostkit::labToSrgb(row.data(), row.data(), static_cast<int32_t>(std::size(kReferences)));
  for (size_t i = 0; i < std::size(kReferences); ++i) expectNear(&row[3 * i], kReferences[i].rgb, "in place");
}

// What the module reaches: a Lab converter of the host, whichever way it is
// built, gives the reference colours.
TEST(LabFormula, TheHostsLabConverterGivesTheReferenceColours) {
  ConverterSourceBlock blockA{50, {0, 0, 0, 0}};
  ConverterLabBlock blockC{32, 16, 0, 100, 130, 260, 130, 260};
  ColorConverterParameters parameters{};
  parameters.structSize = CONVERTER_PARAMETERS_SIZE;
  parameters.inputSpace = 1;
  parameters.sourceDescription = &blockA;
  parameters.labDescription = &blockC;
  parameters.inputSpaceAgain = 1;
  parameters.bitsPerSample = 8;
  HostColorConverter converter = nullptr;
  ASSERT_EQ(hostColorConverterCreate(&converter, CONVERTER_KIND_LAB, 0, &parameters), STATUS_OK);
  std::vector<uint8_t> row, out;
  for (const Reference& r : kReferences) row.insert(row.end(), r.lab, r.lab + 3);
  out.resize(row.size());
  EXPECT_EQ(hostColorConvert(converter, row.data(), out.data(), static_cast<int32_t>(std::size(kReferences)),
                             1, 0, 0),
            STATUS_OK);
  EXPECT_EQ(hostColorConverterFree(converter), STATUS_OK);
  for (size_t i = 0; i < std::size(kReferences); ++i)
    expectNear(&out[3 * i], kReferences[i].rgb, "converter");
  psdtest::expectNothingLeft("Lab converter");
}

#if defined(PSD_TEST_HAVE_LCMS2)
// Every L, and a and b in steps of 3: about 1.9 million colours, in and out
// of the sRGB gamut.
TEST(LabFormula, AgreesWithLittleCmsWithinOneLevel) {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_NE(lab, nullptr);
  ASSERT_NE(srgb, nullptr);
  cmsHTRANSFORM transform =
      cmsCreateTransform(lab, TYPE_Lab_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  ASSERT_NE(transform, nullptr);
  std::vector<uint8_t> input;
  for (int l = 0; l < 256; ++l)
    for (int a = 0; a < 256; a += 3)
      for (int b = 0; b < 256; b += 3) input.insert(input.end(), {uint8_t(l), uint8_t(a), uint8_t(b)});
  const auto pixels = static_cast<int32_t>(input.size() / 3);
  std::vector<uint8_t> expected(input.size()), got(input.size());
  cmsDoTransform(transform, input.data(), expected.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(transform);
  hostkit::labToSrgb(input.data(), got.data(), pixels);
  int worst = 0;
  size_t worstAt = 0, differing = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const int d = std::abs(got[i] - expected[i]);
    if (d != 0) ++differing;
    if (d > worst) worst = d, worstAt = i;
  }
  const size_t p = worstAt / 3 * 3;
  EXPECT_LE(worst, kTolerance) << "at Lab " << int(input[p]) << " " << int(input[p + 1]) << " "
                               << int(input[p + 2]);
  // Nearly all agree exactly; a one-level difference is a rounding edge.
  EXPECT_LT(differing, input.size() / 1000);
}
#endif

}  // namespace
