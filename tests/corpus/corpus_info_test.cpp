// fltInfo over every file of the bundled corpus. What each file should give is
// worked out here from the file's own bytes (header, section lengths, layer
// count, compression word); the resolutions come from psd-tools, an
// independent reader, run by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/InfoProbe.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::compressionText;
using psdtest::InfoRun;
using psdtest::UNTOUCHED;

// peerAvailable checks this absolute path with stat before any shell starts, and the same path
// then heads both the import check and the script run.
const char* const PYTHON = "/usr/bin/python3";

// ---------------------------------------------------------------------------
// Expectations from the bytes
// ---------------------------------------------------------------------------

struct Expected {
  // Stays STATUS_OK unless expectationFor finds a reason to refuse. After a refusal the fields
  // below it keep their defaults, and the test stops comparing at the matching stage.
  int32_t status = STATUS_OK;
  // True as soon as the header values are plausible, even when the file is then refused as
  // unsupported: such a file still has its format and size reported, but no bitsPerPixel.
  bool headerWritten = false;  // format, width and height
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  uint32_t imageSize = 0;
  int32_t sixteenBitCode = 0;
  int32_t colorSpace = 0;
  bool runLength = false;
  int32_t layerCount = 0;
  bool largeDocument = false;
};

// The layer directory of large documents (8-byte section lengths) is read
// by the layer side; until it is, their layer count is not compared.
constexpr bool LARGE_DOCUMENT_LAYERS_COUNTED = true;

