// The layer path of fltLoad and loadLayer on byte fixtures: reaching a layer
// over earlier layers' channels, the planes handed to the host by colour
// mode, the transparency and mask channels, the request checks, the rows
// and their flags. Expected samples come from the fixtures' own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Layer/LayerChannelData.h"
#include "Common/Layer/LayerDirectory.h"
#include "Common/Layer/LayerLoader.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::Bytes;
using psdtest::Channel;
using psdtest::LayerMask;
using psdtest::layerSample;
using psdtest::LayerSection;
using psdtest::LayerSpec;
using psdtest::Packing;

std::vector<int32_t> flagsOf(const std::vector<hostkit::DeliveredRow>& rows) {
  std::vector<int32_t> flags;
  for (const auto& row : rows) flags.push_back(row.flags);
  return flags;
}

// The flags the host must see for a layer of `height` rows.
std::vector<int32_t> expectedFlags(int32_t height) {
  std::vector<int32_t> flags;
  for (int32_t r = 0; r < height; ++r) flags.push_back(3 | (r == 0 ? 4 : 0) | (r == height - 1 ? 8 : 0));
  return flags;
}

// Pixel (r, x) of a delivered row at bytesPerPixel: the first three bytes.
std::vector<uint8_t> pixelAt(const std::vector<hostkit::DeliveredRow>& rows, uint32_t r, uint32_t x,
                             uint32_t bytesPerPixel) {
  const std::vector<uint8_t>& bytes = rows[r].bytes;
  return {bytes[x * bytesPerPixel], bytes[x * bytesPerPixel + 1], bytes[x * bytesPerPixel + 2]};
}

// Three RGB layers of different rectangles behind each other, layer 2 with
// its transparency channel first.
LayerSection threeLayers(Packing first, Packing second, Packing third) {
  LayerSection section;
  section.layers = {psdtest::patternLayer(0, 0, 0, 2, 3, {-1, 0, 1, 2}, first),
                    psdtest::patternLayer(1, 1, 2, 4, 6, {0, 1, 2}, second),
                    psdtest::patternLayer(2, 2, 1, 4, 3, {-1, 0, 1, 2}, third)};
  return section;
}

struct ReachCase {
  const char* name;
  int32_t index;
  Packing first, second, third;
};

class ReachLayer : public ::testing::TestWithParam<ReachCase> {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(GetParam().name); }
};

TEST_P(ReachLayer, DeliversTheLayersOwnSamples) {
  const ReachCase& c = GetParam();
  const LayerSection section = threeLayers(c.first, c.second, c.third);
  const LayerSpec& layer = section.layers[static_cast<size_t>(c.index)];
  const int32_t width = layer.right - layer.left;
  const int32_t height = layer.bottom - layer.top;
  // The slot of id 0: behind the transparency channel where there is one.
  const int firstColor = layer.channels[0].id == -1 ? 1 : 0;
  const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, section));

  const psdtest::LayerLoad load =
      psdtest::loadLayerOf(path, c.index, width, height, 24, false, psdtest::freshLayerInfo());
  ASSERT_EQ(load.status, STATUS_OK);
  EXPECT_TRUE(load.problems.empty()) << load.problems.front();
  ASSERT_EQ(load.rows.size(), static_cast<size_t>(height));
  EXPECT_EQ(flagsOf(load.rows), expectedFlags(height));
  for (int32_t r = 0; r < height; ++r) {
    EXPECT_EQ(load.rows[static_cast<size_t>(r)].index, r);
    for (int32_t x = 0; x < width; ++x) {
      const std::vector<uint8_t> expected = {layerSample(c.index, firstColor, r, x),
                                             layerSample(c.index, firstColor + 1, r, x),
                                             layerSample(c.index, firstColor + 2, r, x)};
      EXPECT_EQ(pixelAt(load.rows, r, x, 3), expected) << "row " << r << " column " << x;
    }
  }
  EXPECT_EQ(load.info.structSize, LAYER_INFO_SIZE);
  EXPECT_EQ(load.info.left, layer.left);
  EXPECT_EQ(load.info.top, layer.top);
  EXPECT_EQ(load.destinationFrees, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ReachLayer,
    ::testing::Values(ReachCase{"FirstRaw", 0, Packing::Raw, Packing::Raw, Packing::Raw},
                      ReachCase{"FirstPacked", 0, Packing::Packed, Packing::Raw, Packing::Raw},
                      ReachCase{"ThirdOverRawThenPacked", 2, Packing::Raw, Packing::Packed, Packing::Raw},
                      ReachCase{"ThirdOverPackedThenRaw", 2, Packing::Packed, Packing::Raw, Packing::Packed},
                      ReachCase{"SecondOverPacked", 1, Packing::Packed, Packing::Packed, Packing::Raw}),
    [](const ::testing::TestParamInfo<ReachCase>& p) { return std::string(p.param.name); });

