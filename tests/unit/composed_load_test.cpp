// fltLoad of files that store no real composite: the picture composed from
// the layers, delivered through the composite path (flattened over white at
// 24 bits, with its transparency at 32), and its failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::LayerSection;
using psdtest::LayerSpec;

// Version info data: version, hasRealMergedData, then what the tool writes
// behind it.
std::vector<uint8_t> versionInfo(bool realComposite) {
  return {0, 0, 0, 1, static_cast<uint8_t>(realComposite ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

// A width x 2 RGB document whose placeholder composite is 0x22 everywhere.
std::vector<uint8_t> document(const LayerSection& section, bool realComposite, uint32_t width = 4) {
  psdtest::FileParts parts = psdtest::layerDocumentParts(psdtest::DOC_RGB, section, width, 2);
  parts.resources = psdtest::resource(1057, versionInfo(realComposite)).data();
  return psdtest::psdFile(parts).data();
}

// A layer over columns left .. right - 1 of both rows, of one colour.
LayerSpec solidLayer(int32_t left, int32_t right, uint8_t r, uint8_t g, uint8_t b, uint8_t alpha = 255) {
  const auto w = static_cast<uint32_t>(right - left);
  LayerSpec layer;
  layer.rect(0, left, 2, right);
  layer.channels = {psdtest::packedChannel(-1, w, 2, alpha), psdtest::packedChannel(0, w, 2, r),
                    psdtest::rawChannel(1, w, 2, g), psdtest::packedChannel(2, w, 2, b)};
  return layer;
}

struct Loaded {
  int32_t status = 0;
  std::vector<std::vector<uint8_t>> rows;
};

Loaded load(const std::vector<uint8_t>& bytes, int32_t bitsPerPixel, uint32_t width = 4) {
  const std::string path = psdtest::writeTempFile(bytes);
  hostkit::LoadSession session(static_cast<int32_t>(width), 2, bitsPerPixel);
  const std::u16string name = psdtest::toU16(path);
  Loaded out;
  out.status = session.run(&fltLoad, name.c_str(), 0, nullptr);
  for (const auto& row : session.rows()) out.rows.push_back(row.bytes);
  return out;
}

uint8_t over(double colour, double alpha, double below) {
  return static_cast<uint8_t>(std::lround(colour * alpha + below * (1 - alpha)));
}

class ComposedLoad : public ::testing::Test {
 protected:
  void TearDown() override {
    hostkit::resetFaults();
    psdtest::expectNothingLeft("after the load");
  }
};

TEST_F(ComposedLoad, LayersComposedOverWhiteAndWithTransparency) {
  LayerSection section;
  section.layers.push_back(solidLayer(0, 2, 200, 100, 50));
  section.layers.push_back(solidLayer(1, 3, 10, 20, 30));
  section.layers[1].opacity = 128;
  const auto bytes = document(section, false);
  const double a = 128.0 / 255.0;

  const Loaded flat = load(bytes, 24);
  ASSERT_EQ(flat.status, STATUS_OK);
  ASSERT_EQ(flat.rows.size(), 2u);
  const std::vector<uint8_t> expected = {200,
                                         100,
                                         50,  // the first layer alone
                                         over(10, a, 200),
                                         over(20, a, 100),
                                         over(30, a, 50),  // the second at half opacity over it
                                         over(10, a, 255),
                                         over(20, a, 255),
                                         over(30, a, 255),  // over the white ground
                                         255,
                                         255,
                                         255};
  for (const auto& row : flat.rows) EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 12), expected);

  const Loaded alpha = load(bytes, 32);
  ASSERT_EQ(alpha.status, STATUS_OK);
  ASSERT_EQ(alpha.rows.size(), 2u);
  const std::vector<uint8_t> withAlpha = {
      200, 100, 50, 255, over(10, a, 200), over(20, a, 100), over(30, a, 50), 255, 10, 20, 30, 128,
      0,   0,   0,  0};
  for (const auto& row : alpha.rows) {
    const std::vector<uint8_t> got(row.begin(), row.begin() + 16);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], withAlpha[i], 1) << "byte " << i;
  }
}

