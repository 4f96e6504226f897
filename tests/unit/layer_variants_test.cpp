// Layers as real-world writers store them, on byte fixtures: channels moved
// over by their stored lengths (padded, empty, damaged or inverted earlier
// layers), decoding kept within a channel's length, 16- and 32-bit layers in
// the Lr16 / Lr32 block, ZIP channels, the large-document variant's lengths,
// layer names, and the bound on planes the stored bytes cannot fill.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::Bytes;
using psdtest::Channel;
using psdtest::layerSample;
using psdtest::LayerSection;
using psdtest::LayerSpec;
using psdtest::Packing;

// A 3 x 2 RGB layer with the pattern of `layer`.
LayerSpec rgbLayer(int layer, Packing packing = Packing::Raw) {
  return psdtest::patternLayer(layer, 0, 0, 2, 3, {0, 1, 2}, packing);
}

// The RGB pixels of a 24-bit delivery, row by row.
std::vector<std::vector<uint8_t>> rgbRows(const psdtest::LayerLoad& load, uint32_t width) {
  std::vector<std::vector<uint8_t>> rows;
  for (const auto& row : load.rows) rows.emplace_back(row.bytes.begin(), row.bytes.begin() + 3 * width);
  return rows;
}

std::vector<std::vector<uint8_t>> patternRgb(int layer, uint32_t width, uint32_t height) {
  std::vector<std::vector<uint8_t>> rows(height);
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < width; ++x)
      for (int slot = 0; slot < 3; ++slot) rows[r].push_back(layerSample(layer, slot, r, x));
  return rows;
}

psdtest::LayerLoad loadOf(const std::vector<uint8_t>& file, int32_t index, int32_t width, int32_t height) {
  const std::string path = psdtest::writeTempFile(file);
  return psdtest::loadLayerOf(path, index, width, height, 24, false, psdtest::freshLayerInfo());
}

class LayerVariants : public ::testing::Test {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(); }
};

// ---------------------------------------------------------------------------
// Stored lengths: whatever an earlier layer holds, a later one is reached.
// ---------------------------------------------------------------------------

struct EarlierCase {
  const char* name;
  LayerSpec earlier;
  int32_t earlierStatus;  // loading the earlier layer itself
};

std::vector<EarlierCase> earlierCases() {
  std::vector<EarlierCase> cases;
  LayerSpec padded = rgbLayer(0, Packing::Packed);
  // One pad byte behind a channel's data, counted in its stored length.
  padded.channels[1].data.push_back(0);
  cases.push_back({"OnePadByte", padded, STATUS_OK});
  LayerSpec empty;
  empty.rect(0, 0, 2, 3);
  empty.channels = {Channel{-1, {}, {}}, Channel{0, {}, {}}, Channel{1, {}, {}}, Channel{2, {}, {}}};
  cases.push_back({"ChannelsOfLengthZero", empty, STATUS_OK});
  LayerSpec inverted = rgbLayer(0);
  inverted.rect(0, 3, 2, 0);
  cases.push_back({"InvertedRectangle", inverted, STATUS_OK});
  LayerSpec unknown = rgbLayer(0);
  unknown.channels[0].data[1] = 7;
  cases.push_back({"UnknownCompression", unknown, STATUS_BAD_COMPRESSION});
  LayerSpec table = rgbLayer(0, Packing::Packed);
  table.channels[2].data[2] = 0xFF;  // first row count negative
  cases.push_back({"NegativeRowCount", table, STATUS_PACKED_ROW_TOO_LONG});
  return cases;
}

class EarlierLayer : public ::testing::TestWithParam<EarlierCase> {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(GetParam().name); }
};

