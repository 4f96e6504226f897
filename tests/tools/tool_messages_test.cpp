// psdfilter's messages, exact: every error starts "psdfilter CMD:", says the
// system's reason for an open failure and which fault a status stands for
// where the file's header tells; and the conventions: --version, help CMD,
// options before the command, --, several files for info.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

using psdtest::runPsdfilter;

// Returns the path it was given so that a call can stand where a file name is needed. The stream
// is a temporary, destroyed at the end of its statement, so the file is flushed and closed before
// the tool is run on it.
std::string writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A copy of a corpus file with its version field set.
std::string withVersion(const std::string& dir, uint8_t version) {
  std::vector<uint8_t> bytes = psdtest::readWholeFile(psdtest::corpusPath("1layer.psd"));
  // The version is a big-endian 16-bit field after the four signature bytes, so byte 5 is its low
  // half: with the high byte 0 in the source, writing 3 here gives version 3. A source shorter
  // than six bytes makes at() throw.
  bytes.at(5) = version;
  return writeBytes(dir + "/version-" + std::to_string(version) + ".psd", bytes);
}

// An image made by ImageMagick: convert ARGUMENTS FORMAT:PATH.
std::string peerImage(const std::string& path, const std::string& arguments, const std::string& format) {
  // The arguments reach the shell as they are, so callers quote their own colours; the path is put
  // in single quotes and must not contain one. The FORMAT prefix, not the file's ending, decides
  // which kind of PNG is written. A failed convert is recorded but does not stop the caller.
  EXPECT_EQ(std::system(("convert " + arguments + " '" + format + ":" + path + "'").c_str()), 0);
  return path;
}