// A fill layer (solid colour, gradient or pattern block) that stores
// pixels shows them; an adjustment layer's pixels are not what it shows, so
// it is left out whatever its rectangle holds.
TEST_F(ComposedLoad, FillLayersShowTheirPixelsAdjustmentLayersNone) {
  const struct {
    const char* block;
    bool shown;
  } cases[] = {{"SoCo", true}, {"GdFl", true}, {"PtFl", true}, {"levl", false}, {"hue2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    LayerSection section;
    section.layers.push_back(solidLayer(0, 4, 200, 100, 50));
    section.layers.push_back(solidLayer(0, 4, 10, 20, 30));
    section.layers[1].furtherBlocks = psdtest::additionalInfo(c.block, {0, 0, 0, 16}).data();
    const Loaded loaded = load(document(section, false), 24);
    ASSERT_EQ(loaded.status, STATUS_OK);
    ASSERT_EQ(loaded.rows.size(), 2u);
    const std::vector<uint8_t> want =
        c.shown ? std::vector<uint8_t>{10, 20, 30} : std::vector<uint8_t>{200, 100, 50};
    for (const auto& row : loaded.rows) EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 3), want);
  }
}

TEST_F(ComposedLoad, RealCompositeAndFilesWithoutLayersKeepTheStoredImage) {
  LayerSection section;
  section.layers.push_back(solidLayer(0, 2, 200, 100, 50));
  const Loaded stored = load(document(section, true), 24);
  ASSERT_EQ(stored.status, STATUS_OK);
  for (const auto& row : stored.rows) EXPECT_EQ(row[0], 0x22);
  const Loaded empty = load(document(LayerSection{}, false), 24);
  ASSERT_EQ(empty.status, STATUS_OK);
  for (const auto& row : empty.rows) EXPECT_EQ(row[0], 0x22);
}

// A 16-bit channel of 2 x 1 samples, stored raw.
psdtest::Channel sixteenBitChannel(int16_t id, uint16_t first, uint16_t second) {
  const std::vector<uint8_t> row = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF),
                                    static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second & 0xFF)};
  return psdtest::Channel{id, psdtest::rawChannelData({row}), std::nullopt};
}

// An opaque 16-bit layer composed alone is the picture itself: the composed
// load equals the stored load of the same samples, with the layers in the
// layer info and in the 16-bit layer block behind an empty layer info.
TEST_F(ComposedLoad, SixteenBitLayersAsTheStoredImageWouldGiveThem) {
  const uint16_t samples[3][2] = {{0x1234, 0xFEDC}, {0x5678, 0x0102}, {0x9ABC, 0x8000}};
  LayerSpec layer;
  layer.rect(0, 0, 1, 2);
  layer.channels = {sixteenBitChannel(-1, 0xFFFF, 0xFFFF)};
  for (int16_t c = 0; c < 3; ++c)
    layer.channels.push_back(sixteenBitChannel(c, samples[c][0], samples[c][1]));
  LayerSection section;
  section.layers.push_back(layer);

  auto documentWith = [&](const std::vector<uint8_t>& layerSection, bool realComposite) {
    psdtest::FileParts parts = psdtest::layerDocumentParts(psdtest::DOC_RGB, section, 2, 1);
    parts.header.depth = 16;
    parts.layerSection = layerSection;
    parts.resources = psdtest::resource(1057, versionInfo(realComposite)).data();
    // The stored image holds the layer's samples; a placeholder where the
    // file says it stores none.
    parts.imageData.clear();
    for (const auto& channel : samples)
      for (const uint16_t v : channel) {
        parts.imageData.push_back(realComposite ? static_cast<uint8_t>(v >> 8) : 0x22);
        parts.imageData.push_back(realComposite ? static_cast<uint8_t>(v & 0xFF) : 0x22);
      }
    return psdtest::psdFile(parts).data();
  };
  const std::vector<uint8_t> inInfo = psdtest::layerSection(section).data();
  // The same layer info as the 16-bit layer block's data, behind an empty
  // layer info and an empty global layer mask info.
  const std::vector<uint8_t> info(inInfo.begin() + 4, inInfo.end());
  psdtest::Bytes deep;
  deep.u32(0).u32(0).raw(psdtest::additionalInfo("Lr16", info));

  auto loadAt48 = [](const std::vector<uint8_t>& bytes) {
    const std::string path = psdtest::writeTempFile(bytes);
    hostkit::LoadSession session(2, 1, 48);
    const std::u16string name = psdtest::toU16(path);
    Loaded out;
    out.status = session.run(&fltLoad, name.c_str(), 0, nullptr);
    for (const auto& row : session.rows()) out.rows.push_back(row.bytes);
    return out;
  };
  const Loaded stored = loadAt48(documentWith(inInfo, true));
  ASSERT_EQ(stored.status, STATUS_OK);
  ASSERT_EQ(stored.rows.size(), 1u);
  for (const auto& layers : {inInfo, deep.data()}) {
    const Loaded composed = loadAt48(documentWith(layers, false));
    ASSERT_EQ(composed.status, STATUS_OK);
    ASSERT_EQ(composed.rows.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(composed.rows[0].begin(), composed.rows[0].begin() + 12),
              std::vector<uint8_t>(stored.rows[0].begin(), stored.rows[0].begin() + 12));
  }
}

