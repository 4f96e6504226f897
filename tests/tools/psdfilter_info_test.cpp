// The built psdfilter tool, run as a user runs it: the info command's lines
// and JSON, messages and exit statuses for files that are not PSD files and
// for bad usage, how the tool finds the module, and the no-argument sample.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/StoredComposite.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

using ToolRun = psdtest::ToolResult;

// Runs a program with arguments in a working directory, with extra
// environment settings ("NAME=value"; "NAME=" removes NAME); captures
// standard output and standard error.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory = "",
                   const std::vector<std::string>& environment = {}) {
  psdtest::ToolOptions options;
  options.workingDirectory = workingDirectory;
  options.environment = environment;
  return psdtest::runProgram(program, arguments, options);
}

// The tool without an inherited PSDFILTER_MODULE, so that its own lookup is
// what is tested.
ToolRun runTool(const std::vector<std::string>& arguments, const std::string& workingDirectory = "",
                std::vector<std::string> environment = {}) {
  // Goes in front of the caller's settings, so a PSDFILTER_MODULE the caller passes comes later in
  // the list and takes effect. FindsTheModule relies on this order when it names a wrong module.
  environment.insert(environment.begin(), "PSDFILTER_MODULE=");
  return runProgram(PSD_TOOL_PATH, arguments, workingDirectory, environment);
}

// The document's keys in the order both output forms must print them. LayerSelection splits this
// list after its tenth entry, "color-space", so a key added or moved before that point means
// changing the 10 there as well.
const std::vector<std::string> INFO_KEYS = {"format",     "width",       "height",       "bits-per-pixel",
                                            "image-size", "compression", "x-resolution", "y-resolution",
                                            "layers",     "color-space", "color-mode",   "channels",
                                            "depth",      "version",     "composite"};

// "key: value" lines, in order.
std::vector<std::pair<std::string, std::string>> parseLines(const std::string& text) {
  // A vector of pairs rather than a map, because the callers check the order of the lines, and a
  // repeated key has to stay visible.
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first ": " splits the line, so a value may hold another one. For "width: 5" the colon is
    // at 5 and the value starts at 7; with nothing after the separator the value is empty.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      // The whole line becomes the key, so a stray line without a separator makes the comparison
      // with INFO_KEYS fail instead of being dropped.
      lines.emplace_back(line, "<no colon>");
    } else {
      lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return lines;
}

// Keeps order and repeats, so one comparison with INFO_KEYS catches a missing, extra, doubled or
// misplaced line.
std::vector<std::string> keysOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<std::string> keys;
  for (const auto& l : lines) keys.push_back(l.first);
  return keys;
}

// Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24 as
// an int would reach the sign bit. The bytes 00 00 01 2C give 256 + 44 = 300. Reading past the end
// throws from at() and fails the test.
uint32_t bigEndian32(const std::vector<uint8_t>& b, size_t offset) {
  return (uint32_t{b.at(offset)} << 24) | (uint32_t{b.at(offset + 1)} << 16) |
         (uint32_t{b.at(offset + 2)} << 8) | b.at(offset + 3);
}