TEST_P(EarlierLayer, DoesNotChangeTheNextLayer) {
  const EarlierCase& c = GetParam();
  LayerSection section;
  section.layers = {c.earlier, rgbLayer(1, Packing::Packed)};
  const std::vector<uint8_t> file = psdtest::layerDocument(psdtest::DOC_RGB, section);
  const psdtest::LayerLoad next = loadOf(file, 1, 3, 2);
  ASSERT_EQ(next.status, STATUS_OK);
  EXPECT_EQ(rgbRows(next, 3), patternRgb(1, 3, 2));
  const psdtest::LayerLoad earlier = loadOf(file, 0, 3, 2);
  EXPECT_EQ(earlier.status, c.earlierStatus);
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlierLayer, ::testing::ValuesIn(earlierCases()),
                         [](const ::testing::TestParamInfo<EarlierCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(LayerVariants, ChannelsOfLengthZeroKeepTheirWhiteFill) {
  LayerSection section;
  section.layers = {earlierCases()[1].earlier};
  const psdtest::LayerLoad load = loadOf(psdtest::layerDocument(psdtest::DOC_RGB, section), 0, 3, 2);
  ASSERT_EQ(load.status, STATUS_OK);
  EXPECT_EQ(rgbRows(load, 3), std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(9, 0xFF)));
}

TEST_F(LayerVariants, AnInvertedLayerIsEmptyAndDeliversNothing) {
  LayerSection section;
  section.layers = {earlierCases()[2].earlier};
  const psdtest::LayerLoad load = loadOf(psdtest::layerDocument(psdtest::DOC_RGB, section), 0, 3, 2);
  EXPECT_EQ(load.status, STATUS_OK);
  EXPECT_TRUE(load.rows.empty());
}

// A raw channel whose stored length is one row short: the decoding stops at
// its end instead of taking the next channel's bytes for its last row.
TEST_F(LayerVariants, DecodingStaysWithinTheStoredLength) {
  LayerSpec layer = rgbLayer(0);
  layer.channels[0].storedLength = static_cast<uint32_t>(layer.channels[0].data.size() - 3);
  layer.channels[0].data.resize(layer.channels[0].data.size() - 3);
  LayerSection section;
  section.layers = {layer};
  const psdtest::LayerLoad load = loadOf(psdtest::layerDocument(psdtest::DOC_RGB, section), 0, 3, 2);
  EXPECT_EQ(load.status, STATUS_READ_FAILED);
  EXPECT_TRUE(load.rows.empty());
}

// ---------------------------------------------------------------------------
// 16- and 32-bit layers, kept in the Lr16 / Lr32 block.
// ---------------------------------------------------------------------------

// A document of `depth` whose layer info is empty and whose layers are in
// the block of that depth; the composite is all zero.
std::vector<uint8_t> highDepthDocument(uint32_t depth, const LayerSection& layers, uint32_t mode = 3,
                                       uint32_t channels = 3) {
  const std::vector<uint8_t> info = psdtest::layerSection(layers).data();
  const std::vector<uint8_t> blockData(info.begin() + 4, info.end());  // without the layer info length
  std::vector<uint8_t> padded = blockData;
  while (padded.size() % 4 != 0) padded.push_back(0);
  psdtest::FileParts p;
  p.header.depth = depth;
  p.header.colorMode = mode;
  p.header.channels = static_cast<int32_t>(channels);
  p.header.width = 4;
  p.header.height = 4;
  p.layerSection =
      Bytes().u32(0).u32(0).raw(psdtest::additionalInfo(depth == 32 ? "Lr32" : "Lr16", padded)).data();
  p.imageData.assign(4 * 4 * channels * depth / 8, 0);
  return psdtest::psdFile(p).data();
}

// 16-bit samples, big-endian, as channel rows.
std::vector<std::vector<uint8_t>> sixteenBitRows(const std::vector<std::vector<uint16_t>>& samples) {
  std::vector<std::vector<uint8_t>> rows;
  for (const auto& row : samples) {
    Bytes b;
    for (uint16_t v : row) b.u16(v);
    rows.push_back(b.data());
  }
  return rows;
}

TEST_F(LayerVariants, SixteenBitLayersInTheLr16BlockAreReducedTo8Bits) {
  // Red, green, blue of one row of two pixels; v * 255 / 65535 rounded down.
  const std::vector<std::vector<uint16_t>> red = {{0x0000, 0xFFFF}};
  const std::vector<std::vector<uint16_t>> green = {{0x8000, 0x1234}};
  const std::vector<std::vector<uint16_t>> blue = {{0x00FF, 0xFF00}};
  for (Packing packing : {Packing::Raw, Packing::Packed}) {
    SCOPED_TRACE(packing == Packing::Raw ? "raw" : "packed");
    LayerSpec layer;
    layer.rect(1, 1, 2, 3);
    layer.channels = {psdtest::channelFromRows(0, sixteenBitRows(red), packing),
                      psdtest::channelFromRows(1, sixteenBitRows(green), packing),
                      psdtest::channelFromRows(2, sixteenBitRows(blue), packing)};
    LayerSection section;
    section.layers = {layer, layer};
    const std::vector<uint8_t> file = highDepthDocument(16, section);
    FileInfo info{};
    const HostFile f = psdtest::openForReading(psdtest::writeTempFile(file));
    InfoRequest request{f, &info, nullptr};
    ASSERT_EQ(fltInfo(&request), STATUS_OK);
    hostFileClose(f);
    EXPECT_EQ(info.layerCount, 2);
    const psdtest::LayerLoad load = loadOf(file, 1, 2, 1);
    ASSERT_EQ(load.status, STATUS_OK);
    const std::vector<std::vector<uint8_t>> expected = {{0, 127, 0, 255, 18, 254}};
    EXPECT_EQ(rgbRows(load, 2), expected);
    EXPECT_EQ(load.info.left, 1);
    EXPECT_EQ(load.info.top, 1);
  }
}

// The sRGB transfer function on a linear value in [0, 1], to 8 bits.
uint8_t srgb8(double linear) {
  const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::lround(encoded * 65535) * 255 / 65535);
}

