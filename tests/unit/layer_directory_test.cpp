// The layer directory (count pass and record pass), findLayerSection, the
// layer report of fltInfo and channelExtent, on byte fixtures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Common/Layer/LayerDirectory.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psd::LayerDirectory;
using psd::LayerRecord;
using psdtest::Bytes;
using psdtest::FileParts;
using psdtest::LayerMask;
using psdtest::LayerSection;
using psdtest::LayerSpec;

// A fixture written to a temporary file and opened through the host; closed
// when the holder goes.
class FixtureFile {
 public:
  explicit FixtureFile(const std::vector<uint8_t>& bytes)
      : path_(psdtest::writeTempFile(bytes, "layerdir")), file_(psdtest::openForReading(path_)) {}
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;
  ~FixtureFile() { close(); }
  HostFile get() const { return file_; }
  void close() {
    if (file_ != INVALID_HOST_FILE) hostFileClose(file_);
    file_ = INVALID_HOST_FILE;
  }

 private:
  std::string path_;
  HostFile file_;
};

int32_t positionOf(HostFile file) { return hostFileSeek(file, 0, HOST_SEEK_CURRENT); }

// A 4 x 3 RGB document with colour-mode data and a resource in front of the
// layer section, so that the section does not sit at a trivial offset.
FileParts documentParts() {
  FileParts p;
  p.header.width = 4;
  p.header.height = 3;
  p.header.channels = 3;
  p.colorModeData = {1, 2, 3, 4, 5, 6};
  p.resources = psdtest::resource(1005, psdtest::resolutionInfo(72, 1, 72, 1)).data();
  p.imageData.assign(4 * 3 * 3, 0x80);
  return p;
}

FileParts partsWith(const LayerSection& section) {
  FileParts p = documentParts();
  p.layerSection = psdtest::layerSection(section).data();
  return p;
}

LayerSpec rgbLayer(int32_t top, int32_t left, int32_t bottom, int32_t right) {
  LayerSpec l;
  l.rect(top, left, bottom, right);
  const uint32_t w = right > left ? static_cast<uint32_t>(right - left) : 0;
  const uint32_t h = bottom > top ? static_cast<uint32_t>(bottom - top) : 0;
  l.channels = {psdtest::rawChannel(-1, w, h, 0xFF), psdtest::rawChannel(0, w, h, 0x10),
                psdtest::rawChannel(1, w, h, 0x20), psdtest::rawChannel(2, w, h, 0x30)};
  return l;
}

LayerMask shortMask(int32_t t, int32_t l, int32_t b, int32_t r) {
  LayerMask m;
  m.top = t;
  m.left = l;
  m.bottom = b;
  m.right = r;
  return m;
}

// Mask parameters: a flags byte saying which follow, then the user mask
// density (1 byte) and feather (8 bytes).
std::vector<uint8_t> maskParameters() { return Bytes().u8(0x03).u8(0xBF).u32(0x40080000).u32(0).data(); }

// A mask of the long form: rectangle, colour, flags, then the real flags,
// the real background and the real rectangle (one pixel larger all round).
LayerMask longMask(int32_t t, int32_t l, int32_t b, int32_t r) {
  LayerMask m = shortMask(t, l, b, r);
  m.defaultColor = 255;
  m.flags = 1;
  m.length = 36;
  m.real = true;
  m.realFlags = 3;
  m.realTop = t - 1;
  m.realLeft = l - 1;
  m.realBottom = b + 1;
  m.realRight = r + 1;
  return m;
}

// Parameters behind the real fields, as real files store them: 18 + 18 + 10
// bytes, padded to 48.
LayerMask longMaskWithParameters(int32_t t, int32_t l, int32_t b, int32_t r) {
  LayerMask m = longMask(t, l, b, r);
  m.flags = 0x18;
  m.length = 48;
  m.tail = maskParameters();
  return m;
}

// Parameters without the real fields: 28 bytes, too short to hold them.
LayerMask maskWithParametersOnly(int32_t t, int32_t l, int32_t b, int32_t r) {
  LayerMask m = shortMask(t, l, b, r);
  m.flags = 0x10;
  m.length = 28;
  m.tail = maskParameters();
  return m;
}

std::vector<uint8_t> blendingRanges() {
  Bytes b;
  for (int i = 0; i < 10; ++i) b.u32(0x0000FFFF);
  return b.data();
}

int32_t countPass(HostFile file, LayerDirectory* directory) {
  directory->sectionLength = -1;
  directory->count = 0xDEAD;
  directory->records = nullptr;
  return psd::readLayerDirectory(file, directory);
}

// Records filled with a pattern, so that a field the pass forgets to write
// shows.
std::vector<LayerRecord> patternedRecords(size_t count) {
  LayerRecord pattern;
  std::memset(&pattern, 0x77, sizeof pattern);
  return std::vector<LayerRecord>(count, pattern);
}