// loadLayer on an open file: what it makes of the destination, the alpha
// bitmap and the host's record.
class LoadLayerDirectly : public ::testing::Test {
 protected:
  void TearDown() override {
    hostkit::disposeBitmap(&destination_);
    hostkit::disposeBitmap(&alpha_);
    psdtest::expectNothingLeft();
  }
  BitmapHandle destination_{};
  BitmapHandle alpha_{};
};

TEST_F(LoadLayerDirectly, RgbWithTransparencyFillsDestinationAlphaAndBlendSettings) {
  LayerSection section;
  LayerSpec layer = psdtest::patternLayer(3, 1, 2, 4, 6, {-1, 0, 1, 2}, Packing::Packed);
  layer.blendKey = "mul ";
  layer.opacity = 77;
  layer.clipping = 1;
  section.layers = {psdtest::patternLayer(0, 0, 0, 2, 2, {0, 1, 2}, Packing::Raw), layer};
  psdtest::OpenLayers open(psdtest::layerDocument(psdtest::DOC_RGB, section));
  ASSERT_TRUE(open.ready());

  LayerInfo info = psdtest::freshLayerInfo();
  info.left = 1234;
  info.top = 5678;
  info.name[0] = u'N';
  info.alphaBitmap = &alpha_;
  const LayerInfo before = info;
  ASSERT_EQ(psd::loadLayer(&info, open.file(), &destination_, open.directory(), 1, psdtest::DOC_RGB),
            STATUS_OK);

  EXPECT_EQ(std::string(info.blendKey, 4), "mul ");
  EXPECT_EQ(info.opacity, 77);
  EXPECT_EQ(info.clipping, 1);
  // Position and name are the path's and the host's, not loadLayer's.
  EXPECT_EQ(info.left, before.left);
  EXPECT_EQ(info.top, before.top);
  EXPECT_EQ(std::memcmp(info.name, before.name, sizeof info.name), 0);

  // Red, green, blue from ids 0, 1, 2 (slots 1, 2, 3 of the layer).
  ASSERT_EQ(destination_.width, 4);
  ASSERT_EQ(destination_.height, 3);
  ASSERT_EQ(destination_.bitsPerPixel, 24);
  const auto rows = psdtest::bitmapRows(destination_);
  ASSERT_EQ(rows.size(), 3u);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(rows[r][3 * x + c], layerSample(3, 1 + c, r, x)) << r << "," << x;
    }

  // The alpha bitmap: a copy of channel -1's plane, top row first.
  EXPECT_EQ(alpha_.width, 4);
  EXPECT_EQ(alpha_.height, 3);
  EXPECT_EQ(alpha_.bitsPerPixel, 8);
  EXPECT_EQ(alpha_.orientation, ORIENTATION_TOP_DOWN);
  EXPECT_EQ(psdtest::bitmapRows(alpha_), psdtest::patternRows(3, 0, 4, 3));
}

TEST_F(LoadLayerDirectly, LeavesTheFilePositionWhereItWas) {
  LayerSection section = threeLayers(Packing::Raw, Packing::Packed, Packing::Raw);
  psdtest::OpenLayers open(psdtest::layerDocument(psdtest::DOC_RGB, section));
  ASSERT_TRUE(open.ready());
  for (const int32_t at : {0, 7, 31}) {
    hostFileSeek(open.file(), at, HOST_SEEK_SET);
    LayerInfo info = psdtest::freshLayerInfo();
    ASSERT_EQ(psd::loadLayer(&info, open.file(), &destination_, open.directory(), 2, psdtest::DOC_RGB),
              STATUS_OK);
    EXPECT_EQ(hostFileSeek(open.file(), 0, HOST_SEEK_CURRENT), at);
    hostkit::disposeBitmap(&destination_);
  }
}

