// The composite images fltLoad delivers for the corpus, against independent
// readers: psd-tools' decoding of each file's image data section (its raw
// channels, through tests/interop/psd_raw_channels.py), ImageMagick's
// composite and its conversion of CMYK and Lab to sRGB, and the CIE formulas
// for Lab.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/CleanHostTest.h"
#include "tests/support/CompositeFixtures.h"
#include "tests/support/LabReference.h"
#include "tests/support/LoadRun.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/StoredComposite.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::commandBytes;
using psdtest::CompositeImage;
using psdtest::labToSrgb;
using psdtest::LoadOutcome;
using psdtest::shellQuoted;

// What psd-tools decodes of a file's image data section.
struct RawChannels {
  bool ok = false;
  CompositeImage image;  // mode, depth, stored channels, size and raw channel rows
  uint32_t compression = 0;
  std::vector<uint8_t> palette;    // indexed: 256 red, 256 green, 256 blue
  bool transparency = false;       // psd-tools takes an extra channel for the transparency
  int32_t transparencyIndex = -1;  // that channel, or -1 where psd-tools names none
};

RawChannels psdToolsChannels(const std::string& path) {
  RawChannels raw;
  const std::string out = psdtest::tempDir() + "/raw-channels.bin";
  const std::string command =
      "/usr/bin/python3 " + shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/psd_raw_channels.py") +
      " " + shellQuoted(path) + " " + shellQuoted(out);
  if (std::system(command.c_str()) != 0) return raw;
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(out);
  std::remove(out.c_str());
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n') ++end;
  if (end == bytes.size()) return raw;
  unsigned width, height, depth, mode, channels, compression, paletteBytes, transparency;
  int transparencyIndex;
  const std::string line(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  if (std::sscanf(line.c_str(), "%u %u %u %u %u %u %u %u %d", &width, &height, &depth, &mode, &channels,
                  &compression, &paletteBytes, &transparency, &transparencyIndex) != 9) {
    return raw;
  }
  raw.transparency = transparency != 0;
  raw.transparencyIndex = transparencyIndex;
  raw.image.width = width;
  raw.image.height = height;
  raw.image.depth = depth;
  raw.image.mode = mode;
  raw.image.storedChannels = static_cast<int32_t>(channels);
  raw.compression = compression;
  size_t at = end + 1;
  raw.palette.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + paletteBytes));
  at += paletteBytes;
  const size_t channelBytes = static_cast<size_t>(raw.image.rowBytes()) * height;
  for (unsigned c = 0; c < channels; ++c) {
    if (at + channelBytes > bytes.size()) return raw;
    raw.image.channels.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + channelBytes));
    at += channelBytes;
  }
  raw.ok = at == bytes.size();
  return raw;
}

// ImageMagick's composite of the file: map "rgb" or "gray", 8 or 16 bits a
// sample (most significant byte first); with sRGB, converted to sRGB.
std::vector<uint8_t> magickPixels(const std::string& path, const char* map, int bits, bool sRGB) {
  std::string command = "convert " + shellQuoted(path + "[0]");
  if (sRGB) command += " -colorspace sRGB";
  command += " -depth " + std::to_string(bits) + " -endian MSB " + map + ":- 2>/dev/null";
  return commandBytes(command);
}

// The depth psdfilter load uses by default: fltInfo's, 48 for 64.
int32_t loadDepthFor(int32_t reported) { return reported == 64 ? 48 : reported; }

struct CorpusFile {
  std::string name;
  std::string path;
  FileInfo info;
  RawChannels raw;
};