void expectRect(const LayerRecord& r, int32_t top, int32_t left, int32_t bottom, int32_t right) {
  EXPECT_EQ(r.top, top);
  EXPECT_EQ(r.left, left);
  EXPECT_EQ(r.bottom, bottom);
  EXPECT_EQ(r.right, right);
}

void expectRecordMatches(const LayerRecord& r, const LayerSpec& expected, size_t offset) {
  EXPECT_EQ(r.filePosition, static_cast<int32_t>(offset));
  expectRect(r, expected.top, expected.left, expected.bottom, expected.right);
  const size_t channels = expected.channels.empty() ? expected.emptyChannelCount : expected.channels.size();
  EXPECT_EQ(r.channelCount, channels);
  if (expected.mask) {
    EXPECT_EQ(r.hasMask, 1);
    EXPECT_EQ(r.maskTop, expected.mask->top);
    EXPECT_EQ(r.maskLeft, expected.mask->left);
    EXPECT_EQ(r.maskBottom, expected.mask->bottom);
    EXPECT_EQ(r.maskRight, expected.mask->right);
  } else {
    EXPECT_EQ(r.hasMask, 0);
    EXPECT_EQ(r.maskTop, 0);
    EXPECT_EQ(r.maskLeft, 0);
    EXPECT_EQ(r.maskBottom, 0);
    EXPECT_EQ(r.maskRight, 0);
  }
  if (expected.mask && expected.mask->length >= 36) {
    EXPECT_EQ(r.hasRealMask, 1);
    EXPECT_EQ(r.realMaskTop, expected.mask->realTop);
    EXPECT_EQ(r.realMaskLeft, expected.mask->realLeft);
    EXPECT_EQ(r.realMaskBottom, expected.mask->realBottom);
    EXPECT_EQ(r.realMaskRight, expected.mask->realRight);
  } else {
    EXPECT_EQ(r.hasRealMask, 0);
    EXPECT_EQ(r.realMaskTop, 0);
    EXPECT_EQ(r.realMaskLeft, 0);
    EXPECT_EQ(r.realMaskBottom, 0);
    EXPECT_EQ(r.realMaskRight, 0);
  }
}

class LayerDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override {
    hostkit::resetFaults();
    psdtest::expectNothingLeft(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
};

// ---------------------------------------------------------------------------
// findLayerSection
// ---------------------------------------------------------------------------

TEST_F(LayerDirectoryTest, FindLayerSectionStandsBehindColorModeDataAndResources) {
  struct Case {
    size_t colorModeBytes;
    size_t resourceBytes;
  };
  for (const Case& c : {Case{0, 0}, Case{768, 0}, Case{0, 28}, Case{6, 5000}}) {
    FileParts p = documentParts();
    p.colorModeData.assign(c.colorModeBytes, 0x11);
    p.resources.assign(c.resourceBytes, 0x22);
    FixtureFile f(psdtest::psdFile(p).data());
    hostFileSeek(f.get(), 7, HOST_SEEK_SET);
    int32_t position = -1;
    EXPECT_EQ(psd::findLayerSection(f.get(), &position), STATUS_OK);
    EXPECT_EQ(position, static_cast<int32_t>(psdtest::layerSectionOffset(p)))
        << c.colorModeBytes << " " << c.resourceBytes;
    EXPECT_EQ(positionOf(f.get()), 7);
  }
}

// Lengths that point past anything a 32-bit offset reaches, and files that
// end inside a length field.
TEST_F(LayerDirectoryTest, FindLayerSectionRefusesLengthsBeyondTheFile) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Bytes header = psdtest::fileHeader(psdtest::HeaderFields{});
  const std::vector<Case> cases = {
      {"file ends in the colour-mode length", Bytes().raw(header).u16(0).data()},
      {"file ends in the resources length", Bytes().raw(header).u32(0).u16(0).data()},
      {"colour-mode length 0xFFFFFFFF", Bytes().raw(header).u32(0xFFFFFFFF).u32(0).u32(0).data()},
      {"colour-mode length 0x7FFFFFF0", Bytes().raw(header).u32(0x7FFFFFF0).u32(0).u32(0).data()},
      {"resources length 0xFFFFFFFF", Bytes().raw(header).u32(0).u32(0xFFFFFFFF).u32(0).data()},
      {"resources length 0x7FFFFFDF", Bytes().raw(header).u32(0).u32(0x7FFFFFDF).u32(0).data()},
  };
  for (const Case& c : cases) {
    FixtureFile f(c.bytes);
    int32_t position = 12345;
    EXPECT_EQ(psd::findLayerSection(f.get(), &position), STATUS_READ_FAILED) << c.what;
    EXPECT_EQ(position, 12345) << c.what;
  }
}