TEST_F(LoadLayerDirectly, CmykPlanesAreInvertedAndCombinedYellowMagentaCyanBlack) {
  // Stored CMYK samples are 255 - ink. With black stored 255 (no black ink)
  // the usual uncalibrated formula gives red = cyan, green = magenta, blue =
  // yellow as stored; with cyan, magenta, yellow stored 255 it gives grey =
  // black as stored. A plane in the wrong slot shows in both pixels.
  const std::vector<std::vector<uint8_t>> cyan = {{200, 255}};
  const std::vector<std::vector<uint8_t>> magenta = {{100, 255}};
  const std::vector<std::vector<uint8_t>> yellow = {{50, 255}};
  const std::vector<std::vector<uint8_t>> black = {{255, 128}};
  LayerSpec layer;
  layer.rect(0, 0, 1, 2);
  layer.channels = {
      psdtest::channelFromRows(0, cyan, Packing::Raw), psdtest::channelFromRows(1, magenta, Packing::Packed),
      psdtest::channelFromRows(2, yellow, Packing::Raw), psdtest::channelFromRows(3, black, Packing::Raw)};
  LayerSection section;
  section.layers = {layer};
  psdtest::OpenLayers open(psdtest::layerDocument(psdtest::DOC_CMYK, section));
  ASSERT_TRUE(open.ready());
  LayerInfo info = psdtest::freshLayerInfo();
  ASSERT_EQ(psd::loadLayer(&info, open.file(), &destination_, open.directory(), 0, psdtest::DOC_CMYK),
            STATUS_OK);
  const auto rows = psdtest::bitmapRows(destination_);
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<uint8_t> expected = {200, 100, 50, 128, 128, 128};
  EXPECT_EQ(rows[0], expected);
}

TEST_F(LoadLayerDirectly, GrayscaleCopiesChannelZeroAndLeavesAlphaAloneWithoutTransparency) {
  LayerSection section;
  section.layers = {psdtest::patternLayer(4, 0, 0, 3, 2, {0}, Packing::Packed)};
  psdtest::OpenLayers open(psdtest::layerDocument(psdtest::DOC_GRAY, section));
  ASSERT_TRUE(open.ready());
  // A handle the host filled with marks of its own: nothing may change.
  std::memset(&alpha_, 0, sizeof alpha_);
  alpha_.width = 77;
  alpha_.height = 66;
  alpha_.bitsPerPixel = 24;
  const BitmapHandle before = alpha_;
  LayerInfo info = psdtest::freshLayerInfo();
  info.alphaBitmap = &alpha_;
  ASSERT_EQ(psd::loadLayer(&info, open.file(), &destination_, open.directory(), 0, psdtest::DOC_GRAY),
            STATUS_OK);
  EXPECT_EQ(std::memcmp(&alpha_, &before, sizeof alpha_), 0);
  EXPECT_EQ(destination_.bitsPerPixel, 8);
  EXPECT_EQ(destination_.colorCount, 256);
  ASSERT_NE(hostkit::bitmapPalette(&destination_), nullptr);
  EXPECT_EQ(hostkit::bitmapPalette(&destination_)[200].red, 200);
  EXPECT_EQ(psdtest::bitmapRows(destination_), psdtest::patternRows(4, 0, 2, 3));
}

