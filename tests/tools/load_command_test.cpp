// psdfilter load: output formats and what they carry, the default depth
// rule, opaque alpha for files without a fourth channel, and failures.
// Expectations come from psd-tools' raw channels, PIL and ImageMagick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CompositeFixtures.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::CompositeImage;
using psdtest::shellQuoted;

// Runs psdfilter load through the shell on corpus files and on built ones, decodes what it wrote
// and compares the samples with a separate reading of the same file. psdfilter() goes through
// run(), which keeps standard output as bytes. parsePam() decodes PAM output, while PNG output is
// decoded by ImageMagick or a Python script. rawChannels() and interleaved() produce the expected
// samples. The files for error text, raw channels and images have fixed names in tempDir() and are
// overwritten, so each must be read before the next command that writes it.
struct CommandResult {
  int exitStatus = -1;
  std::vector<uint8_t> out;
  std::string err;
};

// Runs a shell command; standard output is kept, standard error goes to a file.
CommandResult run(const std::string& command) {
  CommandResult result;
  const std::string errFile = psdtest::tempDir() + "/stderr.txt";
  // The redirection is appended to the text, so in a pipeline it would cover the last command
  // only.
  result.out = psdtest::commandBytes(command + " 2>" + shellQuoted(errFile), &result.exitStatus);
  const std::vector<uint8_t> err = psdtest::readWholeFile(errFile);
  result.err.assign(err.begin(), err.end());
  return result;
}

// The shell splits the arguments, so callers must quote paths: corpus() already does, output()
// does not.
CommandResult psdfilter(const std::string& arguments) {
  return run(shellQuoted(PSD_TOOL_PATH) + " " + arguments);
}

std::string corpus(const std::string& name) { return shellQuoted(psdtest::corpusPath(name)); }

// Left unquoted because the same path is also opened, removed and tested directly; it needs
// shellQuoted only inside a command.
std::string output(const std::string& name) { return psdtest::tempDir() + "/" + name; }

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A PAM file: its header fields and its samples.
struct Pam {
  bool ok = false;
  int width = 0, height = 0, depth = 0, maxval = 0;
  std::string tupleType;
  std::vector<uint8_t> samples;
};

// Returns ok = false unless the bytes begin with "P7" and a newline and contain the end marker.
// The caller must check ok before using the other fields.
Pam parsePam(const std::vector<uint8_t>& bytes) {
  Pam pam;
  const std::string marker = "ENDHDR\n";
  const std::string text(bytes.begin(), bytes.end());
  // The first match is the real end of the header, since the samples come after it, even if they
  // happen to contain the same bytes.
  const size_t end = text.find(marker);
  if (text.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return pam;
  std::istringstream header(text.substr(3, end - 3));
  std::string key;
  // Keys may come in any order, and a word that is not one of these keys is skipped.
  while (header >> key) {
    if (key == "WIDTH")
      header >> pam.width;
    else if (key == "HEIGHT")
      header >> pam.height;
    else if (key == "DEPTH")
      header >> pam.depth;
    else if (key == "MAXVAL")
      header >> pam.maxval;
    else if (key == "TUPLTYPE")
      header >> pam.tupleType;
  }
  // Takes everything after the marker, so surplus bytes at the end of the file show up as a
  // difference in the samples.
  pam.samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end + marker.size()), bytes.end());
  pam.ok = true;
  return pam;
}

// psd-tools' raw channels of a corpus file, interleaved pixel by pixel
// (16-bit samples most significant byte first), for channels 0 .. count - 1.
struct Raw {
  CompositeImage image;
  std::vector<uint8_t> palette;
};

// The script writes one text line of seven numbers, then the palette, then the channels one after
// another, each channel complete before the next. The numbers on the first line are what locate
// the rest.
Raw rawChannels(const std::string& name) {
  Raw raw;
  const std::string out = output("raw.bin");
  const std::string command =
      "/usr/bin/python3 " + shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/psd_raw_channels.py") +
      " " + corpus(name) + " " + shellQuoted(out);
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(out);
  // Only the first newline ends the header; the binary data after it may contain the same byte
  // value.
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n') ++end;
  unsigned w = 0, h = 0, depth = 0, mode = 0, channels = 0, compression = 0, paletteBytes = 0;
  std::sscanf(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end)).c_str(),
              "%u %u %u %u %u %u %u", &w, &h, &depth, &mode, &channels, &compression, &paletteBytes);
  raw.image.width = w;
  raw.image.height = h;
  raw.image.depth = depth;
  raw.image.mode = mode;
  raw.image.storedChannels = static_cast<int32_t>(channels);
  size_t at = end + 1;
  raw.palette.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + paletteBytes));
  at += paletteBytes;
  const size_t channelBytes = static_cast<size_t>(raw.image.rowBytes()) * h;
  // Stops early when the data runs short, so channels never holds an incomplete channel.
  for (unsigned c = 0; c < channels && at + channelBytes <= bytes.size(); ++c, at += channelBytes) {
    raw.image.channels.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + channelBytes));
  }
  return raw;
}

