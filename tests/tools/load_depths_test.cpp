// psdfilter load offers only depths that give a correct picture of the file:
// its own, and 8-bit samples widened to 16 bits (v * 257, exact); every
// other depth is refused with a message naming those that work. A grey file
// becomes a grey PNG. Expectations from psd-tools' raw channels, outputs
// decoded by ImageMagick.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

using psdtest::checkedCommandBytes;
using psdtest::runPsdfilter;
using psdtest::shellQuoted;

// psd-tools' channels of a corpus file's image data, interleaved pixel by
// pixel for the first `channels`, each sample written as `repeat` copies of
// itself (2: an 8-bit sample widened to 16 bits, most significant byte first).
std::vector<uint8_t> expectedSamples(const std::string& file, int channels, int repeat) {
  const std::string out = psdtest::tempDir() + "/raw-depths.bin";
  const std::string command =
      "/usr/bin/python3 " + shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/psd_raw_channels.py") +
      " " + shellQuoted(psdtest::corpusPath(file)) + " " + shellQuoted(out);
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(out);
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n') ++end;
  unsigned width = 0, height = 0, depth = 0, mode = 0, stored = 0, compression = 0, paletteBytes = 0;
  std::sscanf(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end)).c_str(),
              "%u %u %u %u %u %u %u", &width, &height, &depth, &mode, &stored, &compression, &paletteBytes);
  EXPECT_EQ(depth, 8u);
  const size_t plane = static_cast<size_t>(width) * height;
  const size_t start = end + 1 + paletteBytes;
  std::vector<uint8_t> samples;
  if (bytes.size() < start + plane * static_cast<size_t>(channels)) return samples;
  for (size_t i = 0; i < plane; ++i) {
    for (int c = 0; c < channels; ++c) {
      for (int k = 0; k < repeat; ++k) samples.push_back(bytes[start + static_cast<size_t>(c) * plane + i]);
    }
  }
  return samples;
}

TEST(LoadDepths, WidenedDepthsAreTheFilesSamplesTimes257) {
  struct Case {
    const char* file;
    const char* bpp;
    const char* map;  // ImageMagick's raw layout
    int channels;
  };
  for (const Case& c : {Case{"colormodes-4x4_8bit_grayscale.psd", "16", "gray", 1},
                        Case{"colormodes-4x4_8bit_rgb.psd", "48", "rgb", 3}}) {
    SCOPED_TRACE(c.file);
    for (const char* extension : {".png", ".pam"}) {
      const std::string out = psdtest::tempDir() + "/widened" + extension;
      const psdtest::ToolResult result =
          runPsdfilter({"load", "--bpp", c.bpp, psdtest::corpusPath(c.file), out});
      ASSERT_EQ(result.exitStatus, 0) << result.err;
      const std::vector<uint8_t> decoded =
          checkedCommandBytes("convert " + shellQuoted(out) + " -depth 16 -endian MSB " + c.map + ":-");
      EXPECT_TRUE(decoded == expectedSamples(c.file, c.channels, 2)) << extension;
    }
  }
}

TEST(LoadDepths, OtherDepthsAreRefusedWithTheDepthsThatWork) {
  struct Case {
    const char* file;
    const char* bpp;
    const char* works;
  };
  const Case cases[] = {
      // The module would deliver the red channel, packed red bytes, or
      // red, green, blue spread over six bytes.
      {"colormodes-4x4_8bit_rgb.psd", "8", "24, 32 or 48"},
      {"colormodes-4x4_8bit_rgb.psd", "16", "24, 32 or 48"},
      {"colormodes-4x4_8bit_rgba.psd", "16", "32, 24 or 48"},
      {"colormodes-4x4_8bit_grayscale.psd", "24", "8 or 16"},
      {"colormodes-4x4_8bit_grayscale.psd", "1", "8 or 16"},
      {"colormodes-4x4_16bit_rgb.psd", "24", "48"},
      {"colormodes-4x4_16bit_grayscale.psd", "8", "16"},
      {"colormodes-4x4_1bit_bitmap.psd", "8", "1"},
      {"colormodes-4x4_8bit_index_color.psd", "24", "8"},
      {"colormodes-4x4_8bit_cmyk.psd", "32", "24 or 48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " --bpp " + c.bpp);
    const std::string file = psdtest::corpusPath(c.file);
    const std::string out = psdtest::tempDir() + "/refused.png";
    std::remove(out.c_str());
    const psdtest::ToolResult result = runPsdfilter({"load", "--bpp", c.bpp, file, out});
    EXPECT_EQ(result.exitStatus, 1);
    const std::string bits = std::string(c.bpp) == "1" ? " bit" : " bits";
    EXPECT_EQ(result.err, "psdfilter load: " + file + ": cannot load at " + c.bpp + bits +
                              " per pixel; this file loads at " + c.works + "\n");
    EXPECT_EQ(psdtest::readWholeFile(out).size(), 0u);
  }
}

TEST(LoadDepths, AGreyFileBecomesAGreyPng) {
  // IHDR: bit depth at byte 24, colour type at byte 25 (0: grey, 3: palette).
  struct Case {
    const char* file;
    std::vector<std::string> options;
    uint8_t bitDepth;
  };
  for (const Case& c :
       {Case{"colormodes-4x4_8bit_grayscale.psd", {}, 8}, Case{"colormodes-4x4_8bit_duotone.psd", {}, 8},
        Case{"colormodes-4x4_8bit_grayscale.psd", {"--bpp", "16"}, 16},
        Case{"colormodes-4x4_16bit_grayscale.psd", {}, 16}}) {
    SCOPED_TRACE(c.file);
    const std::string out = psdtest::tempDir() + "/grey.png";
    std::vector<std::string> arguments = {"load"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(psdtest::corpusPath(c.file));
    arguments.push_back(out);
    const psdtest::ToolResult result = runPsdfilter(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<uint8_t> png = psdtest::readWholeFile(out);
    ASSERT_GE(png.size(), 26u);
    EXPECT_EQ(png[24], c.bitDepth);
    EXPECT_EQ(png[25], 0);
  }
  // The grey levels are the file's.
  const std::string out = psdtest::tempDir() + "/grey8.png";
  ASSERT_EQ(runPsdfilter({"load", psdtest::corpusPath("colormodes-4x4_8bit_grayscale.psd"), out}).exitStatus,
            0);
  EXPECT_TRUE(checkedCommandBytes("convert " + shellQuoted(out) + " -depth 8 gray:-") ==
              expectedSamples("colormodes-4x4_8bit_grayscale.psd", 1, 1));
}

}  // namespace