// The largest resources length whose section still has a 32-bit position:
// the section is found, and the count pass fails at the read there.
TEST_F(LayerDirectoryTest, SectionAtTheLastReachablePositionFailsAtItsRead) {
  const Bytes header = psdtest::fileHeader(psdtest::HeaderFields{});
  // 26 + 4 + 0 + 4 + 0x7FFFFFDD = 0x7FFFFFFF.
  FixtureFile f(Bytes().raw(header).u32(0).u32(0x7FFFFFDD).u32(0).data());
  int32_t position = 0;
  ASSERT_EQ(psd::findLayerSection(f.get(), &position), STATUS_OK);
  EXPECT_EQ(position, INT32_MAX);
  LayerDirectory directory{};
  EXPECT_EQ(countPass(f.get(), &directory), STATUS_READ_FAILED);
}

// ---------------------------------------------------------------------------
// Count pass
// ---------------------------------------------------------------------------

// The file ends right behind a section length of 0: neither a layer info
// length nor a count is read.
TEST_F(LayerDirectoryTest, SectionLengthZeroReadsNothingBehindIt) {
  FileParts p = documentParts();
  Bytes bytes = psdtest::psdFile(p);
  bytes.data().resize(psdtest::layerSectionOffset(p) + 4);
  FixtureFile f(bytes.data());
  LayerDirectory directory{};
  ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
  EXPECT_EQ(directory.sectionLength, 0);
  EXPECT_EQ(directory.count, 0u);
  EXPECT_EQ(directory.records, nullptr);

  // With a count of 0 the record pass fills nothing and succeeds.
  LayerRecord untouched{};
  untouched.top = 99;
  directory.records = &untouched;
  EXPECT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_OK);
  EXPECT_EQ(untouched.top, 99);
}

TEST_F(LayerDirectoryTest, StoredCountGivesItsMagnitude) {
  struct Case {
    int32_t stored;
    uint32_t count;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{-3, 3}, Case{-1, 1}, Case{32767, 32767},
                        Case{-32767, 32767}, Case{-32768, 32768}}) {
    LayerSection s;
    s.storedCount = c.stored;
    const FileParts p = partsWith(s);
    FixtureFile f(psdtest::psdFile(p).data());
    LayerDirectory directory{};
    ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK) << c.stored;
    EXPECT_EQ(directory.count, c.count) << c.stored;
    EXPECT_EQ(directory.sectionLength, static_cast<int32_t>(p.layerSection.size())) << c.stored;
    EXPECT_EQ(directory.records, nullptr);
  }
}

// The count is taken from the two bytes behind the layer info length field,
// whatever that length says; only a section too short to hold them (the
// image data's compression word would follow) has no count.
TEST_F(LayerDirectoryTest, CountIsReadBehindTheLayerInfoLengthWhateverItSays) {
  struct Case {
    const char* what;
    std::vector<uint8_t> section;  // behind the section length
    uint32_t count;
  };
  const std::vector<Case> cases = {
      // Layer info length 0 with a nonzero section: the two bytes behind the
      // length field (here the start of a global mask info, 00 03) count.
      {"empty layer info before a global mask", Bytes().u32(0).u32(0x00030000).zeros(16).data(), 3},
      {"layer info of 1 byte", Bytes().u32(1).u16(0x0005).data(), 5},
      {"layer info holding only a count", Bytes().u32(2).s16(-5).data(), 5},
      // The section ends behind the layer info length: the compression word
      // 00 01 of the image data follows and is not taken for a count.
      {"empty layer info ending the section", Bytes().u32(0).data(), 0},
  };
  for (const Case& c : cases) {
    FileParts p = documentParts();
    p.layerSection = c.section;
    p.compression = 1;
    FixtureFile f(psdtest::psdFile(p).data());
    LayerDirectory directory{};
    ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK) << c.what;
    EXPECT_EQ(directory.count, c.count) << c.what;
    EXPECT_EQ(directory.sectionLength, static_cast<int32_t>(c.section.size())) << c.what;

    FileInfo info{};
    info.layerCount = 77;
    EXPECT_EQ(psd::reportLayers(f.get(), &info, nullptr), STATUS_OK) << c.what;
    EXPECT_EQ(info.layerCount, static_cast<int32_t>(c.count)) << c.what;
  }
}

// Beyond that the layer info length is not compared with the records: a
// length that covers only the count does not stop them being read.
TEST_F(LayerDirectoryTest, NonzeroLayerInfoLengthIsNotComparedWithTheRecords) {
  LayerSection s;
  s.layers = {rgbLayer(0, 0, 2, 2), rgbLayer(1, 1, 3, 4)};
  s.storedLayerInfoLength = 2;
  const FileParts p = partsWith(s);
  FixtureFile f(psdtest::psdFile(p).data());
  LayerDirectory directory{};
  ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
  ASSERT_EQ(directory.count, 2u);
  std::vector<LayerRecord> records = patternedRecords(2);
  directory.records = records.data();
  ASSERT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_OK);
  expectRecordMatches(records[1], s.layers[1], psdtest::layerRecordOffset(p, s, 1));
}

