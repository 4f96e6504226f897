// psdfilter's resource limits against hostile files: a picture whose pixels
// would fill the disk, a layer far larger than its file, an image header
// that promises gigabytes the file does not hold. Each command runs under an
// address-space limit of 1 GiB and must refuse with a message that names the
// limit or the missing data, never run out of memory. Then the options and
// environment variables that set the limits, and their validation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LayerBuilder.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ToolRun.h"

#if defined(PSD_SANITIZED)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

namespace {

using psdtest::Bytes;
using psdtest::FileParts;

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct LimitedRun {
  int exitStatus = -1;
  std::string err;
};

// psdfilter with the arguments under `ulimit -v` of 1 GiB.
LimitedRun runUnderOneGibibyte(const std::vector<std::string>& arguments) {
  const std::string errFile = psdtest::tempDir() + "/limited-stderr.txt";
  std::string command = "ulimit -v 1048576 && exec " + shellQuoted(PSD_TOOL_PATH);
  for (const std::string& a : arguments) command += " " + shellQuoted(a);
  const std::string line = "sh -c " + shellQuoted(command) + " 2>" + shellQuoted(errFile) + " >/dev/null";
  const int status = std::system(line.c_str());
  LimitedRun run;
  if (status != -1 && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.err = psdtest::readText(errFile);
  return run;
}

// 1-bit bitmap mode, 300,000 x 300,000 pixels, PackBits with every row's
// byte count 0: 600 KB that the module reads as 9 * 10^10 white pixels.
std::string hugeBitmapFile() {
  FileParts parts;
  parts.header.colorMode = 0;
  parts.header.channels = 1;
  parts.header.depth = 1;
  parts.header.width = 300000;
  parts.header.height = 300000;
  parts.compression = 1;
  parts.imageData.assign(2 * 300000, 0);
  return psdtest::writeTempFile(psdtest::psdFile(parts).data(), "huge-bitmap");
}

// An RGB document of 1 x 1 pixel with one layer of 2^31 - 1 pixels
// square, whose channels hold 2 bytes each.
std::string hugeLayerFile() {
  psdtest::LayerSpec layer;
  layer.rect(0, 0, INT32_MAX, INT32_MAX);
  for (int16_t id = 0; id < 3; ++id) layer.channels.push_back(psdtest::Channel{id, {0, 0}, std::nullopt});
  psdtest::LayerSection section;
  section.layers.push_back(layer);
  Bytes layerSection = psdtest::layerSection(section);
  layerSection.u32(0);
  FileParts parts;
  parts.layerSection = layerSection.data();
  parts.imageData = {1, 2, 3};
  return psdtest::writeTempFile(psdtest::psdFile(parts).data(), "huge-layer");
}

// A 4 x 4 document (grey, or RGB with transparency) with one layer of
// 512 x 500,000 pixels whose channels are PackBits with every row 0 bytes:
// about 1 MB (grey) or 4 MB (RGBA) of byte counts and no data.
std::string emptyRowsFile(bool rgba) {
  constexpr uint32_t width = 512, height = 500000;
  std::vector<uint8_t> packed(2 + 2 * size_t{height}, 0);
  packed[1] = 1;
  psdtest::LayerSpec layer;
  layer.rect(0, 0, static_cast<int32_t>(height), static_cast<int32_t>(width));
  const std::vector<int16_t> ids = rgba ? std::vector<int16_t>{-1, 0, 1, 2} : std::vector<int16_t>{0};
  for (int16_t id : ids) layer.channels.push_back(psdtest::Channel{id, packed, std::nullopt});
  psdtest::LayerSection section;
  section.layers.push_back(layer);
  Bytes layerSection = psdtest::layerSection(section);
  layerSection.u32(0);
  FileParts parts;
  parts.header.colorMode = rgba ? 3 : 1;
  parts.header.channels = rgba ? 3 : 1;
  parts.header.width = 4;
  parts.header.height = 4;
  parts.layerSection = layerSection.data();
  parts.imageData.assign(16 * static_cast<size_t>(parts.header.channels), 0x80);
  return psdtest::writeTempFile(psdtest::psdFile(parts).data(), rgba ? "empty-rows-rgba" : "empty-rows-grey");
}

// A PAM header of 23170 x 23170 16-bit RGBA samples and no data.
std::string hugePamHeader() {
  const std::string text =
      "P7\nWIDTH 23170\nHEIGHT 23170\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  return psdtest::writeTempFile(std::vector<uint8_t>(text.begin(), text.end()), "huge-header.pam");
}

uint32_t crc(const std::vector<uint8_t>& bytes, size_t from) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < bytes.size(); ++i) {
    c ^= bytes[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void putU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t>* png, const std::string& type, const std::vector<uint8_t>& data) {
  putU32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png->size();
  png->insert(png->end(), type.begin(), type.end());
  png->insert(png->end(), data.begin(), data.end());
  putU32(png, crc(*png, start));
}

// The PNG signature and a header chunk of the size, bit depth and colour
// type (not interlaced).
std::vector<uint8_t> pngSignatureAndHeader(uint32_t width, uint32_t height, uint8_t depth,
                                           uint8_t colourType) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  putU32(&header, width);
  putU32(&header, height);
  for (uint8_t b : {depth, colourType, uint8_t{0}, uint8_t{0}, uint8_t{0}}) header.push_back(b);
  chunk(&png, "IHDR", header);
  return png;
}

// A PNG header of 20000 x 20000 16-bit RGBA pixels (1.6 GB as 8-bit samples) followed by a few bytes
// of image data and the end.
std::string hugePngHeader() {
  std::vector<uint8_t> png = pngSignatureAndHeader(20000, 20000, 16, 6);
  chunk(&png, "IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF});
  chunk(&png, "IEND", std::vector<uint8_t>());
  return psdtest::writeTempFile(png, "huge-header.png");
}

// A grey baseline JPEG header of 23000 x 23000 pixels (within the limits)
// whose scan holds the codes of 32 blocks, then the end marker.
std::string hugeJpegHeader() {
  std::vector<uint8_t> jpeg = {0xFF, 0xD8};
  const auto segment = [&jpeg](uint8_t marker, const std::vector<uint8_t>& body) {
    jpeg.insert(jpeg.end(), {0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
                             static_cast<uint8_t>(body.size() + 2)});
    jpeg.insert(jpeg.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> quantisation(65, 1);
  quantisation[0] = 0;  // 8-bit table 0
  segment(0xDB, quantisation);
  segment(0xC0, {8, 0x59, 0xD8, 0x59, 0xD8, 1, 1, 0x11, 0});
  // DC and AC tables 0: one code of one bit each (difference 0, end of block).
  std::vector<uint8_t> dc = {0x00, 1};
  dc.resize(17, 0);
  dc.push_back(0);
  std::vector<uint8_t> ac = dc;
  ac[0] = 0x10;
  segment(0xC4, dc);
  segment(0xC4, ac);
  segment(0xDA, {1, 1, 0x00, 0, 63, 0});
  jpeg.resize(jpeg.size() + 8, 0);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return psdtest::writeTempFile(jpeg, "huge-header.jpg");
}

// A little-endian TIFF of one directory of nine entries (tag, type, value;
// one value each) followed by a strip of 16 bytes at offset
// 8 + 2 + 9 * 12 + 4 = 122.
std::string tiffOfNineEntries(const uint32_t (&entries)[9][3], const std::string& name) {
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto le = [&tiff](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) tiff.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(9, 2);
  for (const auto& e : entries) {
    le(e[0], 2);
    le(e[1], 2);
    le(1, 4);
    le(e[2], 4);
  }
  le(0, 4);  // no next directory
  tiff.resize(tiff.size() + 16, 0x80);
  return psdtest::writeTempFile(tiff, name);
}

// A grey TIFF of 20000 x 20000 pixels, uncompressed, in one strip that
// holds 16 bytes.
std::string hugeTiffHeader() {
  const uint32_t entries[9][3] = {{256, 4, 20000}, {257, 4, 20000}, {258, 3, 8},     {259, 3, 1}, {262, 3, 1},
                                  {273, 4, 122},   {277, 3, 1},     {278, 4, 20000}, {279, 4, 16}};
  return tiffOfNineEntries(entries, "huge-header.tif");
}

// An RGB TIFF of 5 x 60000 pixels in one PackBits strip (which libtiff
// cannot cut into rows) whose pixels have 63244 samples each: libtiff's
// buffer for the strip would be 19 GB, in a file of a few hundred bytes.
std::string wideSampleTiff() {
  const uint32_t entries[9][3] = {{256, 4, 5},     {257, 4, 60000}, {258, 3, 8},
                                  {259, 3, 32773}, {262, 3, 2},     {273, 4, 122},
                                  {277, 3, 63244}, {278, 4, 60000}, {279, 4, 16}};
  return tiffOfNineEntries(entries, "wide-sample.tif");
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct HostileCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* refusal;  // in the message
  const char* output;   // must not exist afterwards ("" for none)
};

TEST(ToolLimits, HostileSizesAreRefusedWithinOneGibibyte) {
  if (SANITIZED) GTEST_SKIP() << "an address-space limit cannot hold the sanitizers' shadow memory";
  const std::string dir = psdtest::makePrivateDirectory("limits");
  const std::string bitmap = hugeBitmapFile();
  const std::string layer = hugeLayerFile();
  const std::string emptyGrey = emptyRowsFile(false);
  const std::string emptyRgba = emptyRowsFile(true);
  const std::vector<HostileCase> cases = {
      // 9 * 10^10 pixels: past the pixel limit before anything is written.
      {"bitmap to PAM", {"load", bitmap, dir + "/huge.pam"}, "--limit-pixels", "/huge.pam"},
      {"bitmap to PNG", {"load", bitmap, dir + "/huge.png"}, "--limit-pixels", "/huge.png"},
      // Past the pixel limit, the PAM file's 90 GB are past the output limit.
      {"bitmap, pixels unlimited",
       {"load", "--limit-pixels", "unlimited", bitmap, dir + "/huge2.pam"},
       "--limit-output",
       "/huge2.pam"},
      // A layer of 2^31 - 1 squared pixels in a file of a few hundred bytes.
      {"layer", {"layers", layer, dir + "/layers1"}, "--limit-pixels", "/layers1/layer-0.png"},
      {"layer, pixels unlimited",
       {"layers", "--limit-pixels", "unlimited", layer, dir + "/layers2"},
       "--limit-memory",
       "/layers2/layer-0.png"},
      // Without the tool's limits the module's own refusal comes first: the
      // tool holds nothing of the layer's size before the first row.
      {"layer, no limits",
       {"layers", "--limit-pixels", "unlimited", "--limit-memory", "unlimited", layer, dir + "/layers3"},
       "status -22",
       "/layers3/layer-0.png"},
      // Headers that promise gigabytes the file does not hold.
      {"PAM header", {"save", hugePamHeader(), dir + "/pam.psd"}, "PAM data ends early", "/pam.psd"},
      {"PAM header, limits raised",
       {"save", "--limit-pixels", "unlimited", "--limit-memory", "unlimited", hugePamHeader(),
        dir + "/pam2.psd"},
       "PAM data ends early",
       "/pam2.psd"},
      {"PNG header", {"save", hugePngHeader(), dir + "/png.psd"}, "PNG data ends early", "/png.psd"},
      // Nothing is held for rows the data does not yield, and the rows it
      // lacks are not made up.
      {"JPEG header", {"save", hugeJpegHeader(), dir + "/jpeg.psd"}, "premature end", "/jpeg.psd"},
      {"TIFF header", {"save", hugeTiffHeader(), dir + "/tiff.psd"}, "cannot read TIFF", "/tiff.psd"},
      // libtiff's own strip buffer counts against the memory limit. Where
      // libtiff's sizes have 32 bits it refuses the strip itself on open.
      {"TIFF strip of 19 GB",
       {"save", wideSampleTiff(), dir + "/tiff2.psd"},
       sizeof(size_t) < sizeof(uint64_t) ? "Cannot handle zero strip size" : "--limit-memory",
       "/tiff2.psd"},
      // Layers of 2.56 * 10^8 empty rows' pixels in files of 1 and 4 MB:
      // past what the stored rows can hold, even with the tool's limits off.
      {"empty rows, grey",
       {"layers", "--limit-pixels", "unlimited", "--limit-memory", "unlimited", emptyGrey, dir + "/grey"},
       "status -22",
       "/grey/layer-0.png"},
      {"empty rows, RGBA",
       {"layers", "--limit-pixels", "unlimited", "--limit-memory", "unlimited", emptyRgba, dir + "/rgba"},
       "status -22",
       "/rgba/layer-0.png"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitedRun run = runUnderOneGibibyte(c.arguments);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("out of memory"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(dir + c.output));
  }
  // Their composites load within the limit all the same.
  for (const std::string& file : {emptyGrey, emptyRgba}) {
    SCOPED_TRACE(file);
    const LimitedRun run = runUnderOneGibibyte({"load", file, dir + "/composite.pam"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(psdtest::readText(dir + "/composite.pam").find("WIDTH 4\nHEIGHT 4\n"), std::string::npos);
  }
  // The summary of a refused layer keeps its size and the refusal's status.
  const nlohmann::json summary = nlohmann::json::parse(psdtest::readText(dir + "/layers1/layers.json"));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["width"], INT32_MAX);
  EXPECT_EQ(summary[0]["status"], -22);
}

// A grey 5 x 3 PNG header, then a text chunk whose length field claims
// 1.5 GiB in a file of a hundred bytes.
std::string hugeTextChunkPng() {
  std::vector<uint8_t> png = pngSignatureAndHeader(5, 3, 8, 0);
  putU32(&png, 0x60000000u);
  for (char c : std::string("tEXtTitle")) png.push_back(static_cast<uint8_t>(c));
  png.resize(png.size() + 64, 0);
  return psdtest::writeTempFile(png, "huge-text-chunk.png");
}

// psdfilter with the arguments in a child of its own: its exit status and
// its peak resident memory in KiB.
std::pair<int, long> runMeasured(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {PSD_TOOL_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, 0};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// A chunk's length field is no reason to take memory: the reader skips the
// chunks it does not use without holding them.
TEST(ToolLimits, PngChunkLengthTakesNoMemory) {
  const std::string dir = psdtest::makePrivateDirectory("png-chunk");
  const auto [exitStatus, peakKib] = runMeasured({"save", hugeTextChunkPng(), dir + "/out.psd"});
  EXPECT_EQ(exitStatus, 1);
  EXPECT_LT(peakKib, 256 * 1024) << "peak resident memory " << peakKib << " KiB";
  EXPECT_FALSE(exists(dir + "/out.psd"));
}

TEST(ToolLimits, OptionsAndEnvironmentSetTheLimits) {
  const std::string dir = psdtest::makePrivateDirectory("limit-options");
  const std::string file = psdtest::corpusPath("2layers.psd");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int exitStatus;
    const char* message;  // "" when the run succeeds
  };
  const std::vector<Case> cases = {
      {"pixel option", {"load", "--limit-pixels", "1K", file, dir + "/a.png"}, {}, 1, "limit of 1K pixels"},
      {"pixel variable",
       {"load", file, dir + "/b.png"},
       {"PSDFILTER_LIMIT_PIXELS=1024"},
       1,
       "limit of 1K pixels"},
      {"option over variable",
       {"load", "--limit-pixels", "1G", file, dir + "/c.png"},
       {"PSDFILTER_LIMIT_PIXELS=1"},
       0,
       ""},
      {"output option, PNG",
       {"load", "--limit-output", "100", file, dir + "/d.png"},
       {},
       1,
       "--limit-output"},
      {"output variable, PAM",
       {"load", file, dir + "/e.pam"},
       {"PSDFILTER_LIMIT_OUTPUT=1KiB"},
       1,
       "limit of 1K bytes"},
      {"layers pixel limit", {"layers", "--limit-pixels", "10", file, dir + "/f"}, {}, 1, "--limit-pixels"},
      {"layers memory limit", {"layers", "--limit-memory", "1K", file, dir + "/g"}, {}, 1, "--limit-memory"},
      {"save memory limit",
       {"save", "--limit-memory", "100",
        psdtest::writeTempFile({'P', '6', ' ', '8', ' ', '8', ' ', '2', '5', '5', '\n'}, "small.ppm"),
        dir + "/h.psd"},
       {},
       1,
       "--limit-memory"},
      {"malformed option", {"load", "--limit-pixels", "12X", file, dir + "/i.png"}, {}, 2, "is not a limit"},
      {"negative option", {"load", "--limit-memory", "-1", file, dir + "/j.png"}, {}, 2, "is not a limit"},
      {"malformed variable",
       {"layers", file, dir + "/k"},
       {"PSDFILTER_LIMIT_MEMORY=lots"},
       2,
       "PSDFILTER_LIMIT_MEMORY"},
      {"overflowing option",
       {"save", "--limit-output", "99999999999999999999", file, dir + "/l.psd"},
       {},
       2,
       "is not a limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psdtest::ToolOptions options;
    options.environment = c.environment;
    const psdtest::ToolResult result = psdtest::runPsdfilter(c.arguments, options);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    if (*c.message != '\0') {
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      const bool layers = c.arguments[0] == "layers";
      EXPECT_FALSE(exists(c.arguments.back() + (layers ? "/layer-0.png" : "")))
          << "a refused output was written";
    } else {
      EXPECT_TRUE(exists(c.arguments.back()));
    }
  }
}

TEST(ToolLimits, ThreadAndCompressionOptionsAreChecked) {
  const std::string dir = psdtest::makePrivateDirectory("encoding-options");
  const std::string file = psdtest::corpusPath("2layers.psd");
  for (const char* command : {"load", "layers"}) {
    SCOPED_TRACE(command);
    const std::string out = dir + "/" + command + (std::string(command) == "load" ? ".png" : "");
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--threads", "0"},
             {"--threads", "257"},
             {"--threads", "two"},
             {"--compression", "10"},
             {"--compression", "-1"},
         }) {
      std::vector<std::string> arguments{command, bad[0], bad[1], file, out};
      const psdtest::ToolResult result = psdtest::runPsdfilter(arguments);
      EXPECT_EQ(result.exitStatus, 2) << bad[0] << " " << bad[1] << ": " << result.err;
      EXPECT_NE(result.err.find(bad[0]), std::string::npos) << result.err;
      EXPECT_FALSE(exists(out));
    }
    // The extremes are accepted, before the command's name as well.
    const psdtest::ToolResult fine =
        psdtest::runPsdfilter({"--threads", "256", command, "--compression", "9", file, out});
    EXPECT_EQ(fine.exitStatus, 0) << fine.err;
  }
}

}  // namespace