std::vector<uint8_t> floatRow(const std::vector<float>& values) {
  Bytes b;
  for (float v : values) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    b.u32(bits);
  }
  return b.data();
}

TEST_F(LayerVariants, ThirtyTwoBitLayersInTheLr32BlockGoThroughTheSrgbCurve) {
  LayerSpec layer;
  layer.rect(0, 0, 1, 3);
  const std::vector<float> grey = {0.0f, 0.5f, 2.0f};
  const std::vector<float> alpha = {1.0f, 0.5f, -1.0f};
  layer.channels = {Channel{-1, psdtest::rawChannelData({floatRow(alpha)}), {}},
                    Channel{0, psdtest::rawChannelData({floatRow(grey)}), {}}};
  LayerSection section;
  section.layers = {layer};
  const std::string path = psdtest::writeTempFile(highDepthDocument(32, section, 1, 1));
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, 3, 1, 8, true, psdtest::freshLayerInfo());
  ASSERT_EQ(load.status, STATUS_OK);
  ASSERT_EQ(load.rows.size(), 1u);
  const std::vector<uint8_t> delivered(load.rows[0].bytes.begin(), load.rows[0].bytes.begin() + 3);
  EXPECT_EQ(delivered, (std::vector<uint8_t>{0, srgb8(0.5), 255}));
  // Transparency is coverage: scaled linearly, not by the curve.
  ASSERT_EQ(load.alphaRows.size(), 1u);
  EXPECT_EQ(load.alphaRows[0], (std::vector<uint8_t>{255, 127, 0}));
}

// ---------------------------------------------------------------------------
// ZIP channels
// ---------------------------------------------------------------------------