// Big-endian reads over a borrowed vector, which must outlive the view. The integer readers go
// through at(), so an offset past the end throws; text() does not check, so its range must be
// tested with has() first.
class ByteView {
 public:
  explicit ByteView(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool has(uint64_t offset, uint64_t n) const { return offset + n <= bytes_.size(); }
  // Bytes 01 2C give 300. The result is 32 bits wide so that u32 can shift the upper half up by 16
  // without losing bits.
  uint32_t u16(uint64_t o) const { return (uint32_t{bytes_.at(o)} << 8) | bytes_.at(o + 1); }
  // The narrowing cast restores the sign: stored FF FE reads as -2, which the layer count relies
  // on.
  int32_t s16(uint64_t o) const { return static_cast<int16_t>(u16(o)); }
  uint32_t u32(uint64_t o) const { return (u16(o) << 16) | u16(o + 2); }
  std::string text(uint64_t o, size_t n) const {
    return std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(o),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(o + n));
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

// What fltInfo should report for a file, from its header and section lengths.
// Returns false (with a message) when the file is not laid out as these
// corpus files are expected to be.
bool expectationFor(const std::vector<uint8_t>& bytes, Expected* e, std::string* why) {
  const ByteView v(bytes);
  // 30 bytes cover the fields up to offset 26 and the four-byte colour-mode length there. This
  // test comes before the signature, so a shorter file counts as a failed read whatever it
  // contains.
  if (!v.has(0, 30)) {
    e->status = STATUS_READ_FAILED;
    return true;
  }
  const uint32_t version = v.u16(4);
  if (std::string(bytes.begin(), bytes.begin() + 4) != "8BPS" || (version != 1 && version != 2)) {
    e->status = STATUS_BAD_FORMAT;
    return true;
  }
  e->largeDocument = version == 2;
  const int32_t stored = v.s16(12);
  const uint32_t height = v.u32(14);
  const uint32_t width = v.u32(18);
  const int32_t depth = v.s16(22);
  const int32_t mode = v.s16(24);
  // Values of 0x8000 and up were read as negative and fail here. Depth is judged without regard to
  // mode, so 1-bit or 32-bit CMYK passes and is refused further down with a different status.
  const bool sane = stored >= 1 && stored <= 56 && (depth == 1 || depth == 8 || depth == 16 || depth == 32) &&
                    mode >= 0 && mode <= 9 && mode != 5 && mode != 6;
  if (!sane) {
    e->status = STATUS_BAD_FORMAT;
    return true;
  }
  // Must be set before the switch, because the CMYK refusal there returns early and still expects
  // format, width and height to be filled in.
  e->headerWritten = true;
  e->width = static_cast<int32_t>(width);
  e->height = static_cast<int32_t>(height);
  // Extra stored channels are capped: RGB with 6 stored channels counts as 4, which at 8 bits
  // gives 32 bits per pixel. For CMYK only the test for fewer than 4 uses the result.
  const int32_t channels = (stored > 5 && mode == 4) ? 5 : stored > 4 ? 4 : stored;
  switch (mode) {
    case 1:
    case 7:
    case 8:
      // 32-bit float is delivered at 16 bits; multichannel as grey.
      e->bitsPerPixel = depth == 16 || depth == 32 ? 16 : 8;
      break;
    // 32-bit samples count as 16, so three channels at depth 32 give 48 bits, the same as at depth
    // 16.
    case 3:
      e->bitsPerPixel = channels * (depth == 32 ? 16 : depth);
      break;
    // Accepted CMYK is 24 bits whatever its depth or number of extra channels. A refusal returns
    // before imageSize is worked out, so that stays 0.
    case 4:
      if ((depth != 8 && depth != 16) || channels < 4) {
        e->status = STATUS_UNSUPPORTED_FORMAT;
        return true;
      }
      e->bitsPerPixel = 24;
      break;
    // Each channel counts 8 bits even when stored with 16, so three-channel Lab is 24 in both
    // cases.
    case 9:
      e->bitsPerPixel = channels * 8;
      break;
    // Only modes 0 and 2 get here after the sanity check; a one-channel bitmap of depth 1 gives 1
    // bit per pixel.
    default:
      e->bitsPerPixel = channels * depth;
  }
  // Rows are rounded up to a multiple of 4 bytes. At 24 bits and width 5, 120 + 31 = 151, shifted
  // right by 3 is 18, and clearing the low two bits gives 16 for 15 bytes of pixels. The 64-bit
  // product keeps a wide row from wrapping.
  const uint64_t row = ((static_cast<uint64_t>(e->bitsPerPixel) * width + 31) >> 3) & ~uint64_t{3};
  e->imageSize = static_cast<uint32_t>(row * height);
  // Tests the bits of the whole pixel, not the sample depth: 16-bit grey gives 2, while 48-bit RGB
  // gives 0.
  e->sixteenBitCode = e->bitsPerPixel == 16 ? 2 : 0;
  e->colorSpace = mode == 4 ? 2 : mode == 9 ? 3 : 0;

  // Colour-mode data, image resources, layer and mask section.
  uint64_t offset = 30 + uint64_t{v.u32(26)};
  // The comma expression stores the message and then yields false. Each length is checked to lie
  // within the file before it is read, since it decides where the next section starts.
  if (!v.has(offset, 4)) return *why = "colour-mode data beyond the file", false;
  offset += 4 + uint64_t{v.u32(offset)};
  const uint64_t layerSection = offset;
  if (!v.has(layerSection, 4)) return *why = "resources beyond the file", false;
  // A large document's section and layer info lengths take 8 bytes.
  const uint64_t lengthBytes = e->largeDocument ? 8 : 4;
  if (!v.has(layerSection, lengthBytes)) return *why = "layer section beyond the file", false;
  const uint64_t layerSectionLength = e->largeDocument
                                          ? (uint64_t{v.u32(layerSection)} << 32 | v.u32(layerSection + 4))
                                          : v.u32(layerSection);
  // An empty section leaves layerCount at 0, and the compression word then follows the length
  // field directly.
  if (layerSectionLength != 0) {
    // Skips the section length and the layer info length, 8 bytes in version 1 and 16 in version
    // 2, to reach the signed count.
    const uint64_t countAt = layerSection + 2 * lengthBytes;
    if (!v.has(countAt, 2)) return *why = "layer count beyond the file", false;
    int32_t count = v.s16(countAt);
    // 16- and 32-bit files keep their layers in an Lr16 / Lr32 block among
    // the section's global blocks when the layer info holds none; a large
    // document stores that block's length in 8 bytes.
    const uint64_t infoAt = layerSection + lengthBytes;
    const uint64_t layerInfoLength =
        e->largeDocument ? (uint64_t{v.u32(infoAt)} << 32 | v.u32(infoAt + 4)) : v.u32(infoAt);
    if ((depth == 16 || depth == 32) && (count == 0 || layerInfoLength == 0)) {
      const uint64_t sectionEnd = layerSection + lengthBytes + layerSectionLength;
      uint64_t at = layerSection + 2 * lengthBytes + layerInfoLength;
      // Steps over the global mask info, whose length takes 4 bytes in large documents too, so
      // that the walk starts on the first tagged block.
      if (v.has(at, 4)) at += 4 + uint64_t{v.u32(at)};
      const std::string wanted = depth == 32 ? "Lr32" : "Lr16";
      // A block header is at least 12 bytes: signature, key and a 4-byte length. Asking for 16
      // bytes in the file lets the 8-byte length be read as well.
      while (at + 12 <= sectionEnd && v.has(at, 16)) {
        const std::string key = v.text(at + 4, 4);
        // In a large document just these keys carry an 8-byte length. Taking the wrong width for
        // one block would misplace every block after it.
        const bool wide = e->largeDocument &&
                          (key == "Lr16" || key == "Lr32" || key == "Layr" || key == "LMsk" ||
                           key == "Mt16" || key == "Mt32" || key == "Mtrn" || key == "Alph" ||
                           key == "FMsk" || key == "lnk2" || key == "FEid" || key == "FXid" || key == "PxSD");
        const uint64_t length = wide ? (uint64_t{v.u32(at + 8)} << 32 | v.u32(at + 12)) : v.u32(at + 8);
        const uint64_t data = at + 8 + (wide ? 8 : 4);
        if (key == wanted) {
          // The block's data starts with the count itself, with no layer info length in front of
          // it.
          if (v.has(data, 2)) count = v.s16(data);
          break;
        }
        // Block data is padded to a multiple of 4, so a length of 10 advances by 12.
        at = data + ((length + 3) & ~uint64_t{3});
      }
    }
    // Only the magnitude is reported: a stored -3 means 3 layers.
    e->layerCount = count < 0 ? -count : count;
  }
  // Taken from the section length, not from where the block walk stopped, so it holds whether or
  // not a block was found.
  const uint64_t compression = layerSection + lengthBytes + layerSectionLength;
  if (!v.has(compression, 2)) return *why = "compression word beyond the file", false;
  e->runLength = v.u16(compression) != 0;
  return true;
}

// ---------------------------------------------------------------------------
// Resolutions from psd-tools
// ---------------------------------------------------------------------------

struct PeerResolution {
  // False means the file was read but holds no resolution resource, so the fields should stay
  // UNTOUCHED. A file psd-tools could not read has no map entry at all.
  bool present = false;
  uint32_t horizontal = 0;  // 16.16 fixed point as stored
  int32_t horizontalUnit = 0;
  uint32_t vertical = 0;
  int32_t verticalUnit = 0;
};

// Prints one line per file: the name, then "none", "unreadable" or four integers. The exception
// handler sits inside the loop, so one bad file does not cost the others their line. The fields
// are split on whitespace, so names must not contain any.
const char* const RESOLUTION_SCRIPT = R"(import logging, os, sys
logging.disable(logging.CRITICAL)
from psd_tools.psd import PSD
folder = sys.argv[1]
for name in sys.argv[2:]:
    try:
        with open(os.path.join(folder, name), 'rb') as f:
            psd = PSD.read(f)
        r = psd.image_resources.get_data(1005)
        if r is None:
            print(name, 'none')
        else:
            print(name, int(r.horizontal), int(r.horizontal_unit), int(r.vertical), int(r.vertical_unit))
    except Exception:
        print(name, 'unreadable')
)";

bool peerAvailable() {
  struct stat st;
  if (stat(PYTHON, &st) != 0) return false;
  return std::system((std::string(PYTHON) + " -c 'import psd_tools' 2>/dev/null").c_str()) == 0;
}

// Runs psd-tools once over the corpus; the map is empty when it cannot run.
const std::map<std::string, PeerResolution>& peerResolutions() {
  // A static local, so the script runs once per process and later callers share the table,
  // including an empty one.
  static const std::map<std::string, PeerResolution> table = [] {
    std::map<std::string, PeerResolution> result;
    if (!peerAvailable()) return result;
    const std::string script = psdtest::tempDir() + "/resolutions.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script) << RESOLUTION_SCRIPT;
    std::string command = std::string(PYTHON) + " '" + script + "' '" + psdtest::corpusPath("") + "'";
    for (const std::string& name : psdtest::corpusFiles()) command += " '" + name + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    // All output is joined before it is split into lines, so a line longer than the buffer still
    // arrives whole.
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name;
      std::string first;
      fields >> name >> first;
      PeerResolution r;
      if (first != "none" && first != "unreadable") {
        r.present = true;
        // The field that may hold a marker word is otherwise the horizontal value; 300 dpi arrives
        // as 19660800, which is 300 times 65536.
        r.horizontal = static_cast<uint32_t>(std::stoul(first));
        fields >> r.horizontalUnit >> r.vertical >> r.verticalUnit;
      }
      if (first != "unreadable") result[name] = r;
    }
    return result;
  }();
  return table;
}