TEST(PsdfilterInfo, LinesInOrderWithTheFilesValues) {
  const std::string path = psdtest::corpusPath("300dpi.psd");
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
  // The header reads below reach byte 21. Stopping here gives a clear failure for a truncated
  // corpus file instead of an exception.
  ASSERT_GE(bytes.size(), 30u);
  const ToolRun run = runTool({"info", path});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = parseLines(run.out);
  // The order has to be checked on the vector, because the map built next sorts its keys.
  EXPECT_EQ(keysOf(lines), INFO_KEYS);
  // Looking up a key the tool did not print yields an empty string, so the comparison fails with a
  // readable message and the test carries on.
  std::map<std::string, std::string> values(lines.begin(), lines.end());
  EXPECT_EQ(values["format"], "76");
  // Expected sizes are taken from the file's own header, where the height at offset 14 comes
  // before the width at 18, so a swap of the two in the tool shows up whenever they differ.
  EXPECT_EQ(values["width"], std::to_string(bigEndian32(bytes, 18)));
  EXPECT_EQ(values["height"], std::to_string(bigEndian32(bytes, 14)));
  EXPECT_EQ(values["x-resolution"], "300");
  EXPECT_EQ(values["y-resolution"], "300");
  // Stored uncompressed: the module leaves the text empty.
  EXPECT_EQ(values["compression"], "none");
  // Its three layers are kept in the Lr32 block of 32-bit files.
  EXPECT_EQ(values["layers"], "3");
  // From the header: 3 channels of 32 bits, RGB, version 1.
  EXPECT_EQ(values["color-mode"], "RGB");
  EXPECT_EQ(values["channels"], "3");
  EXPECT_EQ(values["depth"], "32");
  EXPECT_EQ(values["version"], "1");
}

// Resource 1057 says whether the file stores a real composite; without one
// the module composes the layers.
TEST(PsdfilterInfo, CompositeSaysStoredOrComposedFromLayers) {
  const std::string composed = psdtest::corpusPath("layer-name-emoji.psd");
  const ToolRun text = runTool({"info", composed});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  const auto lines = parseLines(text.out);
  std::map<std::string, std::string> values(lines.begin(), lines.end());
  EXPECT_EQ(values["composite"], "composed from layers");
  const ToolRun json = runTool({"info", "--json", composed});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  // The JSON form uses the single word "composed" where the text form prints "composed from
  // layers". The search string includes the space after the colon, so it also depends on how the
  // JSON is laid out.
  EXPECT_NE(json.out.find("\"composite\": \"composed\""), std::string::npos) << json.out;
  const ToolRun stored = runTool({"info", "--json", psdtest::corpusPath("300dpi.psd")});
  ASSERT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_NE(stored.out.find("\"composite\": \"stored\""), std::string::npos) << stored.out;
}

// Copies of layered files whose version info is made to say there is no
// real composite: composed in the modes, depths and variants the module
// composes, stored in the others.
TEST(PsdfilterInfo, CompositeComposedInEveryModeTheModuleComposes) {
  const struct {
    const char* file;
    const char* composite;
  } cases[] = {
      {"colormodes-4x4_8bit_cmyk.psd", "composed"},
      {"colormodes-4x4_8bit_lab.psd", "composed"},
      {"colormodes-4x4_8bit_duotone.psd", "composed"},
      {"32bit5x5.psd", "composed"},
      {"16bit5x5.psb", "composed"},
      {"colormodes-4x4_8bit_index_color.psd", "stored"},
      {"colormodes-4x4_16bit_multichannel.psd", "stored"},
      {"colormodes-4x4_1bit_bitmap.psd", "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> bytes = psdtest::readWholeFile(psdtest::corpusPath(c.file));
    const size_t flag = psdtest::realCompositeFlagAt(bytes);
    // An offset of 0 means that no flag was found. Going on would clear the first byte of the
    // signature, and the tool would then reject the copy for a reason unrelated to this test.
    ASSERT_NE(flag, 0u);
    // Only this one byte differs from the corpus file, so the pixel data and layers stay as they
    // were and the answer depends on the flag and the file's mode alone.
    bytes[flag] = 0;
    const std::string copy = psdtest::writeTempFile(bytes, "without-composite");
    const ToolRun json = runTool({"info", "--json", copy});
    // Removed before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the copy behind.
    std::remove(copy.c_str());
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(object["composite"], c.composite);
  }
}

TEST(PsdfilterInfo, RelativeNamesAreResolvedAgainstTheWorkingDirectory) {
  // The working directory is the corpus directory itself, so the bare file name can be found only
  // if the tool resolves it from there.
  const ToolRun run = runTool({"info", "300dpi.psd"}, psdtest::corpusPath(""));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The newline in the search string ends the number, so a value such as 3000 would not match.
  EXPECT_NE(run.out.find("x-resolution: 300\n"), std::string::npos) << run.out;
}

TEST(PsdfilterInfo, JsonHasTheSameKeysInOrderAndNumbersAsNumbers) {
  const std::string path = psdtest::corpusPath("2layers.psd");
  const ToolRun text = runTool({"info", path});
  const ToolRun json = runTool({"info", "--json", path});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  // ordered_json keeps the keys as they stand in the text. The plain json type would sort them,
  // and the order check below would mean nothing.
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(json.out);
  ASSERT_TRUE(object.is_object());
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, INFO_KEYS);
  // The text output drives the comparison: each printed value must be equal to the JSON value
  // under the same key, as a string for the three worded keys and as an integer for the rest.
  for (const auto& [key, value] : parseLines(text.out)) {
    SCOPED_TRACE(key);
    // Text and JSON agree on this key only for a stored composite, since a composed one is worded
    // differently in each. The check for "stored" makes sure this file is the case where equality
    // is expected.
    if (key == "composite") {
      ASSERT_TRUE(object[key].is_string());
      EXPECT_EQ(object[key].get<std::string>(), value);
      EXPECT_EQ(value, "stored");
    } else if (key == "compression" || key == "color-mode") {
      ASSERT_TRUE(object[key].is_string());
      EXPECT_EQ(object[key].get<std::string>(), value);
      EXPECT_EQ(value, key == "compression" ? "Run Length" : "RGB");
    } else {
      // Rejects both a quoted "72" and a fractional 72.0; the integer is then turned back into
      // text to compare it with the printed line.
      ASSERT_TRUE(object[key].is_number_integer());
      EXPECT_EQ(std::to_string(object[key].get<int64_t>()), value);
    }
  }
}

