// psdfilter save reads what users have: PNG of every colour type and depth,
// JPEG (grey, RGB, CMYK), TIFF, PNM (P1 to P6), PAM, and standard input.
// Each input is made by ImageMagick, and the saved document, read back by
// ImageMagick, shows what ImageMagick shows of the input flattened over
// white.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

using psdtest::checkedCommandBytes;
using psdtest::runPsdfilter;
using psdtest::shellQuoted;

// The largest difference between two sample strings of the same length.
int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 256;
  int largest = 0;
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
  return largest;
}

TEST(SaveInputs, EveryFormatSavesWhatItShows) {
  const std::string dir = psdtest::makePrivateDirectory("save-inputs");
  const std::string source = dir + "/source.ppm";
  ASSERT_EQ(std::system(
                ("convert -size 9x7 gradient:'rgb(250,20,40)-rgb(10,90,230)' -depth 8 " + shellQuoted(source))
                    .c_str()),
            0);
  struct Case {
    const char* name;
    const char* options;  // ImageMagick's, between the source and the output
    // 1 where the two round differently: alpha composed in 8 bits here and
    // at higher precision by ImageMagick, 16-bit samples scaled to 8 bits,
    // libtiff's premultiplied alpha.
    int tolerance;
  };
  const Case cases[] = {
      {"png:rgb.png", "", 0},
      {"png:grey.png", "-colorspace Gray", 0},
      {"png:palette.png", "-colors 16 -type Palette", 0},
      {"png32:rgba.png", "-alpha set -channel A -evaluate set 40% +channel", 1},
      {"png:greyalpha.png", "-colorspace Gray -alpha set -channel A -evaluate set 70% +channel", 1},
      {"png48:deep.png", "-depth 16", 0},
      {"png:bits.png", "-colorspace Gray -threshold 50% -type Bilevel", 0},
      {"jpg:rgb.jpg", "-quality 90", 0},
      {"jpg:grey.jpg", "-colorspace Gray", 0},
      {"jpg:cmyk.jpg", "-colorspace CMYK", 0},
      {"tif:rgb.tif", "", 0},
      {"tif:lzw.tif", "-compress LZW", 0},
      {"tif:deep.tif", "-depth 16", 0},
      {"tif:grey.tif", "-colorspace Gray", 0},
      {"tif:rgba.tif", "-alpha set -channel A -evaluate set 50% +channel", 1},
      {"ppm:rgb.ppm", "", 0},
      {"ppm:ascii.ppm", "-compress none", 0},
      {"pgm:grey.pgm", "", 0},
      {"pgm:deep.pgm", "-depth 16", 1},
      {"pbm:bits.pbm", "", 0},
      {"pbm:ascii.pbm", "-compress none", 0},
      {"pam:rgba.pam", "-alpha set -channel A -evaluate set 30% +channel", 1},
  };
  // JPEG and TIFF are read where the build found their libraries.
  const std::string formats = runPsdfilter({"--version"}).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inputName = c.name;
    const std::string format = inputName.rfind("jpg:", 0) == 0   ? " JPEG"
                               : inputName.rfind("tif:", 0) == 0 ? " TIFF"
                                                                 : "";
    if (!format.empty() && formats.find(format) == std::string::npos) {
      std::printf("no%s input in this build: %s not tried\n", format.c_str(), c.name);
      continue;
    }
    const std::string input = dir + "/" + inputName.substr(inputName.find(':') + 1);
    const std::string make = "convert " + shellQuoted(source) + " " + c.options + " " +
                             shellQuoted(inputName.substr(0, inputName.find(':') + 1) + input);
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string output = dir + "/saved.psd";
    const psdtest::ToolResult result = runPsdfilter({"save", "-q", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<uint8_t> saved =
        checkedCommandBytes("convert " + shellQuoted(output + "[0]") + " -depth 8 rgb:-");
    const std::vector<uint8_t> shown =
        checkedCommandBytes("convert " + shellQuoted(input) + " -background white -flatten -depth 8 rgb:-");
    EXPECT_LE(largestDifference(saved, shown), c.tolerance);
  }
}

// A TIFF is decoded in bands of rows (about 2^20 pixels first, each band
// twice as tall as the one before): an image taller than its first band,
// stored in many strips, in one strip, in tiles and bottom row first, keeps
// every row in its place.
TEST(SaveInputs, TiffRowsAcrossBandsKeepTheirPlace) {
  if (runPsdfilter({"--version"}).out.find(" TIFF") == std::string::npos)
    GTEST_SKIP() << "no TIFF input in this build";
  const std::string dir = psdtest::makePrivateDirectory("save-tiff-bands");
  const std::string source = dir + "/source.ppm";
  // 2100 x 1100: a first band of 496 rows, then one of 992.
  ASSERT_EQ(std::system(("convert -size 2100x1100 gradient:'rgb(250,20,40)-rgb(10,90,230)' -seed 5 "
                         "-attenuate 0.5 +noise Uniform -depth 8 " +
                         shellQuoted(source))
                            .c_str()),
            0);
  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {
      {"strips.tif", "-compress LZW"},
      {"one-strip.tif", "-compress Zip -define tiff:rows-per-strip=1100"},
      {"tiles.tif", "-define tiff:tile-geometry=256x256"},
      {"bottom-first.tif", "-orient bottom-left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir + "/" + c.name;
    const std::string make =
        "convert " + shellQuoted(source) + " " + c.options + " " + shellQuoted("tif:" + input);
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string output = dir + "/saved.psd";
    const psdtest::ToolResult result = runPsdfilter({"save", "-q", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<uint8_t> saved =
        checkedCommandBytes("convert " + shellQuoted(output + "[0]") + " -depth 8 rgb:-");
    const std::vector<uint8_t> shown =
        checkedCommandBytes("convert " + shellQuoted(input) + " -auto-orient -depth 8 rgb:-");
    EXPECT_EQ(largestDifference(saved, shown), 0);
  }
}

TEST(SaveInputs, StandardInput) {
  const std::string dir = psdtest::makePrivateDirectory("save-stdin");
  const std::string input = dir + "/in.png";
  ASSERT_EQ(std::system(("convert -size 5x4 gradient:red-blue " + shellQuoted(input)).c_str()), 0);
  psdtest::ToolOptions options;
  options.standardInput = input;
  const psdtest::ToolResult result = runPsdfilter({"save", "-", dir + "/out.psd"}, options);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(checkedCommandBytes("convert " + shellQuoted(dir + "/out.psd[0]") + " -depth 8 rgb:-") ==
              checkedCommandBytes("convert " + shellQuoted(input) + " -depth 8 rgb:-"));

  // Not an image: refused, nothing written.
  options.standardInput = "/dev/null";
  const psdtest::ToolResult empty = runPsdfilter({"save", "-", dir + "/none.psd"}, options);
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_EQ(empty.err, "psdfilter save: -: standard input is empty\n");
  EXPECT_EQ(psdtest::readWholeFile(dir + "/none.psd").size(), 0u);
}

}  // namespace
