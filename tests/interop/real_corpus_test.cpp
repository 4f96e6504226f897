// Every PSD and PSB file of the shared real-world corpus (other readers'
// test files) and of the psd-tools corpus, loaded through the stand-in host
// as a host loads it: fltInfo, the composite and every layer, each compared
// with what psd-tools reads of the same file (tests/interop/
// real_corpus_oracle.py under /usr/bin/python3, cached in the build folder
// by the file's SHA-256) and, where psd-tools disagrees, with ImageMagick's
// composite.
//
// Comparison rules: the header facts (size, layer count) equal psd-tools';
// channels equal psd-tools' raw channels; 16-bit samples delivered at 8 bits
// by their high byte (within 1: the reduction rounds by 255 / 65535); 32-bit
// float samples as linear values clamped to [0, 1] at 16 bits, colour with the
// sRGB transfer function (within 1); CMYK within 1 of the uncalibrated formula,
// Lab within 2 of the CIE formulas (D50 adapted to D65).
//
// The summary prints the files loaded completely per variant. The test fails
// on a wrong success (status 1 with pixels that agree with neither psd-tools
// nor ImageMagick) not listed in real_corpus_expected_wrong.txt, and on harm
// done by a deliberately damaged file. The share of files loaded completely
// is asserted only with PSD_REAL_CORPUS_TARGET (CMake option) or the
// environment variable PSD_REAL_CORPUS_TARGET=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LabReference.h"
#include "tests/support/LoadRun.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"

#ifndef PSD_SHARED_DIR
// Built by joining string literals, so PSD_SOURCE_DIR has to be a literal too, not an expression.
#define PSD_SHARED_DIR PSD_SOURCE_DIR "/../shared"
#endif
#ifndef PSD_REAL_CORPUS_TARGET
#define PSD_REAL_CORPUS_TARGET 0
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using psdtest::commandBytes;
using psdtest::commandOutput;
using psdtest::labToSrgb;
using psdtest::shellQuoted;

// Used with ceil, so the count is rounded up: of 101 files 99 must be complete, as 98.98 is not
// reached by 98.
constexpr double TARGET_SHARE = 0.98;
// A damaged file can claim any number of layers; the cap bounds the time spent loading them one by
// one.
constexpr int MAX_LAYERS_OF_DAMAGED_FILE = 64;

// These are the colour mode numbers of the PSD header, as the oracle reports them under "mode".
// The enum is unscoped so that they compare directly with those integers.
enum Mode { BITMAP = 0, GREY = 1, INDEXED = 2, RGB = 3, CMYK = 4, MULTICHANNEL = 7, DUOTONE = 8, LAB = 9 };

bool endsWithPsdOrPsb(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char from a UTF-8 name can have.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".psd" || tail == ".psb";
}

// The deliberately damaged fixtures the corpus README lists.
bool isDamagedFixture(const std::string& relative) {
  // The entries must match the paths the test builds exactly: relative to the corpus folder, with
  // forward slashes on every platform.
  static const std::set<std::string> named = {
      "real/python-pillow+Pillow/Tests/images/combined_larger_than_size.psd",
      "real/python-pillow+Pillow/Tests/images/psd-oob-write.psd",
      "real/python-pillow+Pillow/Tests/images/psd-oob-write-overflow.psd",
      "real/python-pillow+Pillow/Tests/images/psd-oob-write-x.psd",
      "real/python-pillow+Pillow/Tests/images/psd-oob-write-y.psd"};
  const std::string timeoutPrefix = "real/python-pillow+Pillow/Tests/images/timeout-";
  return named.count(relative) != 0 || relative.compare(0, timeoutPrefix.size(), timeoutPrefix) == 0;
}

// One channel plane from the oracle: samples of `bits` bits (1, 8 or 16).
struct Plane {
  int id = 0;
  int32_t width = 0, height = 0;
  int bits = 8;
  // Stays false when the oracle gave no usable bytes; data is then null and sample() must not be
  // called.
  bool ok = false;
  // Points into the payload of the Oracle that made the plane, so it is valid only while that
  // Oracle lives unchanged.
  const uint8_t* data = nullptr;

  // Rounds up to whole bytes: 10 pixels take 2 bytes at 1 bit and 20 bytes at 16. The product is
  // formed in 64 bits so that a wide plane cannot overflow it.
  uint32_t rowBytes() const { return static_cast<uint32_t>((static_cast<uint64_t>(bits) * width + 7) / 8); }
  // Reads one byte per pixel, or two with the high byte first (0x12, 0x34 is 0x1234). It does not
  // unpack 1-bit planes, which checkComposite compares byte by byte, and it does no range check on
  // x and y.
  uint32_t sample(int32_t x, int32_t y) const {
    const uint8_t* row = data + static_cast<size_t>(y) * rowBytes();
    if (bits == 16) return (uint32_t{row[2 * x]} << 8) | row[2 * x + 1];
    return row[x];
  }
};

struct Oracle {
  bool ok = false;
  // An oracle file is one line of JSON, kept here, followed by the binary samples, kept in
  // payload. The JSON refers to them by offset and length, counted from the byte after the
  // newline.
  json facts;
  std::vector<uint8_t> payload;