std::vector<uint8_t> zipChannel(const std::vector<std::vector<uint8_t>>& rows, bool prediction) {
  std::vector<uint8_t> plain;
  for (const auto& row : rows) {
    for (size_t x = 0; x < row.size(); ++x) {
      plain.push_back(prediction && x > 0 ? static_cast<uint8_t>(row[x] - row[x - 1]) : row[x]);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> stream(size);
  EXPECT_EQ(compress2(stream.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  stream.resize(size);
  return Bytes().u16(prediction ? 3 : 2).raw(stream).data();
}

TEST_F(LayerVariants, ZipAndZipWithPredictionChannelsAreDecoded) {
  LayerSpec layer;
  layer.rect(0, 0, 2, 3);
  layer.channels = {Channel{0, zipChannel(psdtest::patternRows(4, 0, 3, 2), false), {}},
                    Channel{1, zipChannel(psdtest::patternRows(4, 1, 3, 2), true), {}},
                    Channel{2, zipChannel(psdtest::patternRows(4, 2, 3, 2), false), {}}};
  LayerSection section;
  section.layers = {layer, rgbLayer(5)};
  const std::vector<uint8_t> file = psdtest::layerDocument(psdtest::DOC_RGB, section);
  const psdtest::LayerLoad zip = loadOf(file, 0, 3, 2);
  ASSERT_EQ(zip.status, STATUS_OK);
  EXPECT_EQ(rgbRows(zip, 3), patternRgb(4, 3, 2));
  const psdtest::LayerLoad next = loadOf(file, 1, 3, 2);
  ASSERT_EQ(next.status, STATUS_OK);
  EXPECT_EQ(rgbRows(next, 3), patternRgb(5, 3, 2));
}

// ---------------------------------------------------------------------------
// The large-document variant: 8-byte section and channel lengths, 4-byte
// row counts.
// ---------------------------------------------------------------------------

std::vector<uint8_t> largeDocument(const std::vector<std::vector<uint8_t>>& channelData) {
  Bytes record;
  record.s32(0).s32(0).s32(2).s32(3).u16(static_cast<uint32_t>(channelData.size()));
  for (size_t k = 0; k < channelData.size(); ++k)
    record.s16(static_cast<int32_t>(k)).u32(0).u32(static_cast<uint32_t>(channelData[k].size()));
  const Bytes extra = Bytes().u32(0).u32(0).raw(psdtest::pascalName("Big"));
  record.text("8BIM")
      .text("norm")
      .u8(255)
      .u8(0)
      .u8(0)
      .u8(0)
      .u32(static_cast<uint32_t>(extra.size()))
      .raw(extra);
  Bytes info;
  info.s16(1).raw(record);
  for (const auto& data : channelData) info.raw(data);
  if (info.size() % 2 == 1) info.u8(0);
  Bytes section;
  section.u32(0).u32(static_cast<uint32_t>(info.size())).raw(info).u32(0);
  psdtest::HeaderFields header;
  header.version = 2;
  header.width = 4;
  header.height = 4;
  Bytes file = psdtest::fileHeader(header);
  file.u32(0).u32(0).u32(0).u32(static_cast<uint32_t>(section.size())).raw(section).u16(0);
  file.zeros(4 * 4 * 3);
  return file.data();
}

TEST_F(LayerVariants, LargeDocumentLayersUseTheirLongLengths) {
  std::vector<std::vector<uint8_t>> raw;
  std::vector<std::vector<uint8_t>> packed;
  for (int slot = 0; slot < 3; ++slot) {
    const auto rows = psdtest::patternRows(6, slot, 3, 2);
    raw.push_back(psdtest::rawChannelData(rows));
    Bytes p;
    p.u16(1);
    for (const auto& row : rows) p.u32(static_cast<uint32_t>(psdtest::packLiterals(row).size()));
    for (const auto& row : rows) p.raw(psdtest::packLiterals(row));
    packed.push_back(p.data());
  }
  for (const auto& data : {raw, packed}) {
    const psdtest::LayerLoad load = loadOf(largeDocument(data), 0, 3, 2);
    ASSERT_EQ(load.status, STATUS_OK);
    EXPECT_EQ(rgbRows(load, 3), patternRgb(6, 3, 2));
    char16_t name[LAYER_NAME_LENGTH];
    std::memcpy(name, load.info.name, sizeof name);
    EXPECT_EQ(std::u16string(name), u"Big");
  }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

std::vector<uint8_t> unicodeName(const std::u16string& name, uint32_t storedCount) {
  Bytes b;
  b.u32(storedCount);
  for (char16_t unit : name) b.u16(unit);
  while (b.size() % 4 != 0) b.u8(0);
  return psdtest::additionalInfo("luni", b.data()).data();
}

struct NameCase {
  const char* what;
  std::string stored;
  std::vector<uint8_t> blocks;
  bool inverted;
  std::u16string expected;
};

TEST_F(LayerVariants, EverySuccessfulLoadFillsTheName) {
  const std::u16string alien = u"\U0001F47D and \u00E9";
  std::u16string longName(300, u'x');
  const std::vector<uint8_t> other = psdtest::additionalInfo("lyid", {0, 0, 0, 7}).data();
  std::vector<uint8_t> otherThenUnicode = other;
  const std::vector<uint8_t> unicode = unicodeName(alien, static_cast<uint32_t>(alien.size()));
  otherThenUnicode.insert(otherThenUnicode.end(), unicode.begin(), unicode.end());
  const std::vector<NameCase> cases = {
      {"stored name only", "Sky \xE9", {}, false, u"Sky \u00E9"},
      {"Unicode block wins", "Sky", unicode, false, alien},
      {"behind another block", "Sky", otherThenUnicode, false, alien},
      {"counted terminator", "", unicodeName(u"Sea", 4), false, u"Sea"},
      {"cut to the record", "", unicodeName(longName, 300), false,
       std::u16string(LAYER_NAME_LENGTH - 1, u'x')},
      {"count beyond the block", "Sky", unicodeName(u"Se", 4000), false, u"Se"},
      {"empty layer", "Gone", {}, true, u"Gone"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec layer = rgbLayer(0);
    layer.name = c.stored;
    layer.furtherBlocks = c.blocks;
    if (c.inverted) layer.rect(2, 3, 0, 0);
    LayerSection section;
    section.layers = {layer};
    LayerInfo info = psdtest::freshLayerInfo();
    info.opacity = 17;
    const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, section));
    const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, 3, 2, 24, false, info);
    ASSERT_EQ(load.status, STATUS_OK);
    char16_t name[LAYER_NAME_LENGTH];
    std::memcpy(name, load.info.name, sizeof name);
    EXPECT_EQ(name[LAYER_NAME_LENGTH - 1], 0);
    EXPECT_EQ(std::u16string(name), c.expected);
    // An empty layer changes nothing but the name.
    if (c.inverted) {
      EXPECT_EQ(load.info.opacity, 17);
    }
  }
}

// ---------------------------------------------------------------------------
// Planes the stored bytes cannot fill
// ---------------------------------------------------------------------------

// A 1024 x 1024 grey layer: packed rows of count 0 take 2 bytes a row, far
// less than 1/64 of the plane; rows of 2-byte runs of 128 reach it.
TEST_F(LayerVariants, PackedPlanesAreBoundByTheirStoredBytes) {
  const uint32_t side = 1024;
  Bytes empty;
  empty.u16(1);
  for (uint32_t r = 0; r < side; ++r) empty.u16(0);
  Bytes runs;
  runs.u16(1);
  for (uint32_t r = 0; r < side; ++r) runs.u16(2 * side / 128);
  for (uint32_t r = 0; r < side; ++r)
    for (uint32_t k = 0; k < side / 128; ++k) runs.u8(0x81).u8(0x40);
  for (const auto& [data, status] :
       {std::pair{empty.data(), STATUS_IMAGE_TOO_LARGE}, std::pair{runs.data(), STATUS_OK}}) {
    LayerSpec layer;
    layer.rect(0, 0, static_cast<int32_t>(side), static_cast<int32_t>(side));
    layer.channels = {Channel{0, data, {}}};
    LayerSection section;
    section.layers = {layer};
    hostkit::resetFaults();
    const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_GRAY, section));
    const psdtest::LayerLoad load =
        psdtest::loadLayerOf(path, 0, side, side, 8, false, psdtest::freshLayerInfo());
    EXPECT_EQ(load.status, status);
    if (status == STATUS_OK) {
      ASSERT_EQ(load.rows.size(), side);
      EXPECT_EQ(load.rows[side - 1].bytes[side - 1], 0x40);
    } else {
      EXPECT_EQ(hostkit::callCount(hostkit::Service::BitmapAllocate), 0u);
    }
  }
}

// A 4096 x 4096 grey layer whose only channel claims 16 MiB of stored data
// (enough for its samples raw, packed or deflated) in a file that ends a few
// KiB later: what the file holds of the channel bounds the plane, so each
// is the short read its decoding would meet, before any plane is made.
TEST_F(LayerVariants, StoredLengthsPastTheEndOfTheFileDoNotBuyPlanes) {
  const uint32_t side = 4096;
  const uint32_t claimed = side * side + 2;
  Bytes emptyRows;  // a row table of counts 0: fills nothing
  emptyRows.u16(1);
  for (uint32_t r = 0; r < side; ++r) emptyRows.u16(0);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"raw", Bytes().u16(0).zeros(64).data()},
      {"packed", emptyRows.data()},
      {"deflated", Bytes().u16(2).u8(0x78).u8(0x01).zeros(64).data()},
      {"deflated with prediction", Bytes().u16(3).u8(0x78).u8(0x01).zeros(64).data()},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    LayerSpec layer;
    layer.rect(0, 0, static_cast<int32_t>(side), static_cast<int32_t>(side));
    layer.channels = {Channel{0, data, claimed}};
    LayerSection section;
    section.layers = {layer};
    hostkit::resetFaults();
    const std::vector<uint8_t> file = psdtest::layerDocument(psdtest::DOC_GRAY, section);
    ASSERT_LT(file.size(), size_t{16} * 1024);
    const std::string path = psdtest::writeTempFile(file);
    const psdtest::LayerLoad load =
        psdtest::loadLayerOf(path, 0, side, side, 8, false, psdtest::freshLayerInfo());
    EXPECT_EQ(load.status, STATUS_READ_FAILED);
    EXPECT_EQ(hostkit::callCount(hostkit::Service::BitmapAllocate), 0u);
  }
}

