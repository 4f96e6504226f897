// psdfilter's output does not depend on its thread count: `load` to PNG
// (every depth a corpus file offers, with and without an alpha image) and
// `layers` (every image and layers.json) give the same bytes with --threads 1
// as with several threads, on every file of the bundled corpus. A level of
// --compression changes the bytes, never the pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) { return psdtest::readWholeFile(path); }

// The depths `load` offers for a file, from the refusal of a depth no file
// offers: "... this file loads at 8, 16 or 24 bits per pixel".
std::vector<std::string> offeredDepths(const std::string& file, const std::string& dir) {
  const psdtest::ToolResult probe = psdtest::runPsdfilter({"load", "--bpp", "4", file, dir + "/probe.pam"});
  std::vector<std::string> depths;
  if (probe.exitStatus == 0) depths.push_back("4");
  const size_t at = probe.err.find("loads at ");
  if (at == std::string::npos) return depths;
  const std::string list = probe.err.substr(at, probe.err.find('\n', at) - at);
  std::string number;
  for (char c : list + " ") {
    if (c >= '0' && c <= '9') {
      number.push_back(c);
    } else if (!number.empty()) {
      depths.push_back(number);
      number.clear();
    }
  }
  return depths;
}

TEST(ParallelOutput, LoadGivesTheSamePngWithAnyThreadCount) {
  const std::string dir = psdtest::makePrivateDirectory("parallel-load");
  int compared = 0;
  for (const std::string& name : psdtest::corpusFiles()) {
    SCOPED_TRACE(name);
    const std::string file = psdtest::corpusPath(name);
    for (const std::string& bpp : offeredDepths(file, dir)) {
      SCOPED_TRACE("--bpp " + bpp);
      const std::string serial = dir + "/serial.png";
      const std::string parallel = dir + "/parallel.png";
      const psdtest::ToolResult one =
          psdtest::runPsdfilter({"load", "--threads", "1", "--bpp", bpp, file, serial});
      const psdtest::ToolResult many =
          psdtest::runPsdfilter({"load", "--threads", "7", "--bpp", bpp, file, parallel});
      ASSERT_EQ(one.exitStatus, many.exitStatus) << one.err << many.err;
      if (one.exitStatus != 0) continue;
      EXPECT_EQ(fileBytes(serial), fileBytes(parallel));
      ++compared;
    }
  }
  // Every file offers at least its own depth; most load.
  EXPECT_GT(compared, static_cast<int>(psdtest::corpusFiles().size()) / 2);
}

// An RGB composite of 1500 x 400 raw pixels of varied values: PNG rows of
// 1.8 MB, so that the encoder deflates several strips on several threads.
TEST(ParallelOutput, LoadOfAManyStripImageIsTheSameWithAnyThreadCount) {
  psdtest::FileParts parts;
  parts.header.width = 1500;
  parts.header.height = 400;
  uint32_t state = 12345;
  for (size_t i = 0; i < size_t{3} * 1500 * 400; ++i) {
    state = state * 1103515245u + 12345u;
    // Smooth runs with noise, as a photograph has.
    parts.imageData.push_back(static_cast<uint8_t>((i / 97) + ((state >> 16) & 7)));
  }
  const std::string file = psdtest::writeTempFile(psdtest::psdFile(parts).data(), "many-strips");
  const std::string dir = psdtest::makePrivateDirectory("parallel-strips");
  std::vector<uint8_t> serial;
  for (const char* threads : {"1", "2", "5", "16"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const std::string png = dir + "/out" + threads + ".png";
    const psdtest::ToolResult run = psdtest::runPsdfilter({"load", "--threads", threads, file, png});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    if (serial.empty()) {
      serial = fileBytes(png);
      // The pixels as ImageMagick reads them against the tool's own PAM.
      const std::string pam = dir + "/out.pam";
      ASSERT_EQ(psdtest::runPsdfilter({"load", file, pam}).exitStatus, 0);
      const std::string counted = dir + "/differing.txt";
      const std::string command = "compare -metric AE " + png + " " + pam + " null: 2>" + counted;
      EXPECT_EQ(std::system(command.c_str()), 0) << psdtest::readText(counted);
    } else {
      EXPECT_EQ(fileBytes(png), serial);
    }
  }
}

TEST(ParallelOutput, LayersGiveTheSameFilesWithAnyThreadCount) {
  const std::string dir = psdtest::makePrivateDirectory("parallel-layers");
  int layerFiles = 0;
  for (const std::string& name : psdtest::corpusFiles()) {
    SCOPED_TRACE(name);
    const std::string file = psdtest::corpusPath(name);
    const std::string serial = dir + "/serial-" + name;
    const std::string parallel = dir + "/parallel-" + name;
    const psdtest::ToolResult one = psdtest::runPsdfilter({"layers", "-q", "--threads", "1", file, serial});
    const psdtest::ToolResult many =
        psdtest::runPsdfilter({"layers", "-q", "--threads", "9", file, parallel});
    ASSERT_EQ(one.exitStatus, many.exitStatus) << one.err << many.err;
    EXPECT_EQ(one.err, many.err);
    std::vector<std::string> names = psdtest::filesIn(serial);
    std::vector<std::string> otherNames = psdtest::filesIn(parallel);
    std::sort(names.begin(), names.end());
    std::sort(otherNames.begin(), otherNames.end());
    ASSERT_EQ(names, otherNames);
    for (const std::string& entry : names) {
      SCOPED_TRACE(entry);
      EXPECT_EQ(fileBytes(serial + "/" + entry), fileBytes(parallel + "/" + entry));
      if (entry != "layers.json") ++layerFiles;
    }
  }
  EXPECT_GT(layerFiles, 0);
}

TEST(ParallelOutput, CompressionLevelsKeepThePixels) {
  const std::string dir = psdtest::makePrivateDirectory("compression-levels");
  for (const char* name : {"2layers.psd", "colormodes-4x4_1bit_bitmap.psd", "colormodes-4x4_16bit_rgb.psd",
                           "colormodes-4x4_8bit_index_color.psd"}) {
    SCOPED_TRACE(name);
    const std::string reference = dir + "/reference.pam";
    ASSERT_EQ(psdtest::runPsdfilter({"load", psdtest::corpusPath(name), reference}).exitStatus, 0);
    for (const char* level : {"0", "1", "6", "9"}) {
      SCOPED_TRACE(std::string("--compression ") + level);
      const std::string png = dir + "/level" + level + ".png";
      const psdtest::ToolResult run =
          psdtest::runPsdfilter({"load", "--compression", level, psdtest::corpusPath(name), png});
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      // ImageMagick counts the pixels that differ from the tool's own PAM.
      const std::string counted = dir + "/differing.txt";
      const std::string command = "compare -metric AE " + png + " " + reference + " null: 2>" + counted;
      EXPECT_EQ(std::system(command.c_str()), 0) << psdtest::readText(counted);
      EXPECT_EQ(psdtest::readText(counted), "0");
    }
    // Stored deflate blocks are larger than level 9's.
    EXPECT_GT(fileBytes(dir + "/level0.png").size(), fileBytes(dir + "/level9.png").size());
  }
}

}  // namespace