// ---------------------------------------------------------------------------
// Record pass
// ---------------------------------------------------------------------------

TEST_F(LayerDirectoryTest, NegativeCountReadsThatManyRecords) {
  LayerSection s;
  s.layers = {rgbLayer(0, 0, 3, 4), rgbLayer(1, 2, 2, 3), rgbLayer(-5, -6, 10, 20)};
  s.storedCount = -3;
  const FileParts p = partsWith(s);
  FixtureFile f(psdtest::psdFile(p).data());
  LayerDirectory directory{};
  ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
  ASSERT_EQ(directory.count, 3u);
  const int32_t sectionLength = directory.sectionLength;

  std::vector<LayerRecord> records = patternedRecords(3);
  directory.records = records.data();
  ASSERT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_OK);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expectRecordMatches(records[i], s.layers[i], psdtest::layerRecordOffset(p, s, i));
  }
  // The record pass leaves the count and the section length as they are.
  EXPECT_EQ(directory.count, 3u);
  EXPECT_EQ(directory.sectionLength, sectionLength);
  EXPECT_EQ(directory.records, records.data());
}

// What the first record's extra data holds must not change where the second
// record is found.
TEST_F(LayerDirectoryTest, ExtraDataIsPassedOverByItsLength) {
  struct Case {
    const char* what;
    std::optional<LayerMask> mask;
    bool rangesAndName;
    bool furtherBlocks;
  };
  const std::vector<Case> cases = {
      {"mask length 0", std::nullopt, false, false},
      {"mask length 20", shortMask(1, 2, 7, 9), false, false},
      {"mask length 36", longMask(-4, -3, 12, 11), false, false},
      {"mask length 28 with parameters", maskWithParametersOnly(1, 2, 7, 9), false, false},
      {"mask length 48 with parameters", longMaskWithParameters(1, 2, 7, 9), false, false},
      {"name and blending ranges", std::nullopt, true, false},
      {"name and further blocks", std::nullopt, true, true},
      {"mask 36, name and further blocks", longMask(2, 2, 3, 3), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerSpec first = rgbLayer(0, 0, 3, 4);
    first.mask = c.mask;
    if (c.rangesAndName) {
      first.blendingRanges = blendingRanges();
      first.name = "Layer with a longer name";
    }
    if (c.furtherBlocks) {
      first.furtherBlocks = Bytes()
                                .raw(psdtest::additionalInfo("luni", Bytes().u32(2).u16('H').u16('i').data()))
                                .raw(psdtest::additionalInfo("lyid", Bytes().u32(7).data()))
                                .data();
    }
    LayerSpec second = rgbLayer(5, 6, 8, 10);
    second.mask = shortMask(5, 6, 7, 8);
    LayerSection s;
    s.layers = {first, second};
    const FileParts p = partsWith(s);
    FixtureFile f(psdtest::psdFile(p).data());
    LayerDirectory directory{};
    ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
    ASSERT_EQ(directory.count, 2u);
    std::vector<LayerRecord> records = patternedRecords(2);
    directory.records = records.data();
    ASSERT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_OK);
    expectRecordMatches(records[0], first, psdtest::layerRecordOffset(p, s, 0));
    expectRecordMatches(records[1], second, psdtest::layerRecordOffset(p, s, 1));
  }
}

// Five records, each with a mask, blending ranges and a name; the file is cut
// at an offset from the start of one record.
TEST_F(LayerDirectoryTest, FileEndingInsideARecord) {
  LayerSection s;
  for (int i = 0; i < 5; ++i) {
    LayerSpec l = rgbLayer(i, i, i + 2, i + 3);
    l.mask = shortMask(i, i, i + 1, i + 1);
    l.blendingRanges = blendingRanges();
    l.name = "layer " + std::to_string(i);
    s.layers.push_back(l);
  }
  const FileParts p = partsWith(s);
  const std::vector<uint8_t> whole = psdtest::psdFile(p).data();
  // In each record: 0 top, 16 channel count, 18 channel information (4
  // entries), 42 blend fields, 54 extra data length, 58 mask data length, 62
  // mask rectangle, 82 blending ranges length, 86 ranges, 126 name.
  struct Case {
    size_t record;
    size_t offset;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {2, 0, STATUS_READ_FAILED},
      {2, 2, STATUS_READ_FAILED},
      {2, 17, STATUS_READ_FAILED},
      {2, 30, STATUS_READ_FAILED},
      {2, 56, STATUS_READ_FAILED},
      {2, 60, STATUS_READ_FAILED},
      {2, 70, STATUS_READ_FAILED},
      {2, 78, STATUS_READ_FAILED},
      {2, 100, STATUS_READ_FAILED},
      {2, 128, STATUS_READ_FAILED},
      // Behind the mask rectangle of the last record nothing is read.
      {4, 78, STATUS_OK},
      {4, 128, STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + ":" + std::to_string(c.offset));
    std::vector<uint8_t> cut = whole;
    cut.resize(psdtest::layerRecordOffset(p, s, c.record) + c.offset);
    FixtureFile f(cut);
    LayerDirectory directory{};
    ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
    ASSERT_EQ(directory.count, 5u);
    std::vector<LayerRecord> records = patternedRecords(5);
    directory.records = records.data();
    EXPECT_EQ(psd::readLayerDirectory(f.get(), &directory), c.status);
    // The records before the cut are filled all the same.
    for (size_t i = 0; i < c.record; ++i) {
      expectRecordMatches(records[i], s.layers[i], psdtest::layerRecordOffset(p, s, i));
    }

    LoadRequest load{};
    LayerInfo layerInfo{};
    load.layerInfo = &layerInfo;
    load.layerIndex = 0;
    FileInfo info{};
    info.width = 4;
    EXPECT_EQ(psd::reportLayers(f.get(), &info, &load), c.status);
    EXPECT_EQ(info.layerCount, 5);
    EXPECT_EQ(info.width, c.status == STATUS_OK ? 3 : 4);
  }
}