  Plane plane(const json& p, int depth) const {
    Plane out;
    out.id = p.value("id", 0);
    out.width = p.value("width", 0);
    out.height = p.value("height", 0);
    // "raw" samples have the document's own depth; any other encoding is taken as 16-bit samples.
    out.bits = p.value("encoding", "raw") == "raw" ? depth : 16;
    if (!p.contains("offset")) return out;
    const uint64_t offset = p["offset"].get<uint64_t>(), length = p["length"].get<uint64_t>();
    // Both conditions protect sample(), which does no checks: the range must lie inside the
    // payload and must hold every row. A 10 x 4 plane at 16 bits needs 80 bytes.
    if (offset + length > payload.size() ||
        length < uint64_t{out.rowBytes()} * static_cast<uint64_t>(out.height))
      return out;
    out.data = payload.data() + offset;
    out.ok = true;
    return out;
  }
};

// Runs the oracle over every file (in parallel, cached) and reads its entries.
std::map<std::string, Oracle> runOracle(const std::vector<std::string>& paths) {
  std::map<std::string, Oracle> out;
  const std::string cache = std::string(PSD_BINARY_DIR) + "/real-corpus-oracle";
  const std::string listing = psdtest::tempDir() + "/real-corpus-list.txt";
  {
    // The stream has a block of its own so that it is closed, and the list fully written, before
    // the script is started.
    std::ofstream list(listing);
    for (const std::string& p : paths) list << p << "\n";
  }
  const std::string command =
      "/usr/bin/python3 " +
      shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/real_corpus_oracle.py") + " " +
      shellQuoted(cache) + " 6 " + shellQuoted(listing) + " 2>/dev/null";
  std::istringstream lines(commandOutput(command));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // An answer is the cache key, a tab and the path. Other lines of output are ignored.
    if (tab == std::string::npos) continue;
    Oracle oracle;
    const std::vector<uint8_t> bytes = psdtest::readWholeFile(cache + "/" + line.substr(0, tab) + ".oracle");
    const auto newline = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
    if (newline != bytes.end()) {
      // With exceptions switched off, malformed JSON gives a discarded value instead of a throw.
      // The is_discarded test below has to come first, since value() may not be called on such a
      // result.
      oracle.facts = json::parse(bytes.begin(), newline, nullptr, false);
      oracle.payload.assign(newline + 1, bytes.end());
      oracle.ok = !oracle.facts.is_discarded() && oracle.facts.value("ok", false);
    }
    // Stored even when the oracle could not read the file, with ok false. The test relies on this
    // to tell a file psd-tools cannot read from one the script never answered for.
    out[line.substr(tab + 1)] = std::move(oracle);
  }
  return out;
}

// The colour (and transparency) a pixel should have, as 8-bit or 16-bit
// values with the tolerance of each.
struct Expected {
  int count = 0;
  // On the scale of the delivered samples, 0 to 255 or 0 to 65535; only the first count entries
  // are meaningful.
  int value[4] = {};
  int tolerance[4] = {};
};

// What the pixel at (x, y) of the planes should be delivered as: `delivered`
// samples of `sampleBits` bits each (8 or 16). colour holds the colour
// channels in order (missing ones are null), alpha the transparency plane or
// null.
class PixelRule {
 public:
  PixelRule(int mode, std::vector<const Plane*> colour, const Plane* alpha, const Plane* otherAlpha)
      : mode_(mode), colour_(std::move(colour)), alpha_(alpha), otherAlpha_(otherAlpha) {}

  // A sample at the delivered precision, with the tolerance its reduction
  // allows.
  static void at(const Plane* p, int32_t x, int32_t y, int sampleBits, int fill, int* value, int* tolerance) {
    // fill is given on the 8-bit scale; times 257 it covers the 16-bit one, so 255 becomes 65535.
    if (p == nullptr) {
      *value = sampleBits == 16 ? fill * 257 : fill;
      *tolerance = 0;
      return;
    }
    const uint32_t v = p->sample(x, y);
    // Going from 16 to 8 bits, the high byte and a rounded value can differ by one: 0x00FF has the
    // high byte 0, but 255 * 255 / 65535 is 0.99 and rounds to 1. Going from 8 to 16 bits, one
    // 8-bit step (257) is allowed. At equal depth 8-bit samples must match exactly and 16-bit ones
    // within 1.
    if (p->bits == 16 && sampleBits == 8) {
      *value = static_cast<int>(v >> 8);
      *tolerance = 1;
    } else if (p->bits == 8 && sampleBits == 16) {
      *value = static_cast<int>(v * 257);
      *tolerance = 257;
    } else {
      *value = static_cast<int>(v);
      *tolerance = p->bits == 16 ? 1 : 0;
    }
  }

  // An 8-bit converter input: 16-bit samples reduced as the module reduces
  // them (v * 255 / 65535), missing channels 255 for CMYK, 0 otherwise.
  int input8(int c, int32_t x, int32_t y) const {
    const Plane* p = c < static_cast<int>(colour_.size()) ? colour_[static_cast<size_t>(c)] : nullptr;
    // CMYK samples count as stored, where 255 means no ink, so a missing plate leaves the colour
    // as it is.
    if (p == nullptr) return mode_ == CMYK ? 255 : 0;
    const uint32_t v = p->sample(x, y);
    // The largest product, 65535 * 255, fits in 32 bits. The division truncates, so only 65535
    // itself gives 255.
    return static_cast<int>(p->bits == 16 ? v * 255 / 65535 : v);
  }

