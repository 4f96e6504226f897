// The layer compositor: the W3C general formula with transparency, opacity
// and fill, masks, clipping groups, isolated and pass-through groups, the
// dissolve pattern, what it asks of the caller per row, its outputs, and its
// failure paths. Expected values are worked out by hand from the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Common/Compose/ComposeSamples.h"
#include "Common/Compose/LayerCompositor.h"
#include "hostkit/Hostkit.h"
#include "tests/support/ComposeFixtures.h"

namespace {

using psd::SampleFormat;
using psdtest::ComposeScene;
using psdtest::Picture;
using psdtest::SceneLayer;

constexpr double O128 = 128.0 / 255.0;

void expectPixel(const Picture& picture, int32_t x, int32_t y, const std::vector<double>& colour,
                 double alpha, double tolerance = 1e-4) {
  EXPECT_NEAR(picture.alpha(x, y), alpha, tolerance) << "alpha at " << x << "," << y;
  if (alpha <= 0.0) return;
  for (size_t c = 0; c < colour.size(); ++c) {
    EXPECT_NEAR(picture.colour(x, y, static_cast<int32_t>(c)), colour[c], tolerance)
        << "channel " << c << " at " << x << "," << y;
  }
}

TEST(LayerCompositorAlpha, GeneralFormulaWithPartialAlphas) {
  // Backdrop alpha 0.6 colour (0.2, 0.6, 1.0); multiply source alpha 0.5
  // colour (0.4, 0.8, 0): B = (0.08, 0.48, 0), Cs' = 0.4 Cs + 0.6 B =
  // (0.208, 0.608, 0), co = 0.5 Cs' + 0.5 * 0.6 Cb = (0.164, 0.484, 0.3),
  // ao = 0.5 + 0.6 * 0.5 = 0.8.
  for (SampleFormat format : {SampleFormat::Bits8, SampleFormat::Bits16BigEndian}) {
    ComposeScene scene(1, 1, 3, format);
    scene.layer(0, 0, 1, 1).fill({0.2, 0.6, 1.0}).transparency({0.6});
    scene.layer(0, 0, 1, 1, "mul ").fill({0.4, 0.8, 0.0}).transparency({0.5});
    const Picture picture = scene.compose();
    const double tolerance = format == SampleFormat::Bits8 ? 3e-3 : 1e-4;
    expectPixel(picture, 0, 0, {0.164 / 0.8, 0.484 / 0.8, 0.3 / 0.8}, 0.8, tolerance);
  }
}

TEST(LayerCompositorAlpha, TransparencyOpacityAndFillMultiply) {
  const struct {
    double transparency;
    uint8_t opacity;
    uint8_t fill;
    double alpha;
  } cases[] = {
      {1.0, 255, 255, 1.0}, {1.0, 128, 255, O128}, {1.0, 255, 128, O128}, {0.6, 128, 128, 0.6 * O128 * O128},
      {1.0, 0, 255, 0.0},   {0.0, 255, 255, 0.0},
  };
  for (const auto& c : cases) {
    ComposeScene scene(1, 1, 3, SampleFormat::Bits16Native);
    scene.layer(0, 0, 1, 1)
        .fill({0.2, 0.4, 0.6})
        .transparency({c.transparency})
        .opacity(c.opacity)
        .fillOpacity(c.fill);
    const Picture picture = scene.compose();
    expectPixel(picture, 0, 0, {0.2, 0.4, 0.6}, c.alpha);
  }
  // Over an opaque white layer: white mixed with the colour by that alpha.
  ComposeScene scene(1, 1, 3, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({1.0, 1.0, 1.0});
  scene.layer(0, 0, 1, 1).fill({0.0, 0.4, 1.0}).opacity(128);
  expectPixel(scene.compose(), 0, 0, {1.0 - O128, 1.0 - 0.6 * O128, 1.0}, 1.0, 3e-3);
}

TEST(LayerCompositorMasks, MaskValuesDefaultColourAndDensity) {
  // Layer over x 0..3; mask rectangle x 1..2 of row 0 only, values 0.5 and 0;
  // outside it the default colour.
  for (uint8_t defaultColour : {uint8_t{0}, uint8_t{255}}) {
    for (uint8_t density : {uint8_t{255}, uint8_t{128}}) {
      ComposeScene scene(4, 2, 3, SampleFormat::Bits8);
      scene.layer(0, 0, 4, 2).fill({0.2, 0.4, 0.6}).mask(1, 0, 3, 1, {0.5, 0.0}, defaultColour, density);
      const Picture picture = scene.compose();
      const double d = density / 255.0;
      const double outside = defaultColour / 255.0 * d;
      const double tol = 3e-3;
      expectPixel(picture, 0, 0, {0.2, 0.4, 0.6}, outside, tol);
      expectPixel(picture, 1, 0, {0.2, 0.4, 0.6}, 128.0 / 255.0 * d, tol);
      expectPixel(picture, 2, 0, {0.2, 0.4, 0.6}, 0.0, tol);
      expectPixel(picture, 3, 0, {0.2, 0.4, 0.6}, outside, tol);
      for (int32_t x = 0; x < 4; ++x) expectPixel(picture, x, 1, {0.2, 0.4, 0.6}, outside, tol);
      // The mask is asked for only in its own rows.
      ASSERT_EQ(scene.calls.size(), 2u);
      EXPECT_EQ(scene.calls[0].parts, psd::ROW_PIXELS | psd::ROW_MASK);
      EXPECT_EQ(scene.calls[1].parts, psd::ROW_PIXELS);
    }
  }
}

TEST(LayerCompositorMasks, MaskReachingOutsideTheLayerAndTheCanvas) {
  // Mask from x -3 to 6 on a canvas of 3: only its part over the layer counts.
  ComposeScene scene(3, 1, 1, SampleFormat::Bits8);
  scene.layer(1, 0, 2, 1).fill({0.5}).mask(-3, -1, 6, 2, {0, 0, 0, 0, 1,   0, 0, 0, 0,  //
                                                          0, 0, 0, 0, 0.2, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0,   0, 0, 0, 0});
  const Picture picture = scene.compose();
  expectPixel(picture, 0, 0, {}, 0.0);
  expectPixel(picture, 1, 0, {0.5}, 0.2, 3e-3);
  expectPixel(picture, 2, 0, {}, 0.0);
}

TEST(LayerCompositorLayers, LayersOutsideOrAcrossTheCanvasEdges) {
  ComposeScene scene(3, 2, 1, SampleFormat::Bits8);
  scene.layer(-2, -1, 2, 1).pixels({{0.1}, {0.2}, {0.3}, {0.4}, {0.5}, {0.6}, {0.7}, {0.8}});
  scene.layer(2, 1, 5, 9).fill({0.9});
  scene.layer(5, 0, 9, 2).fill({0.0});  // right of the canvas
  scene.layer(1, 0, 0, 2).fill({0.0});  // inverted rectangle
  scene.layer(INT32_MIN, INT32_MIN, INT32_MIN + 1, INT32_MIN + 1).fill({0.0});
  const Picture picture = scene.compose();
  expectPixel(picture, 0, 0, {0.7}, 1.0, 3e-3);
  expectPixel(picture, 1, 0, {0.8}, 1.0, 3e-3);
  expectPixel(picture, 2, 0, {}, 0.0);
  expectPixel(picture, 0, 1, {}, 0.0);
  expectPixel(picture, 2, 1, {0.9}, 1.0, 3e-3);
  // Rows are asked for only where a layer crosses the canvas.
  for (const auto& call : scene.calls) EXPECT_LE(call.record, 1u);
  EXPECT_EQ(scene.calls.size(), 2u);
}

// A white backdrop, a base layer and layers clipped to it.
TEST(LayerCompositorClipping, ClippedLayersStayInsideTheBase) {
  ComposeScene scene(3, 1, 3, SampleFormat::Bits8);
  scene.layer(0, 0, 3, 1).fill({1.0, 1.0, 1.0});
  scene.layer(0, 0, 3, 1).fill({0.0, 0.0, 1.0}).transparency({0.5, 1.0, 0.0});  // base: blue
  scene.layer(0, 0, 3, 1).fill({1.0, 0.0, 0.0}).transparency({1.0, 0.5, 1.0}).clipped();
  const Picture picture = scene.compose();
  // x 0: the clipping group is red at alpha 0.5 over white.
  expectPixel(picture, 0, 0, {1.0, 0.5, 0.5}, 1.0, 3e-3);
  // x 1: half red over opaque blue.
  expectPixel(picture, 1, 0, {0.5, 0.0, 0.5}, 1.0, 3e-3);
  // x 2: no base, so the red does not show.
  expectPixel(picture, 2, 0, {1.0, 1.0, 1.0}, 1.0, 3e-3);
}

TEST(LayerCompositorClipping, BaseSettingsApplyToTheWholeClippingGroup) {
  // Base at opacity 128 with multiply: the group (red inside an opaque base)
  // multiplies a grey backdrop at that opacity.
  ComposeScene scene(1, 1, 3, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.6, 0.6, 0.6});
  scene.layer(0, 0, 1, 1, "mul ").fill({0.0, 0.0, 1.0}).opacity(128);
  scene.layer(0, 0, 1, 1).fill({1.0, 0.0, 0.0}).clipped();
  const Picture picture = scene.compose();
  // multiply(0.6, red) = (0.6, 0, 0); mixed with the backdrop by 128/255.
  expectPixel(picture, 0, 0, {0.6, 0.6 * (1 - O128), 0.6 * (1 - O128)}, 1.0, 3e-3);

  // The base's mask limits the clipped layers too.
  ComposeScene masked(2, 1, 1, SampleFormat::Bits8);
  masked.layer(0, 0, 2, 1).fill({0.5}).mask(0, 0, 2, 1, {1.0, 0.0});
  masked.layer(0, 0, 2, 1).fill({1.0}).clipped();
  const Picture m = masked.compose();
  expectPixel(m, 0, 0, {1.0}, 1.0, 3e-3);
  expectPixel(m, 1, 0, {}, 0.0);
  // The base's row is fetched once per row, its mask with it.
  EXPECT_EQ(masked.calls.size(), 2u);
}

TEST(LayerCompositorClipping, HiddenBasesOrphansAndRuns) {
  // A hidden base hides what is clipped to it; a clipped layer with no base
  // below it in its group composes as it is; several clipped layers share
  // one base; a non-clipped layer ends the run.
  ComposeScene scene(1, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.1}).transparency({0.5}).clipped();  // orphan: composed
  scene.layer(0, 0, 1, 1).fill({0.9}).hidden();                       // hidden base
  scene.layer(0, 0, 1, 1).fill({0.0}).clipped();                      // hidden with it
  const Picture picture = scene.compose();
  expectPixel(picture, 0, 0, {0.1}, 0.5, 3e-3);

