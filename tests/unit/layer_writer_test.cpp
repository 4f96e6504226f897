// The layer section writer: the section byte for byte for small layers,
// driven directly on an open file and through fltSave; names, orientation,
// transparency; refusals that write nothing; zero-size layers; the limits of
// the 16-bit fields and of 32-bit lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Common/Layer/LayerWriter.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedLayers.h"
#include "tests/support/SavedPsd.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::beU16;
using psdtest::beU32;
using psdtest::Bytes;
using psdtest::defaultLayerInfo;
using psdtest::LayerSet;
using psdtest::parseLayerSection;
using psdtest::SavedLayers;

// Bytes written in front of the section, so that its position is not 0.
constexpr size_t kPrefix = 10;

// Each test fills a LayerSet with bitmaps and LayerInfo records, applies it to a SaveRequest, has
// the section written, and checks the bytes that come back in a SectionRun. Two runners produce
// that result: writeDirect calls the section writer on a file that already holds a prefix, while
// writeThroughSave runs a whole save and cuts the section out of the finished document. The
// byte-exact tests go through writeSection and run over both routes, so one expected sequence must
// hold for each. The other tests use one route and either compare raw bytes or read fields and
// decoded samples through parseLayerSection. Refusal tests depend on the status together with how
// much reached the file.
enum class Route { Direct, Save };

// Result of either route. Fields that a route does not fill keep their initial values, so position
// stays -1 after a save and endCalls stays 0 after a direct write; a test must only read the
// fields of the route it used.
struct SectionRun {
  int32_t status = 0;
  std::vector<uint8_t> section;  // from the section length field to its end
  std::vector<uint8_t> file;
  int32_t position = -1;  // direct route: the file position afterwards
  int32_t endCalls = 0;   // save route
};

using RequestTweak = std::function<void(SaveRequest*)>;

// writeLayerSection on a new file that holds kPrefix bytes already.
SectionRun writeDirect(LayerSet* set, int32_t bitsPerPixel, const RequestTweak& tweak = {}) {
  // The checks in this helper are EXPECT and not ASSERT, because the fatal form returns without a
  // value and so does not compile in a function that returns a SectionRun. A failed open therefore
  // does not end the helper.
  SectionRun run;
  SaveRequest request{};
  request.bitsPerPixel = bitsPerPixel;
  set->apply(&request);
  // The tweak runs after apply, so it can override what the set put into the request, such as a
  // count that no longer fits the list.
  if (tweak) tweak(&request);
  const std::string path = psdtest::freshPath("section");
  const std::u16string name = psdtest::toU16(path);
  const HostFile file = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  EXPECT_NE(file, INVALID_HOST_FILE);
  const std::vector<uint8_t> prefix(kPrefix, 0xAB);
  EXPECT_EQ(hostFileWrite(file, prefix.data(), kPrefix), static_cast<int32_t>(kPrefix));
  run.status = psd::writeLayerSection(&request, file);
  // A seek by 0 from the current position moves nothing and returns where the writer left the
  // file. It has to come before the close.
  run.position = hostFileSeek(file, 0, HOST_SEEK_CURRENT);
  hostFileClose(file);
  run.file = psdtest::readWholeFile(path);
  // The section is whatever stands behind the prefix, also after a refusal. An empty section thus
  // means that the writer added nothing, while a call that fails halfway shows the bytes it had
  // written by then.
  if (run.file.size() >= kPrefix) run.section.assign(run.file.begin() + kPrefix, run.file.end());
  psdtest::expectNothingLeft("writeLayerSection");
  return run;
}

// fltSave of a small document with the layers.
SectionRun writeThroughSave(LayerSet* set, int32_t bitsPerPixel) {
  SectionRun run;
  // The document is 2 x 2 pixels whatever the layers measure, so the sample buffer holds 4 * 3 =
  // 12 bytes at 24 bits and 4 at 8 bits. An 8-bit source also gets a palette; the 24-bit one gets
  // an empty list.
  psdtest::SourceBitmap source;
  const int32_t sampleBytes = bitsPerPixel == 24 ? 3 : 1;
  psdtest::makeSource(&source, 2, 2, bitsPerPixel, psdtest::randomBytes(4 * sampleBytes, 7),
                      bitsPerPixel == 8 ? psdtest::greyPalette() : std::vector<PaletteEntry>{});
  const psdtest::SaveRun save =
      psdtest::runSave(&source.handle, bitsPerPixel, {},
                       [set](SaveRequest* request, hostkit::SaveSession*) { set->apply(request); });
  run.status = save.status;
  run.endCalls = save.record.endCalls;
  run.file = save.bytes;
  const psdtest::SavedPsd saved = psdtest::readSavedPsd(save.bytes);
  if (save.status == STATUS_OK) {
    EXPECT_TRUE(saved.ok) << saved.error;
    // The composite behind the section is intact.
    EXPECT_TRUE(saved.dataContiguous);
  }
  // This depends on the parse and not on the status, so a save without a readable file leaves the
  // section empty.
  if (saved.ok) {
    const auto from = save.bytes.begin() + static_cast<ptrdiff_t>(saved.layerSectionOffset);
    // The parsed layerSection does not include its own length field, while the offset points at
    // that field. The 4 bytes added here bring it in, which makes the result comparable with the
    // direct route.
    run.section.assign(from, from + 4 + static_cast<ptrdiff_t>(saved.layerSection.size()));
  }
  psdtest::expectNothingLeft("fltSave");
  return run;
}