// A 4 x 4 grey layer whose mask is 0 columns wide and INT32_MAX rows tall,
// its channel raw (no bytes) or deflated (an empty stream): the rows hold
// nothing, and the mask costs no work per row it claims (a loop over them
// took over a minute in a fuzz build).
TEST_F(LayerVariants, AMaskOfNoColumnsCostsNothingHoweverManyRowsItClaims) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"raw", Bytes().u16(0).data()},
      {"deflated", Bytes().u16(2).raw({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}).data()},
  };
  for (const auto& [what, maskData] : cases) {
    SCOPED_TRACE(what);
    LayerSpec layer;
    layer.rect(0, 0, 4, 4);
    psdtest::LayerMask mask;
    mask.bottom = INT32_MAX;
    mask.defaultColor = 255;
    layer.mask = mask;
    layer.channels = {Channel{0, Bytes().u16(0).raw(std::vector<uint8_t>(16, 0x55)).data(), {}},
                      Channel{-2, maskData, {}}};
    LayerSection section;
    section.layers = {layer};
    const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_GRAY, section));
    const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, 4, 4, 8, false, psdtest::freshLayerInfo());
    ASSERT_EQ(load.status, STATUS_OK);
    ASSERT_EQ(load.rows.size(), 4u);
    EXPECT_EQ(load.rows[3].bytes[3], 0x55);
  }
}

}  // namespace