// A count of -32768 stands for 32768 records; the file holds two, and the
// record pass stops at the first short read behind them.
TEST_F(LayerDirectoryTest, CountOfMinus32768FailsAtTheFirstShortRead) {
  LayerSection s;
  s.layers = {rgbLayer(0, 0, 1, 1), rgbLayer(0, 0, 2, 2)};
  s.storedCount = -32768;
  const FileParts p = partsWith(s);
  FixtureFile f(psdtest::psdFile(p).data());
  LayerDirectory directory{};
  ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
  ASSERT_EQ(directory.count, 32768u);
  std::vector<LayerRecord> records(directory.count);
  directory.records = records.data();
  EXPECT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_READ_FAILED);
  expectRecordMatches(records[0], s.layers[0], psdtest::layerRecordOffset(p, s, 0));
  expectRecordMatches(records[1], s.layers[1], psdtest::layerRecordOffset(p, s, 1));

  LoadRequest load{};
  LayerInfo layerInfo{};
  load.layerInfo = &layerInfo;
  load.layerIndex = 1;
  FileInfo info{};
  info.width = 4;
  hostkit::resetFaults();
  EXPECT_EQ(psd::reportLayers(f.get(), &info, &load), STATUS_READ_FAILED);
  // Two allocations: the selected record and the window the records are
  // read through, which is never larger than the file.
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Alloc), 2u);
  EXPECT_EQ(info.layerCount, 32768);
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(layerInfo.left, 0);
  EXPECT_EQ(hostkit::liveBlockCount(), 0u);
}

// An extra data length that takes the next record beyond every 32-bit
// offset: the next record cannot be read, and the position must not wrap
// back into the file.
TEST_F(LayerDirectoryTest, ExtraDataLengthBeyondTheFileEndsTheWalk) {
  LayerSection s;
  s.layers = {rgbLayer(0, 0, 1, 1), rgbLayer(0, 0, 2, 2)};
  // The extra data of a 4-channel record starts 34 + 6 * 4 bytes behind the
  // record; this length wraps a 32-bit position exactly onto the record.
  const uint32_t wrapsOntoRecord0 = static_cast<uint32_t>((uint64_t{1} << 32) - (34 + 6 * 4));
  for (uint32_t extra : {0xFFFFFFFFu, 0x80000000u, wrapsOntoRecord0}) {
    SCOPED_TRACE(extra);
    s.layers[0].storedExtraLength = extra;
    const FileParts p = partsWith(s);
    FixtureFile f(psdtest::psdFile(p).data());
    LayerDirectory directory{};
    ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
    std::vector<LayerRecord> records = patternedRecords(2);
    directory.records = records.data();
    EXPECT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_READ_FAILED);
    // As the only record, its length is never followed.
    directory.count = 1;
    EXPECT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_OK);
    expectRecordMatches(records[0], s.layers[0], psdtest::layerRecordOffset(p, s, 0));
  }
}

