// The layer tree from records in file order: trees that do not nest, blend
// keys that name no mode, groups nested far beyond the buffer limit and tens
// of thousands of layers, each composed as well as it can be in bounded
// time and memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Common/Compose/LayerTree.h"
#include "tests/support/ComposeFixtures.h"

namespace {

using psd::SampleFormat;
using psdtest::ComposeScene;
using psdtest::Picture;

// Channel 0 is the only colour channel of the scenes read through this. The 3e-3 tolerance used on
// 8-bit scenes leaves room for storing a sample in steps of 1/255: half a step is about 0.002, as
// when 0.5 falls between 127 and 128.
double grey(const Picture& picture, int32_t x = 0, int32_t y = 0) { return picture.colour(x, y, 0); }

// Records run from the bottom layer up, so a group starts with its divider and ends with the
// folder record that carries its mode and opacity. A folder record with no open divider has
// nothing to close and is only counted as stray.
TEST(LayerTreeBadNesting, FolderRecordWithoutDividerIsLeftOut) {
  ComposeScene scene(1, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.2});
  // Would hide everything below it if it were taken as a group of opacity 0.
  scene.groupEnd("norm").opacity(0);
  // White at half coverage over 0.2 gives 0.5 * 1.0 + 0.5 * 0.2 = 0.6. The alpha check matters
  // too: with the 0.2 layer hidden, only the half-covering layer would remain and alpha could not
  // reach 1.
  scene.layer(0, 0, 1, 1).fill({1.0}).transparency({0.5});
  const Picture picture = scene.compose();
  EXPECT_NEAR(grey(picture), 0.6, 3e-3);
  EXPECT_NEAR(picture.alpha(0, 0), 1.0, 1e-6);
  EXPECT_EQ(scene.report.strayFolders, 1u);
  EXPECT_EQ(scene.report.groups, 0u);
}

// A folder record closes the innermost open divider, so with two dividers and one folder the outer
// divider stays unclosed. Its contents then blend straight into whatever encloses it, here the
// canvas.
TEST(LayerTreeBadNesting, DividerWithoutFolderComposesIntoTheEnclosingGroup) {
  ComposeScene scene(1, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.8});
  scene.groupStart();
  scene.groupStart();
  scene.layer(0, 0, 1, 1, "mul ").fill({0.5});  // multiplies the layer below the dividers
  scene.groupEnd("norm").opacity(255);          // closes the inner group only
  const Picture picture = scene.compose();
  // The inner group is isolated (normal): the multiply sees nothing below it
  // inside the group, so the group shows 0.5 over 0.8.
  EXPECT_NEAR(grey(picture), 0.5, 3e-3);
  // Only the closed pair counts as a group; the leftover outer divider is reported separately. Had
  // the multiply reached the backdrop, the grey would be 0.8 * 0.5 = 0.4 instead of 0.5.
  EXPECT_EQ(scene.report.groups, 1u);
  EXPECT_EQ(scene.report.unclosedGroups, 1u);

  // The same multiply with no folder at all: no group is formed, so it sees the 0.8 below and
  // gives 0.8 * 0.5 = 0.4, and no group buffer is used.
  ComposeScene open(1, 1, 1, SampleFormat::Bits8);
  open.layer(0, 0, 1, 1).fill({0.8});
  open.groupStart();
  open.layer(0, 0, 1, 1, "mul ").fill({0.5});
  const Picture p = open.compose();
  EXPECT_NEAR(grey(p), 0.4, 3e-3);  // as if the divider were not there
  EXPECT_EQ(open.report.unclosedGroups, 1u);
  EXPECT_EQ(open.report.depth, 0u);
}

// A clipped layer shows only where its base has coverage. If the stray folder record came between
// them as a sibling, the clipped layer would lose the base at x 0, and the exact zero alpha at x 1
// would no longer be assured.
TEST(LayerTreeBadNesting, ClippedLayerAfterAStrayFolderKeepsItsBase) {
  ComposeScene scene(2, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.3});  // base at x 0 only
  scene.groupEnd("norm");               // stray: not a sibling
  scene.layer(0, 0, 2, 1).fill({0.9}).clipped();
  const Picture picture = scene.compose();
  EXPECT_NEAR(grey(picture, 0), 0.9, 3e-3);
  EXPECT_EQ(picture.alpha(1, 0), 0.0);
}