// Runs a table of command lines and compares exit status and both output streams in full. Status 1
// goes with a file that cannot be opened or read, or lacks the layer asked for; status 2 with an
// argument that is refused, such as a malformed --layer value or an OUT ending in .bmp.
TEST(ToolMessages, ExactTexts) {
  const std::string dir = psdtest::makePrivateDirectory("messages");
  const std::string psb = psdtest::corpusPath("1layer.psb");
  const std::string version3 = withVersion(dir, 3);
  const std::string multichannel = psdtest::corpusPath("colormodes-4x4_16bit_multichannel.psd");
  const std::string twoLayers = psdtest::corpusPath("2layers.psd");
  const std::string floats = psdtest::corpusPath("32bit5x5.psd");
  const std::string missing = dir + "/missing.psd";
  // Shared by the load cases, and never read back: this test is about messages, not pixels.
  const std::string png = dir + "/out.png";
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string err;
  };
  // A vector rather than an array, because one more case is appended below when the user running
  // the test allows it.
  std::vector<Case> cases = {
      // A large document loads like any other file.
      {{"load", psb, png}, 0, ""},
      {{"info", version3},
       1,
       "psdfilter info: " + version3 +
           ": unknown PSD version 3 (only versions 1 and 2 (PSB) are read) (status -9)\n"},
      // Multichannel loads its first channel as grey; 32-bit float at 16 bits.
      {{"load", multichannel, png}, 0, ""},
      {{"load", floats, png}, 0, ""},
      {{"load", missing, png},
       1,
       "psdfilter load: " + missing + ": cannot open the file: No such file or directory\n"},
      {{"layers", dir, dir + "/out"},
       1,
       "psdfilter layers: " + dir + ": cannot open the file: Is a directory\n"},
      {{"load", "--layer", "5", twoLayers, png},
       1,
       "psdfilter load: " + twoLayers + ": no layer 5 (the file has 2)\n"},
      {{"info", "--layer", "5", twoLayers},
       1,
       "psdfilter info: " + twoLayers + ": no layer 5 (the file has 2)\n"},
      {{"save", "--layer", "a.png:x", twoLayers, dir + "/o.psd"},
       2,
       "psdfilter save: not a valid --layer value: 'a.png:x' (IMAGE[:LEFT,TOP[:NAME]])\n"},
      {{"save", "--layer", ":1,2", twoLayers, dir + "/o.psd"},
       2,
       "psdfilter save: not a valid --layer value: ':1,2' (IMAGE[:LEFT,TOP[:NAME]])\n"},
      {{"load", twoLayers, dir + "/out.bmp"},
       2,
       "psdfilter load: OUT must end in .png or .pam, or be - (PAM on standard output)\n"},
  };
  if (geteuid() != 0) {
    // Permissions do not bind the superuser.
    const std::string locked = writeBytes(dir + "/locked.psd", psdtest::readWholeFile(twoLayers));
    // Done after the copy has been written and closed; with no permission bits left, the open
    // itself fails, before any header can be looked at.
    chmod(locked.c_str(), 0);
    cases.push_back(
        {{"info", locked}, 1, "psdfilter info: " + locked + ": cannot open the file: Permission denied\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const psdtest::ToolResult result = runPsdfilter(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.err, c.err);
    // Holds for failures too: a refused info must not leave part of a report on standard output.
    EXPECT_EQ(result.out, "");
  }
}

// The notes go to standard error while the exit status stays 0, so a lossy save still counts as
// success. The last two cases repeat the same pictures with -q after the command and --quiet
// before it, and expect silence.
TEST(ToolMessages, SaveSaysWhatItDoesToAlphaAndSixteenBits) {
  const std::string dir = psdtest::makePrivateDirectory("save-notes");
  // PNG32 forces 8-bit samples with alpha, and PNG48 below forces 16-bit samples without alpha, so
  // each picture can bring out just one of the two notes.
  const std::string rgba = peerImage(dir + "/rgba.png", "-size 3x2 xc:'rgba(255,0,0,0.5)'", "PNG32");
  const std::string deep = peerImage(dir + "/deep.png", "-size 3x2 xc:'rgb(10,200,30)' -depth 16", "PNG48");
  const std::string out = dir + "/out.psd";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"save", rgba, out},
       "psdfilter save: " + rgba + ": transparency composed over white (the document has no alpha)\n"},
      {{"save", deep, out}, "psdfilter save: " + deep + ": 16-bit samples reduced to 8 bits\n"},
      {{"save", "-q", rgba, out}, ""},
      {{"--quiet", "save", deep, out}, ""},
  };
  for (const Case& c : cases) {
    // Gives each case its own label: the two picture paths, then "-q", then "save".
    SCOPED_TRACE(c.arguments[1]);
    const psdtest::ToolResult result = runPsdfilter(c.arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ToolConventions, VersionHelpAndUsage) {
  const psdtest::ToolResult version = runPsdfilter({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
  // what follows "PNG " in the list is left open.
  EXPECT_EQ(version.out.rfind(std::string("psdfilter ") + PSD_PROJECT_VERSION + "\nsave reads: PNG ", 0), 0u)
      << version.out;

  for (const char* command : {"info", "load", "layers", "save"}) {
    SCOPED_TRACE(command);
    const psdtest::ToolResult help = runPsdfilter({"help", command});
    const psdtest::ToolResult direct = runPsdfilter({command, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find(std::string("psdfilter ") + command), std::string::npos) << help.out;
    // Both routes must print the same text, so the search for the command's name above covers the
    // two of them.
    EXPECT_EQ(help.out, direct.out);
  }
  const psdtest::ToolResult unknownHelp = runPsdfilter({"help", "frob"});
  EXPECT_EQ(unknownHelp.exitStatus, 2);
  EXPECT_EQ(unknownHelp.err.rfind("psdfilter help: unknown command 'frob'\nUsage:\n", 0), 0u)
      << unknownHelp.err;

  // No command has been recognised here, so the message starts with the bare tool name, whereas
  // above "help" was itself the running command and is named.
  const psdtest::ToolResult unknown = runPsdfilter({"frob"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.err.rfind("psdfilter: unknown command 'frob'\nUsage:\n", 0), 0u) << unknown.err;
}

TEST(ToolConventions, CommandLineErrorsNameTheCommand) {
  const std::string file = psdtest::corpusPath("2layers.psd");
  struct Case {
    std::vector<std::string> arguments;
    std::string prefix;
  };
  const Case cases[] = {
      {{"info", "--bogus", file}, "psdfilter info: "},
      {{"info", "--layer", "x", file}, "psdfilter info: "},
      {{"load", file}, "psdfilter load: "},
      {{"layers", file}, "psdfilter layers: "},
      {{"save", "--bpp", "16", file, "o.psd"}, "psdfilter save: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const psdtest::ToolResult result = runPsdfilter(c.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err.rfind(c.prefix, 0), 0u) << result.err;
    // Dropping the last two characters, the colon and space, turns "psdfilter info: " into
    // "psdfilter info", so the text sought is "Run 'psdfilter info --help' for the options." on a
    // line of its own. The wording between prefix and hint is not checked.
    EXPECT_NE(
        result.err.find("\nRun '" + c.prefix.substr(0, c.prefix.size() - 2) + " --help' for the options.\n"),
        std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(ToolConventions, OptionsBeforeTheCommandAndDoubleDash) {
  const std::string file = psdtest::corpusPath("2layers.psd");
  const psdtest::ToolResult after = runPsdfilter({"info", "--json", "--layer", "1", file});
  // --layer takes a value, so the parser has to consume the "1" with it; otherwise "1" would be
  // taken for the command.
  const psdtest::ToolResult before = runPsdfilter({"--json", "--layer", "1", "info", file});
  ASSERT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(before.exitStatus, 0) << before.err;
  EXPECT_EQ(before.out, after.out);

  // After --, a name that starts with a dash is a file name.
  const std::string dir = psdtest::makePrivateDirectory("dashes");
  writeBytes(dir + "/-odd.psd", psdtest::readWholeFile(file));
  psdtest::ToolOptions inDir;
  // The names must be relative to begin with a dash at all; with the directory in front, they
  // would not test the rule.
  inDir.workingDirectory = dir;
  const psdtest::ToolResult dashed = runPsdfilter({"info", "--json", "--", "-odd.psd"}, inDir);
  EXPECT_EQ(dashed.exitStatus, 0) << dashed.err;
  const psdtest::ToolResult loaded = runPsdfilter({"load", "-q", "--", "-odd.psd", "-odd.png"}, inDir);
  EXPECT_EQ(loaded.exitStatus, 0) << loaded.err;
  // A PNG signature is 8 bytes long, so a larger file has something after it.
  EXPECT_GT(psdtest::readWholeFile(dir + "/-odd.png").size(), 8u);
}

TEST(ToolConventions, StandardInputAndOutput) {
  const std::string file = psdtest::corpusPath("2layers.psd");
  psdtest::ToolOptions fromFile;
  fromFile.standardInput = file;
  const psdtest::ToolResult named = runPsdfilter({"info", file});
  const psdtest::ToolResult piped = runPsdfilter({"info", "-"}, fromFile);
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  // Equal output also shows that info on a single file does not print the name it was given,
  // unlike the form for several files.
  EXPECT_EQ(piped.out, named.out);
  const psdtest::ToolResult loaded = runPsdfilter({"load", "--layer", "1", file, "-"});
  const psdtest::ToolResult pipedLoad = runPsdfilter({"load", "--layer", "1", "-", "-"}, fromFile);
  ASSERT_EQ(pipedLoad.exitStatus, 0) << pipedLoad.err;
  // "P7" is the magic line of a PAM image, the format used when OUT is "-".
  EXPECT_EQ(pipedLoad.out.rfind("P7\n", 0), 0u);
  EXPECT_EQ(pipedLoad.out, loaded.out);
}

TEST(ToolConventions, InfoOnSeveralFiles) {
  const std::string a = psdtest::corpusPath("2layers.psd");
  const std::string b = psdtest::corpusPath("300dpi.psd");
  const std::string missing = psdtest::tempDir() + "/none.psd";
  // The missing file stands between two good ones, so the block for the last file proves that the
  // run goes on after a failure, while the exit status still reports it.
  const psdtest::ToolResult text = runPsdfilter({"info", a, missing, b});
  EXPECT_EQ(text.exitStatus, 1);
  EXPECT_EQ(text.err, "psdfilter info: " + missing + ": cannot open the file: No such file or directory\n");
  // One block per file, each starting with its name, a blank line between.
  const size_t second = text.out.find("\n\nfile: " + b + "\n");
  EXPECT_EQ(text.out.rfind("file: " + a + "\nformat: 76\n", 0), 0u) << text.out;
  EXPECT_NE(second, std::string::npos) << text.out;
  // Searching from the start of the second block keeps a resolution in the first file's block from
  // satisfying the check. If that block was not found, this search fails as well.
  EXPECT_NE(text.out.find("x-resolution: 300\n", second), std::string::npos);

  const psdtest::ToolResult json = runPsdfilter({"info", "--json", a, b});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  // One object after another, each closed by a "}" line of its own.
  std::istringstream in(json.out);
  std::vector<nlohmann::ordered_json> objects;
  std::string line;
  std::string object;
  // getline strips the newline, so it is put back. Only a brace without indentation ends an
  // object; an indented one that closes a nested object does not compare equal.
  while (std::getline(in, line)) {
    object += line + "\n";
    if (line == "}") {
      objects.push_back(nlohmann::ordered_json::parse(object));
      object.clear();
    }
  }
  // Anything left here would be an object that was never closed, or stray text after the last one.
  EXPECT_EQ(object, "");
  // Must stop the test on a mismatch, since the lines below index both objects.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["file"], a);
  EXPECT_EQ(objects[0]["layers"], 2);
  EXPECT_EQ(objects[1]["file"], b);
  EXPECT_EQ(objects[1]["x-resolution"], 300);
}

}  // namespace
