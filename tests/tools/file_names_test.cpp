// psdfilter works with every name Linux allows: absolute paths of 260
// characters and more, and names that are not UTF-8, for input and output
// of every command. layers.json carries each layer's name as UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

using psdtest::runPsdfilter;

// Runs the psdfilter tool in one directory whose path is longer than 300 bytes and in one whose
// name is not valid UTF-8, then compares the layer names in layers.json with those psd_tools reads
// from the same file. The first test is a chain in which later commands use earlier output: save
// takes the PNG that load wrote, and the last info reads the file that save wrote. The order of
// the commands therefore matters, as does the final count of directory entries.
void copyFile(const std::string& from, const std::string& to) {
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(from);
  std::ofstream(to, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Asks for more than 8 bytes, so a file of 1 to 8 bytes counts as empty here.
bool nonEmptyFile(const std::string& path) { return psdtest::readWholeFile(path).size() > 8; }

TEST(FileNames, LongAndNonUtf8NamesWorkForEveryCommand) {
  const std::string base = psdtest::makePrivateDirectory("names");
  // 300 characters and more below the base: six directories of 50.
  std::string deep = base;
  for (int i = 0; i < 6; ++i) {
    // Each level adds a slash and a 50-byte name, so six levels add 306 bytes whatever the length
    // of base. They are made one at a time because mkdir creates no parents.
    deep += "/" + std::string(49, static_cast<char>('a' + i)) + "d";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_GE(deep.size(), 300u);
  const std::string odd = base + "/caf\xE9-\xFF\xFE";  // Latin-1 bytes: not UTF-8
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);

  for (const std::string& dir : {deep, odd}) {
    // The length tells the two directories apart in a failure message without printing the bytes
    // that are not UTF-8.
    SCOPED_TRACE(dir.size());
    const std::string input = dir + "/in \xE9.psd";
    copyFile(psdtest::corpusPath("2layers.psd"), input);
    const psdtest::ToolResult info = runPsdfilter({"info", input});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_NE(info.out.find("layers: 2\n"), std::string::npos);

    const std::string png = dir + "/out \xE9.png";
    const psdtest::ToolResult load = runPsdfilter({"load", input, png});
    EXPECT_EQ(load.exitStatus, 0) << load.err;
    EXPECT_TRUE(nonEmptyFile(png));
    const psdtest::ToolResult layer = runPsdfilter({"load", "--layer", "1", input, dir + "/layer.pam"});
    EXPECT_EQ(layer.exitStatus, 0) << layer.err;

    // The test does not create the layers directory; the command has to.
    const psdtest::ToolResult layers = runPsdfilter({"layers", "-q", input, dir + "/layers"});
    EXPECT_EQ(layers.exitStatus, 0) << layers.err;
    EXPECT_TRUE(nonEmptyFile(dir + "/layers/layer-0.png"));

    const std::string psd = dir + "/saved \xE9.psd";
    const psdtest::ToolResult save = runPsdfilter({"save", png, psd});
    EXPECT_EQ(save.exitStatus, 0) << save.err;
    const psdtest::ToolResult again = runPsdfilter({"info", "--json", psd});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    // Nothing but the outputs was left in the directory.
    std::vector<std::string> names = psdtest::filesIn(dir);
    // The input, the PNG, layer.pam, the layers directory and the saved PSD.
    EXPECT_EQ(names.size(), 5u);
  }
}

// psd-tools' layer names, one a line (UTF-8; psd-tools gives characters
// beyond the BMP as their two surrogates, joined here).
std::vector<std::string> peerLayerNames(const std::string& file) {
  const std::string out = psdtest::tempDir() + "/names.txt";
  // Both paths stand between plain single quotes in the shell command, so neither may contain one.
  const std::string command =
      "/usr/bin/python3 -c \"import sys; from psd_tools import PSDImage; "
      "open(sys.argv[2], 'w', encoding='utf-8').write(''.join("
      "l.name.encode('utf-16-le', 'surrogatepass').decode('utf-16-le') + chr(10) for l in "
      "PSDImage.open(sys.argv[1])._layers))\" '" +
      file + "' '" + out + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  // A layer without a name gives an empty line and so an empty entry, which keeps positions equal
  // to layer indices.
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  return names;
}

TEST(FileNames, LayerNamesInTheSummaryAreUtf8) {
  const std::string file = psdtest::corpusPath("layer-name-emoji.psd");
  const std::string dir = psdtest::makePrivateDirectory("layer-names");
  const psdtest::ToolResult result = runPsdfilter({"layers", "-q", file, dir});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::ifstream in(dir + "/layers.json");
  const nlohmann::json summary = nlohmann::json::parse(in);
  ASSERT_TRUE(summary.is_array());
  bool anyName = false;
  // Without this, a file whose names came out empty on both sides would pass the comparison below.
  for (const auto& layer : summary) anyName = anyName || !layer["name"].get<std::string>().empty();
  EXPECT_TRUE(anyName) << "the summary names no layer";
  const std::vector<std::string> expected = peerLayerNames(file);
  // Must stop the test on a difference, since the loop indexes both lists by the same i.
  ASSERT_EQ(summary.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(summary[i]["name"].get<std::string>(), expected[i]) << i;
}

}  // namespace