  Expected expect(int32_t x, int32_t y, int delivered, int sampleBits) const {
    Expected e;
    e.count = delivered;
    // Delivered counts of 1 and 2 mean grey without and with transparency, 3 and 4 mean RGB
    // without and with it.
    const int colourCount = delivered >= 3 ? 3 : 1;
    if (mode_ == CMYK || mode_ == LAB) {
      int rgb[3];
      if (mode_ == CMYK) {
        const int k = input8(3, x, y);
        // With 255 as no ink, ink and black multiply: a stored cyan of 100 with black 51 gives
        // (5100 + 127) / 255 = 20 for red. The 127 rounds to nearest.
        for (int c = 0; c < 3; ++c) rgb[c] = (input8(c, x, y) * k + 127) / 255;
      } else {
        labToSrgb(input8(0, x, y), input8(1, x, y), input8(2, x, y), rgb);
      }
      const int tolerance = mode_ == CMYK ? 1 : 2;
      for (int c = 0; c < colourCount; ++c) {
        e.value[c] = sampleBits == 16 ? rgb[c] * 257 : rgb[c];
        // The reference is computed from 8-bit inputs, so a 16-bit delivery is allowed one more
        // 8-bit step than an 8-bit one: 514 for CMYK and 771 for Lab.
        e.tolerance[c] = sampleBits == 16 ? 257 * (tolerance + 1) : tolerance;
      }
    } else {
      for (int c = 0; c < colourCount; ++c) {
        // Grey, duotone and multichannel give their first channel to all three.
        const size_t source = mode_ == RGB ? static_cast<size_t>(c) : 0;
        at(source < colour_.size() ? colour_[source] : nullptr, x, y, sampleBits, 0, &e.value[c],
           &e.tolerance[c]);
      }
    }
    // Transparency is the last sample of the pixel. Without a plane for it the pixel must be
    // opaque, hence the fill of 255, where missing colour channels above are filled with 0.
    if (delivered == 2 || delivered == 4) {
      at(alpha_, x, y, sampleBits, 255, &e.value[delivered - 1], &e.tolerance[delivered - 1]);
    }
    return e;
  }

  // The delivered pixel matches (the transparency may also be the other
  // candidate channel where the rules could name either).
  bool matches(const uint8_t* pixel, int32_t x, int32_t y, int delivered, int sampleBits) const {
    const Expected e = expect(x, y, delivered, sampleBits);
    // Delivered 16-bit samples are read high byte first, the same order as in the oracle's planes.
    auto value = [&](int c) {
      return sampleBits == 16 ? (pixel[2 * c] << 8) | pixel[2 * c + 1] : static_cast<int>(pixel[c]);
    };
    for (int c = 0; c < delivered; ++c) {
      if (std::abs(value(c) - e.value[c]) <= e.tolerance[c]) continue;
      const bool isAlpha = (delivered == 2 || delivered == 4) && c == delivered - 1;
      // Only the transparency gets a second chance, and it is judged with the other plane's own
      // tolerance. A colour sample out of tolerance rejects the pixel at once.
      if (isAlpha && otherAlpha_ != nullptr) {
        int v, t;
        at(otherAlpha_, x, y, sampleBits, 255, &v, &t);
        if (std::abs(value(c) - v) <= t) continue;
      }
      return false;
    }
    return true;
  }

 private:
  int mode_;
  // Borrowed pointers, like the two below: the vector of planes they point into must outlive the
  // rule and must not grow while it is in use.
  std::vector<const Plane*> colour_;
  const Plane* alpha_;
  const Plane* otherAlpha_;
};

int colourChannelsOf(int mode) {
  switch (mode) {
    case RGB:
    case LAB:
      return 3;
    case CMYK:
      return 4;
    default:
      // The remaining modes are judged by their first channel alone; further channels are not
      // compared as colour.
      return 1;
  }
}

// What one file gave.
struct FileResult {
  std::string relative;
  // A file can belong to several variants and is counted under each, so the lines of the summary
  // do not add up to the total.
  std::vector<std::string> variants;
  bool damaged = false;
  bool reference = false;  // psd-tools could read it
  // Set only at the end of checkFile, so that a file left early stays incomplete.
  bool complete = false;
  std::vector<std::string> wrong;     // successes that agree with no reference
  std::vector<std::string> failures;  // what kept it from loading completely
};

// ImageMagick's composite as 8-bit samples: grey, RGB or RGBA.
std::vector<uint8_t> magickComposite(const std::string& path, int channels) {
  const char* map = channels == 4 ? "rgba" : channels == 3 ? "rgb" : "gray";
  // "[0]" picks the merged image, not a layer. A failed run gives too few bytes, which
  // agreesWithMagick catches by comparing the size.
  return commandBytes("convert " + shellQuoted(path + "[0]") + " -colorspace sRGB -depth 8 " + map +
                      ":- 2>/dev/null");
}