  ComposeScene runs(1, 1, 1, SampleFormat::Bits8);
  runs.layer(0, 0, 1, 1).fill({0.2}).transparency({0.5});            // base
  runs.layer(0, 0, 1, 1, "scrn").fill({0.5}).clipped();              // screen(0.2, 0.5) = 0.6
  runs.layer(0, 0, 1, 1).fill({0.8}).transparency({0.5}).clipped();  // 0.7
  runs.layer(0, 0, 1, 1).fill({1.0}).transparency({0.5});            // over: a run of its own
  const Picture r = runs.compose();
  // Premultiplied, atop the base (alpha 0.5, colour 0.2): screen gives
  // Cs' = 0.5 * 0.5 + 0.5 * 0.6 = 0.55, co = 0.5 * 0.55 = 0.275; the half
  // 0.8 gives Cs' = 0.8, co = 0.5 * 0.5 * 0.8 + 0.5 * 0.275 = 0.3375; alpha
  // stays 0.5. The last layer goes over: co = 0.5 + 0.5 * 0.3375 = 0.66875,
  // alpha 0.75.
  expectPixel(r, 0, 0, {0.66875 / 0.75}, 0.75, 3e-3);
}

TEST(LayerCompositorClipping, ClippedLayersBlendingApartFromTheirBase) {
  // Backdrop 0.2; base 0.6 at alpha 0.5 (0.4 over the backdrop); a screen
  // layer of 0.5 clipped to it. Blended as a group, the screen applies to the
  // base inside the clipping group: Cs' = 0.5 * 0.5 + 0.5 * screen(0.6, 0.5)
  // = 0.65, the group 0.65 at alpha 0.5 over 0.2 gives 0.425. Blended apart,
  // the screen applies to what is below inside the base's alpha 0.5:
  // screen(0.4, 0.5) = 0.7, mixed half: 0.55.
  for (const bool apart : {false, true}) {
    ComposeScene scene(2, 1, 1, SampleFormat::Bits8);
    scene.layer(0, 0, 2, 1).fill({0.2});
    SceneLayer& base = scene.layer(0, 0, 1, 1).fill({0.6}).transparency({0.5});
    if (apart) base.blendClippedApart();
    scene.layer(0, 0, 2, 1, "scrn").fill({0.5}).clipped();
    const Picture picture = scene.compose();
    expectPixel(picture, 0, 0, {apart ? 0.55 : 0.425}, 1.0, 3e-3);
    expectPixel(picture, 1, 0, {0.2}, 1.0, 3e-3);  // outside the base
    EXPECT_EQ(scene.report.depth, apart ? 0u : 1u);
  }
}

