// Files written by `psdfilter save` at 1, 8 and 24 bits, read back by two
// independent readers, ImageMagick and psd-tools, with the same pixels and
// the same resolution. The inputs are made here, pixel by pixel.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SaveHelpers.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::shellQuoted;

// An RGB image, three bytes a pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Runs a shell command; its standard output, and its exit status.
int runCommand(const std::string& command, std::string* output) {
  // Starts at -1, so a status that was never filled in cannot pass for success.
  int status = -1;
  *output = psdtest::commandOutput(command, &status);
  return status;
}

// The file name depends on stem alone: a second call with the same stem and directory overwrites
// the first file. p.rgb has to hold width * height * 3 bytes, because the header is written from
// the dimensions and the data from the vector.
std::string writePam(const Picture& p, const std::string& stem) {
  const std::string path = psdtest::tempDir() + "/" + stem + ".pam";
  std::ofstream out(path, std::ios::binary);
  out << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height
      << "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  // The samples start right behind the newline of ENDHDR, row by row with no padding. The stream
  // closes when the function returns, so the file is complete before a caller hands its path to a
  // command.
  out.write(reinterpret_cast<const char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
  return path;
}

Picture photoLike(int width, int height) {
  Picture p{width, height, psdtest::photoLikeBytes(width, height, 3, 17)};
  return p;
}

// At most 200 colours: an 8-bit save keeps them exactly.
Picture fewColours(int width, int height) {
  Picture p{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Blocks of 3 by 2 pixels share one k. For x = 10, y = 5, k is 3 + 2 * 7 = 17, which gives
      // the colour (117, 238, 187). The second channel, 255 - k, differs for each k, so the number
      // of colours equals the number of k values.
      const int k = (x / 3 + y / 2 * 7) % 200;
      p.rgb.push_back(static_cast<uint8_t>(k * 37 % 256));
      p.rgb.push_back(static_cast<uint8_t>(255 - k));
      p.rgb.push_back(static_cast<uint8_t>(k * 11 % 256));
    }
  }
  return p;
}

// Black and white only: a 1-bit save keeps it exactly.
Picture blackAndWhite(int width, int height) {
  Picture p{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The squared term makes the pattern uneven along a row, so shifted or mirrored bits show
      // up. Row 0 begins black, black, white, black, black, white, black.
      const uint8_t v = ((x * x + y * 3) % 7 < 3) ? 0 : 255;
      p.rgb.insert(p.rgb.end(), {v, v, v});
    }
  }
  return p;
}

std::string toolPath() { return PSD_TOOL_PATH; }

// Saves input as PSD; the exit status of the tool.
int savePsd(const std::string& input, const std::string& output, int bpp) {
  // The tool's messages are collected here and dropped; callers judge by the exit status.
  std::string out;
  return runCommand(shellQuoted(toolPath()) + " save --quiet --bpp " + std::to_string(bpp) + " " +
                        shellQuoted(input) + " " + shellQuoted(output) + " 2>&1",
                    &out);
}