// The composite's delivered rows agree with ImageMagick's composite (within
// 2 a sample, transparency included): where psd-tools' raw channels do not.
bool agreesWithMagick(const std::string& path, const std::vector<hostkit::DeliveredRow>& rows, int32_t width,
                      int32_t height, int delivered) {
  if (delivered < 1 || rows.size() != static_cast<size_t>(height)) return false;
  // With two delivered samples only the grey one is compared, as the map then asks ImageMagick for
  // one channel.
  const size_t channels = delivered == 4 ? 4 : delivered == 3 ? 3 : 1;
  const std::vector<uint8_t> magick = magickComposite(path, static_cast<int>(channels));
  if (magick.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * channels) return false;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (size_t c = 0; c < channels; ++c) {
        // The two sides step differently: our rows by the delivered samples, ImageMagick's by the
        // channels asked for. For grey with transparency, pixel 3 is at byte 6 of our row and at
        // sample 3 of theirs.
        const int ours =
            rows[static_cast<size_t>(y)].bytes[static_cast<size_t>(x) * static_cast<size_t>(delivered) + c];
        const int theirs =
            magick[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * channels +
                   c];
        if (std::abs(ours - theirs) > 2) return false;
      }
    }
  }
  return true;
}

std::vector<std::string> variantsOf(const json& f) {
  std::vector<std::string> v;
  const int mode = f.value("mode", -1), channels = f.value("channels", 0), depth = f.value("depth", 0);
  const size_t layers = f.contains("layers") ? f["layers"].size() : 0;
  if (f.value("version", 1) == 2) v.push_back("PSB");
  if (!f.value("layer_block", std::string()).empty()) v.push_back("Lr16/Lr32");
  if (depth == 32) v.push_back("32-bit float");
  // Exactly five CMYK channels are counted as one transparency channel on top of the four plates;
  // with more than five the file is listed as having spot channels below.
  if ((mode == GREY && channels >= 2) || (mode == CMYK && channels == 5))
    v.push_back("grey+alpha/CMYK+alpha");
  if (mode == MULTICHANNEL) v.push_back("multichannel");
  if ((mode == LAB || mode == DUOTONE) && layers > 0) v.push_back("Lab/duotone layers");
  if (f.value("zip", false)) v.push_back("ZIP");
  if (mode == CMYK && channels > 5) v.push_back("CMYK+spot");
  // Only files with none of the traits above are plain.
  if (v.empty()) v.push_back("plain");
  return v;
}

class RealCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears settings that are global to hostkit, so that faults or converters set up by an
    // earlier test in the same process do not change these loads.
    hostkit::resetFaults();
    hostkit::setRecordingConverters(false);
  }
  void TearDown() override { psdtest::expectNothingLeft("after the test"); }
};

bool targetAsserted() {
  const char* flag = std::getenv("PSD_REAL_CORPUS_TARGET");
  // The variable counts only if it is exactly "1". Besides the final share this also makes an
  // empty layer name a failure in checkLayers.
  return PSD_REAL_CORPUS_TARGET != 0 || (flag != nullptr && std::string(flag) == "1");
}