TEST(LayerCompositorGroups, IsolatedGroupsAndPassThrough) {
  // Inside a normal group, a multiply layer has nothing below it, so the
  // group shows its colour; inside a pass-through group it multiplies what
  // is below the group.
  const struct {
    const char* groupMode;
    uint8_t groupOpacity;
    double expected;
  } cases[] = {
      {"norm", 255, 0.5},
      {"pass", 255, 0.8 * 0.5},
      {"pass", 128, 0.8 + (0.4 - 0.8) * O128},
      {"norm", 128, 0.8 + (0.5 - 0.8) * O128},
      // The group's own mode applies to its result: screen(0.8, 0.5).
      {"scrn", 255, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.groupMode) + " " + std::to_string(c.groupOpacity));
    ComposeScene scene(1, 1, 1, SampleFormat::Bits16BigEndian);
    scene.layer(0, 0, 1, 1).fill({0.8});
    scene.groupStart();
    scene.layer(0, 0, 1, 1, "mul ").fill({0.5});
    scene.groupEnd(c.groupMode).opacity(c.groupOpacity);
    const Picture picture = scene.compose();
    expectPixel(picture, 0, 0, {c.expected}, 1.0, 1e-3);
    EXPECT_EQ(scene.report.groups, 1u);
  }
}