TEST_F(LoadLayerDirectly, TransparencyWithoutAlphaBitmapIsDecodedAndDropped) {
  LayerSection section;
  section.layers = {psdtest::patternLayer(5, 0, 0, 2, 3, {-1, 0}, Packing::Raw)};
  psdtest::OpenLayers open(psdtest::layerDocument(psdtest::DOC_GRAY, section));
  ASSERT_TRUE(open.ready());
  LayerInfo info = psdtest::freshLayerInfo();
  hostkit::resetFaults();
  ASSERT_EQ(psd::loadLayer(&info, open.file(), &destination_, open.directory(), 0, psdtest::DOC_GRAY),
            STATUS_OK);
  // Both channels' two rows went into planes.
  EXPECT_EQ(hostkit::callCount(hostkit::Service::BitmapPutRowPart), 4u);
  EXPECT_EQ(psdtest::bitmapRows(destination_), psdtest::patternRows(5, 1, 3, 2));
}

// The user mask (-2) is sized by the mask rectangle wherever it stands in
// the channel order, and never delivered; the channels behind it decode
// from the right place. The black channel of a CMYK layer (index 4 behind
// the transparency) keeps the layer's size.
struct MaskCase {
  const char* name;
  uint32_t mode;
  std::vector<int16_t> ids;
  int32_t maskTop, maskLeft, maskBottom, maskRight;
};

class MaskChannel : public ::testing::TestWithParam<MaskCase> {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(GetParam().name); }
};

TEST_P(MaskChannel, IsSizedByTheMaskRectangleAndNotDelivered) {
  const MaskCase& c = GetParam();
  constexpr uint32_t W = 4, H = 3;
  LayerSpec layer;
  layer.rect(2, 1, 2 + H, 1 + W);
  LayerMask mask;
  mask.top = c.maskTop;
  mask.left = c.maskLeft;
  mask.bottom = c.maskBottom;
  mask.right = c.maskRight;
  mask.defaultColor = 0;
  layer.mask = mask;
  const uint32_t maskW = static_cast<uint32_t>(c.maskRight - c.maskLeft);
  const uint32_t maskH = static_cast<uint32_t>(c.maskBottom - c.maskTop);
  for (size_t k = 0; k < c.ids.size(); ++k) {
    const bool isMask = c.ids[k] == -2;
    // The mask's samples are 0: delivered anywhere, they would show.
    layer.channels.push_back(
        isMask ? psdtest::channelFromRows(-2, psdtest::uniformRows(maskW, maskH, 0), Packing::Packed)
               : psdtest::patternChannel(c.ids[k], 6, static_cast<int>(k), W, H,
                                         k % 2 == 0 ? Packing::Raw : Packing::Packed));
  }
  LayerSection section;
  section.layers = {layer};
  const std::string path = psdtest::writeTempFile(psdtest::layerDocument(c.mode, section));
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, W, H, 24, true, psdtest::freshLayerInfo());
  ASSERT_EQ(load.status, STATUS_OK);
  ASSERT_EQ(load.rows.size(), H);

  auto slotOf = [&](int16_t id) {
    for (size_t k = 0; k < c.ids.size(); ++k)
      if (c.ids[k] == id) return static_cast<int>(k);
    return -1;
  };
  EXPECT_EQ(load.alphaRows, psdtest::patternRows(6, slotOf(-1), W, H));
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t x = 0; x < W; ++x) {
      std::vector<uint8_t> expected(3);
      if (c.mode == psdtest::DOC_RGB) {
        for (int16_t id = 0; id < 3; ++id) expected[id] = layerSample(6, slotOf(id), r, x);
      } else {
        // The usual uncalibrated formula from the stored samples (255 - ink).
        const uint32_t k = layerSample(6, slotOf(3), r, x);
        for (int16_t id = 0; id < 3; ++id) {
          expected[id] = static_cast<uint8_t>((layerSample(6, slotOf(id), r, x) * k + 127) / 255);
        }
      }
      EXPECT_EQ(pixelAt(load.rows, r, x, 3), expected) << "row " << r << " column " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MaskChannel,
    ::testing::Values(
        MaskCase{"RgbMaskFifth", psdtest::DOC_RGB, {-1, 0, 1, 2, -2}, 2, 1, 3, 3},
        MaskCase{"RgbMaskSecond", psdtest::DOC_RGB, {-1, -2, 0, 1, 2}, 3, 2, 5, 3},
        MaskCase{"RgbMaskLargerThanLayer", psdtest::DOC_RGB, {-1, -2, 0, 1, 2}, 0, 0, 6, 7},
        MaskCase{"CmykBlackFifthMaskEmpty", psdtest::DOC_CMYK, {-1, 0, 1, 2, 3, -2}, 0, 0, 0, 0},
        MaskCase{"CmykBlackFifthMaskSmall", psdtest::DOC_CMYK, {-1, 0, 1, 2, 3, -2}, 2, 1, 4, 2}),
    [](const ::testing::TestParamInfo<MaskCase>& p) { return std::string(p.param.name); });