// The composite as ImageMagick reads it: RGB bytes, or empty.
std::vector<uint8_t> imageMagickPixels(const std::string& psd) {
  std::string out;
  // "[0]" selects the first image of the file, the composite, and is inside the quotes so that the
  // shell does not take it as a pattern. "-depth 8 rgb:-" sends bare samples, three bytes a pixel,
  // to standard output.
  if (runCommand("convert " + shellQuoted(psd + "[0]") + " -depth 8 rgb:- 2>/dev/null", &out) != 0) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::string imageMagickResolution(const std::string& psd) {
  std::string out;
  // The exit status is not looked at: callers compare the whole string, and a failed identify does
  // not produce the expected one.
  runCommand("identify -format '%x %y %U' " + shellQuoted(psd + "[0]") + " 2>/dev/null", &out);
  return out;
}

// psd-tools: "W H", the ResolutionInfo integer parts, then the composite as
// RGB bytes in hex, one line each.
struct PsdToolsView {
  // Becomes true after every field has been parsed. While it is false the other fields may be
  // partly filled and mean nothing.
  bool ok = false;
  int width = 0, height = 0;
  int xDpi = 0, yDpi = 0;
  // The image mode as Pillow names it, taken before the conversion to RGB: "RGB", "P" for a
  // palette or "1" for a bitmap.
  std::string mode;
  std::vector<uint8_t> rgb;
};

// Writes a small Python script, runs it on the file and parses what it prints as tokens separated
// by white space. A failed command or a missing token returns a view with ok still false.
PsdToolsView psdToolsRead(const std::string& psd) {
  const std::string script = psdtest::tempDir() + "/read_psd.py";
  {
    // The inner block closes the stream, and so flushes the script to disk, before Python is
    // started on it.
    std::ofstream s(script);
    // Resource 1005 stores its resolutions as 16.16 fixed point, and the shift drops the fraction:
    // 300 dpi is stored as 19660800 and prints as 300, while 299.99 would print as 299. Converting
    // to RGB lets every depth be compared with the same three-byte pixels.
    s << "import sys\n"
         "from psd_tools import PSDImage\n"
         "p = PSDImage.open(sys.argv[1])\n"
         "r = p.image_resources.get_data(1005)\n"
         "im = p.topil()\n"
         "print(p.width, p.height)\n"
         "print(r.horizontal >> 16, r.vertical >> 16)\n"
         "print(im.mode)\n"
         "print(im.convert('RGB').tobytes().hex())\n";
  }
  PsdToolsView v;
  std::string out;
  if (runCommand("/usr/bin/python3 " + shellQuoted(script) + " " + shellQuoted(psd) + " 2>/dev/null", &out) !=
      0)
    return v;
  std::istringstream in(out);
  std::string hex;
  // The order of the extractions must match the order of the script's print calls. An image
  // without pixels prints an empty hex line, so the last extraction fails and ok stays false.
  if (!(in >> v.width >> v.height >> v.xDpi >> v.yDpi >> v.mode >> hex)) return v;
  // Two hex digits make one byte, so "ff" becomes 255.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    v.rgb.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  v.ok = true;
  return v;
}

// ImageMagick of this vintage refuses every indexed PSD, the corpus's own
// included: then it cannot judge ours either.
bool imageMagickReadsIndexedFiles() {
  // An empty result stands for any failure of convert on this file, whatever the cause.
  return !imageMagickPixels(psdtest::corpusPath("colormodes-4x4_8bit_index_color.psd")).empty();
}

struct InteropCase {
  const char* name;
  int bpp;
  // Called by the test with the case's width and a height of 31, so the table holds no pixel data.
  Picture (*make)(int, int);
  int width;
  const char* psdToolsMode;  // null: psd-tools is not asked
};

class WriterInterop : public ::testing::TestWithParam<InteropCase> {};

// Saves one generated picture and compares it in full with what each reader returns. The psd-tools
// checks come first because the ImageMagick part may end the test with a skip.
TEST_P(WriterInterop, PeersReadTheSamePixelsAndResolution) {
  const InteropCase& c = GetParam();
  const Picture picture = c.make(c.width, 31);
  // The case name is part of both file names, which keeps the cases from overwriting each other's
  // files.
  const std::string input = writePam(picture, std::string("in-") + c.name);
  const std::string output = psdtest::tempDir() + "/out-" + c.name + ".psd";
  ASSERT_EQ(savePsd(input, output, c.bpp), 0);

  if (c.psdToolsMode != nullptr) {
    const PsdToolsView tools = psdToolsRead(output);
    ASSERT_TRUE(tools.ok) << "psd-tools could not read " << output;
    EXPECT_EQ(tools.width, picture.width);
    EXPECT_EQ(tools.height, picture.height);
    EXPECT_EQ(tools.mode, c.psdToolsMode);
    // A PAM carries no resolution: 72 dpi.
    EXPECT_EQ(tools.xDpi, 72);
    EXPECT_EQ(tools.yDpi, 72);
    EXPECT_EQ(tools.rgb, picture.rgb) << "psd-tools pixels differ";
  }

  // Skipping at this point leaves the psd-tools results standing: an expectation that failed above
  // still fails the test.
  if (c.bpp == 8 && !imageMagickReadsIndexedFiles()) {
    GTEST_SKIP() << "this ImageMagick reads no indexed PSD file (not even the corpus's)";
  }
  EXPECT_EQ(imageMagickPixels(output), picture.rgb) << "ImageMagick pixels differ";
  EXPECT_EQ(imageMagickResolution(output), "72 72 PixelsPerInch");
}

// The two bitmap widths differ in row packing. 56 pixels fill exactly 7 bytes, while 53 need 7
// bytes with 3 spare bits, and 53 / 8 rounded down is 6.
INSTANTIATE_TEST_SUITE_P(Depths, WriterInterop,
                         ::testing::Values(InteropCase{"rgb24", 24, photoLike, 53, "RGB"},
                                           InteropCase{"indexed8", 8, fewColours, 53, "P"},
                                           InteropCase{"bitmap1", 1, blackAndWhite, 56, "1"},
                                           // psd-tools takes a bitmap row as width / 8 bytes,
                                           // rounded down, and so reads no file whose width is
                                           // not a multiple of 8; ImageMagick judges this one.
                                           InteropCase{"bitmap1OddWidth", 1, blackAndWhite, 53, nullptr}),
                         [](const auto& p) { return std::string(p.param.name); });

// The PNG's pHYs (pixels per metre) becomes the file's resolution in dots
// per inch, rounded.
TEST(WriterInteropResolution, PngResolutionReachesBothPeers) {
  // Pixels are not compared in this test, so a photo-like picture will do even at 1 and 8 bits,
  // where its colours change.
  const Picture picture = photoLike(24, 10);  // a multiple of 8 for psd-tools' 1-bit reader
  const std::string pam = writePam(picture, "dpi-in");
  // PNG stores whole pixels per metre, so the value does not come back exactly. 300 dpi is
  // 11811.02 per metre; stored as 11811 it is 299.9994 dpi. Without rounding, the integer part
  // that psdToolsRead reports would be 299.
  for (const int dpi : {300, 96, 150}) {
    SCOPED_TRACE(dpi);
    const std::string png = psdtest::tempDir() + "/dpi-" + std::to_string(dpi) + ".png";
    std::string out;
    // "-units PixelsPerInch" gives the density its meaning; convert turns it into pixels per metre
    // when it writes the PNG.
    ASSERT_EQ(runCommand("convert " + shellQuoted(pam) + " -units PixelsPerInch -density " +
                             std::to_string(dpi) + " " + shellQuoted(png) + " 2>&1",
                         &out),
              0)
        << out;
    for (const int bpp : {1, 8, 24}) {
      SCOPED_TRACE(bpp);
      // Resolution and depth are both in the name, so each of the nine combinations has its own
      // file.
      const std::string psd =
          psdtest::tempDir() + "/dpi-" + std::to_string(dpi) + "-" + std::to_string(bpp) + ".psd";
      ASSERT_EQ(savePsd(png, psd, bpp), 0);
      const PsdToolsView tools = psdToolsRead(psd);
      ASSERT_TRUE(tools.ok);
      EXPECT_EQ(tools.xDpi, dpi);
      EXPECT_EQ(tools.yDpi, dpi);
      // Goes on with the next depth instead of skipping, since a skip would end the whole test and
      // leave the remaining combinations unchecked.
      if (bpp == 8 && !imageMagickReadsIndexedFiles()) continue;
      EXPECT_EQ(imageMagickResolution(psd),
                std::to_string(dpi) + " " + std::to_string(dpi) + " PixelsPerInch");
    }
  }
}

// A palette PNG keeps its own palette, entry for entry, in an 8-bit save.
TEST(WriterInteropPalette, PalettePngKeepsItsPalette) {
  // At 30 by 20, k runs from 0 to 9 + 63 = 72, so there are 73 colours and the palette PNG can
  // hold them all without quantising.
  const Picture picture = fewColours(30, 20);
  const std::string pam = writePam(picture, "palette-in");
  const std::string png = psdtest::tempDir() + "/palette.png";
  std::string out;
  ASSERT_EQ(
      runCommand("convert " + shellQuoted(pam) + " -type Palette PNG8:" + shellQuoted(png) + " 2>&1", &out),
      0)
      << out;
  // The PNG's palette and the PSD's as the peers read them.
  const std::string script = psdtest::tempDir() + "/palettes.py";
  {
    std::ofstream s(script);
    // The PSD palette is cut to the number of entries Pillow reports for the PNG, so further
    // entries in the PSD do not count. The last line compares the pixels as well, because equal
    // palettes do not show that the indices are right.
    s << "import sys\n"
         "from PIL import Image\n"
         "from psd_tools import PSDImage\n"
         "png = Image.open(sys.argv[1])\n"
         "n = len(png.getpalette()) // 3\n"
         "print(bytes(png.getpalette()[:3 * n]).hex())\n"
         "print(bytes(PSDImage.open(sys.argv[2]).topil().getpalette()[:3 * n]).hex())\n"
         "print(png.convert('RGB').tobytes() == "
         "PSDImage.open(sys.argv[2]).topil().convert('RGB').tobytes())\n";
  }
  const std::string psd = psdtest::tempDir() + "/palette.psd";
  ASSERT_EQ(savePsd(png, psd, 8), 0);
  ASSERT_EQ(
      runCommand("/usr/bin/python3 " + shellQuoted(script) + " " + shellQuoted(png) + " " + shellQuoted(psd),
                 &out),
      0)
      << out;
  std::istringstream in(out);
  std::string pngPalette, psdPalette, samePixels;
  ASSERT_TRUE(in >> pngPalette >> psdPalette >> samePixels) << out;
  EXPECT_FALSE(pngPalette.empty());
  EXPECT_EQ(psdPalette, pngPalette);
  // "True" is how Python prints the result of the pixel comparison.
  EXPECT_EQ(samePixels, "True");
}

// Images beyond 256 colours are quantised: the peers read an indexed file
// whose colours stay close to the original.
TEST(WriterInteropQuantised, ManyColoursAreQuantisedCloseToTheOriginal) {
  // Each of the 4096 pixels has its own colour, far more than a palette of 256 can hold. The
  // largest sample is 63 * 4 = 252, so the casts lose nothing.
  Picture picture{64, 64, {}};
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      picture.rgb.insert(picture.rgb.end(), {uint8_t(x * 4), uint8_t(y * 4), uint8_t((x + y) * 2)});
    }
  }
  const std::string pam = writePam(picture, "many-colours");
  const std::string psd = psdtest::tempDir() + "/many-colours.psd";
  ASSERT_EQ(savePsd(pam, psd, 8), 0);
  const PsdToolsView tools = psdToolsRead(psd);
  ASSERT_TRUE(tools.ok);
  EXPECT_EQ(tools.mode, "P");
  // Must stop the test on a mismatch, because the loop below indexes both vectors with one
  // counter.
  ASSERT_EQ(tools.rgb.size(), picture.rgb.size());
  double error = 0;
  // The sum runs over 12288 samples, so the limit of 8.0 is a mean difference per channel. Single
  // pixels may be further off than that.
  for (size_t i = 0; i < picture.rgb.size(); ++i) error += std::abs(int{tools.rgb[i]} - int{picture.rgb[i]});
  EXPECT_LT(error / static_cast<double>(picture.rgb.size()), 8.0);
}

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------
struct UsageCase {
  const char* name;
  const char* arguments;  // behind "save"; IN and OUT are appended as {in} {out}
  // In the table below, 0 is a completed save or the help, 1 an input that cannot be read, and 2 a
  // command line that is refused.
  int exitStatus;
  bool writes;  // OUT exists afterwards
};