TEST(LayerCompositorGroups, GroupMaskHiddenGroupsAndNesting) {
  ComposeScene scene(2, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 2, 1).fill({0.2});
  scene.groupStart();  // outer, masked: x 1 hidden
  scene.groupStart();  // inner, hidden
  scene.layer(0, 0, 2, 1).fill({0.0});
  scene.groupEnd("norm").hidden();
  scene.groupStart();                           // inner, pass-through at half
  scene.layer(0, 0, 2, 1, "lddg").fill({0.4});  // 0.2 + 0.4
  scene.groupEnd("pass", psd::SECTION_CLOSED_FOLDER).opacity(128);
  scene.groupEnd("norm").mask(0, 0, 2, 1, {1.0, 0.0});
  const Picture picture = scene.compose();
  // The outer group is isolated: its inner pass-through group sees nothing
  // below, so linear dodge gives 0.4 at alpha 128/255, over 0.2.
  expectPixel(picture, 0, 0, {0.2 + (0.4 - 0.2) * O128}, 1.0, 3e-3);
  expectPixel(picture, 1, 0, {0.2}, 1.0, 3e-3);
  EXPECT_EQ(scene.report.groups, 3u);
  EXPECT_EQ(scene.report.depth, 2u);
}

TEST(LayerCompositorGroups, GroupsAsClippingBasesAndClippedGroups) {
  // A group as a base: a layer clipped to the group stays inside the group's
  // pixels. A clipped group composes atop its base.
  ComposeScene scene(2, 1, 1, SampleFormat::Bits8);
  scene.groupStart();
  scene.layer(0, 0, 1, 1).fill({0.2});
  scene.groupEnd("norm");
  scene.layer(0, 0, 2, 1).fill({0.9}).clipped();
  scene.layer(1, 0, 2, 1).fill({0.3});  // a new base at x 1
  scene.groupStart();
  scene.layer(0, 0, 2, 1).fill({0.6});
  scene.groupEnd("norm").clipped();
  const Picture picture = scene.compose();
  expectPixel(picture, 0, 0, {0.9}, 1.0, 3e-3);
  expectPixel(picture, 1, 0, {0.6}, 1.0, 3e-3);
}

TEST(LayerCompositorGroups, PassThroughGroupsInClippingGroups) {
  // A pass-through group as a base: its multiply layer sees the 0.8 below
  // the group (0.4), and the layer clipped to the group covers only what the
  // group itself added (x 0): half white over 0.4 gives 0.7.
  ComposeScene base(2, 1, 1, SampleFormat::Bits8);
  base.layer(0, 0, 2, 1).fill({0.8});
  base.groupStart();
  base.layer(0, 0, 1, 1, "mul ").fill({0.5});
  base.groupEnd("pass");
  base.layer(0, 0, 2, 1).fill({1.0}).transparency({0.5, 0.5}).clipped();
  const Picture b = base.compose();
  expectPixel(b, 0, 0, {0.7}, 1.0, 3e-3);
  expectPixel(b, 1, 0, {0.8}, 1.0, 3e-3);

  // A clipped pass-through group sees its base: screen(0.6, 0.5) = 0.8,
  // inside the base only.
  ComposeScene clipped(2, 1, 1, SampleFormat::Bits8);
  clipped.layer(0, 0, 1, 1).fill({0.6});
  clipped.groupStart();
  clipped.layer(0, 0, 2, 1, "scrn").fill({0.5}).transparency({1.0, 1.0});
  clipped.groupEnd("pass").clipped();
  const Picture c = clipped.compose();
  expectPixel(c, 0, 0, {0.8}, 1.0, 3e-3);
  expectPixel(c, 1, 0, {}, 0.0);
}