// Turns separate channels into pixel order: for three channels the output runs c0 c1 c2 of the
// first pixel, then of the second, row by row. An opaqueFourth of 0 or more replaces channel 3
// without reading it, so the image need not have a fourth channel.
std::vector<uint8_t> interleaved(const CompositeImage& image, int32_t count, int opaqueFourth = -1) {
  std::vector<uint8_t> out;
  for (uint32_t r = 0; r < image.height; ++r) {
    for (uint32_t x = 0; x < image.width; ++x) {
      for (int32_t c = 0; c < count; ++c) {
        const uint32_t v =
            opaqueFourth >= 0 && c == 3 ? static_cast<uint32_t>(opaqueFourth) : image.sample(c, r, x);
        // Most significant byte first: 0x1234 becomes 0x12, 0x34. An opaqueFourth of 255 would
        // come out as 0x00, 0xFF here, so it suits 8-bit images only, which is how the tests use
        // it.
        if (image.depth == 16) out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
      }
    }
  }
  return out;
}

TEST(LoadCommand, PamCarriesTheChannelsAsDeliveredForEachDepth) {
  struct Case {
    const char* file;
    const char* options;
    const char* tupleType;
    int depth;
    int maxval;
    int32_t channels;
    int opaqueFourth;  // -1: channel 3 as stored
  };
  // With no option the tool picks the depth from the file, so a case with empty options also
  // checks that choice through the tuple type, depth and maxval.
  const Case cases[] = {
      {"1layer.psd", "", "RGB", 3, 255, 3, -1},
      // Its fourth channel is a saved selection, not transparency: opaque.
      {"colormodes-4x4_8bit_rgba.psd", "", "RGB_ALPHA", 4, 255, 4, 255},
      {"colormodes-4x4_8bit_rgb.psd", "--bpp 32", "RGB_ALPHA", 4, 255, 4, 255},  // no fourth channel: opaque
      {"colormodes-4x4_8bit_grayscale.psd", "", "GRAYSCALE", 1, 255, 1,
       -1},  // grey palette: resolved as grey
      {"colormodes-4x4_16bit_grayscale.psd", "", "GRAYSCALE", 1, 65535, 1, -1},
      {"colormodes-4x4_16bit_rgb.psd", "", "RGB", 3, 65535, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options);
    const std::string out = output("load.pam");
    const CommandResult result =
        psdfilter(std::string("load -q ") + c.options + " " + corpus(c.file) + " " + shellQuoted(out));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const Pam pam = parsePam(psdtest::readWholeFile(out));
    // The fields compared below mean nothing when the header was not parsed.
    ASSERT_TRUE(pam.ok);
    const Raw raw = rawChannels(c.file);
    EXPECT_EQ(pam.width, static_cast<int>(raw.image.width));
    EXPECT_EQ(pam.height, static_cast<int>(raw.image.height));
    EXPECT_EQ(pam.tupleType, c.tupleType);
    EXPECT_EQ(pam.depth, c.depth);
    EXPECT_EQ(pam.maxval, c.maxval);
    EXPECT_TRUE(pam.samples == interleaved(raw.image, c.channels, c.opaqueFourth));
  }
}