// The unknown layer key blends as normal: 0.5 at half over 0.8 gives 0.65. The group then covers
// that with 0.5, because its multiply has no backdrop inside the isolated group; passing through
// would give 0.65 * 0.5 = 0.325. The count of 2 is one for the layer key and one for the group
// key.
TEST(LayerTreeKeys, UnknownKeysComposeAsNormalAndAreCounted) {
  ComposeScene scene(1, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.8});
  scene.layer(0, 0, 1, 1, "xxxx").fill({0.5}).transparency({0.5});
  scene.groupStart();
  scene.layer(0, 0, 1, 1, "mul ").fill({0.5});
  scene.groupEnd("????");  // a group of unknown mode: normal, so isolated
  const Picture picture = scene.compose();
  EXPECT_NEAR(grey(picture), 0.5, 3e-3);
  EXPECT_EQ(scene.report.unknownBlendKeys, 2u);
}

// For a folder the section key wins when it is set, and 0 means fall back to the record's own key.
// The third argument tells whether the record is taken as a group.
TEST(LayerTreeKeys, GroupModeFromTheSectionBlockElseTheRecord) {
  uint32_t unknown = 0;
  psd::ComposeRecord folder = {};
  folder.blendKey = psdtest::key("norm");
  folder.sectionBlendKey = psdtest::key("pass");
  EXPECT_EQ(psd::layerBlendMode(folder, true, &unknown), psd::BlendMode::PassThrough);
  folder.sectionBlendKey = 0;
  folder.blendKey = psdtest::key("pass");
  EXPECT_EQ(psd::layerBlendMode(folder, true, &unknown), psd::BlendMode::PassThrough);
  // A layer record never passes through; its section key is not its mode.
  EXPECT_EQ(psd::layerBlendMode(folder, false, &unknown), psd::BlendMode::Normal);
  // With both keys set to different known modes, the layer takes Screen from its own key. The
  // counter stays 0 to the end, so the pass-through key that became Normal on a layer was not
  // counted as unknown.
  folder.blendKey = psdtest::key("scrn");
  folder.sectionBlendKey = psdtest::key("mul ");
  EXPECT_EQ(psd::layerBlendMode(folder, false, &unknown), psd::BlendMode::Screen);
  EXPECT_EQ(unknown, 0u);
}

// Buffers are bounded while nesting is not: groups past the limit are flattened, meaning they are
// composed without a buffer of their own. The innermost layer covers x 0 only, so x 1 must keep
// the backdrop's 0.2 in each mode.
TEST(LayerTreeLimits, GroupsNestedFarBeyondTheBufferLimit) {
  const uint32_t nesting = 20000;
  for (const char* mode : {"norm", "pass", "scrn"}) {
    SCOPED_TRACE(mode);
    ComposeScene scene(2, 1, 1, SampleFormat::Bits8);
    scene.layer(0, 0, 2, 1).fill({0.2});
    for (uint32_t i = 0; i < nesting; ++i) scene.groupStart();
    scene.layer(0, 0, 1, 1).fill({0.7});
    for (uint32_t i = 0; i < nesting; ++i) scene.groupEnd(mode);
    const Picture picture = scene.compose();
    EXPECT_EQ(scene.report.groups, nesting);
    if (std::string(mode) == "pass") {
      EXPECT_EQ(scene.report.depth, 0u);  // full-opacity pass-through needs no buffer
      EXPECT_EQ(scene.report.flattenedGroups, 0u);
    } else {
      EXPECT_EQ(scene.report.depth, psd::DEFAULT_MAX_COMPOSE_DEPTH);
      // Each group either gets a buffer or is flattened, so the two numbers add up to the nesting.
      // The unsigned subtraction relies on the nesting being larger than the limit.
      EXPECT_EQ(scene.report.flattenedGroups, nesting - psd::DEFAULT_MAX_COMPOSE_DEPTH);
    }
    // Screen of 0.7 with nothing below in its group stays 0.7, then screens
    // 0.2 at the outermost group: 0.2 + 0.7 - 0.14.
    EXPECT_NEAR(grey(picture, 0), std::string(mode) == "scrn" ? 0.76 : 0.7, 3e-3);
    EXPECT_NEAR(grey(picture, 1), 0.2, 3e-3);
  }
}

// A limit of 0 flattens both the folder group and the clipping group made by the 0.4 layer and the
// layer clipped to it, hence the count of 2. The folder's opacity of 128 has no part in the
// expected value, and neither does the base's coverage as a limit on the clipped layer.
TEST(LayerTreeLimits, NoBuffersAtAllStillComposesEveryLayer) {
  ComposeScene scene(1, 1, 1, SampleFormat::Bits8);
  scene.layer(0, 0, 1, 1).fill({0.2});
  scene.groupStart();
  scene.layer(0, 0, 1, 1).fill({0.4}).transparency({0.5});
  scene.layer(0, 0, 1, 1).fill({1.0}).transparency({0.5}).clipped();
  scene.groupEnd("norm").opacity(128);
  const Picture picture = scene.compose(0);
  EXPECT_EQ(scene.report.depth, 0u);
  EXPECT_EQ(scene.report.flattenedGroups, 2u);
  // Flattened: 0.4 at half over 0.2 (0.3), then 1.0 at half over it (0.65).
  EXPECT_NEAR(grey(picture), 0.65, 3e-3);
}

