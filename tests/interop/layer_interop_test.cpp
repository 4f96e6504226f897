// `psdfilter layers` and `psdfilter info --layer N` over the layered 8-bit
// grayscale and RGB files of the corpus (and the 8-bit CMYK one), checked
// against psd-tools reading the same files: every layer with pixels gives
// the same colour and transparency as psd-tools' raw channel data, the same
// opacity, clipping and blend key, and the same position; a layer without
// pixels gets no image and loads with status 1.
//
// The expectations come from tests/interop/layer_channels.py (psd-tools under
// /usr/bin/python3), never from the module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::shellQuoted;

struct Command {
  int exitStatus = -1;
  std::string out;
};

// Runs a shell command; standard error is dropped (psd-tools warns about
// blocks it does not know).
Command run(const std::string& command) {
  Command result;
  result.out = psdtest::commandOutput(command + " 2>/dev/null", &result.exitStatus);
  return result;
}

std::string tool() { return shellQuoted(PSD_TOOL_PATH); }

// What psd-tools says of one layer record, and how our image compares.
struct Reference {
  int index = 0;
  int left = 0, top = 0, width = 0, height = 0;
  int opacity = 0, clipping = 0;
  std::string blend;
  std::string result;  // "empty", "missing", "size" or the count of differing pixels
};

std::vector<Reference> references(const std::string& file, const std::string& outDir) {
  const Command c = run("/usr/bin/python3 " +
                        shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/layer_channels.py") + " " +
                        shellQuoted(file) + " " + shellQuoted(outDir));
  EXPECT_EQ(c.exitStatus, 0) << "psd-tools could not read " << file;
  std::vector<Reference> refs;
  std::istringstream lines(c.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    Reference r;
    fields >> kind >> r.index >> r.left >> r.top >> r.width >> r.height >> r.opacity >> r.clipping;
    // The blend key may hold a space ("mul "): it is the next four characters.
    fields.get();
    char key[4] = {};
    fields.read(key, 4);
    r.blend.assign(key, 4);
    fields >> r.result;
    if (kind == "layer" && fields) refs.push_back(r);
  }
  return refs;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// From the bytes: a version 1 file of depth 8 in one of the modes whose
// layer section stores at least one layer record.
bool isLayeredCandidate(const std::string& path, const std::vector<int>& modes) {
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
  if (bytes.size() < 30) return false;
  const int version = (bytes[4] << 8) | bytes[5];
  const int depth = (bytes[22] << 8) | bytes[23];
  const int mode = (bytes[24] << 8) | bytes[25];
  if (version != 1 || depth != 8) return false;
  bool modeListed = false;
  for (const int m : modes) modeListed = modeListed || m == mode;
  if (!modeListed) return false;
  // Colour-mode data, image resources, then the layer section: its length,
  // the layer info length and the signed layer count.
  const uint64_t resources = 30 + uint64_t{be32(bytes, 26)};
  if (resources + 4 > bytes.size()) return false;
  const uint64_t section = resources + 4 + be32(bytes, resources);
  if (section + 10 > bytes.size() || be32(bytes, section) == 0 || be32(bytes, section + 4) < 2) return false;
  const auto count = static_cast<int16_t>((bytes[section + 8] << 8) | bytes[section + 9]);
  return count != 0;
}

std::vector<std::string> filesOfModes(const std::vector<int>& modes) {
  std::vector<std::string> names;
  for (const std::string& name : psdtest::corpusFiles()) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".psd" &&
        isLayeredCandidate(psdtest::corpusPath(name), modes))
      names.push_back(name);
  }
  return names;
}

