// psdfilter never costs the user a file: a failed command (a refused or
// damaged input, a full disk) leaves an existing output as it was and no
// partial or temporary file; outputs that are not regular files are written
// directly; an output that is an input is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/CompositeFixtures.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

using psdtest::runPsdfilter;
using psdtest::ToolOptions;

const std::vector<uint8_t> OLD_CONTENT = {'o', 'l', 'd', '\n'};

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A PAM of noise: compresses badly, so that its PNG and PSD forms are large.
std::string noisePam(const std::string& dir, int width, int height) {
  std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                       "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  uint32_t state = 7;
  for (int i = 0; i < width * height * 3; ++i) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<uint8_t>(state >> 16));
  }
  const std::string path = dir + "/noise.pam";
  writeBytes(path, bytes);
  return path;
}

std::vector<std::string> sortedFiles(const std::string& dir) {
  std::vector<std::string> names = psdtest::filesIn(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputSafety, AFailedCommandLeavesTheExistingOutputAndNoOtherFile) {
  const std::string dir = psdtest::makePrivateDirectory("safety");
  psdtest::CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 40, 30);
  std::vector<uint8_t> cut = psdtest::compositeFile(image, 0);
  cut.resize(cut.size() - 5);
  const std::string truncated = dir + "/truncated.psd";
  writeBytes(truncated, cut);
  const std::string noise = noisePam(dir, 200, 200);
  const std::string rgb = psdtest::corpusPath("colormodes-4x4_8bit_rgb.psd");
  // A PSD of noise, whose PNG is far larger than the file-size limit below.
  const std::string large = dir + "/large.psd";
  ASSERT_EQ(runPsdfilter({"save", noise, large}).exitStatus, 0);

  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // OUTPUT stands for the existing output
    long long fileSizeLimit;
  };
  const Case cases[] = {
      {"load of a truncated file", {"load", truncated, "OUTPUT.png"}, -1},
      {"load at a refused depth", {"load", "--bpp", "16", rgb, "OUTPUT.png"}, -1},
      {"load to PAM of a truncated file", {"load", truncated, "OUTPUT.pam"}, -1},
      {"save of an input that is not an image", {"save", truncated, "OUTPUT.psd"}, -1},
      {"load on a full disk", {"load", large, "OUTPUT.png"}, 16384},
      {"save on a full disk", {"save", noise, "OUTPUT.psd"}, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = c.arguments;
    std::string output;
    for (std::string& a : arguments) {
      if (a.rfind("OUTPUT", 0) == 0) {
        a = dir + "/" + a;
        output = a;
      }
    }
    writeBytes(output, OLD_CONTENT);
    const std::vector<std::string> before = sortedFiles(dir);
    ToolOptions options;
    options.fileSizeLimit = c.fileSizeLimit;
    const psdtest::ToolResult result = runPsdfilter(arguments, options);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(psdtest::readWholeFile(output) == OLD_CONTENT);
    EXPECT_EQ(sortedFiles(dir), before);
  }
}

TEST(OutputSafety, AFailedLayersRunKeepsTheOldImagesAndSummary) {
  // The file's layer section cannot be read, or the disk is full: nothing
  // in OUTDIR changes.
  const std::string dir = psdtest::makePrivateDirectory("safety-layers");
  std::vector<uint8_t> bytes = psdtest::readWholeFile(psdtest::corpusPath("2layers.psd"));
  bytes.resize(bytes.size() / 2);
  const std::string file = dir + "/half.psd";
  writeBytes(file, bytes);
  const std::string out = dir + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  writeBytes(out + "/layer-0.png", OLD_CONTENT);
  writeBytes(out + "/layers.json", OLD_CONTENT);
  const psdtest::ToolResult result = runPsdfilter({"layers", "-q", file, out});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_TRUE(psdtest::readWholeFile(out + "/layer-0.png") == OLD_CONTENT);
  EXPECT_EQ(sortedFiles(out), (std::vector<std::string>{"layer-0.png", "layers.json"}));

  // A full disk: no image and no summary fits; the old ones stay. (The
  // limit binds the captured standard error too, so its text is not
  // checked here.)
  ToolOptions full;
  full.fileSizeLimit = 64;
  const psdtest::ToolResult onFullDisk =
      runPsdfilter({"layers", "-q", psdtest::corpusPath("2layers.psd"), out}, full);
  EXPECT_EQ(onFullDisk.exitStatus, 1) << onFullDisk.err;
  EXPECT_TRUE(psdtest::readWholeFile(out + "/layer-0.png") == OLD_CONTENT);
  EXPECT_TRUE(psdtest::readWholeFile(out + "/layers.json") == OLD_CONTENT);
  EXPECT_EQ(sortedFiles(out), (std::vector<std::string>{"layer-0.png", "layers.json"}));
}