// The corpus files fltInfo accepts whose depth is 1, 8 or 16, with what
// psd-tools decodes of them.
const std::vector<CorpusFile>& acceptedCorpus() {
  static const std::vector<CorpusFile> files = [] {
    std::vector<CorpusFile> out;
    for (const std::string& name : psdtest::corpusFiles()) {
      CorpusFile f;
      f.name = name;
      f.path = psdtest::corpusPath(name);
      if (psdtest::probe(f.path, &f.info) != STATUS_OK) continue;
      f.raw = psdToolsChannels(f.path);
      if (!f.raw.ok) {
        ADD_FAILURE() << name << ": psd-tools could not decode the image data";
        continue;
      }
      const uint32_t depth = f.raw.image.depth;
      if (depth != 1 && depth != 8 && depth != 16) continue;
      out.push_back(std::move(f));
    }
    return out;
  }();
  return files;
}

// No fault armed, no converter recording, nothing left behind.
class CompositeInterop : public psdtest::CleanHostTest {};

bool isConverted(uint32_t mode) { return mode == psdtest::MODE_CMYK || mode == psdtest::MODE_LAB; }

// A 32-bit row of a grey or RGB file with extra channels as psd-tools
// reads it: grey to red, green and blue (16-bit samples by their high
// byte), then the fourth byte from psd-tools' transparency channel (the
// first extra channel where it names none), or 255 where the extra channels
// are saved selections.
bool transparencyRuleApplies(const RawChannels& raw) {
  const CompositeImage& image = raw.image;
  const bool grey = image.mode == psdtest::MODE_GRAYSCALE || image.mode == psdtest::MODE_DUOTONE;
  const int32_t colour = grey ? 1 : 3;
  return (grey || image.mode == psdtest::MODE_RGB) && image.depth != 1 && image.storedChannels > colour;
}

// Byte c of pixel x of row r at 32 bits where the file has extra channels:
// the colour as RGB (grey repeated) and, behind it, the transparency by
// psd-tools' decision (255 where the extra channels are saved selections);
// 16-bit samples by their high byte.
uint8_t transparencyRuleByte(const RawChannels& raw, uint32_t r, uint32_t x, int32_t c) {
  const CompositeImage& image = raw.image;
  const bool grey = image.mode == psdtest::MODE_GRAYSCALE || image.mode == psdtest::MODE_DUOTONE;
  const int32_t colour = grey ? 1 : 3;
  const int shift = image.depth == 16 ? 8 : 0;
  if (c < 3) return static_cast<uint8_t>(image.sample(grey ? 0 : c, r, x) >> shift);
  const int32_t alpha = raw.transparencyIndex >= colour ? raw.transparencyIndex : colour;
  return raw.transparency ? static_cast<uint8_t>(image.sample(alpha, r, x) >> shift) : 255;
}

TEST_F(CompositeInterop, DeliveredChannelsEqualPsdToolsRawChannels) {
  std::set<uint32_t> modes;
  for (const CorpusFile& f : acceptedCorpus()) {
    if (isConverted(f.raw.image.mode)) continue;
    // Files without a real composite deliver their layers composed
    // (composed_corpus_test).
    if (!psdtest::storesRealComposite(f.path)) continue;
    SCOPED_TRACE(f.name);
    const CompositeImage& image = f.raw.image;
    const int32_t bpp = loadDepthFor(f.info.bitsPerPixel);
    const int32_t width = static_cast<int32_t>(image.width);
    const int32_t height = static_cast<int32_t>(image.height);
    const LoadOutcome outcome = psdtest::loadComposite(f.path, width, height, bpp);
    ASSERT_EQ(outcome.status, STATUS_OK);
    ASSERT_EQ(outcome.rows.size(), image.height);
    // Every sample psd-tools decodes that the destination's pixel has room
    // for, read out of the delivered row by the destination's layout.
    const int32_t room = bpp == 24 || bpp == 48 ? 3 : bpp == 32 ? 4 : 1;
    const int32_t compared = std::min(std::min(image.storedChannels, 4), room);
    size_t wrongRows = 0;
    const bool rule = bpp == 32 && transparencyRuleApplies(f.raw);
    for (uint32_t r = 0; r < image.height; ++r) {
      const auto& bytes = outcome.rows[r].bytes;
      bool same = true;
      for (uint32_t x = 0; x < image.width && same; ++x) {
        for (int32_t c = 0; c < (rule ? 4 : compared) && same; ++c) {
          const uint32_t wanted = rule ? transparencyRuleByte(f.raw, r, x, c) : image.sample(c, r, x);
          same = psdtest::deliveredSample(bytes, bpp, x, c) == wanted;
        }
      }
      if (!same) ++wrongRows;
    }
    EXPECT_EQ(wrongRows, 0u) << "at " << bpp << " bits per pixel";
    if (image.mode == psdtest::MODE_INDEXED) {
      ASSERT_EQ(f.raw.palette.size(), 768u);
      ASSERT_EQ(outcome.palette.size(), 256u);
      for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(outcome.palette[i].red, f.raw.palette[i]);
        EXPECT_EQ(outcome.palette[i].green, f.raw.palette[256 + i]);
        EXPECT_EQ(outcome.palette[i].blue, f.raw.palette[512 + i]);
      }
    }
    modes.insert(image.mode);
  }
  // Grey, duotone, indexed, bitmap and RGB files were all compared.
  for (uint32_t mode : {psdtest::MODE_BITMAP, psdtest::MODE_GRAYSCALE, psdtest::MODE_INDEXED,
                        psdtest::MODE_RGB, psdtest::MODE_DUOTONE}) {
    EXPECT_EQ(modes.count(mode), 1u) << "no accepted corpus file of colour mode " << mode;
  }
}