// A layer record's rectangle, read from the bytes of a file whose first
// layer records hold no mask or other variable parts before the one asked.
struct Rectangle {
  int32_t top, left, bottom, right;
};

TEST(PsdfilterInfo, LayerSelection) {
  const std::string path = psdtest::corpusPath("2layers.psd");
  const ToolRun document = runTool({"info", "--json", path});
  ASSERT_EQ(document.exitStatus, 0) << document.err;
  const auto doc = nlohmann::ordered_json::parse(document.out);
  // With two layers the valid indexes are 0 and 1, which makes 2 the first one out of range in the
  // loop below.
  ASSERT_EQ(doc["layers"].get<int>(), 2);

  // Layer 1 selected: its size replaces the document's, its position is added.
  const ToolRun layer = runTool({"info", "--json", "--layer", "1", path});
  ASSERT_EQ(layer.exitStatus, 0) << layer.err;
  const auto selected = nlohmann::ordered_json::parse(layer.out);
  std::vector<std::string> keys;
  for (const auto& item : selected.items()) keys.push_back(item.key());
  // The first ten keys run from "format" to "color-space". The two position keys go after them and
  // before "color-mode", which makes 17 keys in all.
  std::vector<std::string> expected(INFO_KEYS.begin(), INFO_KEYS.begin() + 10);
  expected.push_back("layer-left");
  expected.push_back("layer-top");
  expected.insert(expected.end(), INFO_KEYS.begin() + 10, INFO_KEYS.end());
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(selected["layer-left"].is_number_integer());
  EXPECT_TRUE(selected["layer-top"].is_number_integer());

  // Out of range, either way: a failure, as for load, and nothing printed.
  for (const char* index : {"2", "-1", "40000"}) {
    SCOPED_TRACE(index);
    const ToolRun outside = runTool({"info", "--json", "--layer", index, path});
    EXPECT_EQ(outside.exitStatus, 1) << outside.err;
    EXPECT_EQ(outside.out, "");
    // The whole of standard error is compared, so the index must appear just as it was typed and
    // no second line may follow.
    EXPECT_EQ(outside.err, "psdfilter info: " + path + ": no layer " + index + " (the file has 2)\n");
  }
}