TEST(OutputSafety, ASuccessfulOutputReplacesTheFileKeepingItsPermissionsAndLinks) {
  const std::string dir = psdtest::makePrivateDirectory("safety-replace");
  const std::string output = dir + "/out.png";
  writeBytes(output, OLD_CONTENT);
  ASSERT_EQ(chmod(output.c_str(), 0640), 0);
  const psdtest::ToolResult result = runPsdfilter({"load", psdtest::corpusPath("1layer.psd"), output});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<uint8_t> png = psdtest::readWholeFile(output);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  struct stat st;
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(sortedFiles(dir), std::vector<std::string>{"out.png"});

  // Through a symbolic link: the target is replaced, the link stays.
  const std::string link = dir + "/link.png";
  ASSERT_EQ(symlink("out.png", link.c_str()), 0);
  ASSERT_EQ(runPsdfilter({"load", psdtest::corpusPath("2layers.psd"), link}).exitStatus, 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(psdtest::readWholeFile(output) == png);
  EXPECT_EQ(sortedFiles(dir), (std::vector<std::string>{"link.png", "out.png"}));
}

TEST(OutputSafety, OutputsThatAreNotRegularFilesAreWrittenDirectly) {
  // A name that leads to a device stays that name: the device is written,
  // never replaced by a regular file.
  const std::string dir = psdtest::makePrivateDirectory("safety-device");
  const std::string link = dir + "/null.pam";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  const psdtest::ToolResult result = runPsdfilter({"load", psdtest::corpusPath("1layer.psd"), link});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(sortedFiles(dir), std::vector<std::string>{"null.pam"});
}

TEST(OutputSafety, AnOutputThatIsAnInputIsRefused) {
  const std::string dir = psdtest::makePrivateDirectory("safety-same");
  const std::string image = dir + "/a.pam";
  writeBytes(image, {'P', '7', '\n', 'W',  'I', 'D', 'T',  'H', ' ', '1', '\n', 'H',  'E', 'I',  'G', 'H',
                     'T', ' ', '1',  '\n', 'D', 'E', 'P',  'T', 'H', ' ', '1',  '\n', 'M', 'A',  'X', 'V',
                     'A', 'L', ' ',  '2',  '5', '5', '\n', 'E', 'N', 'D', 'H',  'D',  'R', '\n', 0x80});
  const std::string hardLink = dir + "/b.psd";
  const std::string other = dir + "/c.pam";
  const std::vector<uint8_t> original = psdtest::readWholeFile(image);
  writeBytes(other, original);
  ASSERT_EQ(link(image.c_str(), hardLink.c_str()), 0);
  const std::string layered = psdtest::corpusPath("2layers.psd");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"save", image, image}, "psdfilter save: OUT is the input image; choose another name\n"},
      {{"save", image, hardLink}, "psdfilter save: OUT is the input image; choose another name\n"},
      {{"save", "--layer", image, other, image},
       "psdfilter save: OUT is the layer image " + image + "; choose another name\n"},
      {{"load", "--layer", "0", "--alpha", dir + "/x.png", layered, dir + "/x.png"},
       "psdfilter load: --alpha and OUT name the same file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const psdtest::ToolResult result = runPsdfilter(c.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, c.message);
    EXPECT_TRUE(psdtest::readWholeFile(image) == original);
  }
}

}  // namespace