namespace {

// Planes of a 100000 x 100000 layer that nothing in the file fills are
// refused before any plane is made: raw rows the channel does not hold,
// colour channels of length 0 beside a small mask with data, and a channel
// whose compression is unknown. A small layer's
// short raw channel is the short read its decoding would meet.
TEST_F(LayerVariants, PlanesNoDataFillsAreRefusedBeforeAnyIsMade) {
  LayerSpec raw;
  raw.rect(0, 0, 100000, 100000);
  raw.channels = {Channel{0, Bytes().u16(0).zeros(64).data(), {}}, Channel{1, {}, {}}, Channel{2, {}, {}}};
  LayerSpec maskOnly = raw;
  psdtest::LayerMask mask;
  mask.bottom = 1;
  mask.right = 1;
  maskOnly.mask = mask;
  maskOnly.channels = {Channel{0, {}, {}}, Channel{1, {}, {}}, Channel{2, {}, {}},
                       Channel{-2, Bytes().u16(0).u8(7).data(), {}}};
  // A compression word no writer uses: its data cannot fill a plane either.
  LayerSpec unknownCompression = raw;
  unknownCompression.channels = {Channel{0, Bytes().u16(5).zeros(64).data(), {}}, Channel{1, {}, {}},
                                 Channel{2, {}, {}}};
  for (const auto& [layer, status] :
       {std::pair{raw, STATUS_IMAGE_TOO_LARGE}, std::pair{maskOnly, STATUS_IMAGE_TOO_LARGE},
        std::pair{LayerSpec(raw).rect(0, 0, 1000, 1000), STATUS_READ_FAILED},
        std::pair{unknownCompression, STATUS_BAD_COMPRESSION}}) {
    LayerSection section;
    section.layers = {layer};
    hostkit::resetFaults();
    const psdtest::LayerLoad load =
        loadOf(psdtest::layerDocument(psdtest::DOC_RGB, section), 0, 100000, 100000);
    EXPECT_EQ(load.status, status);
    EXPECT_EQ(hostkit::callCount(hostkit::Service::BitmapAllocate), 0u);
  }
}

}  // namespace