// ---------------------------------------------------------------------------
// Files that are not PSD files
// ---------------------------------------------------------------------------

std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = psdtest::tempDir() + "/" + name;
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the path is handed to the tool. An empty vector still creates the file,
  // with a length of zero.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Lets a path stand for itself inside a pattern: "a.psd" becomes "a\.psd", so its dot no longer
// matches any character. In the replacement, "$&" is the matched character and the backslash goes
// in front of it.
std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(PsdfilterInfo, FilesThatAreNotPsdFiles) {
  // A complete 1x1 PNG.
  const std::vector<uint8_t> png = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
      0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
      0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::vector<uint8_t> random(4096);
  // A fixed start value gives the same bytes on every run, so a failure can be repeated. The
  // multiplication wraps modulo 2^32, which is well defined for uint32_t.
  uint32_t state = 12345;
  for (uint8_t& b : random) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
    b = static_cast<uint8_t>(state >> 16);
  }
  random[0] = 0x42;  // not the '8' of a signature
  // The path is literal text and is escaped later, while the tail is already a pattern, hence its
  // escaped parentheses. The six-byte short.psd has the right signature, so it shows that a file
  // cut short gets status -7 and not the -9 of a wrong signature.
  const struct {
    std::string path;
    std::string tail;  // what follows "psdfilter info: PATH: "
  } cases[] = {
      {writeFile("picture.png", png), "not a PSD file \\(wrong signature\\) \\(status -9\\)"},
      {writeFile("empty.psd", {}), "not a PSD file \\(shorter than a PSD header\\) \\(status -7\\)"},
      {writeFile("short.psd", {'8', 'B', 'P', 'S', 0, 1}),
       "not a PSD file \\(shorter than a PSD header\\) \\(status -7\\)"},
      {writeFile("random.psd", random), "not a PSD file \\(wrong signature\\) \\(status -9\\)"},
      {psdtest::tempDir() + "/missing.psd", "cannot open the file: No such file or directory"},
      {psdtest::tempDir(), "cannot open the file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolRun run = runTool({"info", c.path});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // regex_match must cover all of standard error, so extra output before or after the one
    // expected line fails the case.
    const std::regex message("psdfilter info: " + escapeRegex(c.path) + ": " + c.tail + "\n");
    EXPECT_TRUE(std::regex_match(run.err, message)) << run.err;
  }
}

TEST(PsdfilterInfo, MessagesNameTheProblem) {
  const ToolRun png =
      runTool({"info", writeFile("other.png",
                                 {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
                                  0,    0,   1,   0,   0,  0,  1,  8,  6, 0, 0, 0,  0,   0,   0,   0,   0})});
  EXPECT_NE(png.err.find("not a PSD file"), std::string::npos) << png.err;
  const ToolRun empty = runTool({"info", writeFile("nothing.psd", {})});
  EXPECT_NE(empty.err.find("not a PSD file"), std::string::npos) << empty.err;
  const ToolRun missing = runTool({"info", "/nonexistent/file.psd"});
  EXPECT_NE(missing.err.find("cannot open the file: No such file or directory"), std::string::npos)
      << missing.err;
}

// ---------------------------------------------------------------------------
// Usage
// ---------------------------------------------------------------------------