TEST_F(LayerDirectoryTest, BothPassesLeaveTheFilePositionWhereTheyFoundIt) {
  LayerSection s;
  s.layers = {rgbLayer(0, 0, 3, 4), rgbLayer(1, 1, 2, 2)};
  s.layers[0].mask = longMask(0, 0, 1, 1);
  s.layers[1].name = "second";
  const FileParts p = partsWith(s);
  const std::vector<uint8_t> bytes = psdtest::psdFile(p).data();
  FixtureFile f(bytes);
  const int32_t section = static_cast<int32_t>(psdtest::layerSectionOffset(p));
  const int32_t end = static_cast<int32_t>(bytes.size());
  for (int32_t start : {0, 3, 30, section, section + 10, end - 1, end}) {
    SCOPED_TRACE(start);
    ASSERT_EQ(hostFileSeek(f.get(), start, HOST_SEEK_SET), start);
    LayerDirectory directory{};
    ASSERT_EQ(countPass(f.get(), &directory), STATUS_OK);
    EXPECT_EQ(positionOf(f.get()), start);
    std::vector<LayerRecord> records(directory.count);
    directory.records = records.data();
    ASSERT_EQ(psd::readLayerDirectory(f.get(), &directory), STATUS_OK);
    EXPECT_EQ(positionOf(f.get()), start);
    FileInfo info{};
    LayerInfo layerInfo{};
    LoadRequest load{};
    load.layerInfo = &layerInfo;
    load.layerIndex = 1;
    ASSERT_EQ(psd::reportLayers(f.get(), &info, &load), STATUS_OK);
    EXPECT_EQ(positionOf(f.get()), start);
  }
}

// ---------------------------------------------------------------------------
// channelExtent
// ---------------------------------------------------------------------------

TEST(ChannelExtentTest, UserMaskOfALayerWithMaskDataUsesTheMaskRectangle) {
  LayerRecord masked{};
  masked.top = 10;
  masked.left = 20;
  masked.bottom = 40;
  masked.right = 70;
  masked.hasMask = 1;
  masked.maskTop = 5;
  masked.maskLeft = 6;
  masked.maskBottom = 8;
  masked.maskRight = 10;
  masked.hasRealMask = 1;
  masked.realMaskTop = 1;
  masked.realMaskLeft = 2;
  masked.realMaskBottom = 31;
  masked.realMaskRight = 22;
  LayerRecord unmasked = masked;
  unmasked.hasMask = 0;
  unmasked.hasRealMask = 0;
  LayerRecord inverted{};
  inverted.top = 9;
  inverted.left = 7;
  inverted.bottom = 3;
  inverted.right = 2;
  LayerRecord extreme{};
  extreme.top = INT32_MIN;
  extreme.left = INT32_MIN;
  extreme.bottom = INT32_MAX;
  extreme.right = INT32_MAX;
  extreme.hasMask = 1;
  extreme.maskTop = INT32_MAX;
  extreme.maskLeft = INT32_MAX;
  extreme.maskBottom = INT32_MIN;
  extreme.maskRight = INT32_MIN;

  struct Case {
    const char* what;
    const LayerRecord* record;
    int16_t id;
    int64_t width;
    int64_t height;
  };
  const std::vector<Case> cases = {
      {"transparency", &masked, -1, 50, 30},
      {"red", &masked, 0, 50, 30},
      {"blue", &masked, 2, 50, 30},
      // In CMYK, index 4 is the black channel: it keeps the layer rectangle.
      {"black", &masked, 3, 50, 30},
      {"user mask", &masked, -2, 4, 3},
      {"real user mask", &masked, -3, 20, 30},
      {"user mask without mask data", &unmasked, -2, 50, 30},
      {"real user mask without its rectangle", &unmasked, -3, 50, 30},
      {"inverted", &inverted, 0, -5, -6},
      {"extreme layer", &extreme, 0, 4294967295LL, 4294967295LL},
      {"extreme mask", &extreme, -2, -4294967295LL, -4294967295LL},
  };
  for (const Case& c : cases) {
    const psd::ChannelExtent e = psd::channelExtent(*c.record, c.id);
    EXPECT_EQ(e.width, c.width) << c.what;
    EXPECT_EQ(e.height, c.height) << c.what;
  }
}

// ---------------------------------------------------------------------------
// reportLayers, directly and through fltInfo
// ---------------------------------------------------------------------------

// Bytes of an image with rows padded to 4 bytes.
uint32_t paddedImageSize(int32_t bitsPerPixel, uint32_t width, uint32_t height) {
  return static_cast<uint32_t>((((static_cast<uint64_t>(bitsPerPixel) * width + 31) >> 3) & ~uint64_t{3}) *
                               height);
}

LayerSection threeLayers() {
  LayerSection s;
  s.layers = {rgbLayer(0, 0, 3, 4), rgbLayer(-2, 5, 9, 18), rgbLayer(1, 1, 2, 2)};
  s.layers[1].mask = shortMask(0, 6, 4, 7);
  s.layers[1].name = "middle";
  return s;
}

LayerInfo patternedLayerInfo() {
  LayerInfo li;
  std::memset(&li, 0xA5, sizeof li);
  return li;
}

// What a document's FileInfo holds before the report.
FileInfo documentInfo() {
  FileInfo info;
  std::memset(&info, 0x5A, sizeof info);
  info.width = 4;
  info.height = 3;
  info.bitsPerPixel = 24;
  info.imageSize = paddedImageSize(24, 4, 3);
  return info;
}