// Runs the chosen route and adds the checks that belong to it alone: the end position for a direct
// write that succeeded, and exactly one end call for a save, whatever its status.
SectionRun writeSection(Route route, LayerSet* set, int32_t bitsPerPixel) {
  SectionRun run =
      route == Route::Direct ? writeDirect(set, bitsPerPixel) : writeThroughSave(set, bitsPerPixel);
  if (route == Route::Direct && run.status == STATUS_OK) {
    // On success the file stands behind the section's last byte.
    EXPECT_EQ(run.position, static_cast<int32_t>(run.file.size()));
  }
  if (route == Route::Save) {
    EXPECT_EQ(run.endCalls, 1);
  }
  return run;
}

// Ten groups of 4 bytes make the 40 bytes that every record is expected to announce in its
// blending ranges length.
std::vector<uint8_t> blendingRanges() {
  Bytes b;
  for (int i = 0; i < 10; ++i) b.raw({0x00, 0x00, 0xFF, 0xFF});
  return b.data();
}

// The 256-byte name field: 255, the text, zeros.
std::vector<uint8_t> nameField(const std::string& text) {
  // The size is 1 + n + (255 - n) = 256 for a text of n characters. The text must not exceed 255
  // characters, or the unsigned subtraction wraps to a huge count of zeros. The first byte is 255
  // even for a short or empty text, so the real end of a name shows only by its zeros.
  Bytes b;
  b.u8(255).text(text).zeros(255 - text.size());
  return b.data();
}

// Rows are packed without padding: 3 x 2 pixels give 18 bytes. One value per colour makes each
// packed row a single run, which keeps the expected bytes short.
std::vector<uint8_t> uniformRgb(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rows;
  for (int32_t i = 0; i < width * height; ++i) rows.insert(rows.end(), {r, g, b});
  return rows;
}

// Fixture whose parameter is the route. Tests take it from GetParam() and expect identical section
// bytes from both.
class LayerSectionBytes : public ::testing::TestWithParam<Route> {};

// One layer in a 24-bit document: the 412 bytes of the worked example.
TEST_P(LayerSectionBytes, SkyLayerIsTheWorkedExample) {
  LayerSet set;
  set.add(3, 2, 24, uniformRgb(3, 2, 0x10, 0x20, 0x30), defaultLayerInfo(10, 20, u"Sky"));
  const SectionRun run = writeSection(GetParam(), &set, 24);
  ASSERT_EQ(run.status, STATUS_OK);

  Bytes expected;
  // The inner length is 2 bytes of count + 362 of record + 4 channels of 10 bytes = 404. The outer
  // length adds the 4 bytes of the inner length field, giving 408, and its own 4 bytes bring the
  // section to 412.
  expected.u32(408).u32(404).u16(1);
  // The rectangle is stored as top, left, bottom, right, while defaultLayerInfo takes the left
  // edge first: (10, 20) with a 3 x 2 bitmap becomes 20, 10, 20 + 2, 10 + 3.
  expected.s32(20).s32(10).s32(22).s32(13).u16(4);
  // Each channel entry is an id and the length of its data, transparency (-1) first. The 10 bytes
  // are a 2-byte compression word, two 2-byte row counts and two packed rows of 2 bytes.
  expected.s16(-1).u32(10).s16(0).u32(10).s16(1).u32(10).s16(2).u32(10);
  expected.text("8BIMnorm").u8(0xFF).u8(0).u8(9).u8(0).u32(304);
  // These parts make up the 304 announced just before: 4 bytes of mask length, 4 of ranges length,
  // 40 of ranges and 256 of name field.
  expected.u32(0).u32(40).raw(blendingRanges()).raw(nameField("Sky"));
  // All row counts of a channel stand before its first packed row. In PackBits 0xFE repeats the
  // next byte 257 - 254 = 3 times, one full row of this layer. The 0xFF channel is the
  // transparency of a layer without alpha bitmap, opaque throughout.
  for (const uint8_t v : {0xFF, 0x10, 0x20, 0x30})
    expected.raw({0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0xFE, v, 0xFE, v});
  ASSERT_EQ(expected.size(), 412u);
  EXPECT_EQ(run.section, expected.data());
}