// Loads the composite and compares it; adds what went wrong to result.
void checkComposite(const std::string& path, const FileInfo& info, const Oracle* oracle, FileResult* result) {
  int32_t bpp = info.bitsPerPixel;
  psdtest::LoadOutcome outcome = psdtest::loadComposite(path, info.width, info.height, bpp);
  // fltInfo may report 64 bits where the load refuses them. The file then gets a second try at 48
  // bits, that is three 16-bit samples without transparency.
  if (outcome.status == STATUS_BAD_BITS_PER_PIXEL && bpp == 64) {
    bpp = 48;
    outcome = psdtest::loadComposite(path, info.width, info.height, bpp);
  }
  if (outcome.status != STATUS_OK) {
    // A refusal is a failure and not a wrong success, because no pixels were passed off as right.
    result->failures.push_back("composite status " + std::to_string(outcome.status));
    return;
  }
  if (outcome.rows.size() != static_cast<size_t>(info.height) || !outcome.problems.empty()) {
    // The word "delivered" in this text is used again: the test searches the messages of damaged
    // files for it to recognise a broken row protocol. The message in checkLayers carries it for
    // the same reason.
    result->wrong.push_back("composite delivered " + std::to_string(outcome.rows.size()) + " of " +
                            std::to_string(info.height) + " rows");
    return;
  }
  const int sampleBits = bpp == 16 || bpp == 48 || bpp == 64 ? 16 : 8;
  // 24 bits are 3 samples of 8 and 32 are 4; 16 bits are 1 sample of 16, 48 are 3 and 64 are 4. At
  // 1 bit the count is set to 1, since the division would give 0.
  const int delivered = bpp == 1 ? 1 : bpp / sampleBits;
  const json* facts = oracle != nullptr && oracle->ok ? &oracle->facts : nullptr;
  // A file without a real composite delivers its layers composed, which
  // composed_corpus_test compares with psd-tools' and ImageMagick's
  // compositions; the stored placeholder is no reference for it.
  if (facts != nullptr && (*facts)["has_real_merged_data"].is_boolean() &&
      !(*facts)["has_real_merged_data"].get<bool>()) {
    return;
  }
  // ImageMagick's composite is fetched as 8-bit samples, so deliveries at 1, 8, 16, 48 or 64 bits
  // per pixel return from here without a verdict.
  if (facts == nullptr || !(*facts)["composite"].is_array()) {
    // No psd-tools reference: ImageMagick's composite decides.
    if (bpp != 1 && sampleBits == 8 && bpp != 8 &&
        !agreesWithMagick(path, outcome.rows, info.width, info.height, delivered)) {
      // ImageMagick alone is no proof of a fault (it misreads some files):
      // the file is counted as not verified.
      result->failures.push_back("composite differs from ImageMagick and psd-tools cannot read the file");
    }
    return;
  }
  const int mode = (*facts)["mode"].get<int>(), depth = (*facts)["depth"].get<int>();
  std::vector<Plane> planes;
  for (const json& p : (*facts)["composite"]) planes.push_back(oracle->plane(p, depth));
  // All channels must be usable before the comparison starts, because the code below reads data
  // without asking for ok again.
  for (const Plane& p : planes) {
    if (!p.ok) {
      result->failures.push_back("psd-tools could not decode a composite channel");
      return;
    }
  }
  // Counts pixels in the colour branch, but bytes in the branch for bit rows and palette indexes.
  size_t wrongPixels = 0;
  if (bpp == 1 || (mode == INDEXED && bpp == 8)) {
    // Bit rows and palette indexes as stored.
    const uint32_t rowBytes = planes.empty() ? 0 : planes[0].rowBytes();
    for (int32_t y = 0; y < info.height && !planes.empty(); ++y) {
      const auto& row = outcome.rows[static_cast<size_t>(y)].bytes;
      const uint8_t* stored = planes[0].data + static_cast<size_t>(y) * rowBytes;
      // At 1 bit the last byte may be only partly used, so it is left out here and compared under
      // a mask below.
      const uint32_t fullBytes = bpp == 1 ? static_cast<uint32_t>(info.width) / 8 : rowBytes;
      // A row that is too short counts as a difference for each missing byte; the size is tested
      // before the byte is read.
      for (uint32_t i = 0; i < fullBytes; ++i) wrongPixels += row.size() <= i || row[i] != stored[i];
      if (bpp == 1 && info.width % 8 != 0 && row.size() > fullBytes) {
        // Keeps the used high bits and ignores the padding: 10 pixels leave 2 in the last byte,
        // and 0xFF shifted left by 6 and cut to a byte is 0xC0.
        const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - info.width % 8));
        wrongPixels += (row[fullBytes] & mask) != (stored[fullBytes] & mask);
      }
    }
  } else {
    // A file may hold fewer channels than its mode calls for; PixelRule then fills in the missing
    // ones.
    const int colourCount = std::min<int>(colourChannelsOf(mode), static_cast<int>(planes.size()));
    std::vector<const Plane*> colour;
    for (int c = 0; c < colourCount; ++c) colour.push_back(&planes[static_cast<size_t>(c)]);
    const Plane* alpha = nullptr;
    const Plane* otherAlpha = nullptr;
    // The oracle names two candidates for the transparency, the channel it identified and the
    // first one after the colours. The second is kept only if it is a different channel, and
    // PixelRule accepts a match with either.
    if ((*facts)["transparency"].get<bool>()) {
      const int index = (*facts)["transparency_index"].get<int>();
      const int first = (*facts)["first_extra_index"].get<int>();
      if (index >= 0 && index < static_cast<int>(planes.size())) alpha = &planes[static_cast<size_t>(index)];
      if (first >= 0 && first < static_cast<int>(planes.size()) && first != index)
        otherAlpha = &planes[static_cast<size_t>(first)];
    }
    const PixelRule rule(mode, colour, alpha, otherAlpha);
    // Bytes per delivered pixel, for example 6 for three samples of 16 bits.
    const size_t step = static_cast<size_t>(delivered) * static_cast<size_t>(sampleBits / 8);
    for (int32_t y = 0; y < info.height; ++y) {
      const auto& row = outcome.rows[static_cast<size_t>(y)].bytes;
      for (int32_t x = 0; x < info.width; ++x) {
        // The length test comes first, so that a short row is counted as wrong pixels and never
        // read past its end.
        if (row.size() < (static_cast<size_t>(x) + 1) * step ||
            !rule.matches(row.data() + static_cast<size_t>(x) * step, x, y, delivered, sampleBits)) {
          ++wrongPixels;
        }
      }
    }
  }
  if (wrongPixels != 0) {
    const bool magickAgrees = bpp != 1 && bpp != 8 && sampleBits == 8 &&
                              agreesWithMagick(path, outcome.rows, info.width, info.height, delivered);
    const std::string what = "composite at " + std::to_string(bpp) + " bits: " + std::to_string(wrongPixels) +
                             " pixels differ from psd-tools";
    // When ImageMagick agrees with our pixels, the two references contradict each other. The file
    // then does not count as complete, but it is no wrong success either.
    if (magickAgrees) {
      result->failures.push_back(what + " (ImageMagick agrees with the module)");
    } else {
      result->wrong.push_back(what);
    }
  }
}