// Dots per inch as a host reads them: the integer part, converted from pixels
// per centimetre with the single-precision 2.54; UNTOUCHED for other units.
int32_t dotsPerInch(uint32_t fixed, int32_t unit) {
  const uint32_t whole = fixed >> 16;
  if (unit == 1) return static_cast<int32_t>(whole);
  // Precision matters at whole results: 100 pixels per centimetre times 2.54f is just under 254
  // and truncates to 253, where the double 2.54 would give 254.
  if (unit == 2) return static_cast<int32_t>(whole * static_cast<double>(2.54f));
  return UNTOUCHED;
}

InfoRun probeCorpus(const std::string& name, LoadRequest* loadOptions = nullptr) {
  return psdtest::probeAsHost(psdtest::corpusPath(name), name, loadOptions);
}

// Compares in stages, as far as the call is expected to get: nothing but the status for a file
// refused early, format and size for an unsupported one, and everything for a loadable one. Fields
// beyond that stage must still hold UNTOUCHED.
TEST(CorpusInfo, EveryFileAsItsBytesSay) {
  const std::vector<std::string> names = psdtest::corpusFiles();
  ASSERT_GE(names.size(), 40u);
  const auto& peer = peerResolutions();
  // This skip precedes the loop, so without psd-tools the byte-based comparisons do not run
  // either.
  if (peer.empty()) GTEST_SKIP() << "psd-tools under " << PYTHON << " is not available";
  int checkedResolutions = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Expected e;
    std::string why;
    ASSERT_TRUE(expectationFor(psdtest::readWholeFile(psdtest::corpusPath(name)), &e, &why)) << why;
    const InfoRun run = probeCorpus(name);
    psdtest::expectNothingLeft(name.c_str());
    ASSERT_EQ(run.status, e.status);
    for (int32_t word : run.info.hostReserved) EXPECT_EQ(word, UNTOUCHED);
    if (!e.headerWritten) {
      EXPECT_EQ(run.info.format, UNTOUCHED);
      EXPECT_EQ(run.info.bitsPerPixel, UNTOUCHED);
      continue;
    }
    EXPECT_EQ(run.info.format, 76);
    EXPECT_EQ(run.info.width, e.width);
    EXPECT_EQ(run.info.height, e.height);
    if (e.status != STATUS_OK) {
      EXPECT_EQ(run.info.bitsPerPixel, UNTOUCHED);
      continue;
    }
    EXPECT_EQ(run.info.bitsPerPixel, e.bitsPerPixel);
    EXPECT_EQ(run.info.imageSize, e.imageSize);
    EXPECT_EQ(run.info.firstFixedValue, 1);
    EXPECT_EQ(run.info.secondFixedValue, 1);
    EXPECT_EQ(run.info.sixteenBitCode, e.sixteenBitCode);
    EXPECT_EQ(run.info.colorSpace, e.colorSpace);
    EXPECT_EQ(compressionText(run.info), e.runLength ? u"Run Length" : u"");
    if (!e.largeDocument || LARGE_DOCUMENT_LAYERS_COUNTED) {
      EXPECT_EQ(run.info.layerCount, e.layerCount);
    }

    // Refused files have already left the loop, so psd-tools has to read only the files fltInfo
    // accepts.
    const auto found = peer.find(name);
    ASSERT_NE(found, peer.end()) << "psd-tools could not read the file";
    const PeerResolution& r = found->second;
    EXPECT_EQ(run.info.xResolution, r.present ? dotsPerInch(r.horizontal, r.horizontalUnit) : UNTOUCHED);
    EXPECT_EQ(run.info.yResolution, r.present ? dotsPerInch(r.vertical, r.verticalUnit) : UNTOUCHED);
    ++checkedResolutions;
  }
  // Most of the corpus is version 1 and loadable.
  EXPECT_GE(checkedResolutions, 35);
}