// An 8-bit document, one layer of 1 x 1 pixel, sample 5, opacity 128,
// clipping 1, blend key "mul ", no name: section length 368.
TEST_P(LayerSectionBytes, OnePixelIndexedLayer) {
  LayerSet set;
  LayerInfo info = defaultLayerInfo();
  info.opacity = 128;
  info.clipping = 1;
  // Exactly 4 bytes are copied, so the literal's terminator stays out of the record.
  std::memcpy(info.blendKey, "\x6D\x75\x6C\x20", 4);
  set.add(1, 1, 8, {5}, info);
  const SectionRun run = writeSection(GetParam(), &set, 8);
  ASSERT_EQ(run.status, STATUS_OK);

  Bytes expected;
  // An 8-bit document has two channels per layer, which shortens the record to 350 bytes: 2 + 350
  // + 2 * 6 = 364, and 368 with the inner length field.
  expected.u32(368).u32(364).u16(1);
  expected.s32(0).s32(0).s32(1).s32(1).u16(2);
  expected.s16(-1).u32(6).s16(0).u32(6);
  expected.raw(
      {0x38, 0x42, 0x49, 0x4D, 0x6D, 0x75, 0x6C, 0x20, 0x80, 0x01, 0x09, 0x00, 0x00, 0x00, 0x01, 0x30});
  expected.u32(0).u32(40).raw(blendingRanges()).raw(nameField("ZARN  0"));
  // Transparency comes first, then the sample. A row of one pixel packs to 2 bytes: 0x00 announces
  // one literal byte, which follows.
  expected.raw({0x00, 0x01, 0x00, 0x02, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x02, 0x00, 0x05});
  EXPECT_EQ(run.section, expected.data());
  // The name field begins with the length byte and the default name.
  ASSERT_GE(run.section.size(), 10u + 350u);
  // Offset of the name field, summed from the parts in front of it: 10 for both lengths and the
  // count, 18 for the rectangle and channel count, 12 for two channel entries, 16 from the
  // signature to the extra length, and 48 for the empty mask and the ranges. That is 104, and the
  // size check before it keeps the iterators in range.
  const size_t name = 10 + 18 + 12 + 16 + 48;
  EXPECT_EQ(std::vector<uint8_t>(run.section.begin() + name, run.section.begin() + name + 9),
            (std::vector<uint8_t>{0xFF, 0x5A, 0x41, 0x52, 0x4E, 0x20, 0x20, 0x30, 0x00}));
}

// 4 x 1 pixels 41 42 43 43: 371 bytes behind the length, one padding byte.
TEST_P(LayerSectionBytes, OddTotalGetsOnePaddingByte) {
  LayerSet set;
  set.add(4, 1, 8, {0x41, 0x42, 0x43, 0x43}, defaultLayerInfo());
  const SectionRun run = writeSection(GetParam(), &set, 8);
  ASSERT_EQ(run.status, STATUS_OK);
  ASSERT_EQ(run.section.size(), 4u + 372u);
  // Without padding the inner length would be 2 + 350 + 6 + 9 = 367. The padding byte counts in
  // both length fields, so they read 368 and 372.
  EXPECT_EQ(beU32(run.section, 0), 372u);
  EXPECT_EQ(beU32(run.section, 4), 368u);
  // Transparency: FD FF; channel 0: a literal of the four samples.
  const std::vector<uint8_t> data(run.section.end() - 16, run.section.end());
  // 0xFD repeats 0xFF 257 - 253 = 4 times. In channel 0 the pair 43 43 is not packed as a run:
  // control byte 0x03 announces four literal bytes, so the row takes 5 bytes and not fewer. The
  // last 0x00 is the padding.
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02, 0xFD, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x03,
                                        0x41, 0x42, 0x43, 0x43, 0x00}));
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // Channel lengths include the compression word and the row count: 2 + 2 + 2 = 6 for the
  // transparency and 2 + 2 + 5 = 9 for the samples. The padding byte belongs to no channel and
  // comes back as the tail.
  EXPECT_EQ(parsed.layers.at(0).channels.at(0).length, 6u);
  EXPECT_EQ(parsed.layers.at(0).channels.at(1).length, 9u);
  EXPECT_EQ(parsed.tail, (std::vector<uint8_t>{0}));
}

// The generator turns the parameter into a readable suffix, so a failure shows which route broke.
INSTANTIATE_TEST_SUITE_P(Routes, LayerSectionBytes, ::testing::Values(Route::Direct, Route::Save),
                         [](const auto& p) { return p.param == Route::Direct ? "Direct" : "Save"; });

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Orientation 6 (stored row 0 on the right): a 4 x 3 bitmap is a picture
// 3 wide and 4 high, and its channels hold the picture's rows.
TEST(LayerWriter, OrientationSixExchangesWidthAndHeight) {
  // The red sample encodes its stored place as 10 * y + x, so each expected value shows which
  // stored pixel it came from. Green and blue are constant.
  std::vector<uint8_t> rows;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) rows.insert(rows.end(), {static_cast<uint8_t>(10 * y + x), 0x80, 0x40});
  }
  LayerSet set;
  set.add(4, 3, 24, rows, defaultLayerInfo(), 6);
  const SectionRun run = writeDirect(&set, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const psdtest::SavedLayer& layer = parsed.layers.at(0);
  EXPECT_EQ(layer.top, 0);
  EXPECT_EQ(layer.left, 0);
  EXPECT_EQ(layer.bottom, 4);
  EXPECT_EQ(layer.right, 3);
  // Picture pixel (column c, row r) is stored pixel (x = r, y = 2 - c).
  std::vector<uint8_t> red;
  // The first picture row reads column 0 of the stored rows from the last to the first: 20, 10, 0.
  // The second row is 21, 11, 1.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 3; ++c) red.push_back(static_cast<uint8_t>(10 * (2 - c) + r));
  }
  ASSERT_NE(layer.channel(0), nullptr);
  EXPECT_EQ(layer.channel(0)->samples, red);
  EXPECT_EQ(layer.channel(2)->samples, std::vector<uint8_t>(12, 0x40));
  EXPECT_EQ(layer.channel(-1)->samples, std::vector<uint8_t>(12, 0xFF));
}