// decodeChannel on a plane of the test's own: a mask channel lands in the
// plane's top-left corner, the rest of the plane stays white, and the
// reader ends exactly behind the channel's data.
struct CornerCase {
  const char* name;
  uint32_t maskW, maskH;
  Packing packing;
};

class MaskCorner : public ::testing::TestWithParam<CornerCase> {
 protected:
  void TearDown() override {
    hostkit::disposeBitmap(&plane_);
    psdtest::expectNothingLeft(GetParam().name);
  }
  BitmapHandle plane_{};
};

TEST_P(MaskCorner, FillsTheTopLeftCorner) {
  const CornerCase& c = GetParam();
  constexpr int32_t W = 4, H = 3;
  const auto maskRows = psdtest::patternRows(7, 0, c.maskW, c.maskH);
  const Channel mask = psdtest::channelFromRows(-2, maskRows, c.packing);
  // The channel's bytes behind a few bytes of something else, then more.
  Bytes file;
  file.fill(5, 0xEE).raw(mask.data).fill(9, 0xDD);
  const std::string path = psdtest::writeTempFile(file.data());
  const HostFile handle = psdtest::openForReading(path);
  ASSERT_NE(handle, INVALID_HOST_FILE);

  ASSERT_EQ(hostkit::createBitmap(&plane_, W, H, 8), STATUS_OK);
  ASSERT_EQ(hostBitmapFill(&plane_, HOST_FILL_WHITE), STATUS_OK);
  psd::LayerRecord record{};
  record.right = W;
  record.bottom = H;
  record.hasMask = 1;
  record.maskBottom = static_cast<int32_t>(c.maskH);
  record.maskRight = static_cast<int32_t>(c.maskW);
  psd::BoundedReader reader(handle, static_cast<int64_t>(file.size()));
  ASSERT_EQ(reader.seekTo(5), STATUS_OK);
  const psd::ChannelInfo info{-2, static_cast<uint32_t>(mask.data.size())};
  EXPECT_EQ(psd::decodeChannel(&reader, record, info, psd::PlaneTarget{&plane_, W, H}), STATUS_OK);
  EXPECT_EQ(reader.position(), static_cast<int64_t>(5 + mask.data.size()));
  hostFileClose(handle);

  const auto rows = psdtest::bitmapRows(plane_);
  ASSERT_EQ(rows.size(), static_cast<size_t>(H));
  for (uint32_t r = 0; r < static_cast<uint32_t>(H); ++r)
    for (uint32_t x = 0; x < static_cast<uint32_t>(W); ++x) {
      const uint8_t expected = r < c.maskH && x < c.maskW ? maskRows[r][x] : 255;
      EXPECT_EQ(rows[r][x], expected) << "row " << r << " column " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskCorner,
                         ::testing::Values(CornerCase{"SmallerRaw", 2, 1, Packing::Raw},
                                           CornerCase{"SmallerPacked", 3, 2, Packing::Packed},
                                           CornerCase{"WiderAndTallerRaw", 6, 5, Packing::Raw},
                                           CornerCase{"WiderAndTallerPacked", 7, 4, Packing::Packed},
                                           CornerCase{"Empty", 0, 0, Packing::Packed}),
                         [](const ::testing::TestParamInfo<CornerCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(LayerRows, RunHeader0x80IsCutAtTheRowEnd) {
  // 0x80 is a run of 129 copies; a row of 5 takes 5 of them.
  LayerSpec layer;
  layer.rect(0, 0, 2, 5);
  layer.channels = {
      Channel{0, psdtest::packedChannelDataFromPacked({{0x80, 0x41}, {0x04, 1, 2, 3, 4, 5}}), {}}};
  LayerSection section;
  section.layers = {layer};
  const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_GRAY, section));
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, 5, 2, 8, false, psdtest::freshLayerInfo());
  ASSERT_EQ(load.status, STATUS_OK);
  ASSERT_EQ(load.rows.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(load.rows[0].bytes.begin(), load.rows[0].bytes.begin() + 5),
            std::vector<uint8_t>(5, 0x41));
  EXPECT_EQ(std::vector<uint8_t>(load.rows[1].bytes.begin(), load.rows[1].bytes.begin() + 5),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  psdtest::expectNothingLeft();
}

TEST(LayerRows, OneRowLayerHasFlags15AndRowsComeAtTheDestinationsDepth) {
  LayerSection section;
  section.layers = {psdtest::patternLayer(8, 3, 1, 4, 4, {0, 1, 2, -1}, Packing::Packed)};
  const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, section));
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, 3, 1, 32, false, psdtest::freshLayerInfo());
  ASSERT_EQ(load.status, STATUS_OK);
  ASSERT_EQ(load.rows.size(), 1u);
  EXPECT_EQ(load.rows[0].flags, 15);
  // 32 bits per pixel: red, green, blue at bytes 0 to 2 of every 4.
  for (uint32_t x = 0; x < 3; ++x) {
    const std::vector<uint8_t> expected = {layerSample(8, 0, 0, x), layerSample(8, 1, 0, x),
                                           layerSample(8, 2, 0, x)};
    EXPECT_EQ(pixelAt(load.rows, 0, x, 4), expected) << x;
  }
  EXPECT_EQ(load.info.left, 1);
  EXPECT_EQ(load.info.top, 3);
  psdtest::expectNothingLeft();
}