TEST(LayerCompositorDissolve, PatternIsDeterministicAndFollowsAlpha) {
  const int32_t size = 64;
  auto compose = [&]() {
    ComposeScene scene(size, size, 1, SampleFormat::Bits8);
    scene.layer(0, 0, size, size, "diss").fill({0.5}).opacity(128);
    return scene.compose();
  };
  const Picture first = compose();
  const Picture second = compose();
  EXPECT_EQ(first.premultiplied, second.premultiplied);
  int drawn = 0;
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      const double a = first.alpha(x, y);
      ASSERT_TRUE(a == 0.0 || a == 1.0) << a;
      drawn += a == 1.0;
    }
  }
  EXPECT_NEAR(drawn / double(size * size), O128, 0.03);
  // No stripes: every row and every column has both drawn and empty pixels.
  for (int32_t i = 0; i < size; ++i) {
    int row = 0, column = 0;
    for (int32_t j = 0; j < size; ++j) {
      row += first.alpha(j, i) == 1.0;
      column += first.alpha(i, j) == 1.0;
    }
    EXPECT_GT(row, 8);
    EXPECT_LT(row, 56);
    EXPECT_GT(column, 8);
    EXPECT_LT(column, 56);
  }
}

TEST(LayerCompositorOutput, StraightWithAlphaOrFlattenedOverWhite) {
  // One pixel: colour (0.5, 0, 1) at alpha 0.5, premultiplied.
  const float row[8] = {0.25f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
  uint8_t straight[8] = {};
  uint8_t white[6] = {};
  for (int32_t c = 0; c < 4; ++c)
    psd::storeChannel8(row, 2, 3, c, psd::Backdrop::Transparent, straight + c, 4);
  for (int32_t c = 0; c < 3; ++c) psd::storeChannel8(row, 2, 3, c, psd::Backdrop::White, white + c, 3);
  EXPECT_EQ(std::vector<uint8_t>(straight, straight + 8),
            (std::vector<uint8_t>{128, 0, 255, 128, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(white, white + 6), (std::vector<uint8_t>{191, 128, 255, 255, 255, 255}));
  uint16_t wide[2] = {};
  psd::storeChannel16(row, 2, 3, 0, psd::Backdrop::Transparent, wide, 1);
  EXPECT_EQ(wide[0], 32768);
  EXPECT_EQ(wide[1], 0);
  // A white of the middle value (Lab's colour axes): 0 at half alpha over
  // it is a quarter, nothing over it the middle.
  uint8_t axis[2] = {};
  psd::storeChannel8(row, 2, 3, 1, psd::Backdrop::White, axis, 1, 128.0f / 255.0f);
  EXPECT_EQ(axis[0], 64);
  EXPECT_EQ(axis[1], 128);
}

// 32-bit float samples as the compositor reads them: clamped to [0, 1],
// NaN as 0.
TEST(LayerCompositorInput, FloatSamplesClampedToTheUnitRange) {
  const struct {
    uint32_t bits;
    float value;
  } cases[] = {
      {0x3E800000u, 0.25f},  // 0.25
      {0x3F800000u, 1.0f},   // 1
      {0x3FC00000u, 1.0f},   // 1.5
      {0xBF000000u, 0.0f},   // -0.5
      {0x7FC00000u, 0.0f},   // NaN
      {0x7F800000u, 1.0f},   // infinity
      {0xFF800000u, 0.0f},   // minus infinity
  };
  for (const auto& c : cases) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(c.bits >> 24), static_cast<uint8_t>(c.bits >> 16),
                              static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)};
    EXPECT_EQ(psd::sampleValue(bytes, psd::SampleFormat::Float32BigEndian, 0), c.value) << std::hex << c.bits;
  }
}

psd::ComposeRecord pixelRecord(int32_t right, int32_t bottom) {
  psd::ComposeRecord r = {};
  r.right = right;
  r.bottom = bottom;
  r.blendKey = psdtest::key("norm");
  r.opacity = 255;
  r.fillOpacity = 255;
  r.visible = true;
  r.hasPixels = true;
  return r;
}