TEST_F(LayerDirectoryTest, ReportOfASelectedLayer) {
  const LayerSection s = threeLayers();
  FixtureFile f(psdtest::psdFile(partsWith(s)).data());
  LayerInfo layerInfo = patternedLayerInfo();
  LoadRequest load{};
  load.layerIndex = 1;
  load.layerInfo = &layerInfo;
  FileInfo info = documentInfo();
  FileInfo expected = info;
  expected.layerCount = 3;
  expected.width = 13;
  expected.height = 11;
  expected.imageSize = paddedImageSize(24, 13, 11);
  ASSERT_EQ(psd::reportLayers(f.get(), &info, &load), STATUS_OK);
  EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
  EXPECT_EQ(info.width, 13);
  EXPECT_EQ(info.height, 11);
  // 13 pixels of 3 bytes make 39 bytes, padded to 40.
  EXPECT_EQ(info.imageSize, 40u * 11u);
  // Only left and top are written.
  LayerInfo expectedLayer = patternedLayerInfo();
  expectedLayer.left = 5;
  expectedLayer.top = -2;
  EXPECT_EQ(std::memcmp(&layerInfo, &expectedLayer, sizeof layerInfo), 0);
  EXPECT_EQ(layerInfo.left, 5);
  EXPECT_EQ(layerInfo.top, -2);
}

TEST_F(LayerDirectoryTest, ReportWithoutASelectionKeepsTheDocument) {
  const LayerSection s = threeLayers();
  FixtureFile f(psdtest::psdFile(partsWith(s)).data());
  struct Case {
    const char* what;
    bool options;
    bool withLayerInfo;
    int32_t index;
  };
  const std::vector<Case> cases = {
      {"index equal to the count", true, true, 3},
      {"index -1", true, true, -1},
      {"index INT32_MIN", true, true, INT32_MIN},
      {"index INT32_MAX", true, true, INT32_MAX},
      {"no layerInfo", true, false, 1},
      {"no load options", false, false, 0},
  };
  for (const Case& c : cases) {
    LayerInfo layerInfo = patternedLayerInfo();
    LoadRequest load{};
    load.layerIndex = c.index;
    load.layerInfo = c.withLayerInfo ? &layerInfo : nullptr;
    FileInfo info = documentInfo();
    FileInfo expected = info;
    expected.layerCount = 3;
    hostkit::resetFaults();
    ASSERT_EQ(psd::reportLayers(f.get(), &info, c.options ? &load : nullptr), STATUS_OK) << c.what;
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0) << c.what;
    EXPECT_EQ(info.width, 4) << c.what;
    const LayerInfo pattern = patternedLayerInfo();
    EXPECT_EQ(std::memcmp(&layerInfo, &pattern, sizeof layerInfo), 0) << c.what;
    // Without a selection the records are never read or allocated.
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Alloc), 0u) << c.what;
  }
}

TEST_F(LayerDirectoryTest, ReportOfAFileWithoutLayers) {
  FixtureFile f(psdtest::psdFile(documentParts()).data());
  LayerInfo layerInfo = patternedLayerInfo();
  LoadRequest load{};
  load.layerIndex = 0;
  load.layerInfo = &layerInfo;
  FileInfo info = documentInfo();
  info.layerCount = 42;
  ASSERT_EQ(psd::reportLayers(f.get(), &info, &load), STATUS_OK);
  EXPECT_EQ(info.layerCount, 0);
  EXPECT_EQ(info.width, 4);
  const LayerInfo pattern = patternedLayerInfo();
  EXPECT_EQ(std::memcmp(&layerInfo, &pattern, sizeof layerInfo), 0);
}

// Rectangles the 32-bit report cannot express as they stand.
TEST_F(LayerDirectoryTest, ReportOfUnusualRectangles) {
  struct Case {
    const char* what;
    int32_t top, left, bottom, right;
    int32_t status;
    int32_t width, height;
  };
  const std::vector<Case> cases = {
      {"inverted: no pixels", 9, 7, 3, 2, STATUS_OK, 0, 0},
      {"inverted width only", 0, 7, 3, 2, STATUS_OK, 0, 3},
      {"empty", 5, 5, 5, 5, STATUS_OK, 0, 0},
      {"wider than 32 bits", 0, INT32_MIN, 1, INT32_MAX, STATUS_IMAGE_TOO_LARGE, 4, 3},
      {"taller than 32 bits", INT32_MIN, 0, 1, 1, STATUS_IMAGE_TOO_LARGE, 4, 3},
      {"widest reportable", 0, -1, 1, INT32_MAX - 1, STATUS_OK, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    LayerSection s;
    LayerSpec l;
    l.rect(c.top, c.left, c.bottom, c.right);
    l.emptyChannelCount = 4;
    s.layers = {l};
    FixtureFile f(psdtest::psdFile(partsWith(s)).data());
    LayerInfo layerInfo = patternedLayerInfo();
    LoadRequest load{};
    load.layerIndex = 0;
    load.layerInfo = &layerInfo;
    FileInfo info = documentInfo();
    EXPECT_EQ(psd::reportLayers(f.get(), &info, &load), c.status) << c.what;
    EXPECT_EQ(info.layerCount, 1) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, c.height) << c.what;
    if (c.status == STATUS_OK) {
      EXPECT_EQ(layerInfo.left, c.left) << c.what;
      EXPECT_EQ(layerInfo.top, c.top) << c.what;
    } else {
      const LayerInfo pattern = patternedLayerInfo();
      EXPECT_EQ(std::memcmp(&layerInfo, &pattern, sizeof layerInfo), 0) << c.what;
    }
  }
}