// The expected values are literals and do not pass through expectationFor, so a mistake in its
// arithmetic cannot hide here.
TEST(CorpusInfo, KnownRefusalsAndDepths) {
  // Facts of particular files, each confirmed from the bytes above; listed so
  // that a change in the corpus cannot silently drop them.
  const struct {
    const char* name;
    int32_t status;
    int32_t bitsPerPixel;
  } cases[] = {
      {"1layer.psb", STATUS_OK, 24},
      {"16bit5x5.psb", STATUS_OK, 48},
      {"colormodes-4x4_16bit_multichannel.psd", STATUS_OK, 16},
      {"32bit5x5.psd", STATUS_OK, 48},
      {"cmyk-spot.psd", STATUS_OK, 24},
      {"colormodes-4x4_16bit_lab.psd", STATUS_OK, 24},
      {"colormodes-4x4_16bit_cmyk.psd", STATUS_OK, 24},
      {"colormodes-4x4_16bit_grayscale.psd", STATUS_OK, 16},
      {"colormodes-4x4_1bit_bitmap.psd", STATUS_OK, 1},
      {"colormodes-4x4_8bit_rgba.psd", STATUS_OK, 32},
      {"16bit5x5.psd", STATUS_OK, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InfoRun run = probeCorpus(c.name);
    psdtest::expectNothingLeft(c.name);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.info.bitsPerPixel, c.bitsPerPixel);
  }
}