TEST_F(CompositeInterop, FilesWithoutTransparencyEqualImageMagicksCompositeWhereItKeepsTheStoredOne) {
  // Where ImageMagick's composite equals psd-tools' raw channels (it
  // recomposes some files from their layers), fltLoad's rows equal both.
  int compared = 0;
  for (const CorpusFile& f : acceptedCorpus()) {
    const CompositeImage& image = f.raw.image;
    const bool grey = image.mode == psdtest::MODE_GRAYSCALE && image.storedChannels == 1;
    const bool rgb = image.mode == psdtest::MODE_RGB && image.storedChannels == 3;
    if (!(grey || rgb) || image.depth == 1) continue;
    SCOPED_TRACE(f.name);
    const int bits = static_cast<int>(image.depth);
    const std::vector<uint8_t> magick = magickPixels(f.path, grey ? "gray" : "rgb", bits, false);
    const size_t sampleBytes = static_cast<size_t>(bits / 8);
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    std::vector<uint8_t> stored;
    for (uint32_t r = 0; r < image.height; ++r) {
      for (uint32_t x = 0; x < image.width; ++x) {
        for (int32_t c = 0; c < image.storedChannels; ++c) {
          const uint32_t v = image.sample(c, r, x);
          if (sampleBytes == 2) stored.push_back(static_cast<uint8_t>(v >> 8));
          stored.push_back(static_cast<uint8_t>(v));
        }
      }
    }
    if (magick != stored) continue;
    const int32_t bpp = loadDepthFor(f.info.bitsPerPixel);
    const LoadOutcome outcome = psdtest::loadComposite(f.path, static_cast<int32_t>(image.width),
                                                       static_cast<int32_t>(image.height), bpp);
    ASSERT_EQ(outcome.status, STATUS_OK);
    std::vector<uint8_t> ours;
    const size_t rowBytes =
        static_cast<size_t>(image.width) * static_cast<size_t>(image.storedChannels) * sampleBytes;
    for (const auto& row : outcome.rows)
      ours.insert(ours.end(), row.bytes.begin(), row.bytes.begin() + static_cast<std::ptrdiff_t>(rowBytes));
    EXPECT_EQ(ours.size(), pixels * static_cast<size_t>(image.storedChannels) * sampleBytes);
    EXPECT_TRUE(ours == magick);
    ++compared;
  }
  EXPECT_GE(compared, 10) << "too few corpus files to compare with ImageMagick";
}