// Every fixed value of a record, and its settings from the LayerInfo.
TEST(LayerWriter, RecordCarriesSettingsAndFixedValues) {
  LayerSet set;
  LayerInfo info = defaultLayerInfo(-5, 7, u"Over");
  info.opacity = 77;
  info.clipping = 1;
  std::memcpy(info.blendKey, "scrn", 4);
  set.add(2, 3, 24, psdtest::randomBytes(18, 4), info);
  // The request's depth decides how many channels a record gets, while the layer bitmap itself
  // still has 24 bits.
  const SectionRun run = writeDirect(&set, 32);  // 32 bits: four channels like 24
  ASSERT_EQ(run.status, STATUS_OK);
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.count, 1);
  const psdtest::SavedLayer& l = parsed.layers.at(0);
  // The left edge -5 and top edge 7 with a 2 x 3 bitmap give right -5 + 2 = -3 and bottom 7 + 3 =
  // 10. Negative edges are valid and go out signed.
  EXPECT_EQ((std::vector<int32_t>{l.top, l.left, l.bottom, l.right}), (std::vector<int32_t>{7, -5, 10, -3}));
  ASSERT_EQ(l.channels.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(l.channels[i].id, static_cast<int16_t>(i) - 1);
    EXPECT_EQ(l.channels[i].compression, 1u);
  }
  EXPECT_EQ(l.signature, "8BIM");
  EXPECT_EQ(l.blendKey, "scrn");
  EXPECT_EQ(l.opacity, 77);
  EXPECT_EQ(l.clipping, 1);
  EXPECT_EQ(l.flags, 9);
  EXPECT_EQ(l.filler, 0);
  EXPECT_EQ(l.extraLength, 304u);
  EXPECT_EQ(l.maskLength, 0u);
  EXPECT_EQ(l.blendingRangesLength, 40u);
  EXPECT_EQ(l.blendingRanges, blendingRanges());
  EXPECT_EQ(l.nameField, nameField("Over"));
  // The samples are random, so the packed size is not fixed here. The test checks the rules that
  // hold for any size: the two lengths differ by 4, the total is even, and at most one zero byte
  // follows the channel data.
  EXPECT_EQ(parsed.layerInfoLength + 4, parsed.sectionLength);
  EXPECT_EQ(parsed.sectionLength % 2, 0u);
  EXPECT_TRUE(parsed.tail.empty() || parsed.tail == std::vector<uint8_t>{0});
}