// The same report at the end of fltInfo, with the document's own values
// when nothing is selected.
TEST_F(LayerDirectoryTest, FltInfoReportsLayers) {
  struct Case {
    const char* what;
    bool layers;
    bool select;
    int32_t index;
    int32_t layerCount, width, height, left, top;
  };
  const std::vector<Case> cases = {
      {"layer 1 of 3", true, true, 1, 3, 13, 11, 5, -2},
      {"layer 0 of 3", true, true, 0, 3, 4, 3, 0, 0},
      {"index 3 of 3", true, true, 3, 3, 4, 3, INT32_MIN, INT32_MIN},
      {"index -1", true, true, -1, 3, 4, 3, INT32_MIN, INT32_MIN},
      {"no layerInfo", true, false, 1, 3, 4, 3, INT32_MIN, INT32_MIN},
      {"no layers", false, true, 0, 0, 4, 3, INT32_MIN, INT32_MIN},
  };
  for (const Case& c : cases) {
    const FileParts p = c.layers ? partsWith(threeLayers()) : documentParts();
    FixtureFile f(psdtest::psdFile(p).data());
    LayerInfo layerInfo{};
    layerInfo.left = INT32_MIN;
    layerInfo.top = INT32_MIN;
    LoadRequest load{};
    load.layerIndex = c.index;
    load.layerInfo = c.select ? &layerInfo : nullptr;
    FileInfo info{};
    info.layerCount = -5;
    InfoRequest request{f.get(), &info, &load};
    ASSERT_EQ(fltInfo(&request), STATUS_OK) << c.what;
    EXPECT_EQ(info.layerCount, c.layerCount) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, c.height) << c.what;
    EXPECT_EQ(info.bitsPerPixel, 24) << c.what;
    EXPECT_EQ(info.imageSize,
              paddedImageSize(24, static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height)))
        << c.what;
    EXPECT_EQ(layerInfo.left, c.left) << c.what;
    EXPECT_EQ(layerInfo.top, c.top) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Fault sweep over both passes and the allocation between them
// ---------------------------------------------------------------------------

TEST_F(LayerDirectoryTest, FaultSweepOfTheLayerReport) {
  LayerSection s = threeLayers();
  s.layers[0].mask = longMask(0, 0, 1, 1);
  s.layers[2].furtherBlocks = psdtest::additionalInfo("lyid", Bytes().u32(3).data()).data();
  FixtureFile f(psdtest::psdFile(partsWith(s)).data());

  struct Sweep {
    hostkit::Service service;
    bool select;
    int32_t status;
  };
  for (const Sweep& sweep : {Sweep{hostkit::Service::Read, false, STATUS_READ_FAILED},
                             Sweep{hostkit::Service::Read, true, STATUS_READ_FAILED},
                             Sweep{hostkit::Service::Alloc, true, STATUS_NO_MEMORY}}) {
    const std::string what =
        std::string(hostkit::serviceName(sweep.service)) + (sweep.select ? " selected" : "");
    LayerInfo layerInfo{};
    LoadRequest load{};
    load.layerIndex = 2;
    load.layerInfo = sweep.select ? &layerInfo : nullptr;

    hostkit::resetFaults();
    FileInfo clean = documentInfo();
    ASSERT_EQ(psd::reportLayers(f.get(), &clean, &load), STATUS_OK) << what;
    const uint64_t calls = hostkit::callCount(sweep.service);
    ASSERT_GT(calls, 0u) << what;
    EXPECT_EQ(clean.layerCount, 3) << what;

    uint64_t failures = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
      hostkit::resetFaults();
      hostkit::failNthCall(sweep.service, n);
      FileInfo info = documentInfo();
      const int32_t status = psd::reportLayers(f.get(), &info, &load);
      EXPECT_EQ(hostkit::faultsFired(), 1u) << what << " call " << n;
      EXPECT_EQ(status, sweep.status) << what << " call " << n;
      if (status != STATUS_OK) ++failures;
      EXPECT_EQ(hostkit::liveBlockCount(), 0u) << what << " call " << n;
      // A failed report leaves the document's size.
      EXPECT_EQ(info.width, 4) << what << " call " << n;
    }
    EXPECT_EQ(failures, calls) << what;
    hostkit::resetFaults();
  }
}

}  // namespace
