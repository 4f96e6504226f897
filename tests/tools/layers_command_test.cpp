// psdfilter layers on byte fixtures: what layers.json says of each layer,
// a layer whose load fails (its status recorded, no image, exit status 1,
// the other layers still written), and usage and file errors. The pixels of
// real files are compared with psd-tools in tests/interop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/LayerBuilder.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::LayerSection;
using psdtest::LayerSpec;
using psdtest::Packing;
using psdtest::shellQuoted;

// Builds small PSD files from layer specifications, runs psdfilter layers on them through the
// shell, and checks the exit status, the error text, layers.json and which PNG files exist.
// psdfilter() turns an argument string into a CommandResult, in which an exitStatus of -1 means
// that the tool did not exit normally. readSummary() and exists() then inspect the output
// directory once the command has returned.
struct CommandResult {
  int exitStatus = -1;
  std::string err;
};

// The arguments reach the shell as they are, so callers quote each path with shellQuoted. Standard
// output is dropped; standard error passes through one file that every call overwrites, which is
// why it is read back before returning.
CommandResult psdfilter(const std::string& arguments) {
  CommandResult result;
  const std::string errFile = psdtest::tempDir() + "/layers-stderr.txt";
  const int status = std::system(
      (shellQuoted(PSD_TOOL_PATH) + " " + arguments + " >/dev/null 2>" + shellQuoted(errFile)).c_str());
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<uint8_t> err = psdtest::readWholeFile(errFile);
  result.err.assign(err.begin(), err.end());
  return result;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing layers.json gives a null value, which the caller's is_array check reports, instead of
// a parse exception.
nlohmann::json readSummary(const std::string& dir) {
  std::ifstream in(dir + "/layers.json");
  if (!in.good()) return nlohmann::json();
  return nlohmann::json::parse(in);
}

TEST(LayersCommand, SummaryHoldsEachLayersSettingsAndStatus) {
  // Layer 0 loads; layer 1 has no pixels; layer 2 loads, with settings of
  // its own; layer 3 stores a channel with an unknown compression (4).
  LayerSpec first = psdtest::patternLayer(0, 1, 2, 3, 5, {-1, 0, 1, 2}, Packing::Packed);
  LayerSpec empty;
  // The order is top, left, bottom, right: 4 to 4 gives height 0 and 4 to 7 gives width 3, as the
  // summary expects.
  empty.rect(4, 4, 4, 7);
  // The channel data is only the two-byte compression word, with no samples after it.
  empty.channels = {psdtest::Channel{0, psdtest::Bytes().u16(0).data(), {}}};
  LayerSpec broken = psdtest::patternLayer(2, 0, 0, 2, 2, {0, 1, 2}, Packing::Raw);
  // Byte 1 is the low half of the big-endian compression word at the start of the channel data.
  // The other channels stay loadable, so one bad channel is enough to fail the layer.
  broken.channels[1].data[1] = 4;
  LayerSpec last = psdtest::patternLayer(3, 2, 1, 6, 4, {0, 1, 2}, Packing::Raw);
  last.blendKey = "mul ";
  last.opacity = 128;
  last.clipping = 1;
  LayerSection section;
  // The position here becomes the index in the summary: last is layer 2 and broken is layer 3.
  section.layers = {first, empty, last, broken};
  const std::string file = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, section));
  const std::string dir = psdtest::tempDir() + "/layers-summary";

  const CommandResult result = psdfilter("layers -q " + shellQuoted(file) + " " + shellQuoted(dir));
  // One failed layer sets the exit status, even though layers 0 and 2 are written.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("layer 3"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(status -15)"), std::string::npos) << result.err;

  const nlohmann::json summary = readSummary(dir);
  ASSERT_TRUE(summary.is_array());
  ASSERT_EQ(summary.size(), 4u);
  // The rectangle is given for every layer: layer 0 spans 2 to 5 and 1 to 3, so it is 3 wide and 2
  // high. Opacity, clipping and blend are null where no image comes out, which is the case for the
  // empty layer 1, whose status is still 1, and for the failed layer 3.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"index": 0, "left": 2, "top": 1, "width": 3, "height": 2, "opacity": 255, "clipping": 0, "blend": "norm", "status": 1, "name": "", "kind": "pixels"},
    {"index": 1, "left": 4, "top": 4, "width": 3, "height": 0, "opacity": null, "clipping": null, "blend": null, "status": 1, "name": "", "kind": "empty"},
    {"index": 2, "left": 1, "top": 2, "width": 3, "height": 4, "opacity": 128, "clipping": 1, "blend": "mul ", "status": 1, "name": "", "kind": "pixels"},
    {"index": 3, "left": 0, "top": 0, "width": 2, "height": 2, "opacity": null, "clipping": null, "blend": null, "status": -15, "name": "", "kind": "pixels"}
  ])");
  EXPECT_EQ(summary, expected) << summary.dump(2);
  EXPECT_TRUE(exists(dir + "/layer-0.png"));
  EXPECT_FALSE(exists(dir + "/layer-1.png"));
  EXPECT_TRUE(exists(dir + "/layer-2.png"));
  EXPECT_FALSE(exists(dir + "/layer-3.png"));
}

TEST(LayersCommand, ErrorsAndUsage) {
  const std::string notPsd = psdtest::writeTempFile(std::vector<uint8_t>(64, 'x'), "notpsd");
  const std::string dir = psdtest::tempDir() + "/layers-errors";
  struct Case {
    std::string arguments;
    int exitStatus;
    const char* message;
  };
  // Status 1 stands for a file that cannot be loaded or opened, 2 for a command line that lacks an
  // operand.
  const Case cases[] = {
      {"layers " + shellQuoted(notPsd) + " " + shellQuoted(dir), 1, "(status -9)"},
      {"layers " + shellQuoted(dir + "/missing.psd") + " " + shellQuoted(dir), 1,
       "cannot open the file: No such file or directory"},
      {"layers " + shellQuoted(notPsd), 2, "OUTDIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CommandResult result = psdfilter(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // All cases share dir, so a summary left by one of them would also fail those after it.
    EXPECT_FALSE(exists(dir + "/layers.json"));
  }
  // The output directory is a file: refused, nothing written.
  const CommandResult onFile =
      psdfilter("layers " + shellQuoted(psdtest::corpusPath("2layers.psd")) + " " + shellQuoted(notPsd));
  // The input is a real PSD, so the output path is what fails, and it counts as a run-time error,
  // not as wrong usage.
  EXPECT_EQ(onFile.exitStatus, 1);
  EXPECT_NE(onFile.err.find("directory"), std::string::npos) << onFile.err;
}

}  // namespace