// Loads every layer and compares each with psd-tools' layer channels.
void checkLayers(const std::string& path, const FileInfo& document, const Oracle* oracle,
                 FileResult* result) {
  const json* facts = oracle != nullptr && oracle->ok ? &oracle->facts : nullptr;
  // The fallback values without an oracle have no effect on the verdict, since no layer then has a
  // reference to be compared with.
  const int mode = facts != nullptr ? (*facts)["mode"].get<int>() : RGB;
  const int depth = facts != nullptr ? (*facts)["depth"].get<int>() : 8;
  const std::u16string name = psdtest::toU16(path);
  for (int32_t i = 0; i < document.layerCount; ++i) {
    const std::string which = "layer " + std::to_string(i);
    FileInfo info{};
    LayerInfo probed{};
    probed.structSize = LAYER_INFO_SIZE;
    LoadRequest options{};
    options.layerIndex = i;
    options.layerInfo = &probed;
    const HostFile file = psdtest::openForReading(path);
    if (file == INVALID_HOST_FILE) {
      result->failures.push_back(which + ": cannot open");
      continue;
    }
    InfoRequest request{file, &info, &options};
    const int32_t infoStatus = fltInfo(&request);
    // Closed before the status is looked at, so that the early continue cannot leave the file
    // open.
    hostFileClose(file);
    if (infoStatus != STATUS_OK) {
      result->failures.push_back(which + ": fltInfo status " + std::to_string(infoStatus));
      continue;
    }
    // Stays null when psd-tools lists fewer layers than fltInfo. Such a layer is still loaded, and
    // its status checked, but its pixels, rectangle and name are not compared.
    const json* reference = nullptr;
    if (facts != nullptr && static_cast<size_t>(i) < (*facts)["layers"].size())
      reference = &(*facts)["layers"][static_cast<size_t>(i)];
    const int32_t refWidth =
        reference ? (*reference)["right"].get<int32_t>() - (*reference)["left"].get<int32_t>() : 0;
    const int32_t refHeight =
        reference ? (*reference)["bottom"].get<int32_t>() - (*reference)["top"].get<int32_t>() : 0;
    const bool hasPixels = refWidth > 0 && refHeight > 0;
    // Also a guard for the pixel loop: sample() checks no ranges, so the layer is loaded for
    // comparison only once its size equals that of the reference.
    if (reference != nullptr && hasPixels &&
        (info.width != refWidth || info.height != refHeight ||
         probed.left != (*reference)["left"].get<int32_t>() ||
         probed.top != (*reference)["top"].get<int32_t>())) {
      result->wrong.push_back(which + ": rectangle differs from psd-tools'");
      continue;
    }

    std::vector<Plane> planes;
    // Filled after planes is complete, because a growing vector would move the elements these
    // pointers refer to. Channels with other ids, and those that were not decoded, are left out.
    const Plane* byId[5] = {};  // colour channels 0..3, transparency (-1) at 4
    if (reference != nullptr) {
      for (const json& p : (*reference)["channels"]) planes.push_back(oracle->plane(p, depth));
      for (const Plane& p : planes) {
        if (p.id >= 0 && p.id < 4 && p.ok) byId[p.id] = &p;
        if (p.id == -1 && p.ok) byId[4] = &p;
      }
    }
    std::vector<const Plane*> colour(byId, byId + colourChannelsOf(mode));
    // There is no second candidate here: in a layer the transparency has its own id, -1.
    const PixelRule rule(mode, colour, byId[4], nullptr);

    BitmapHandle alpha{};
    LayerInfo layer{};
    layer.structSize = LAYER_INFO_SIZE;
    layer.alphaBitmap = &alpha;
    // Layers are requested at 32 bits per pixel, so colours arrive as 8-bit samples whatever the
    // depth of the document.
    hostkit::LoadSession session(info.width, info.height, 32);
    size_t wrongPixels = 0;
    int32_t rows = 0;
    session.setSink([&](const BitmapHandle&, const uint8_t* row, int32_t y, int32_t) -> int32_t {
      ++rows;
      // Rows outside the reference rectangle are counted but not compared, as the planes have no
      // samples for them.
      if (reference == nullptr || !hasPixels || y < 0 || y >= refHeight) return STATUS_OK;
      // Looked up while the colour row is being handed over, so the comparison depends on the
      // loader having written the same row of the alpha bitmap before that.
      const uint8_t* transparency = hostkit::bitmapRow(&alpha, y);
      const bool alphaFits = transparency != nullptr && alpha.width == info.width && alpha.bitsPerPixel == 8;
      for (int32_t x = 0; x < info.width; ++x) {
        uint8_t pixel[4];
        // Only three bytes come from the row. The fourth is replaced by the value from the alpha
        // bitmap, or by 255 when there is no fitting one, so that the pixel can be judged as
        // ordinary RGBA.
        std::copy(row + 4 * static_cast<size_t>(x), row + 4 * static_cast<size_t>(x) + 3, pixel);
        pixel[3] = alphaFits ? transparency[x] : 255;
        if (!rule.matches(pixel, x, y, 4, 8)) ++wrongPixels;
      }
      return STATUS_OK;
    });
    const int32_t status = session.run(&fltLoad, name.c_str(), i, &layer);
    // Done before the status is examined, so that no continue below skips it.
    hostkit::disposeBitmap(&alpha);
    if (status != STATUS_OK) {
      result->failures.push_back(which + ": status " + std::to_string(status));
      continue;
    }
    // An empty layer may deliver no rows; one with pixels must deliver exactly its height.
    if (!session.problems().empty() || (hasPixels && rows != info.height)) {
      result->wrong.push_back(which + ": delivered " + std::to_string(rows) + " of " +
                              std::to_string(info.height) + " rows");
      continue;
    }
    if (reference != nullptr) {
      // The name as the layer's record holds it (empty while the loader
      // fills none: required only once the load target is asserted).
      const size_t length = std::find(layer.name, layer.name + LAYER_NAME_LENGTH, u'\0') - layer.name;
      const std::string loaded = psdtest::toUtf8(std::u16string(layer.name, length));
      const std::string stored = (*reference)["name"].get<std::string>();
      // A name that fills the array up to its terminator may have been cut, and is accepted if the
      // stored name begins with it.
      const bool truncated = length == LAYER_NAME_LENGTH - 1 && stored.compare(0, loaded.size(), loaded) == 0;
      if ((!loaded.empty() || targetAsserted()) && loaded != stored && !truncated) {
        result->failures.push_back(which + ": name \"" + loaded + "\", psd-tools \"" + stored + "\"");
      }
    }
    if (reference != nullptr && hasPixels) {
      for (const Plane& p : planes) {
        // Looks at all channels of the layer, including ones the pixel rule does not use, so one
        // undecoded channel is enough to keep the file from being complete.
        if (!p.ok) {
          result->failures.push_back(which + ": psd-tools could not decode channel " + std::to_string(p.id));
        }
      }
      if (wrongPixels != 0) {
        result->wrong.push_back(which + ": " + std::to_string(wrongPixels) + " pixels differ from psd-tools");
      }
    }
  }
}