// Channel data with compression 2 (ZIP) or 3 (ZIP of each row's
// differences) of 8-bit rows.
psdtest::Channel zipChannel(int16_t id, std::vector<std::vector<uint8_t>> rows, bool prediction) {
  std::vector<uint8_t> plain;
  for (auto& row : rows) {
    if (prediction)
      for (size_t x = row.size() - 1; x > 0; --x) row[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
    plain.insert(plain.end(), row.begin(), row.end());
  }
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> stream(size);
  EXPECT_EQ(compress2(stream.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  std::vector<uint8_t> data = {0, static_cast<uint8_t>(prediction ? 3 : 2)};
  data.insert(data.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
  return psdtest::Channel{id, data, std::nullopt};
}

// Layers stored with ZIP and ZIP with prediction compose as the same layers
// stored raw; the second layer's rows are only asked from its second row on.
TEST_F(ComposedLoad, ZipLayersComposeAsRawOnes) {
  const std::vector<std::vector<uint8_t>> red = {{10, 60, 110, 160}, {200, 150, 100, 50}};
  const std::vector<std::vector<uint8_t>> alpha = {{255, 128, 64, 255}, {255, 255, 0, 200}};
  LayerSection zip;
  LayerSpec layer;
  layer.rect(0, 0, 2, 4);
  layer.channels = {zipChannel(-1, alpha, true), zipChannel(0, red, false), zipChannel(1, red, true),
                    zipChannel(2, alpha, false)};
  zip.layers.push_back(layer);
  LayerSpec above = layer;
  above.rect(-1, 0, 1, 4);  // its first row lies above the document
  above.opacity = 100;
  zip.layers.push_back(above);
  LayerSection raw = zip;
  for (LayerSpec& l : raw.layers) {
    l.channels = {psdtest::Channel{-1, psdtest::rawChannelData(alpha), std::nullopt},
                  psdtest::Channel{0, psdtest::rawChannelData(red), std::nullopt},
                  psdtest::Channel{1, psdtest::rawChannelData(red), std::nullopt},
                  psdtest::Channel{2, psdtest::rawChannelData(alpha), std::nullopt}};
  }
  const Loaded fromZip = load(document(zip, false), 32);
  const Loaded fromRaw = load(document(raw, false), 32);
  ASSERT_EQ(fromZip.status, STATUS_OK);
  ASSERT_EQ(fromRaw.status, STATUS_OK);
  EXPECT_EQ(fromZip.rows, fromRaw.rows);
  EXPECT_NE(fromRaw.rows[0][0], 0x22);
}

// One sample of a channel at a depth, as files store it: 8 and 16 bits
// rounded from v in [0, 1], 32 bits as the float v (any value).
std::vector<uint8_t> sampleBytes(uint32_t depth, double v) {
  if (depth == 32) {
    const float f = static_cast<float>(v);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  }
  const double clamped = std::min(1.0, std::max(0.0, v));
  if (depth == 16) {
    const auto s = static_cast<uint16_t>(std::lround(clamped * 65535.0));
    return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s & 0xFF)};
  }
  return {static_cast<uint8_t>(std::lround(clamped * 255.0))};
}

// Sample i of a delivered row of 1- or 2-byte (machine order) samples.
int sampleAt(const std::vector<uint8_t>& row, size_t i, size_t size) {
  if (size == 1) return row[i];
  uint16_t v = 0;
  std::memcpy(&v, row.data() + 2 * i, 2);
  return v;
}

struct ModeCase {
  const char* name;
  uint32_t mode;
  uint32_t depth;
  uint32_t colours;
  // The destination without transparency the stored image of the mode
  // loads into (a 32-bit RGB file's 16-bit samples need 48 bits), and
  // whether a 32-bit destination takes the mode's rows with transparency.
  int32_t opaqueBits;
  bool withAlpha;
};

// Modes and depths beside 8-bit RGB.
constexpr ModeCase MODE_CASES[] = {
    {"grey 8", psdtest::DOC_GRAY, 8, 1, 24, true},
    {"CMYK 8", psdtest::DOC_CMYK, 8, 4, 24, true},
    {"CMYK 16", psdtest::DOC_CMYK, 16, 4, 24, true},
    {"Lab 8", psdtest::DOC_LAB, 8, 3, 24, true},
    {"Lab 16", psdtest::DOC_LAB, 16, 3, 24, true},
    {"duotone 8", psdtest::DOC_DUOTONE, 8, 1, 24, true},
    {"RGB 32", psdtest::DOC_RGB, 32, 3, 48, false},
    {"grey 32", psdtest::DOC_GRAY, 32, 1, 24, true},
    {"grey 16 at 48", psdtest::DOC_GRAY, 16, 1, 48, true},
};

// A layer of one colour (stored samples per channel) over columns
// 0 .. width - 1 of both rows, raw, opaque.
LayerSpec modeLayer(const ModeCase& m, const std::vector<double>& colour, uint32_t width) {
  LayerSpec layer;
  layer.rect(0, 0, 2, static_cast<int32_t>(width));
  auto channel = [&](int16_t id, double v) {
    const std::vector<uint8_t> sample = sampleBytes(m.depth, v);
    std::vector<uint8_t> row;
    for (uint32_t x = 0; x < width; ++x) row.insert(row.end(), sample.begin(), sample.end());
    return psdtest::Channel{id, psdtest::rawChannelData({row, row}), std::nullopt};
  };
  layer.channels.push_back(channel(-1, 1.0));
  for (uint32_t c = 0; c < m.colours; ++c)
    layer.channels.push_back(channel(static_cast<int16_t>(c), colour[c]));
  return layer;
}

// A 2 x 2 document of the case's mode: the layers and a placeholder where it
// says it stores no real composite, else no layers and the stored image
// (per column, the samples of each colour channel).
std::vector<uint8_t> modeDocument(const ModeCase& m, const LayerSection& layers,
                                  const std::vector<std::vector<double>>& stored) {
  const bool real = !stored.empty();
  psdtest::FileParts parts = psdtest::layerDocumentParts(m.mode, real ? LayerSection{} : layers, 2, 2);
  parts.header.depth = m.depth;
  parts.resources = psdtest::resource(1057, versionInfo(real)).data();
  parts.imageData.clear();
  for (uint32_t c = 0; c < m.colours; ++c)
    for (uint32_t i = 0; i < 4; ++i) {
      const std::vector<uint8_t> sample = sampleBytes(m.depth, real ? stored[i % 2][c] : 0.5);
      parts.imageData.insert(parts.imageData.end(), sample.begin(), sample.end());
    }
  return psdtest::psdFile(parts).data();
}

// In every mode the layers compose on the samples as stored (CMYK as
// 1 - ink, Lab around its neutral axes, 32-bit floats in linear light and
// clamped to [0, 1]) and go through the stored composite's conversion: a
// half-opaque layer over an opaque one, and over nothing, loads as the
// stored image of the hand-mixed samples would, the second pixel flattened
// over the mode's white at 24 bits and with its transparency at 32.
TEST_F(ComposedLoad, EveryModeComposesOnItsStoredSamples) {
  for (const ModeCase& m : MODE_CASES) {
    SCOPED_TRACE(m.name);
    const std::vector<double> below = {0.8, 0.25, 0.6, 0.1};
    // Beyond [0, 1] in the float cases: clamped before blending.
    const std::vector<double> above =
        m.depth == 32 ? std::vector<double>{1.5, -0.25, 0.3, 0.9} : std::vector<double>{0.1, 0.9, 0.3, 0.7};
    const double a = 128.0 / 255.0;
    LayerSection section;
    section.layers.push_back(modeLayer(m, below, 1));
    section.layers.push_back(modeLayer(m, above, 2));
    section.layers.back().opacity = 128;
    std::vector<std::vector<double>> mixed(2, std::vector<double>(m.colours));
    for (uint32_t c = 0; c < m.colours; ++c) {
      const double top = std::min(1.0, std::max(0.0, above[c]));
      const double white =
          m.mode == psdtest::DOC_LAB && c > 0 ? (m.depth == 8 ? 128.0 / 255.0 : 32768.0 / 65535.0) : 1.0;
      mixed[0][c] = below[c] + (top - below[c]) * a;
      mixed[1][c] = white + (top - white) * a;
    }
    const Loaded composed = load(modeDocument(m, section, {}), m.opaqueBits, 2);
    const Loaded stored = load(modeDocument(m, section, mixed), m.opaqueBits, 2);
    ASSERT_EQ(composed.status, STATUS_OK);
    ASSERT_EQ(stored.status, STATUS_OK);
    ASSERT_EQ(composed.rows.size(), 2u);
    ASSERT_EQ(stored.rows.size(), 2u);
    // Samples of two pixels: bytes at 24 bits, 16-bit samples at 48.
    const size_t sampleSize = m.opaqueBits == 48 ? 2 : 1;
    const int tolerance = m.opaqueBits == 48 ? 2 * 257 : 2;
    for (size_t r = 0; r < 2; ++r) {
      ASSERT_GE(composed.rows[r].size(), 6 * sampleSize);
      ASSERT_GE(stored.rows[r].size(), 6 * sampleSize);
      for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(sampleAt(composed.rows[r], i, sampleSize), sampleAt(stored.rows[r], i, sampleSize),
                    tolerance)
            << "row " << r << " sample " << i;
      }
    }

    if (!m.withAlpha) continue;
    // Behind the opaque first pixel, the second one's transparency.
    const Loaded withAlpha = load(modeDocument(m, section, {}), 32, 2);
    ASSERT_EQ(withAlpha.status, STATUS_OK);
    ASSERT_EQ(withAlpha.rows.size(), 2u);
    ASSERT_GE(withAlpha.rows[1].size(), 8u);
    EXPECT_EQ(withAlpha.rows[1][3], 255);
    EXPECT_NEAR(withAlpha.rows[1][7], 128, 1);
  }
}

// Bad trees, unknown keys and masks outside every layer compose; a cut
// file ends with a clear status.
TEST_F(ComposedLoad, BadInputComposesOrEndsWithAClearStatus) {
  LayerSection stray;
  LayerSpec marker;
  marker.furtherBlocks = psdtest::additionalInfo("lsct", {0, 0, 0, 3}).data();
  stray.layers.push_back(marker);  // an end of group without a start
  stray.layers.push_back(solidLayer(0, 2, 200, 100, 50));
  stray.layers[1].blendKey = "zzzz";
  // A mask far outside every layer and the document, showing where it is
  // not (default colour 255); its channel is one row of 10 bytes.
  psdtest::LayerMask outside;
  outside.top = 1000;
  outside.left = -5000;
  outside.bottom = 1001;
  outside.right = -4990;
  outside.defaultColor = 255;
  stray.layers[1].mask = outside;
  stray.layers[1].channels.push_back(psdtest::rawChannel(-2, 10, 1, 0));
  const Loaded strayLoad = load(document(stray, false), 24);
  ASSERT_EQ(strayLoad.status, STATUS_OK);
  ASSERT_EQ(strayLoad.rows.size(), 2u);
  // The unknown key composes as normal; the mask leaves the layer whole.
  EXPECT_EQ(std::vector<uint8_t>(strayLoad.rows[0].begin(), strayLoad.rows[0].begin() + 3),
            (std::vector<uint8_t>{200, 100, 50}));

  LayerSection open;
  LayerSpec folder;
  folder.furtherBlocks = psdtest::additionalInfo("lsct", {0, 0, 0, 1}).data();
  open.layers.push_back(solidLayer(0, 2, 200, 100, 50));
  open.layers.push_back(folder);  // a group that never ends
  EXPECT_EQ(load(document(open, false), 24).status, STATUS_OK);

  LayerSection one;
  one.layers.push_back(solidLayer(0, 4, 200, 100, 50));
  auto cut = document(one, false);
  cut.resize(cut.size() - 40);  // into the channel data; the placeholder and a channel's rows go
  EXPECT_EQ(load(cut, 24).status, STATUS_READ_FAILED);
}

TEST_F(ComposedLoad, TensOfThousandsOfLayers) {
  LayerSection many;
  for (int i = 0; i < 20000; ++i)
    many.layers.push_back(solidLayer(i % 4, i % 4 + 1, 10, 20, static_cast<uint8_t>(i)));
  const Loaded loaded = load(document(many, false), 24);
  EXPECT_TRUE(loaded.status == STATUS_OK || loaded.status == STATUS_TOO_MANY_LAYERS) << loaded.status;
}

// Every allocation and every read of the load failing in turn: a clean
// status, nothing left behind.
TEST_F(ComposedLoad, EachFailingAllocationOrReadEndsCleanly) {
  LayerSection section;
  section.layers.push_back(solidLayer(0, 2, 200, 100, 50));
  section.layers.push_back(solidLayer(1, 3, 10, 20, 30));
  // Blocks of the extra data are read too: fill opacity, clipped layers.
  section.layers[1].furtherBlocks = psdtest::additionalInfo("iOpa", {128, 0, 0, 0}).data();
  const auto clbl = psdtest::additionalInfo("clbl", {1, 0, 0, 0}).data();
  section.layers[1].furtherBlocks.insert(section.layers[1].furtherBlocks.end(), clbl.begin(), clbl.end());
  // And the paths of other modes and depths: CMYK at 16 bits and 32-bit
  // floats, each a layer over another.
  std::vector<std::vector<uint8_t>> documents = {document(section, false)};
  std::vector<int32_t> bits = {24};
  std::vector<uint32_t> widths = {4};
  // Deflated layers: their decoders are made after the row buffers.
  LayerSection zip;
  LayerSpec zipped;
  zipped.rect(0, 0, 2, 4);
  const std::vector<std::vector<uint8_t>> rows = {{10, 60, 110, 160}, {200, 150, 100, 50}};
  zipped.channels = {zipChannel(-1, rows, true), zipChannel(0, rows, false), zipChannel(1, rows, true),
                     zipChannel(2, rows, false)};
  zip.layers = {zipped, zipped};
  documents.push_back(document(zip, false));
  bits.push_back(32);
  widths.push_back(4);
  for (const ModeCase& m : {MODE_CASES[2], MODE_CASES[6]}) {
    bits.push_back(m.opaqueBits);
    widths.push_back(2);
    LayerSection two;
    two.layers.push_back(modeLayer(m, {0.2, 0.4, 0.6, 0.8}, 1));
    two.layers.push_back(modeLayer(m, {0.9, 0.7, 0.5, 0.3}, 2));
    two.layers.back().opacity = 100;
    documents.push_back(modeDocument(m, two, {}));
  }
  for (const hostkit::Service service : {hostkit::Service::Alloc, hostkit::Service::Read}) {
    for (size_t d = 0; d < documents.size(); ++d) {
      for (uint64_t n = 1;; ++n) {
        hostkit::resetFaults();
        hostkit::failNthCall(service, n);
        const Loaded loaded = load(documents[d], bits[d], widths[d]);
        const bool fired = hostkit::faultsFired() > 0;
        hostkit::resetFaults();
        psdtest::expectNothingLeft("after a failing load");
        if (!fired) {
          EXPECT_EQ(loaded.status, STATUS_OK);
          break;
        }
        EXPECT_NE(loaded.status, STATUS_OK) << hostkit::serviceName(service) << " " << n << " document " << d;
      }
    }
  }
}

}  // namespace