// Modes that have no combine: every channel is read and decoded first, then
// the load is refused.
class UnsupportedMode : public ::testing::TestWithParam<uint32_t> {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(); }
};

TEST_P(UnsupportedMode, DecodesEveryChannelThenGivesBadFormat) {
  const uint32_t mode = GetParam();
  LayerSection section;
  section.layers = {psdtest::patternLayer(9, 0, 0, 2, 3, {-1, 0, 1, 2}, Packing::Packed)};
  const std::vector<uint8_t> bytes = psdtest::layerDocument(mode, section);
  const std::string path = psdtest::writeTempFile(bytes);
  hostkit::resetFaults();
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, 0, 3, 2, 24, true, psdtest::freshLayerInfo());
  EXPECT_EQ(load.status, STATUS_BAD_FORMAT);
  EXPECT_EQ(hostkit::callCount(hostkit::Service::BitmapPutRowPart), 4u * 2u);
  EXPECT_TRUE(load.rows.empty());
  EXPECT_EQ(load.destinationFrees, 1);
  // The failed load handed nothing to the alpha bitmap.
  EXPECT_TRUE(load.alphaRows.empty());

  // With the file ending two bytes before the last channel's data end, the
  // decode fails (a short read of packed bytes) before the mode is looked at.
  const size_t end = psdtest::channelDataEnd(psdtest::layerDocumentParts(mode, section), section);
  psdtest::OpenLayers cut(
      std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end - 2)));
  ASSERT_TRUE(cut.ready());
  LayerInfo info = psdtest::freshLayerInfo();
  BitmapHandle destination{};
  EXPECT_EQ(psd::loadLayer(&info, cut.file(), &destination, cut.directory(), 0, static_cast<int16_t>(mode)),
            STATUS_NO_MEMORY);
  hostkit::disposeBitmap(&destination);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnsupportedMode,
                         ::testing::Values(psdtest::DOC_BITMAP, psdtest::DOC_INDEXED, psdtest::DOC_MULTI));

// Compression 2 (ZIP) over bytes that are no zlib stream: an earlier layer
// is moved over by its stored lengths and the requested layer loads; in the
// requested layer the stream is corrupt.
struct CompressionCase {
  const char* name;
  size_t layerWithTwo;
  int32_t index;
  int32_t status;
};

class CompressionTwo : public ::testing::TestWithParam<CompressionCase> {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(GetParam().name); }
};