FileResult checkFile(const std::string& path, const std::string& relative, const Oracle* oracle) {
  FileResult result;
  result.relative = relative;
  result.damaged = isDamagedFixture(relative);
  result.reference = oracle != nullptr && oracle->ok;
  result.variants =
      result.reference ? variantsOf(oracle->facts) : std::vector<std::string>{"unread by psd-tools"};
  FileInfo info{};
  const int32_t status = psdtest::probe(path, &info);
  if (status != STATUS_OK) {
    result.failures.push_back("fltInfo status " + std::to_string(status));
    return result;
  }
  if (result.reference) {
    const json& f = oracle->facts;
    const size_t layers = f["layers"].size();
    if (info.width != f["width"].get<int32_t>() || info.height != f["height"].get<int32_t>()) {
      result.wrong.push_back("fltInfo size " + std::to_string(info.width) + "x" +
                             std::to_string(info.height) + " differs from psd-tools'");
      // Stops here because the comparisons below walk the oracle's planes with the size from
      // fltInfo.
      return result;
    }
    const int mode = f["mode"].get<int>();
    const int32_t colorSpace = mode == CMYK  ? COLOR_SPACE_CMYK
                               : mode == LAB ? COLOR_SPACE_LAB
                                             : COLOR_SPACE_OTHER;
    // Unlike a wrong size, a wrong colour space or layer count is only noted, and the pixels are
    // still compared.
    if (info.colorSpace != colorSpace) {
      result.failures.push_back("fltInfo colour space " + std::to_string(info.colorSpace) +
                                " for colour mode " + std::to_string(mode));
    }
    if (info.layerCount != static_cast<int32_t>(layers)) {
      result.failures.push_back("fltInfo layer count " + std::to_string(info.layerCount) + ", psd-tools " +
                                std::to_string(layers));
    }
  }
  // Applied after the layer count has been compared, so the cap itself cannot cause a mismatch.
  if (result.damaged) info.layerCount = std::min(info.layerCount, MAX_LAYERS_OF_DAMAGED_FILE);
  checkComposite(path, info, oracle, &result);
  checkLayers(path, info, oracle, &result);
  result.complete = result.failures.empty() && result.wrong.empty();
  return result;
}

std::set<std::string> expectedWrongSuccesses() {
  std::set<std::string> out;
  std::ifstream in(std::string(PSD_SOURCE_DIR) + "/tests/interop/real_corpus_expected_wrong.txt");
  std::string line;
  // One relative path per line, matched exactly, so stray spaces count. Empty lines and lines
  // starting with '#' are skipped, and a file that cannot be opened gives an empty set.
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out.insert(line);
  }
  return out;
}