int32_t fetchNothing(void*, uint32_t, int32_t, uint32_t, psd::LayerRow*) { return STATUS_OK; }
int32_t fetchFails(void*, uint32_t, int32_t, uint32_t, psd::LayerRow*) { return STATUS_READ_FAILED; }

TEST(LayerCompositorFailures, BadParametersAndTooManyRecords) {
  psd::LayerCompositor compositor;
  const psd::ComposeRecord record = pixelRecord(1, 1);
  EXPECT_EQ(compositor.composeRow(0, fetchNothing, nullptr), STATUS_BAD_PARAMETER);  // not prepared
  EXPECT_EQ(compositor.prepare(&record, 1, psd::ComposeCanvas{0, 1, 3, SampleFormat::Bits8}),
            STATUS_BAD_PARAMETER);
  EXPECT_EQ(compositor.prepare(&record, 1, psd::ComposeCanvas{1, 1, 5, SampleFormat::Bits8}),
            STATUS_BAD_PARAMETER);
  EXPECT_EQ(compositor.prepare(nullptr, 1, psd::ComposeCanvas{1, 1, 3, SampleFormat::Bits8}),
            STATUS_BAD_PARAMETER);
  // Refused before any record is read.
  EXPECT_EQ(compositor.prepare(&record, psd::MAX_COMPOSE_RECORDS + 1,
                               psd::ComposeCanvas{1, 1, 3, SampleFormat::Bits8}),
            STATUS_TOO_MANY_LAYERS);
  // A width whose rows cannot be addressed is refused before allocating.
  EXPECT_EQ(compositor.prepare(&record, 1, psd::ComposeCanvas{INT32_MAX, 1, 4, SampleFormat::Bits8}),
            STATUS_NO_MEMORY);
  ASSERT_EQ(compositor.prepare(&record, 1, psd::ComposeCanvas{1, 2, 3, SampleFormat::Bits8}), STATUS_OK);
  EXPECT_EQ(compositor.composeRow(-1, fetchNothing, nullptr), STATUS_BAD_PARAMETER);
  EXPECT_EQ(compositor.composeRow(2, fetchNothing, nullptr), STATUS_BAD_PARAMETER);
  EXPECT_EQ(compositor.composeRow(1, nullptr, nullptr), STATUS_BAD_PARAMETER);
  // A failing fetch stops the row with its status.
  EXPECT_EQ(compositor.composeRow(0, fetchFails, nullptr), STATUS_READ_FAILED);
  EXPECT_EQ(compositor.composeRow(1, fetchNothing, nullptr), STATUS_OK);
}

TEST(LayerCompositorFailures, EveryAllocationFailureFreesEverything) {
  // A group with a mask above a clipping group: every kind of table.
  std::vector<psd::ComposeRecord> records(5, pixelRecord(2, 1));
  records[2].clipping = true;
  records[0].sectionType = psd::SECTION_BOUNDING_DIVIDER;
  records[4].sectionType = psd::SECTION_OPEN_FOLDER;
  records[4].opacity = 128;
  const psd::ComposeCanvas canvas{2, 1, 3, SampleFormat::Bits8};
  const uint64_t before = hostkit::liveBlockCount();
  hostkit::resetFaults();
  {
    psd::LayerCompositor clean;
    ASSERT_EQ(clean.prepare(records.data(), 5, canvas), STATUS_OK);
    EXPECT_GT(hostkit::liveBlockCount(), before);
    for (const hostkit::LiveBlock& block : hostkit::liveBlocks()) EXPECT_EQ(block.tag, u"Common/Layer");
  }
  EXPECT_EQ(hostkit::liveBlockCount(), before);
  const uint64_t allocations = hostkit::callCount(hostkit::Service::Alloc);
  ASSERT_GE(allocations, 10u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    hostkit::resetFaults();
    hostkit::failNthCall(hostkit::Service::Alloc, n);
    {
      psd::LayerCompositor failing;
      EXPECT_EQ(failing.prepare(records.data(), 5, canvas), STATUS_NO_MEMORY) << "allocation " << n;
      EXPECT_EQ(failing.composeRow(0, fetchNothing, nullptr), STATUS_BAD_PARAMETER);
    }
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    EXPECT_EQ(hostkit::liveBlockCount(), before) << "allocation " << n;
  }
  hostkit::resetFaults();
}

}  // namespace