TEST(LoadCommand, PamResolvesPalettesToRgb) {
  // Indexed: each index through the file's palette. Bitmap: a set bit is
  // black, a clear one white.
  const std::string out = output("palette.pam");
  CommandResult result =
      psdfilter("load -q " + corpus("colormodes-4x4_8bit_index_color.psd") + " " + shellQuoted(out));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  Pam pam = parsePam(psdtest::readWholeFile(out));
  Raw raw = rawChannels("colormodes-4x4_8bit_index_color.psd");
  // Three tables of 256 bytes; the loop below indexes up to 767 and relies on this check.
  ASSERT_EQ(raw.palette.size(), 768u);
  EXPECT_EQ(pam.tupleType, "RGB");
  std::vector<uint8_t> expected;
  for (uint32_t r = 0; r < raw.image.height; ++r) {
    for (uint32_t x = 0; x < raw.image.width; ++x) {
      const uint32_t index = raw.image.sample(0, r, x);
      // The palette holds all first components, then all second, then all third: index 5 reads
      // bytes 5, 261 and 517.
      for (int c = 0; c < 3; ++c) expected.push_back(raw.palette[static_cast<size_t>(c) * 256 + index]);
    }
  }
  EXPECT_TRUE(pam.samples == expected);

  result = psdfilter("load -q " + corpus("colormodes-4x4_1bit_bitmap.psd") + " " + shellQuoted(out));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  pam = parsePam(psdtest::readWholeFile(out));
  raw = rawChannels("colormodes-4x4_1bit_bitmap.psd");
  EXPECT_EQ(pam.tupleType, "RGB");
  expected.clear();
  for (uint32_t r = 0; r < raw.image.height; ++r) {
    for (uint32_t x = 0; x < raw.image.width; ++x)
      expected.insert(expected.end(), 3, raw.image.sample(0, r, x) ? 0 : 255);
  }
  EXPECT_TRUE(pam.samples == expected);
}

TEST(LoadCommand, StandardOutputCarriesTheSamePam) {
  const std::string out = output("same.pam");
  ASSERT_EQ(psdfilter("load -q " + corpus("2layers.psd") + " " + shellQuoted(out)).exitStatus, 0);
  // A dash in place of the output name sends the image to standard output. It has no extension to
  // choose a format by, and the bytes must equal those of the .pam file.
  const CommandResult result = psdfilter("load -q " + corpus("2layers.psd") + " -");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(result.out == psdtest::readWholeFile(out));
}

TEST(LoadCommand, PngKeepsPalettesAsPalettes) {
  for (const char* file : {"colormodes-4x4_8bit_index_color.psd", "colormodes-4x4_1bit_bitmap.psd"}) {
    SCOPED_TRACE(file);
    const std::string out = output("palette.png");
    ASSERT_EQ(psdfilter(std::string("load -q ") + corpus(file) + " " + shellQuoted(out)).exitStatus, 0);
    const CommandResult probe =
        run("/usr/bin/python3 " + shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/tools/png_palette.py") +
            " " + shellQuoted(out));
    ASSERT_EQ(probe.exitStatus, 0) << probe.err;
    std::istringstream lines(std::string(probe.out.begin(), probe.out.end()));
    std::string mode, entries, indices;
    int width = 0, height = 0, count = 0;
    // The script prints three lines: mode, width, height and entry count; then the entries as
    // r,g,b separated by spaces; then the indices as two hex digits per pixel with nothing between
    // them. Reading with >> leaves the first newline in place, so a getline has to consume it.
    lines >> mode >> width >> height >> count;
    // P is PIL's name for an image with a palette.
    EXPECT_EQ(mode, "P");
    std::getline(lines, entries);  // rest of the first line
    std::getline(lines, entries);
    std::getline(lines, indices);
    const Raw raw = rawChannels(file);
    std::string expectedEntries, expectedIndices;
    char hex[8];
    if (raw.image.mode == psdtest::MODE_INDEXED) {
      EXPECT_EQ(count, 256);
      // The three components of entry i lie 256 bytes apart, so entry 1 is made of bytes 1, 257
      // and 513.
      for (int i = 0; i < 256; ++i) {
        expectedEntries += (i ? " " : "") + std::to_string(raw.palette[static_cast<size_t>(i)]) + "," +
                           std::to_string(raw.palette[256 + static_cast<size_t>(i)]) + "," +
                           std::to_string(raw.palette[512 + static_cast<size_t>(i)]);
      }
    } else if (raw.image.mode == psdtest::MODE_BITMAP) {
      EXPECT_EQ(count, 2);
      // White is entry 0 and black entry 1, so the stored bit is itself the index and the loop
      // below needs no inversion.
      expectedEntries = "255,255,255 0,0,0";
    } else {
      EXPECT_EQ(count, 256);
      for (int i = 0; i < 256; ++i)
        expectedEntries +=
            (i ? " " : "") + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(i);
    }
    for (uint32_t r = 0; r < raw.image.height; ++r) {
      for (uint32_t x = 0; x < raw.image.width; ++x) {
        // Always two digits for a sample up to 255, so 10 becomes "0a" and the string lines up
        // with the script's.
        std::snprintf(hex, sizeof hex, "%02x", raw.image.sample(0, r, x));
        expectedIndices += hex;
      }
    }
    EXPECT_EQ(entries, expectedEntries);
    EXPECT_EQ(indices, expectedIndices);
  }
}