TEST_F(RealCorpus, FilesLoadAsPsdToolsReadsThem) {
  const fs::path shared = fs::path(PSD_SHARED_DIR) / "corpus";
  std::vector<std::string> relatives;
  for (const char* folder : {"real", "psd-tools"}) {
    std::error_code error;
    // A missing folder is skipped and not an error, so the test runs with whichever of the two is
    // there.
    if (!fs::is_directory(shared / folder, error)) continue;
    for (auto it = fs::recursive_directory_iterator(shared / folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file() && endsWithPsdOrPsb(it->path().filename().string()))
        relatives.push_back(fs::relative(it->path(), shared).generic_string());
    }
  }
  if (relatives.empty()) GTEST_SKIP() << "no corpus under " << shared.string() << " (set PSD_SHARED_DIR)";
  // Directory order is unspecified; sorting makes the report the same from run to run.
  std::sort(relatives.begin(), relatives.end());
  std::vector<std::string> paths;
  // Keeps the order of relatives: index i means the same file in both vectors.
  for (const std::string& r : relatives) paths.push_back((shared / r).string());
  const std::map<std::string, Oracle> oracles = runOracle(paths);
  // If the script broke off halfway, the files it did not reach would otherwise be reported as
  // unreadable for psd-tools.
  ASSERT_EQ(oracles.size(), paths.size()) << "the oracle did not answer for every file";

  std::vector<FileResult> results;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto found = oracles.find(paths[i]);
    results.push_back(checkFile(paths[i], relatives[i], found == oracles.end() ? nullptr : &found->second));
    // Checked after each file, so that anything left behind is reported under the name of the file
    // that caused it.
    psdtest::expectNothingLeft(relatives[i].c_str());
  }

  // The summary: per variant, the ordinary files loaded completely.
  std::map<std::string, std::pair<int, int>> perVariant;
  int complete = 0, total = 0, damaged = 0, unread = 0, realComplete = 0, realTotal = 0;
  for (const FileResult& r : results) {
    // Damaged files stay out of the totals and the variants, so they do not affect the asserted
    // share.
    if (r.damaged) {
      ++damaged;
      continue;
    }
    ++total;
    complete += r.complete;
    if (r.relative.compare(0, 5, "real/") == 0) {
      ++realTotal;
      realComplete += r.complete;
    }
    unread += !r.reference;
    for (const std::string& v : r.variants) {
      perVariant[v].second += 1;
      perVariant[v].first += r.complete;
    }
  }
  std::printf(
      "real corpus: %d of %d files loaded completely (%.1f %%); %d deliberately damaged files apart, "
      "%d files psd-tools cannot read\n",
      complete, total, total ? 100.0 * complete / total : 0.0, damaged, unread);
  std::printf("  of them under real/: %d of %d (%.1f %%)\n", realComplete, realTotal,
              realTotal ? 100.0 * realComplete / realTotal : 0.0);
  for (const auto& [variant, counts] : perVariant)
    std::printf("  %-24s %4d of %4d\n", variant.c_str(), counts.first, counts.second);
  std::printf("not loaded completely:\n");
  for (const FileResult& r : results) {
    // Files with wrong successes have their own list below. What remains is incomplete with
    // nothing in wrong, so failures holds at least one entry and front() is valid.
    if (r.complete || r.damaged || !r.wrong.empty()) continue;
    std::printf(
        "  %s: %s%s\n", r.relative.c_str(), r.failures.front().c_str(),
        r.failures.size() > 1 ? (" (+" + std::to_string(r.failures.size() - 1) + " more)").c_str() : "");
  }

  std::printf("deliberately damaged (refused or accepted, never harmed):\n");
  for (const FileResult& r : results) {
    if (!r.damaged) continue;
    // A refusal is shown in preference to a wrong result when a file has both.
    const std::string outcome = r.failures.empty() && r.wrong.empty() ? std::string("accepted")
                                : !r.failures.empty()                 ? r.failures.front()
                                                                      : r.wrong.front();
    std::printf("  %s: %s\n", r.relative.c_str(), outcome.c_str());
  }

  const std::set<std::string> expectedWrong = expectedWrongSuccesses();
  std::printf("wrong successes:\n");
  std::set<std::string> seenWrong;
  for (const FileResult& r : results) {
    if (r.wrong.empty()) continue;
    if (r.damaged) {
      // A damaged file may be refused or accepted; what it must not do is
      // break the row protocol.
      for (const std::string& w : r.wrong) {
        EXPECT_EQ(w.find("delivered"), std::string::npos) << r.relative << ": " << w;
      }
      // Skips the list of expected wrong successes: differing pixels in a damaged file neither
      // fail the test nor mark a listed name as seen.
      continue;
    }
    seenWrong.insert(r.relative);
    const bool known = expectedWrong.count(r.relative) != 0;
    std::printf("  %s%s: %s%s\n", r.relative.c_str(), known ? " (listed)" : "", r.wrong.front().c_str(),
                r.wrong.size() > 1 ? (" (+" + std::to_string(r.wrong.size() - 1) + " more)").c_str() : "");
    // A listed file is still printed above with its first difference, but does not fail the test.
    EXPECT_TRUE(known) << r.relative << ": status 1 with pixels neither psd-tools nor ImageMagick give: "
                       << r.wrong.front();
  }
  for (const std::string& listed : expectedWrong) {
    // Only printed, so an entry that is no longer needed does not fail the test.
    if (seenWrong.count(listed) == 0)
      std::printf("  listed but now right (remove it from real_corpus_expected_wrong.txt): %s\n",
                  listed.c_str());
  }
  if (targetAsserted()) {
    EXPECT_GE(complete, static_cast<int>(std::ceil(TARGET_SHARE * total)))
        << complete << " of " << total << " files loaded completely";
  }
}

}  // namespace