// The fixed 300 is checked first and so holds without ImageMagick; only the comparison with
// identify can be skipped.
TEST(CorpusInfo, ThreeHundredDpiAgreesWithImageMagick) {
  const InfoRun run = probeCorpus("300dpi.psd");
  psdtest::expectNothingLeft("300dpi.psd");
  ASSERT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(run.info.xResolution, 300);
  EXPECT_EQ(run.info.yResolution, 300);

  // The [0] suffix limits identify to the first image of the file, so a single set of values is
  // printed.
  const std::string command =
      "identify -format '%x %y %U' '" + psdtest::corpusPath("300dpi.psd") + "[0]' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  // pclose runs before the skip so that the child is reaped on either path, and its exit status
  // shows whether identify worked.
  const int rc = pclose(pipe);
  if (!got || rc != 0) GTEST_SKIP() << "ImageMagick's identify is not available";
  std::istringstream fields(buffer);
  double x = 0;
  double y = 0;
  std::string unit;
  fields >> x >> y >> unit;
  EXPECT_EQ(unit, "PixelsPerInch");
  EXPECT_EQ(run.info.xResolution, static_cast<int32_t>(x));
  EXPECT_EQ(run.info.yResolution, static_cast<int32_t>(y));
}

// ---------------------------------------------------------------------------
// Fault sweeps: the Nth read made short (or the Nth allocation failed), for
// every N until the call succeeds. Each failing run ends with the expected
// status and leaves nothing behind; the number of failing runs equals the
// calls of the clean run, which proves that every injection fired.
// ---------------------------------------------------------------------------

struct SweepCase {
  const char* what;
  const char* file;
  hostkit::Service service;
  int32_t status;
  bool selectLayer;
};

TEST(CorpusInfoFaults, EveryShortReadAndFailedAllocation) {
  const SweepCase cases[] = {
      {"reads", "colormodes-4x4_8bit_rgb.psd", hostkit::Service::Read, STATUS_READ_FAILED, false},
      {"reads, layer selected", "colormodes-4x4_8bit_rgb.psd", hostkit::Service::Read, STATUS_READ_FAILED,
       true},
      {"reads, ResolutionInfo first", "2layers.psd", hostkit::Service::Read, STATUS_READ_FAILED, false},
      {"allocations, layer selected", "2layers.psd", hostkit::Service::Alloc, STATUS_NO_MEMORY, true},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.what);
    LayerInfo layer{};
    layer.structSize = LAYER_INFO_SIZE;
    LoadRequest options{};
    // Indices start at 0, so this selects the second layer; a file used with selectLayer needs at
    // least two.
    options.layerIndex = 1;
    options.layerInfo = &layer;
    LoadRequest* loadOptions = c.selectLayer ? &options : nullptr;

    hostkit::resetFaults();
    const InfoRun clean = probeCorpus(c.file, loadOptions);
    // Read straight after the clean run, as this count sets both the length of the sweep and the
    // number of failures required.
    const uint64_t calls = hostkit::callCount(c.service);
    psdtest::expectNothingLeft("clean run");
    ASSERT_EQ(clean.status, STATUS_OK);
    ASSERT_GT(calls, 0u) << "the clean run made no call of the service";
    RecordProperty(std::string(c.what), std::to_string(calls));

    uint64_t failingRuns = 0;
    // With 5 calls, runs 1 to 5 must fail and run 6 has nothing left to hit, so it succeeds and
    // ends the loop. If the failure of call 3 were swallowed, the loop would stop there with 2
    // failing runs and one fault fired, and both checks would report it.
    for (uint64_t n = 1; n <= calls + 1; ++n) {
      hostkit::resetFaults();
      hostkit::failNthCall(c.service, n);
      const InfoRun run = probeCorpus(c.file, loadOptions);
      const uint64_t fired = hostkit::faultsFired();
      psdtest::expectNothingLeft(c.what);
      if (run.status == STATUS_OK) {
        EXPECT_EQ(fired, 0u) << "call " << n << " failed and the call still succeeded";
        break;
      }
      ++failingRuns;
      EXPECT_EQ(run.status, c.status) << "call " << n;
      EXPECT_EQ(fired, 1u) << "call " << n;
    }
    // The last fault armed is not expected to have fired; clearing it keeps it from hitting a
    // later case or test.
    hostkit::resetFaults();
    EXPECT_EQ(failingRuns, calls);
  }
}

}  // namespace