// 30000 layers of one pixel each tile the canvas, so each pixel has exactly one layer to show. The
// 16-bit samples allow the tighter tolerance of 1e-4, since one step is about 1.5e-5.
TEST(LayerTreeLimits, TensOfThousandsOfLayers) {
  const int32_t width = 300;
  const int32_t height = 100;
  ComposeScene scene(width, height, 1, SampleFormat::Bits16BigEndian);
  for (int32_t i = 0; i < width * height; ++i) {
    const int32_t x = i % width;
    const int32_t y = i / width;
    scene.layer(x, y, x + 1, y + 1).fill({(i % 7) / 7.0});
  }
  const Picture picture = scene.compose();
  ASSERT_EQ(scene.status, STATUS_OK);
  // 997 leaves a remainder of 3 when divided by 7, so consecutive samples go through all seven
  // grey values (0, 3, 6, 2, 5, 1, 4) as well as changing column and row.
  for (int32_t i = 0; i < width * height; i += 997) {
    EXPECT_NEAR(grey(picture, i % width, i / width), (i % 7) / 7.0, 1e-4);
  }
  // One fetch per layer: each is asked only for its own row.
  EXPECT_EQ(scene.calls.size(), static_cast<size_t>(width * height));
}

// Checks the operation list itself, without pixels. The clipping group is pushed and popped inside
// the folder's own push and pop, and the divider yields no operation although it is marked visible
// and with pixels.
TEST(LayerTreeProgram, OperationsOfAClippingGroupInsideAGroup) {
  std::vector<psd::ComposeRecord> records(5);
  for (auto& r : records) {
    r = {};
    r.visible = true;
    r.hasPixels = true;
    r.opacity = 255;
    r.fillOpacity = 255;
    r.blendKey = psdtest::key("norm");
  }
  records[0].sectionType = psd::SECTION_BOUNDING_DIVIDER;
  records[2].clipping = true;
  records[2].blendKey = psdtest::key("mul ");
  records[3].blendKey = psdtest::key("scrn");
  records[4].sectionType = psd::SECTION_CLOSED_FOLDER;
  // Differs from the folder's own "norm" key, so the Difference mode expected at its pop proves
  // that the section key was used.
  records[4].sectionBlendKey = psdtest::key("diff");
  psd::ComposeProgram program;
  ASSERT_EQ(program.build(records.data(), 5), STATUS_OK);
  using K = psd::ComposeOpKind;
  const struct {
    K kind;
    psd::Coverage coverage;
    psd::BlendMode mode;
    uint32_t record;
  } expected[] = {
      {K::PushIsolated, psd::Coverage::Over, psd::BlendMode::Difference, 4},
      {K::PushIsolated, psd::Coverage::Over, psd::BlendMode::Normal, 1},
      {K::ClipBase, psd::Coverage::Over, psd::BlendMode::Normal, 1},
      {K::Layer, psd::Coverage::Atop, psd::BlendMode::Multiply, 2},
      {K::PopCompose, psd::Coverage::Over, psd::BlendMode::Normal, 1},
      {K::Layer, psd::Coverage::Over, psd::BlendMode::Screen, 3},
      {K::PopCompose, psd::Coverage::Over, psd::BlendMode::Difference, 4},
  };
  // Must stop the test on a mismatch: the loop below runs to program.count() and would read past
  // the end of the expected table if the program were longer.
  ASSERT_EQ(program.count(), sizeof(expected) / sizeof(expected[0]));
  for (uint32_t i = 0; i < program.count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(program.ops()[i].kind, expected[i].kind);
    EXPECT_EQ(program.ops()[i].record, expected[i].record);
    // A push is compared by kind and record only. The blend of a group is checked at its pop,
    // where its buffer is composed into what lies below.
    if (expected[i].kind != K::PushIsolated) {
      EXPECT_EQ(program.ops()[i].coverage, expected[i].coverage);
      EXPECT_EQ(program.ops()[i].mode, expected[i].mode);
    }
  }
  // Operation 4 is the pop of the clipping group and operation 6 that of the folder. The depth of
  // 2 comes from both buffers being open at once.
  EXPECT_TRUE(program.ops()[4].maskFromBase);
  EXPECT_FALSE(program.ops()[6].maskFromBase);
  EXPECT_EQ(program.report().depth, 2u);
}