TEST_P(CompressionTwo, GivesTheStatusOfWhereItIs) {
  const CompressionCase& c = GetParam();
  LayerSection section = threeLayers(Packing::Raw, Packing::Packed, Packing::Raw);
  // The second channel's compression word becomes 2.
  std::vector<uint8_t>& data = section.layers[c.layerWithTwo].channels[1].data;
  data[0] = 0;
  data[1] = 2;
  const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, section));
  const LayerSpec& layer = section.layers[static_cast<size_t>(c.index)];
  const psdtest::LayerLoad load =
      psdtest::loadLayerOf(path, c.index, layer.right - layer.left, layer.bottom - layer.top, 24, false,
                           psdtest::freshLayerInfo());
  EXPECT_EQ(load.status, c.status);
  if (c.status == STATUS_OK) {
    EXPECT_EQ(load.rows.size(), static_cast<size_t>(layer.bottom - layer.top));
  } else {
    EXPECT_TRUE(load.rows.empty());
    EXPECT_EQ(load.destinationFrees, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, CompressionTwo,
                         ::testing::Values(CompressionCase{"EarlierLayer", 0, 1, STATUS_OK},
                                           CompressionCase{"EarlierPackedLayer", 1, 2, STATUS_OK},
                                           CompressionCase{"RequestedLayer", 1, 1, STATUS_BAD_FORMAT}),
                         [](const ::testing::TestParamInfo<CompressionCase>& p) {
                           return std::string(p.param.name);
                         });

// The request checks before any layer is decoded, and the layer without
// pixels: no row, and the host's record as it was.
struct RequestCase {
  const char* name;
  bool withLayers;
  int32_t structSize;
  int32_t index;
  int32_t status;
};

class LayerRequest : public ::testing::TestWithParam<RequestCase> {
 protected:
  void TearDown() override { psdtest::expectNothingLeft(GetParam().name); }
};

TEST_P(LayerRequest, IsCheckedBeforeAnyRow) {
  const RequestCase& c = GetParam();
  LayerSection section = threeLayers(Packing::Raw, Packing::Packed, Packing::Raw);
  // Layer 3 has no pixels: its right edge is its left edge.
  LayerSpec empty;
  empty.rect(1, 5, 4, 5);
  empty.channels = {Channel{0, Bytes().u16(0).data(), {}}};
  section.layers.push_back(empty);
  const std::vector<uint8_t> bytes = c.withLayers ? psdtest::layerDocument(psdtest::DOC_RGB, section) : [] {
    psdtest::FileParts p;
    p.imageData.assign(3, 0);
    return psdtest::psdFile(p).data();
  }();
  const std::string path = psdtest::writeTempFile(bytes);
  LayerInfo info = psdtest::freshLayerInfo();
  info.structSize = c.structSize;
  info.left = -5;
  info.top = -6;
  info.opacity = 9;
  std::memcpy(info.blendKey, "abcd", 4);
  const LayerInfo before = info;
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, c.index, 4, 4, 24, false, info);
  EXPECT_EQ(load.status, c.status);
  EXPECT_TRUE(load.rows.empty());
  EXPECT_EQ(load.destinationFrees, 0);
  EXPECT_EQ(std::memcmp(&load.info, &before, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LayerRequest,
    ::testing::Values(RequestCase{"SizeMember541", true, 541, 0, STATUS_BAD_PARAMETER},
                      RequestCase{"SizeMember546", true, 546, 0, STATUS_BAD_PARAMETER},
                      RequestCase{"FileWithoutLayers", false, LAYER_INFO_SIZE, 0, STATUS_BAD_PARAMETER},
                      RequestCase{"IndexEqualToCount", true, LAYER_INFO_SIZE, 4, STATUS_LAYER_OUT_OF_RANGE},
                      RequestCase{"IndexMinusOne", true, LAYER_INFO_SIZE, -1, STATUS_LAYER_OUT_OF_RANGE},
                      RequestCase{"EmptyRectangle", true, LAYER_INFO_SIZE, 3, STATUS_OK}),
    [](const ::testing::TestParamInfo<RequestCase>& p) { return std::string(p.param.name); });

}  // namespace