TEST(PsdfilterInfo, BadUsageExitsWithTwo) {
  const std::string file = psdtest::corpusPath("300dpi.psd");
  // Exit status 2 is kept for a command line that cannot be understood; a file that cannot be read
  // gives 1. In the third case the path stands where the layer number belongs.
  const std::vector<std::vector<std::string>> cases = {
      {"info"},
      {"info", "--bogus", file},
      {"info", "--layer", file},
      {"info", "--layer", "x", file},
      {"frobnicate"},
      {"--bogus"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_NE(run.err, "");
  }
}

TEST(PsdfilterInfo, HelpOnEveryCommand) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"info", "--help"}, {"load", "--help"}, {"layers", "--help"}, {"save", "--help"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("sage"), std::string::npos) << run.out;  // "Usage" / "usage"
    // Two arguments mean a command followed by --help, and its usage must name that command, as in
    // "psdfilter info". The lone --help has no command to look for.
    if (arguments.size() == 2) {
      EXPECT_NE(run.out.find("psdfilter " + arguments.front()), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// Finding the module
// ---------------------------------------------------------------------------

bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  // Closing first flushes the data, so a failed write is seen by the out.good() check that
  // follows.
  out.close();
  // The execute bits must be set because a stream creates a plain file, and the copied tool could
  // not be started without them. An empty source counts as a failure, since inserting no
  // characters sets the output stream's fail bit.
  return in.good() && out.good() && chmod(to.c_str(), 0755) == 0;
}

TEST(PsdfilterInfo, FindsTheModule) {
  const std::string file = psdtest::corpusPath("300dpi.psd");
  // Beside the executable.
  const std::string installed = psdtest::tempDir() + "/installed";
  // mkdir fails if the directory exists, so the copies start out in an empty one and nothing else
  // can sit beside the executable.
  ASSERT_EQ(mkdir(installed.c_str(), 0700), 0);
  ASSERT_TRUE(copyFile(PSD_TOOL_PATH, installed + "/psdfilter"));
  ASSERT_TRUE(copyFile(PSD_MODULE_PATH, installed + "/libpsdfilter.so"));
  // Calls runProgram directly because runTool starts the tool at its build path; the inherited
  // module setting therefore has to be cleared here by hand.
  const ToolRun beside = runProgram(installed + "/psdfilter", {"info", file}, "", {"PSDFILTER_MODULE="});
  EXPECT_EQ(beside.exitStatus, 0) << beside.err;

  // Nowhere to be found: a message and exit 1.
  const std::string alone = psdtest::tempDir() + "/alone";
  ASSERT_EQ(mkdir(alone.c_str(), 0700), 0);
  ASSERT_TRUE(copyFile(PSD_TOOL_PATH, alone + "/psdfilter"));
  const ToolRun lost = runProgram(alone + "/psdfilter", {"info", file}, "", {"PSDFILTER_MODULE="});
  EXPECT_EQ(lost.exitStatus, 1);
  EXPECT_NE(lost.err.find("cannot load the filter module"), std::string::npos) << lost.err;
  // The message must name the variable, so that the user learns how to point the tool at a module.
  EXPECT_NE(lost.err.find("PSDFILTER_MODULE"), std::string::npos) << lost.err;

  // Named by the environment, from anywhere.
  const ToolRun named = runProgram(alone + "/psdfilter", {"info", file}, "",
                                   {std::string("PSDFILTER_MODULE=") + PSD_MODULE_PATH});
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_NE(named.out.find("x-resolution: 300\n"), std::string::npos);

  // A wrong name in the environment is an error, not a silent fallback.
  const ToolRun wrong = runTool({"info", file}, "", {"PSDFILTER_MODULE=/nonexistent/libpsdfilter.so"});
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_NE(wrong.err.find("/nonexistent/libpsdfilter.so"), std::string::npos) << wrong.err;
}

// ---------------------------------------------------------------------------
// No arguments: usage, and nothing written
// ---------------------------------------------------------------------------

TEST(PsdfilterInfo, NoArgumentsPrintsTheUsageAndWritesNothing) {
  // A new directory serves as the working directory, so a file found there afterwards could only
  // come from this run.
  const std::string directory = psdtest::tempDir() + "/no-arguments";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const ToolRun run = runTool({}, directory);
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 can match only at the very start, so nothing may be printed ahead of the
  // usage text.
  EXPECT_EQ(run.err.rfind("Usage:\n", 0), 0u) << run.err;
  struct stat st;
  // stat returns nonzero when the name does not exist, which is the wanted result here.
  EXPECT_NE(stat((directory + "/sample.png").c_str(), &st), 0);
}

}  // namespace