TEST_F(CompositeInterop, CmykAndLabReachTheConverterAsStoredAndComeOutAsImageMagicksSrgb) {
  // Tolerances, per channel: CMYK 1 against ImageMagick's uncalibrated
  // conversion and the formula; Lab 2 against the CIE formulas with
  // Bradford adaptation, and 20 (mean 4) against ImageMagick, which converts
  // Lab without adapting D50 to D65.
  std::set<std::pair<uint32_t, uint32_t>> kinds;
  for (const CorpusFile& f : acceptedCorpus()) {
    const CompositeImage& image = f.raw.image;
    if (!isConverted(image.mode)) continue;
    SCOPED_TRACE(f.name);
    const int32_t width = static_cast<int32_t>(image.width);
    const int32_t height = static_cast<int32_t>(image.height);
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const bool cmyk = image.mode == psdtest::MODE_CMYK;
    const int32_t in = cmyk ? 4 : 3;

    hostkit::setRecordingConverters(true);
    const LoadOutcome recorded = psdtest::loadComposite(f.path, width, height, 24);
    hostkit::setRecordingConverters(false);
    ASSERT_EQ(recorded.status, STATUS_OK);
    const std::vector<uint8_t> input = hostkit::recordedConverterInput();
    ASSERT_EQ(input.size(), pixels * static_cast<size_t>(in));
    size_t wrongInput = 0;
    for (uint32_t r = 0; r < image.height; ++r) {
      for (uint32_t x = 0; x < image.width; ++x) {
        for (int32_t k = 0; k < in; ++k) {
          if (input[(r * image.width + x) * static_cast<size_t>(in) + static_cast<size_t>(k)] !=
              psdtest::converterInput(image, k, r, x)) {
            ++wrongInput;
          }
        }
      }
    }
    EXPECT_EQ(wrongInput, 0u);

    const LoadOutcome converted = psdtest::loadComposite(f.path, width, height, 24);
    ASSERT_EQ(converted.status, STATUS_OK);
    const std::vector<uint8_t> magick = magickPixels(f.path, "rgb", 8, true);
    ASSERT_EQ(magick.size(), pixels * 3);
    int worstMagick = 0, worstFormula = 0;
    double totalMagick = 0;
    for (uint32_t r = 0; r < image.height; ++r) {
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t* ours = converted.rows[r].bytes.data() + 3 * x;
        int reference[3];
        if (cmyk) {
          // Ink 255 - v: R = (255 - inkC)(255 - inkK) / 255 = vC * vK / 255.
          const int k = 255 - psdtest::converterInput(image, 3, r, x);
          for (int c = 0; c < 3; ++c) {
            const int v = 255 - psdtest::converterInput(image, c, r, x);
            reference[c] = (v * k + 127) / 255;
          }
        } else {
          labToSrgb(psdtest::converterInput(image, 0, r, x), psdtest::converterInput(image, 1, r, x),
                    psdtest::converterInput(image, 2, r, x), reference);
        }
        for (int c = 0; c < 3; ++c) {
          const int d = std::abs(ours[c] - magick[(r * image.width + x) * 3 + static_cast<size_t>(c)]);
          worstMagick = std::max(worstMagick, d);
          totalMagick += d;
          worstFormula = std::max(worstFormula, std::abs(ours[c] - reference[c]));
        }
      }
    }
    EXPECT_LE(worstFormula, cmyk ? 1 : 2);
    EXPECT_LE(worstMagick, cmyk ? 1 : 20);
    EXPECT_LE(totalMagick / static_cast<double>(pixels * 3), cmyk ? 1.0 : 4.0);
    kinds.insert({image.mode, image.depth});
  }
  const std::set<std::pair<uint32_t, uint32_t>> expected = {
      {psdtest::MODE_CMYK, 8}, {psdtest::MODE_CMYK, 16}, {psdtest::MODE_LAB, 8}, {psdtest::MODE_LAB, 16}};
  EXPECT_EQ(kinds, expected);
}

}  // namespace
