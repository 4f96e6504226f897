// fltLoad of files that store no real composite: the picture composed from
// the layers, delivered through the composite path (flattened over white at
// 24 bits, with its transparency at 32), and its failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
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
  const auto bytes = document(section, false);
  for (const hostkit::Service service : {hostkit::Service::Alloc, hostkit::Service::Read}) {
    for (uint64_t n = 1;; ++n) {
      hostkit::resetFaults();
      hostkit::failNthCall(service, n);
      const Loaded loaded = load(bytes, 24);
      const bool fired = hostkit::faultsFired() > 0;
      hostkit::resetFaults();
      psdtest::expectNothingLeft("after a failing load");
      if (!fired) {
        EXPECT_EQ(loaded.status, STATUS_OK);
        break;
      }
      EXPECT_NE(loaded.status, STATUS_OK) << hostkit::serviceName(service) << " " << n;
    }
  }
}

}  // namespace