TEST(LoadCommand, PngPixelsEqualTheRawChannels) {
  struct Case {
    const char* file;
    const char* map;
    int bits;
    int32_t channels;
    int opaqueFourth;  // -1: channel 3 as stored
  };
  // The fourth channel of the RGBA file is a saved selection: opaque.
  for (const Case& c :
       {Case{"1layer.psd", "rgb", 8, 3, -1}, Case{"colormodes-4x4_8bit_rgba.psd", "rgba", 8, 4, 255},
        Case{"colormodes-4x4_16bit_rgb.psd", "rgb", 16, 3, -1},
        Case{"colormodes-4x4_16bit_grayscale.psd", "gray", 16, 1, -1}}) {
    SCOPED_TRACE(c.file);
    const std::string out = output("pixels.png");
    ASSERT_EQ(psdfilter(std::string("load -q ") + corpus(c.file) + " " + shellQuoted(out)).exitStatus, 0);
    // Has ImageMagick write bare samples without a header, in pixel order and with the high byte
    // first at 16 bits, which is the layout interleaved() produces.
    const CommandResult decoded = run("convert " + shellQuoted(out) + " -depth " + std::to_string(c.bits) +
                                      " -endian MSB " + c.map + ":-");
    ASSERT_EQ(decoded.exitStatus, 0) << decoded.err;
    EXPECT_TRUE(decoded.out == interleaved(rawChannels(c.file).image, c.channels, c.opaqueFourth));
  }
}

TEST(LoadCommand, FailuresReportTheStatusAndLeaveNoOutput) {
  // A composite marked as ZIP whose data is no zlib stream, a truncated file, depths that
  // would not give a correct picture of the file (32-bit float loads at 16-bit depths).
  CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 4, 3);
  // Written with compression 1, run-length coding; only the marker is changed below, so the data
  // still holds run-length rows.
  std::vector<uint8_t> zip = psdtest::compositeFile(image, 1);
  // The compression word is the two bytes just before the image data, so this is its low byte.
  zip[psdtest::imageDataOffset() - 1] = 2;
  const std::string zipPath = psdtest::writeTempFile(zip, "zip");
  std::vector<uint8_t> cut = psdtest::compositeFile(image, 0);
  // Uncompressed data that ends 5 bytes early.
  cut.resize(cut.size() - 5);
  const std::string cutPath = psdtest::writeTempFile(cut, "cut");
  struct Case {
    std::string arguments;
    const char* message;
  };
  const std::string out = output("failed.png");
  // The first two fail on the file's data and report a status. The other three ask for a depth the
  // file does not load at, and the message lists the depths that it does.
  const Case cases[] = {
      {shellQuoted(zipPath), "(status -9)"},
      {shellQuoted(cutPath), "(status -7)"},
      {"--bpp 4 " + corpus("1layer.psd"), "cannot load at 4 bits per pixel; this file loads at 24, 32 or 48"},
      {"--bpp 16 " + corpus("colormodes-4x4_8bit_cmyk.psd"), "this file loads at 24 or 48"},
      {"--bpp 24 " + corpus("32bit5x5.psd"), "this file loads at 48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // All cases write to the same name, so a file from an earlier run would make the last check
    // fail for the wrong reason.
    std::remove(out.c_str());
    const CommandResult result = psdfilter("load -q " + c.arguments + " " + shellQuoted(out));
    EXPECT_EQ(result.exitStatus, 1);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(result.err.rfind("psdfilter load: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(exists(out));
  }
}

TEST(LoadCommand, UsageErrorsExitWith2) {
  // In turn: no operands, no output name, an output ending in .bmp, a depth of 12, and --alpha on
  // a load without --layer. A depth of 12 is refused as usage, while --bpp 4 in the test above is
  // a valid option that does not suit the file and exits with 1.
  for (const std::string& arguments :
       {std::string("load"), "load " + corpus("1layer.psd"), "load " + corpus("1layer.psd") + " out.bmp",
        "load --bpp 12 " + corpus("1layer.psd") + " " + shellQuoted(output("x.png")),
        "load --alpha a.png " + corpus("1layer.psd") + " " + shellQuoted(output("x.png"))}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(psdfilter(arguments).exitStatus, 2);
  }
  // Help that was asked for is no error: it goes to standard output with status 0.
  const CommandResult help = psdfilter("load --help");
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(std::string(help.out.begin(), help.out.end()).find("--bpp"), std::string::npos);
}

}  // namespace
