// Callback sweeps: every host callback fails at each of its calls. A load's
// row callback refusing row i ends the load with its value after exactly
// i + 1 rows; a save's start callback below 1 ends the save with its value
// before any row (2 counts as success); the row callback failing at request
// n ends the save with its value after n requests. Every run leaves nothing
// behind, and the end callback comes exactly once (checked by the save
// scenario).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sweeps/SweepScenarios.h"

namespace {

constexpr int32_t kRefusal = -4321;

struct LoadCase {
  const char* name;
  const char* file;
  int32_t width, height, bits, layer;
};

const LoadCase kLoads[] = {
    {"packed_rgb", "1layer.psd", 101, 55, 24, -1},
    {"indexed", "colormodes-4x4_8bit_index_color.psd", 4, 4, 8, -1},
    {"cmyk", "colormodes-4x4_8bit_cmyk.psd", 4, 4, 24, -1},
    {"lab16", "colormodes-4x4_16bit_lab.psd", 4, 4, 32, -1},
    {"layer_rgb_alpha", "transparentbg-gimp.psd", 40, 40, 32, 0},
    {"layer_cmyk", "colormodes-4x4_8bit_cmyk.psd", 4, 4, 24, 1},
};

class RowCallbackSweep : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RowCallbackSweep, ARefusedRowEndsTheLoadWithItsValue) {
  const LoadCase& c = GetParam();
  const std::string path = sweep::corpus(c.file);
  const sweep::Outcome clean =
      sweep::loadScenario(path, c.width, c.height, c.bits, c.layer)(sweep::noFault, STATUS_OK);
  ASSERT_EQ(clean.status, STATUS_OK);
  ASSERT_EQ(clean.problems, "");
  ASSERT_GT(clean.rowCallbacks, 0);
  for (int32_t i = 0; i < clean.rowCallbacks; ++i) {
    const sweep::Outcome o =
        sweep::loadScenario(path, c.width, c.height, c.bits, c.layer, sweep::Naming::Absolute, i, kRefusal)(
            sweep::noFault, kRefusal);
    EXPECT_EQ(o.status, kRefusal) << c.name << " row " << i;
    EXPECT_EQ(o.rowCallbacks, i + 1) << c.name << " row " << i;
    EXPECT_EQ(o.problems, "") << c.name << " row " << i;
    if (::testing::Test::HasFailure()) return;
  }
  sweep::printFigures(std::string("row callback, ") + c.name, static_cast<uint64_t>(clean.rowCallbacks),
                      static_cast<uint64_t>(clean.rowCallbacks), 0);
}

std::string loadName(const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Loads, RowCallbackSweep, ::testing::ValuesIn(kLoads), loadName);

struct SaveCase {
  const char* name;
  sweep::SaveFixture fixture;
};

std::vector<SaveCase> saveCases() {
  sweep::SaveFixture rgb;
  rgb.layers = {{1, 1, 4, 3, 32, true, u"one"}};
  sweep::SaveFixture indexed;
  indexed.bitsPerPixel = 8;
  indexed.sourceBits = 8;
  indexed.withPalette = true;
  sweep::SaveFixture twoColour;
  twoColour.bitsPerPixel = 1;
  twoColour.sourceBits = 1;
  twoColour.width = 19;
  return {{"rgb_layer", rgb}, {"indexed", indexed}, {"two_colour", twoColour}};
}

class SaveCallbackSweep : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveCallbackSweep, AStartCallbackBelowOneEndsTheSaveBeforeAnyRow) {
  const SaveCase& c = GetParam();
  const sweep::Outcome clean = sweep::saveScenario(c.fixture)(sweep::noFault, STATUS_OK);
  ASSERT_EQ(clean.status, STATUS_OK);
  ASSERT_EQ(clean.problems, "");
  for (int32_t result : {0, -3, kRefusal}) {
    const sweep::Outcome o = sweep::saveScenario(c.fixture, result)(sweep::noFault, result);
    EXPECT_EQ(o.status, result) << c.name;
    EXPECT_EQ(o.rowCallbacks, 0) << c.name;
    EXPECT_EQ(o.problems, "") << c.name << " start " << result;
  }
  // 2 is success: the same file as with 1.
  const sweep::Outcome two = sweep::saveScenario(c.fixture, 2)(sweep::noFault, STATUS_OK);
  EXPECT_EQ(two.status, STATUS_OK);
  EXPECT_TRUE(two.output == clean.output) << c.name << ": a start result of 2 changed the file";
}

TEST_P(SaveCallbackSweep, ARowRequestFailingEndsTheSaveWithItsValue) {
  const SaveCase& c = GetParam();
  const sweep::Outcome clean = sweep::saveScenario(c.fixture)(sweep::noFault, STATUS_OK);
  ASSERT_EQ(clean.status, STATUS_OK);
  ASSERT_GT(clean.rowCallbacks, 0);
  for (int32_t n = 1; n <= clean.rowCallbacks; ++n) {
    const sweep::Outcome o = sweep::saveScenario(c.fixture, STATUS_OK, n, kRefusal)(sweep::noFault, kRefusal);
    EXPECT_EQ(o.status, kRefusal) << c.name << " request " << n;
    EXPECT_EQ(o.rowCallbacks, n) << c.name << " request " << n;
    EXPECT_EQ(o.problems, "") << c.name << " request " << n;
    if (::testing::Test::HasFailure()) return;
  }
  sweep::printFigures(std::string("save row callback, ") + c.name, static_cast<uint64_t>(clean.rowCallbacks),
                      static_cast<uint64_t>(clean.rowCallbacks), 0);
}

std::string saveName(const ::testing::TestParamInfo<SaveCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Saves, SaveCallbackSweep, ::testing::ValuesIn(saveCases()), saveName);

}  // namespace