// Layers of several sizes, orientations and transparencies: every channel
// decodes to the layer's samples and every length matches its data.
TEST(LayerWriter, ChannelsHoldTheLayerSamples) {
  struct Layer {
    int32_t width, height, orientation;
    bool alpha;
  };
  // The shapes cover different packing cases: a width of 37 is no multiple of 4, a width of 1
  // gives the shortest rows, and 130 exceeds the 128 bytes that one PackBits packet can hold, so
  // such a row needs several.
  const std::vector<Layer> layers = {{37, 5, 1, true}, {1, 9, 4, false}, {130, 2, 1, false}, {6, 6, 4, true}};
  for (const int32_t bpp : {24, 8}) {
    SCOPED_TRACE(bpp);
    LayerSet set;
    std::vector<std::vector<uint8_t>> expectedColour, expectedAlpha;
    // The seed grows with each bitmap, so layers and alpha get different samples and data taken
    // from the wrong layer would show.
    uint32_t seed = 11;
    for (const Layer& l : layers) {
      const int32_t sampleBytes = bpp == 24 ? 3 : 1;
      const std::vector<uint8_t> rows = psdtest::photoLikeBytes(l.width, l.height, sampleBytes, seed++);
      const size_t index = set.add(l.width, l.height, bpp, rows, defaultLayerInfo(), l.orientation);
      std::vector<uint8_t> alphaRows;
      if (l.alpha) {
        alphaRows =
            psdtest::randomBytes(static_cast<size_t>(l.width) * static_cast<size_t>(l.height), seed++);
        set.attachAlpha(index, l.width, l.height, 8, alphaRows);
      }
      // The picture's rows top first: orientation 4 stores them bottom first.
      std::vector<uint8_t> colour, alpha;
      for (int32_t r = 0; r < l.height; ++r) {
        const int32_t y = l.orientation == 4 ? l.height - 1 - r : r;
        colour.insert(colour.end(), rows.begin() + y * l.width * sampleBytes,
                      rows.begin() + (y + 1) * l.width * sampleBytes);
        // The alpha bitmap is attached without an orientation and is read top first here, even
        // where the colour rows of the same layer are stored bottom first. Colour and alpha each
        // follow their own orientation.
        if (l.alpha) {
          alpha.insert(alpha.end(), alphaRows.begin() + r * l.width, alphaRows.begin() + (r + 1) * l.width);
        }
      }
      expectedColour.push_back(colour);
      expectedAlpha.push_back(
          l.alpha ? alpha
                  : std::vector<uint8_t>(static_cast<size_t>(l.width) * static_cast<size_t>(l.height), 255));
    }
    const SectionRun run = writeDirect(&set, bpp);
    ASSERT_EQ(run.status, STATUS_OK);
    const SavedLayers parsed = parseLayerSection(run.section);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.layers.size(), layers.size());
    for (size_t j = 0; j < layers.size(); ++j) {
      SCOPED_TRACE(j);
      const psdtest::SavedLayer& l = parsed.layers[j];
      EXPECT_EQ(l.width(), layers[j].width);
      EXPECT_EQ(l.height(), layers[j].height);
      EXPECT_EQ(l.channel(-1)->samples, expectedAlpha[j]);
      const int channels = bpp == 24 ? 3 : 1;
      for (int c = 0; c < channels; ++c) {
        std::vector<uint8_t> plane;
        // Takes every third sample of the interleaved rows at 24 bits, starting at c, and every
        // sample at 8 bits. Channel ids 0, 1 and 2 follow the order of the samples in a pixel.
        for (size_t i = static_cast<size_t>(c); i < expectedColour[j].size();
             i += static_cast<size_t>(channels)) {
          plane.push_back(expectedColour[j][i]);
        }
        ASSERT_NE(l.channel(static_cast<int16_t>(c)), nullptr);
        EXPECT_EQ(l.channel(static_cast<int16_t>(c))->samples, plane) << "channel " << c;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Transparency
// ---------------------------------------------------------------------------
enum class AlphaKind { None, NoStorage, StorageFlagClear, Owned, OwnedBottomUp };

// An alpha bitmap counts only if it has storage and its flag says that it owns it. In the other
// cases the layer is written as opaque, and the save still succeeds.
TEST(LayerWriter, TransparencyComesFromAnAlphaBitmapThatOwnsStorage) {
  const std::vector<uint8_t> alphaRows = {1, 2, 3, 4, 5, 6};  // 3 x 2
  struct Case {
    AlphaKind kind;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {AlphaKind::None, std::vector<uint8_t>(6, 255)},
      {AlphaKind::NoStorage, std::vector<uint8_t>(6, 255)},
      {AlphaKind::StorageFlagClear, std::vector<uint8_t>(6, 255)},
      {AlphaKind::Owned, alphaRows},
      {AlphaKind::OwnedBottomUp, {4, 5, 6, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    LayerSet set;
    set.add(3, 2, 24, uniformRgb(3, 2, 9, 9, 9), defaultLayerInfo());
    // Declared outside the switch because the LayerInfo keeps a plain pointer to it in the
    // NoStorage case. It must stay alive until writeDirect has returned, and is disposed only at
    // the end of the pass.
    BitmapHandle described{};
    switch (c.kind) {
      case AlphaKind::None:
        break;
      case AlphaKind::NoStorage:
        hostkit::describeBitmap(&described, 3, 2, 8);
        set.info(0).alphaBitmap = &described;
        break;
      case AlphaKind::StorageFlagClear:
        // The samples are all 0, the opposite of the opaque 255 that is expected. Reading them in
        // spite of the cleared flag would turn the channel transparent and fail the comparison.
        set.attachAlpha(0, 3, 2, 8, {0, 0, 0, 0, 0, 0})->flags &= ~BITMAP_FLAG_OWNS_STORAGE;
        break;
      case AlphaKind::Owned:
        set.attachAlpha(0, 3, 2, 8, alphaRows);
        break;
      case AlphaKind::OwnedBottomUp:
        set.attachAlpha(0, 3, 2, 8, alphaRows, ORIENTATION_BOTTOM_UP);
        break;
    }
    const SectionRun run = writeDirect(&set, 24);
    ASSERT_EQ(run.status, STATUS_OK);
    const SavedLayers parsed = parseLayerSection(run.section);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const psdtest::SavedChannel* t = parsed.layers.at(0).channel(-1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->compression, 1u);
    EXPECT_EQ(t->samples, c.expected);
    hostkit::disposeBitmap(&described);
  }
}

// A 1-bit alpha bitmap goes out uncompressed, one byte per sample: a set
// bit is opaque (255), a clear bit transparent (0).
TEST(LayerWriter, OneBitAlphaIsWidenedToBytesUncompressed) {
  LayerSet set;
  set.add(10, 2, 24, uniformRgb(10, 2, 1, 2, 3), defaultLayerInfo());
  // Two bytes per row, highest bit first: 0xB0 is 10110000 and the top two bits of 0x40 are 01, so
  // row 0 reads 1 0 1 1 0 0 0 0 0 1. The remaining 6 bits of each second byte lie beyond the width
  // of 10 and are ignored.
  set.attachAlpha(0, 10, 2, 1, {0xB0, 0x40, 0xFF, 0xC0});
  const SectionRun run = writeDirect(&set, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const psdtest::SavedChannel* t = parsed.layers.at(0).channel(-1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->compression, 0u);
  // An uncompressed channel has no row counts: 2 bytes of compression word + 10 * 2 samples = 22.
  // Only this channel changes its form; the colour channels of the same layer stay compressed.
  EXPECT_EQ(t->length, 22u);
  EXPECT_EQ(t->samples, (std::vector<uint8_t>{255, 0,   255, 255, 0,   0,   0,   0,   0,   255,  //
                                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(parsed.layers.at(0).channel(0)->compression, 1u);
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
TEST(LayerWriter, EmptyNamesAreNumberedFromZero) {
  LayerSet set;
  // The layers have no name, so each gets a default one made from its index in the list.
  for (int j = 0; j < 10; ++j) set.add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
  const SectionRun run = writeDirect(&set, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.layers.size(), 10u);
  for (int j = 0; j < 10; ++j) {
    EXPECT_EQ(parsed.layers[static_cast<size_t>(j)].nameField, nameField("ZARN  " + std::to_string(j)));
  }
}

TEST(LayerWriter, NameTextIsConvertedOrCutOrLeftEmpty) {
  std::u16string full(260, u'q');  // no terminator inside the record
  struct Case {
    const char* what;
    std::u16string name;
    std::vector<uint8_t> field;
  };
  // Long texts are cut at 254 characters, which leaves one zero at the end of the 256-byte field:
  // 1 + 254 + 1. Characters up to 0xFF become one byte each, so U+00E9 is written as 0xE9.
  const std::vector<Case> cases = {
      {"ascii", u"Sky", nameField("Sky")},
      {"300 letters", std::u16string(300, u'a'), nameField(std::string(254, 'a'))},
      {"260 units without terminator", full, nameField(std::string(254, 'q'))},
      {"latin-1", u"Caf\u00e9", nameField("Caf\xe9")},
      // A character beyond one byte refuses the conversion: no text at all,
      // and none of the characters before it either.
      {"beyond latin-1", u"ab\u20ac", nameField("")},
      {"beyond latin-1 first", u"\u03a9mega", nameField("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSet set;
    set.add(1, 1, 8, {0}, defaultLayerInfo(0, 0, c.name));
    const SectionRun run = writeDirect(&set, 8);
    ASSERT_EQ(run.status, STATUS_OK);
    const SavedLayers parsed = parseLayerSection(run.section);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.layers.at(0).nameField, c.field);
  }
}

// ---------------------------------------------------------------------------
// Empty sections and refusals
// ---------------------------------------------------------------------------
TEST(LayerWriter, NoLayersOrNoListWritesAnEmptySection) {
  // Both passes start from a valid request with one layer and then remove either the count or the
  // list. Each alone is enough for an empty section, which is a success and not a refusal.
  for (const bool withList : {false, true}) {
    SCOPED_TRACE(withList);
    LayerSet set;
    set.add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
    const SectionRun run = writeDirect(&set, 24, [withList](SaveRequest* r) {
      if (withList) {
        r->layerCount = 0;
      } else {
        r->bitmapList = nullptr;
      }
    });
    EXPECT_EQ(run.status, STATUS_OK);
    // Only the section length field is written, with the value 0. The inner length and the layer
    // count are left out as well, so the file advances by 4 bytes.
    EXPECT_EQ(run.section, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(run.position, static_cast<int32_t>(kPrefix + 4));
  }
}

// Refused before anything is written: the file keeps only what stood in
// front of the section.
TEST(LayerWriter, RefusedRequestsWriteNothing) {
  struct Case {
    const char* what;
    int32_t bitsPerPixel;
    RequestTweak tweak;
    int32_t status;
  };
  // Each case breaks one thing in a request that is otherwise valid, with one 24-bit layer of 2 x
  // 1 pixels. The count is checked against the list in both directions, and of the depths only 8,
  // 24 and 32 appear as accepted in these tests.
  const std::vector<Case> cases = {
      {"count above the list's", 24, [](SaveRequest* r) { r->layerCount = 2; }, STATUS_BAD_PARAMETER},
      {"negative count", 24, [](SaveRequest* r) { r->layerCount = -1; }, STATUS_BAD_PARAMETER},
      {"1 bit", 1, {}, STATUS_BAD_PARAMETER},
      {"16 bits", 16, {}, STATUS_BAD_PARAMETER},
      {"0 bits", 0, {}, STATUS_BAD_PARAMETER},
      {"48 bits", 48, {}, STATUS_BAD_PARAMETER},
      {"no LayerInfo", 24, [](SaveRequest* r) { r->layerInfo = nullptr; }, STATUS_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSet set;
    set.add(2, 1, 24, {1, 2, 3, 4, 5, 6}, defaultLayerInfo());
    const SectionRun run = writeDirect(&set, c.bitsPerPixel, c.tweak);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.section.empty());
  }
}

// Bitmaps and records whose section could not be written soundly, refused
// before the first byte.
TEST(LayerWriter, OversizedOrInconsistentLayersAreRefusedBeforeWriting) {
  struct Case {
    const char* what;
    std::function<void(LayerSet*)> build;
    int32_t status;
  };
  // Adds a layer that has dimensions but no pixel storage. Sizes of several gigabytes can then be
  // tested without allocating them, and the refusal has to come from the dimensions alone.
  auto described = [](LayerSet* set, int32_t width, int32_t height, const LayerInfo& info) {
    BitmapHandle handle{};
    hostkit::describeBitmap(&handle, width, height, 24);
    set->add(handle, info);
    hostkit::disposeBitmap(&handle);
  };
  // The row limit applies to one channel's row in the picture, so orientation 6 turns a 1 x 32512
  // bitmap into a row that is too long. For the length limit, 32511 * 70000 = 2,275,770,000
  // samples in a single channel already exceed INT32_MAX. The edges are left + width and top +
  // height: INT32_MAX - 1 + 3 does not fit 32 bits.
  const std::vector<Case> cases = {
      {"row of 32,512 bytes",
       [](LayerSet* s) { s->add(32512, 1, 24, std::vector<uint8_t>(3 * 32512, 7), defaultLayerInfo()); },
       STATUS_ROW_TOO_LONG},
      {"row of 32,512 bytes after orientation 6",
       [](LayerSet* s) { s->add(1, 32512, 24, std::vector<uint8_t>(3 * 32512, 7), defaultLayerInfo(), 6); },
       STATUS_ROW_TOO_LONG},
      {"section past 2 GiB in one layer",
       [&](LayerSet* s) { described(s, 32511, 70000, defaultLayerInfo()); }, STATUS_IMAGE_TOO_LARGE},
      {"section past 2 GiB in three layers",
       [&](LayerSet* s) {
         for (int i = 0; i < 3; ++i) described(s, 32511, 25000, defaultLayerInfo());
       },
       STATUS_IMAGE_TOO_LARGE},
      {"right edge past INT32_MAX",
       [](LayerSet* s) { s->add(3, 1, 24, std::vector<uint8_t>(9, 1), defaultLayerInfo(INT32_MAX - 1, 0)); },
       STATUS_IMAGE_TOO_LARGE},
      {"bottom edge past INT32_MAX",
       [](LayerSet* s) { s->add(1, 2, 24, std::vector<uint8_t>(6, 1), defaultLayerInfo(0, INT32_MAX)); },
       STATUS_IMAGE_TOO_LARGE},
      {"negative width", [&](LayerSet* s) { described(s, -1, 2, defaultLayerInfo()); }, STATUS_BAD_PARAMETER},
      {"alpha narrower than its layer",
       [](LayerSet* s) {
         s->add(3, 2, 24, std::vector<uint8_t>(18, 1), defaultLayerInfo());
         s->attachAlpha(0, 2, 2, 8, std::vector<uint8_t>(4, 1));
       },
       STATUS_BAD_PARAMETER},
      {"alpha taller than its layer",
       [](LayerSet* s) {
         s->add(3, 2, 24, std::vector<uint8_t>(18, 1), defaultLayerInfo());
         s->attachAlpha(0, 3, 3, 8, std::vector<uint8_t>(9, 1));
       },
       STATUS_BAD_PARAMETER},
      {"alpha of 24 bits",
       [](LayerSet* s) {
         s->add(3, 2, 24, std::vector<uint8_t>(18, 1), defaultLayerInfo());
         s->attachAlpha(0, 3, 2, 24, std::vector<uint8_t>(18, 1));
       },
       STATUS_BAD_PARAMETER},
      {"alpha size of the second layer",
       [](LayerSet* s) {
         // The first layer is valid, so the empty section shows that all layers are checked before
         // the first one is written. The alpha has the right number of samples, 4, but as 1 x 4
         // and not 4 x 1.
         s->add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
         s->add(4, 1, 24, std::vector<uint8_t>(12, 1), defaultLayerInfo());
         s->attachAlpha(1, 1, 4, 8, std::vector<uint8_t>(4, 1));
       },
       STATUS_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSet set;
    c.build(&set);
    const SectionRun run = writeDirect(&set, 24);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.section.empty()) << run.section.size() << " bytes written";
  }
}

// The widest row a 16-bit byte count can take in the worst case: random
// samples pack to 32,767 bytes.
TEST(LayerWriter, RowOf32511BytesIsWritten) {
  LayerSet set;
  // Random samples hardly pack, so the row grows by its control bytes: 32,511 + 256 = 32,767, the
  // largest signed 16-bit value. One more sample would reach 32,768, which is why 32,512 is
  // refused in the test before.
  const std::vector<uint8_t> rows = psdtest::randomBytes(32511, 5);
  set.add(32511, 1, 8, rows, defaultLayerInfo());
  const SectionRun run = writeDirect(&set, 8);
  ASSERT_EQ(run.status, STATUS_OK);
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.layers.at(0).channel(0)->samples, rows);
}

// A layer bitmap of an 8-bit document that is not 8-bit is refused when its
// channel data is due: the records are written, then the call ends.
TEST(LayerWriter, IndexedDocumentRefusesDeeperLayerBitmapAtItsData) {
  LayerSet set;
  set.add(1, 1, 8, {9}, defaultLayerInfo());
  set.add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
  // Unlike the other refusals, this one leaves a partial section in the file. A caller must not
  // take a failed status to mean that nothing was written.
  const SectionRun run = writeDirect(&set, 8);
  EXPECT_EQ(run.status, STATUS_BAD_PARAMETER);
  // Head placeholders, two records of 350 bytes, the first layer's data.
  ASSERT_EQ(run.section.size(), 4u + 6u + 2u * 350u + 12u);
  EXPECT_EQ(std::vector<uint8_t>(run.section.end() - 6, run.section.end()),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02, 0x00, 0x09}));
}

// The set holds one layer and the request claims three. Through a save the mismatch has to be
// found before the output is created, and the session is still ended exactly once.
TEST(LayerWriter, CountMismatchThroughSaveCreatesNoOutput) {
  LayerSet set;
  set.add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
  psdtest::SourceBitmap source;
  psdtest::makeSource(&source, 1, 1, 24, {4, 5, 6});
  const psdtest::SaveRun run =
      psdtest::runSave(&source.handle, 24, {}, [&](SaveRequest* r, hostkit::SaveSession*) {
        set.apply(r);
        r->layerCount = 3;
      });
  EXPECT_EQ(run.status, STATUS_BAD_PARAMETER);
  EXPECT_EQ(run.record.endCalls, 1);
  EXPECT_FALSE(run.fileExists);
  psdtest::expectNothingLeft();
}

// A save refused on its layers is refused before its output is created: an
// existing file of that name keeps every byte.
TEST(LayerWriter, ARefusedSaveLeavesTheExistingOutputUntouched) {
  struct Case {
    const char* what;
    std::function<void(LayerSet*)> build;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"row of 32,512 bytes",
       [](LayerSet* s) { s->add(32512, 1, 24, std::vector<uint8_t>(3 * 32512, 7), defaultLayerInfo()); },
       STATUS_ROW_TOO_LONG},
      {"right edge past INT32_MAX",
       [](LayerSet* s) { s->add(3, 1, 24, std::vector<uint8_t>(9, 1), defaultLayerInfo(INT32_MAX - 1, 0)); },
       STATUS_IMAGE_TOO_LARGE},
      {"alpha narrower than its layer",
       [](LayerSet* s) {
         s->add(3, 2, 24, std::vector<uint8_t>(18, 1), defaultLayerInfo());
         s->attachAlpha(0, 2, 2, 8, std::vector<uint8_t>(4, 1));
       },
       STATUS_BAD_PARAMETER},
      {"32,768 layers",
       [](LayerSet* s) {
         for (int j = 0; j < 32768; ++j) s->add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
       },
       STATUS_TOO_MANY_LAYERS},
  };
  // A known content of 4096 equal bytes makes any truncation or overwriting of the existing file
  // visible in the comparison below.
  const std::vector<uint8_t> existing(4096, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSet set;
    c.build(&set);
    psdtest::SourceBitmap source;
    psdtest::makeSource(&source, 1, 1, 24, {4, 5, 6});
    const std::string path = psdtest::writeTempFile(existing, "existing");
    const psdtest::SaveRun run = psdtest::runSave(
        &source.handle, 24, {}, [&](SaveRequest* r, hostkit::SaveSession*) { set.apply(r); }, path);
    EXPECT_EQ(run.status, c.status);
    // No rows are requested from the source, so the layers are checked before the composite is
    // read.
    EXPECT_EQ(run.record.rowCalls, 0);
    EXPECT_EQ(run.bytes, existing);
  }
  psdtest::expectNothingLeft();
}

// ---------------------------------------------------------------------------
// Zero-size layers and the 16-bit layer count
// ---------------------------------------------------------------------------

// A layer without rows or columns: channel lengths of 2 and one
// compression word per channel.
TEST(LayerWriter, ZeroSizeLayersGetOneCompressionWordPerChannel) {
  for (const int32_t bpp : {24, 8}) {
    SCOPED_TRACE(bpp);
    LayerSet set;
    set.add(0, 3, bpp, {}, defaultLayerInfo(4, 5));
    // A layer with pixels stands between the two empty ones. Its samples decode correctly only if
    // the channel data of the empty layer before it has exactly the announced length.
    set.add(2, 2, bpp, std::vector<uint8_t>(bpp == 24 ? 12 : 4, 0x33), defaultLayerInfo());
    set.add(5, 0, bpp, {}, defaultLayerInfo());
    const SectionRun run = writeDirect(&set, bpp);
    ASSERT_EQ(run.status, STATUS_OK);
    const SavedLayers parsed = parseLayerSection(run.section);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.layers.size(), 3u);
    const size_t channels = bpp == 24 ? 4 : 2;
    for (const size_t j : {size_t{0}, size_t{2}}) {
      const psdtest::SavedLayer& l = parsed.layers[j];
      ASSERT_EQ(l.channels.size(), channels);
      for (const psdtest::SavedChannel& c : l.channels) {
        // The length of 2 covers the compression word alone, which is 0 here although layers with
        // pixels use 1. No row counts are written, even for the first layer with its height of 3.
        EXPECT_EQ(c.length, 2u);
        EXPECT_EQ(c.compression, 0u);
      }
    }
    EXPECT_EQ(parsed.layers[0].width(), 0);
    EXPECT_EQ(parsed.layers[0].height(), 3);
    EXPECT_EQ(parsed.layers[2].width(), 5);
    EXPECT_EQ(parsed.layers[2].height(), 0);
    EXPECT_EQ(parsed.layers[1].channel(0)->samples, std::vector<uint8_t>(4, 0x33));
  }
}

// The count field is a signed 16-bit number, so 32,767 is the largest value. One layer more is
// refused before the first byte, with a status of its own.
TEST(LayerWriter, MoreThan32767LayersAreRefused) {
  LayerSet set;
  for (int j = 0; j < 32768; ++j) set.add(1, 1, 24, {1, 2, 3}, defaultLayerInfo());
  const SectionRun run = writeDirect(&set, 24);
  EXPECT_EQ(run.status, STATUS_TOO_MANY_LAYERS);
  EXPECT_TRUE(run.section.empty());
}

// 32,767 layers fit the count; the default names count up to "ZARN32766".
TEST(LayerWriter, MaximumLayerCountIsWritten) {
  LayerSet set;
  // Layers of 0 x 0 pixels keep the file small: each adds a record of 362 bytes and 4 compression
  // words of 2 bytes.
  for (int j = 0; j < 32767; ++j) set.add(0, 0, 24, {}, defaultLayerInfo());
  const SectionRun run = writeDirect(&set, 24);
  ASSERT_EQ(run.status, STATUS_OK);
  const SavedLayers parsed = parseLayerSection(run.section);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.count, 32767);
  // The 6 bytes are the inner length field and the count. With 32767 * 370 the total is
  // 12,123,796, which is even, so no padding byte is added.
  EXPECT_EQ(parsed.sectionLength, 6u + 32767u * (362u + 8u));
  // The number is padded with spaces to three places and grows beyond that when needed, so index
  // 12 gives one space and index 1234 none.
  const std::vector<std::pair<size_t, std::string>> names = {{0, "ZARN  0"},     {9, "ZARN  9"},
                                                             {12, "ZARN 12"},    {123, "ZARN123"},
                                                             {1234, "ZARN1234"}, {32766, "ZARN32766"}};
  for (const auto& [index, name] : names) EXPECT_EQ(parsed.layers.at(index).nameField, nameField(name));
}

}  // namespace