class WriterCommandLine : public ::testing::TestWithParam<UsageCase> {};

// Fills the placeholders in the case's arguments, runs the tool through the shell, then checks the
// exit status and whether an output file is there.
TEST_P(WriterCommandLine, ExitStatusFollowsTheContract) {
  const UsageCase& c = GetParam();
  const std::string in = writePam(photoLike(8, 8), "usage-in");
  // Named after the case, so that a file written by another case does not disturb the check for
  // existence.
  const std::string out = psdtest::tempDir() + "/usage-" + c.name + ".psd";
  std::string arguments = c.arguments;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
    // Replaces every occurrence, since a case may name the input twice, as bitmapWithLayer does.
    // The search restarts at the front each time, so a value must not contain its own placeholder
    // or the loop would not end.
    for (size_t at = arguments.find(key); at != std::string::npos; at = arguments.find(key)) {
      arguments.replace(at, key.size(), shellQuoted(value));
    }
  }
  std::string output;
  EXPECT_EQ(runCommand(shellQuoted(toolPath()) + " save " + arguments + " 2>&1", &output), c.exitStatus)
      << output;
  EXPECT_EQ(psdtest::fileExists(out), c.writes) << output;
}

// The refusals with status 2 use an input that exists, so they come from the arguments alone.
// missingInput is the reverse: its arguments are well formed and the file is absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterCommandLine,
    ::testing::Values(UsageCase{"defaults", "{in} {out}", 0, true}, UsageCase{"help", "--help", 0, false},
                      UsageCase{"depth4", "--bpp 4 {in} {out}", 2, false},
                      UsageCase{"depth32", "--bpp 32 {in} {out}", 2, false},
                      UsageCase{"noOutput", "{in}", 2, false},
                      UsageCase{"unknownOption", "--colour {in} {out}", 2, false},
                      UsageCase{"bitmapWithLayer", "--bpp 1 --layer {in} {in} {out}", 2, false},
                      UsageCase{"missingInput", "/nonexistent/in.png {out}", 1, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Inputs the tool cannot read end with exit status 1 and a message that
// names the input; nothing is written.
struct BadInput {
  const char* name;
  // A function rather than ready bytes, because truncatedPng has to run convert, which should
  // happen when the test runs and not while the table is built.
  std::vector<uint8_t> (*make)();
};

std::vector<uint8_t> notAnImage() { return {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}; }

// Returns an empty vector if convert fails; the test treats that as a failed setup.
std::vector<uint8_t> truncatedPng() {
  const std::string pam = writePam(photoLike(30, 30), "truncate-src");
  const std::string png = psdtest::tempDir() + "/truncate-src.png";
  std::string out;
  if (runCommand("convert " + shellQuoted(pam) + " PNG24:" + shellQuoted(png), &out) != 0) return {};
  std::vector<uint8_t> bytes = psdtest::readWholeFile(png);
  // The front half still begins with the PNG signature, so the data is recognisable as PNG, but
  // the end of the file, with its closing chunk, is gone.
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// Appends dataBytes samples of 0x80 to the header. The count is independent of the header's
// dimensions, so callers can make the two disagree.
std::vector<uint8_t> pamText(const std::string& header, size_t dataBytes) {
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.resize(bytes.size() + dataBytes, 0x80);
  return bytes;
}
std::vector<uint8_t> shortPam() {
  // 4 * 4 * 3 samples are 48 bytes, so the data is one byte short.
  return pamText("P7\nWIDTH 4\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 47);
}
std::vector<uint8_t> pamOfDepth5() {
  // The five data bytes match 1 * 1 * 5, which leaves the depth as the sole reason to refuse the
  // file.
  return pamText("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", 5);
}
std::vector<uint8_t> pamOfWidth0() {
  // No data follows, in agreement with a width of 0, so the refusal has to come from the dimension
  // itself.
  return pamText("P7\nWIDTH 0\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 0);
}
std::vector<uint8_t> pamHugeSize() {
  // Each side fits a signed 32-bit integer, but 2000000000 * 2000000000 * 4 is 1.6e19, beyond a
  // signed 64-bit one. Just 16 bytes of data follow.
  return pamText("P7\nWIDTH 2000000000\nHEIGHT 2000000000\nDEPTH 4\nMAXVAL 255\nENDHDR\n", 16);
}

class WriterBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(WriterBadInput, IsRefusedWithItsNameInTheMessage) {
  const std::vector<uint8_t> bytes = GetParam().make();
  // An empty vector means the input could not be made. An empty file would be a different bad
  // input from the one the case names.
  ASSERT_FALSE(bytes.empty());
  const std::string input = psdtest::writeTempFile(bytes, std::string("bad-") + GetParam().name);
  const std::string output = psdtest::tempDir() + "/bad-" + GetParam().name + ".psd";
  std::string message;
  EXPECT_EQ(runCommand(
                shellQuoted(toolPath()) + " save " + shellQuoted(input) + " " + shellQuoted(output) + " 2>&1",
                &message),
            1);
  // rfind with position 0 can match at the very start and nowhere else, so this tests for a prefix
  // without searching the rest of the message.
  EXPECT_EQ(message.rfind("psdfilter save: " + input + ": ", 0), 0u) << message;
  EXPECT_FALSE(psdtest::fileExists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WriterBadInput,
    ::testing::Values(BadInput{"notAnImage", notAnImage}, BadInput{"truncatedPng", truncatedPng},
                      BadInput{"shortPam", shortPam}, BadInput{"pamOfDepth5", pamOfDepth5},
                      BadInput{"pamOfWidth0", pamOfWidth0}, BadInput{"pamHugeSize", pamHugeSize}),
    [](const auto& p) { return std::string(p.param.name); });

// An RGBA picture as PAM (RGB_ALPHA).
std::string writeRgbaPam(int width, int height, const std::vector<uint8_t>& rgba, const std::string& stem) {
  const std::string path = psdtest::tempDir() + "/" + stem + ".pam";
  std::ofstream out(path, std::ios::binary);
  out << "P7\nWIDTH " << width << "\nHEIGHT " << height
      << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  out.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
  return path;
}

// Layers given on the command line reach psd-tools with their position,
// name, blend settings and pixels (transparency included).
TEST(WriterInteropLayers, LayersReachPsdTools) {
  // Saves a document with two layers, one given with position and name and one by its path alone,
  // then reads both back in the order of the options.
  const std::string document = writePam(photoLike(40, 30), "layers-doc");
  std::vector<uint8_t> rgba;
  // Alpha runs from 0 at the first pixel to 9 * 25 + 7 = 232 at the last. The first pixel is fully
  // transparent yet has the colour (0, 0, 99), and the comparison below requires that colour to
  // survive as well.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x)
      rgba.insert(rgba.end(), {uint8_t(x * 20), uint8_t(y * 30), 99, uint8_t(x * 25 + y)});
  }
  const std::string withAlpha = writeRgbaPam(10, 8, rgba, "layer-alpha");
  const Picture opaque = fewColours(4, 4);
  const std::string plain = writePam(opaque, "layer-plain");
  const std::string psd = psdtest::tempDir() + "/layers.psd";
  std::string output;
  // The layer argument ":5,6:Sky" behind the path gives left 5, top 6 and the name. The second
  // layer has neither, which tests the default position.
  const int status = runCommand(shellQuoted(toolPath()) + " save --quiet --layer " +
                                    shellQuoted(withAlpha + ":5,6:Sky") + " --layer " + shellQuoted(plain) +
                                    " " + shellQuoted(document) + " " + shellQuoted(psd) + " 2>&1",
                                &output);
  ASSERT_EQ(status, 0) << output;
  const std::string script = psdtest::tempDir() + "/layers.py";
  {
    std::ofstream s(script);
    // Each layer prints one line of eight tokens. Blanks in a name become underscores because the
    // parser below splits at white space, and repr puts quotes around it, hence 'Sky' with quotes
    // in the expectation. The blend mode is decoded if it comes as bytes, so both forms print
    // alike.
    s << "import sys\n"
         "from psd_tools import PSDImage\n"
         "for layer in PSDImage.open(sys.argv[1]):\n"
         "    # The name field's length byte is 255, so readers take its zero\n"
         "    # padding into the name: compare up to the first zero byte.\n"
         "    name = layer.name.split('\\x00')[0].replace(' ', '_')\n"
         "    print(repr(name), layer.left, layer.top, layer.width, layer.height, layer.opacity,\n"
         "          layer.blend_mode.value.decode() if isinstance(layer.blend_mode.value, bytes) else "
         "layer.blend_mode.value,\n"
         "          layer.topil().convert('RGBA').tobytes().hex())\n";
  }
  ASSERT_EQ(runCommand("/usr/bin/python3 " + shellQuoted(script) + " " + shellQuoted(psd) + " 2>&1", &output),
            0)
      << output;
  std::istringstream in(output);
  std::string hex;
  auto bytesOf = [](const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
  };
  std::string name, blend;
  int left, top, width, height, opacity;
  // Stops the test if any field is missing, so the integers are not read before they have values.
  ASSERT_TRUE(in >> name >> left >> top >> width >> height >> opacity >> blend >> hex) << output;
  EXPECT_EQ(name, "'Sky'");
  EXPECT_EQ(left, 5);
  EXPECT_EQ(top, 6);
  EXPECT_EQ(width, 10);
  EXPECT_EQ(height, 8);
  EXPECT_EQ(opacity, 255);
  // "norm" is the PSD key for the normal blend mode.
  EXPECT_EQ(blend, "norm");
  EXPECT_EQ(bytesOf(hex), rgba);
  // Reads the second layer's line into the same variables, so the checks of the first layer must
  // be finished by now.
  ASSERT_TRUE(in >> name >> left >> top >> width >> height >> opacity >> blend >> hex) << output;
  EXPECT_EQ(left, 0);
  EXPECT_EQ(top, 0);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 4);
  // The second layer came from an RGB file without alpha, so each pixel is expected back fully
  // opaque, with 255 added.
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < opaque.rgb.size(); i += 3) {
    expected.insert(expected.end(), {opaque.rgb[i], opaque.rgb[i + 1], opaque.rgb[i + 2], 255});
  }
  EXPECT_EQ(bytesOf(hex), expected);
}

// ---------------------------------------------------------------------------
// PNG flavours: whatever the PNG's colour type and depth, the 24-bit file
// holds what ImageMagick shows of the PNG flattened over white.
// ---------------------------------------------------------------------------
struct PngFlavour {
  const char* name;
  const char* options;  // ImageMagick options that make the flavour
  // Also sets the tolerance: one step with transparency, none without.
  bool withAlpha;       // made from a picture with transparency
};

class WriterPngFlavours : public ::testing::TestWithParam<PngFlavour> {};

// Makes the PNG, lets ImageMagick flatten it over white and compares that with the saved PSD as
// psd-tools reads it.
TEST_P(WriterPngFlavours, SavedPixelsMatchThePngFlattenedOverWhite) {
  const PngFlavour& f = GetParam();
  // An odd width leaves spare bits in packed rows: at 1 bit a pixel, 37 pixels take 5 bytes with 3
  // bits unused.
  const int width = 37;
  const int height = 21;
  std::string pam;
  if (f.withAlpha) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The third channel wraps in the cast: 36 * 20 = 720 becomes 208. The alpha at x = 10, y =
        // 5 is (130 + 145) % 256 = 19.
        rgba.insert(rgba.end(),
                    {uint8_t(x * 7), uint8_t(200 - y * 5), uint8_t(x * y), uint8_t((x * 13 + y * 29) % 256)});
      }
    }
    pam = writeRgbaPam(width, height, rgba, std::string("flavour-") + f.name);
  } else {
    pam = writePam(photoLike(width, height), std::string("flavour-") + f.name);
  }
  const std::string png = psdtest::tempDir() + "/flavour-" + f.name + ".png";
  std::string out;
  // The options end with the format prefix, which goes right before the name.
  ASSERT_EQ(runCommand("convert " + shellQuoted(pam) + " " + f.options + shellQuoted(png) + " 2>&1", &out), 0)
      << out;
  std::string expected;
  // The reference comes from the PNG and not from the source picture, so colours lost in making a
  // palette or grey flavour do not count against the tool. Removing alpha blends with white, and
  // switching it off leaves three bytes a pixel.
  ASSERT_EQ(runCommand("convert " + shellQuoted(png) +
                           " -background white -alpha remove -alpha off -depth 8 rgb:- 2>/dev/null",
                       &expected),
            0);
  // 37 * 21 * 3 = 2331 bytes. Grey flavours must arrive as three channels too, or the comparison
  // by index would not line up.
  ASSERT_EQ(expected.size(), size_t(width) * height * 3);
  const std::string psd = psdtest::tempDir() + "/flavour-" + f.name + ".psd";
  ASSERT_EQ(savePsd(png, psd, 24), 0);
  const PsdToolsView tools = psdToolsRead(psd);
  ASSERT_TRUE(tools.ok);
  ASSERT_EQ(tools.rgb.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // The reference is held in a string, whose char may be signed: without the cast a sample of
    // 200 could count as -56. Keeping the largest difference instead of a mean makes one wrong
    // sample enough to fail.
    worst = std::max(worst, std::abs(int{tools.rgb[i]} - int{static_cast<uint8_t>(expected[i])}));
  }
  // Compositing rounds differently by one step at most.
  EXPECT_LE(worst, f.withAlpha ? 1 : 0);
}

// The 16-bit flavours start from 8-bit samples, widened from v to v * 257, so reducing them to 8
// bits gives v again. That is why rgb16 can be held to an exact match.
INSTANTIATE_TEST_SUITE_P(
    Flavours, WriterPngFlavours,
    ::testing::Values(
        PngFlavour{"rgb8", "PNG24:", false}, PngFlavour{"rgb16", "-depth 16 PNG48:", false},
        PngFlavour{"interlaced", "-interlace PNG PNG24:", false},
        PngFlavour{"grey8", "-colorspace Gray -define png:color-type=0 -define png:bit-depth=8 PNG:", false},
        PngFlavour{
            "grey1",
            "-colorspace Gray -threshold 50% -define png:color-type=0 -define png:bit-depth=1 PNG:", false},
        PngFlavour{"palette", "PNG8:", false}, PngFlavour{"rgba", "PNG32:", true},
        PngFlavour{"rgba16", "-depth 16 PNG64:", true},
        PngFlavour{"greyAlpha", "-colorspace Gray -define png:color-type=4 PNG:", true},
        PngFlavour{"paletteWithTransparency", "PNG8:", true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