std::string testName(const std::string& file) {
  std::string name;
  for (const char c : file.substr(0, file.size() - 4))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class LayersAgainstPsdTools : public ::testing::TestWithParam<std::string> {};

TEST_P(LayersAgainstPsdTools, SamePixelsSettingsAndPositions) {
  const std::string file = psdtest::corpusPath(GetParam());
  const std::string outDir = psdtest::tempDir() + "/layers-" + testName(GetParam());
  const Command layers = run(tool() + " layers --quiet " + shellQuoted(file) + " " + shellQuoted(outDir));
  EXPECT_EQ(layers.exitStatus, 0);

  std::ifstream jsonFile(outDir + "/layers.json");
  ASSERT_TRUE(jsonFile.good()) << "no layers.json";
  const nlohmann::json summary = nlohmann::json::parse(jsonFile);
  const std::vector<Reference> refs = references(file, outDir);
  ASSERT_FALSE(refs.empty()) << "psd-tools found no layer records";
  ASSERT_EQ(summary.size(), refs.size());

  for (const Reference& r : refs) {
    SCOPED_TRACE("layer " + std::to_string(r.index));
    const nlohmann::json& ours = summary.at(static_cast<size_t>(r.index));
    EXPECT_EQ(ours.at("index").get<int>(), r.index);
    EXPECT_EQ(ours.at("status").get<int>(), 1);
    if (r.result == "empty") {
      // Nothing delivered, nothing written; the load reported no settings.
      EXPECT_FALSE(std::ifstream(outDir + "/layer-" + std::to_string(r.index) + ".png").good());
      EXPECT_TRUE(ours.at("opacity").is_null());
    } else {
      EXPECT_EQ(r.result, "0") << "pixels that differ from psd-tools' channel data";
      EXPECT_EQ(ours.at("left").get<int>(), r.left);
      EXPECT_EQ(ours.at("top").get<int>(), r.top);
      EXPECT_EQ(ours.at("width").get<int>(), r.width);
      EXPECT_EQ(ours.at("height").get<int>(), r.height);
      EXPECT_EQ(ours.at("opacity").get<int>(), r.opacity);
      EXPECT_EQ(ours.at("clipping").get<int>(), r.clipping);
      EXPECT_EQ(ours.at("blend").get<std::string>(), r.blend);
    }

    // info --layer N reports the record's position, empty layers included.
    const Command info =
        run(tool() + " info --json --layer " + std::to_string(r.index) + " " + shellQuoted(file));
    ASSERT_EQ(info.exitStatus, 0);
    const nlohmann::json fields = nlohmann::json::parse(info.out);
    EXPECT_EQ(fields.at("layer-left").get<int>(), r.left);
    EXPECT_EQ(fields.at("layer-top").get<int>(), r.top);
  }
}

INSTANTIATE_TEST_SUITE_P(GrayAndRgb, LayersAgainstPsdTools, ::testing::ValuesIn(filesOfModes({1, 3})),
                         [](const ::testing::TestParamInfo<std::string>& p) { return testName(p.param); });
// The CMYK file's layer stores -1, 0, 1, 2, 3, -2: its fifth channel is the
// black one, sized by the layer, and the user mask behind it by its own
// (empty) rectangle.
INSTANTIATE_TEST_SUITE_P(Cmyk, LayersAgainstPsdTools, ::testing::Values("colormodes-4x4_8bit_cmyk.psd"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return testName(p.param); });

// Lab and duotone files: every layer with pixels loads (Lab converted as
// the composite is, duotone as its grey channel) and gets an image; the
// real-corpus test compares their pixels with psd-tools'.
TEST(LayersOfLabAndDuotone, LoadEveryLayerWithPixels) {
  for (const std::string name : {"colormodes-4x4_8bit_lab.psd", "colormodes-4x4_8bit_duotone.psd"}) {
    SCOPED_TRACE(name);
    const std::string file = psdtest::corpusPath(name);
    const std::string outDir = psdtest::tempDir() + "/layers-" + testName(name);
    const Command layers = run(tool() + " layers --quiet " + shellQuoted(file) + " " + shellQuoted(outDir));
    EXPECT_EQ(layers.exitStatus, 0);
    std::ifstream jsonFile(outDir + "/layers.json");
    ASSERT_TRUE(jsonFile.good());
    const nlohmann::json summary = nlohmann::json::parse(jsonFile);
    const std::vector<Reference> refs = references(file, outDir + "-none");
    ASSERT_EQ(summary.size(), refs.size());
    for (const Reference& r : refs) {
      EXPECT_EQ(summary.at(static_cast<size_t>(r.index)).at("status").get<int>(), 1) << r.index;
      EXPECT_EQ(std::ifstream(outDir + "/layer-" + std::to_string(r.index) + ".png").good(),
                r.result != "empty")
          << r.index;
    }
  }
}

}  // namespace