// Random record lists (any section types, clipping of both kinds, masks, keys, rectangles
// reaching past the canvas) with random pixels: every row composes, and every
// composed pixel is a valid premultiplied value.
TEST(LayerTreeRobustness, RandomTreesComposeToValidPixels) {
  // The fixed seed makes a run of the same build repeat its trees, so the round number in a
  // failure message leads back to the case. Adding or removing a draw shifts the rounds after it.
  std::mt19937 random(1234);
  // The length of this list is repeated as the modulus 11 where a key is drawn; change them
  // together.
  const char* keys[] = {"norm", "pass", "mul ", "scrn", "diss", "hue ",
                        "lum ", "vLit", "hMix", "fdiv", "xxxx"};
  for (int round = 0; round < 200; ++round) {
    const int32_t width = 1 + static_cast<int32_t>(random() % 9);
    const int32_t height = 1 + static_cast<int32_t>(random() % 5);
    const int32_t channels = (round % 3 == 0) ? 1 : (round % 3 == 1 ? 3 : 4);
    ComposeScene scene(width, height, channels,
                       round % 2 == 0 ? SampleFormat::Bits8 : SampleFormat::Bits16BigEndian);
    const int records = static_cast<int>(random() % 24);
    // Gives -3 to size + 2, so a rectangle can start before the canvas, inside it or wholly past
    // it.
    auto coordinate = [&](int32_t size) { return static_cast<int32_t>(random() % (size + 6)) - 3; };
    auto values = [&](size_t count) {
      std::vector<double> v(count);
      for (double& x : v) x = static_cast<double>(random() % 256) / 255.0;
      return v;
    };
    for (int i = 0; i < records; ++i) {
      const int32_t left = coordinate(width), top = coordinate(height);
      // Sizes of 0 are drawn as well, so empty layers with no pixel values are among the cases.
      const int32_t right = left + static_cast<int32_t>(random() % 6),
                    bottom = top + static_cast<int32_t>(random() % 4);
      psdtest::SceneLayer& l = scene.layer(left, top, right, bottom, keys[random() % 11]);
      const size_t pixels = static_cast<size_t>(right - left) * static_cast<size_t>(bottom - top);
      std::vector<std::vector<double>> colours(pixels);
      for (auto& c : colours) c = values(static_cast<size_t>(channels));
      l.pixels(colours);
      if (random() % 2) l.transparency(values(pixels));
      l.opacity(static_cast<uint8_t>(random()))
          .fillOpacity(static_cast<uint8_t>(random() % 2 ? 255 : random()));
      if (random() % 3 == 0) l.clipped();
      if (random() % 4 == 0) l.blendClippedApart();
      if (random() % 8 == 0) l.hidden();
      // Types 0 to 3 are used as drawn, while 4 and 5 become ordinary layers of type 0 that still
      // get a section key below, which must not affect their mode. Nothing pairs dividers with
      // folders, so stray and unclosed ones arise by chance.
      const uint32_t section = random() % 6;
      l.record.sectionType = static_cast<uint8_t>(section <= 3 ? section : 0);
      if (section != 0) l.record.sectionBlendKey = psdtest::key(keys[random() % 11]);
      if (random() % 3 == 0) {
        // The mask rectangle is drawn apart from the layer's, so it may miss the layer, cover part
        // of it or be empty.
        const int32_t ml = coordinate(width), mt = coordinate(height);
        const int32_t mr = ml + static_cast<int32_t>(random() % 6),
                      mb = mt + static_cast<int32_t>(random() % 4);
        l.mask(ml, mt, mr, mb, values(static_cast<size_t>(mr - ml) * static_cast<size_t>(mb - mt)),
               random() % 2 ? 255 : 0, static_cast<uint8_t>(random()));
      }
    }
    // Limits of 0 to 3 buffers are low enough for flattening to occur among the random trees.
    const Picture picture = scene.compose(static_cast<uint32_t>(random() % 4));
    ASSERT_EQ(scene.status, STATUS_OK) << "round " << round;
    // A pixel is its colours followed by alpha, hence channels + 1 floats. The full canvas is
    // expected even when no record was drawn, and the size is asserted before pixels are read
    // through pointers.
    ASSERT_EQ(picture.premultiplied.size(), static_cast<size_t>(width) * height * (channels + 1));
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const float* p = picture.pixel(x, y);
        const float alpha = p[channels];
        ASSERT_GE(alpha, 0.0f);
        ASSERT_LE(alpha, 1.0f + 1e-5f);
        for (int32_t c = 0; c < channels; ++c) {
          ASSERT_GE(p[c], -1e-5f) << "round " << round;
          // A premultiplied colour is the colour times alpha, so it cannot exceed alpha: 0.8 at
          // alpha 0.25 is held as 0.2. The 1e-5 allows for float rounding.
          ASSERT_LE(p[c], alpha + 1e-5f) << "round " << round;
        }
      }
    }
  }
}

}  // namespace
