// The layer report over the real files of the corpus. The expectations come
// from psd-tools' raw layer records (tests/corpus/layer_records.py), never
// from the module: the stored layer count and every record's rectangle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Layer/LayerDirectory.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

struct Rect {
  int32_t top, left, bottom, right;
};

struct Expected {
  uint32_t count = 0;
  std::vector<Rect> rects;
};

// Runs the psd-tools helper over every .psd of the corpus once per process.
// .psb files are left out: fltInfo refuses version 2.
const std::map<std::string, Expected>& expectations() {
  static const std::map<std::string, Expected> table = [] {
    std::map<std::string, Expected> result;
    std::string command =
        "/usr/bin/python3 " + std::string(PSD_SOURCE_DIR) + "/tests/corpus/layer_records.py";
    for (const std::string& name : psdtest::corpusFiles()) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".psd")
        command += " '" + psdtest::corpusPath(name) + "'";
    }
    command += " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (pclose(pipe) != 0) {
      result.clear();
      return result;
    }
    std::istringstream lines(output);
    std::string kind;
    Expected* current = nullptr;
    while (lines >> kind) {
      if (kind == "file") {
        std::string name;
        uint32_t count = 0;
        lines >> name >> count;
        current = &result[name];
        current->count = count;
      } else if (kind == "rect" && current != nullptr) {
        Rect r{};
        lines >> r.top >> r.left >> r.bottom >> r.right;
        current->rects.push_back(r);
      }
    }
    return result;
  }();
  return table;
}

// The header fields that decide whether fltInfo accepts a file, read from
// the bytes: CMYK that is not 8- or 16-bit with 4 or 5 stored channels is
// refused.
bool refusedByHeader(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 26) return true;
  const int channels = static_cast<int16_t>((bytes[12] << 8) | bytes[13]);
  const int depth = (bytes[22] << 8) | bytes[23];
  const int mode = (bytes[24] << 8) | bytes[25];
  // CMYK needs its four colours; spot plates behind them are ignored.
  if (mode == 4) return !((depth == 8 || depth == 16) && channels >= 4);
  return false;
}

uint32_t paddedImageSize(int32_t bitsPerPixel, uint32_t width, uint32_t height) {
  return static_cast<uint32_t>((((static_cast<uint64_t>(bitsPerPixel) * width + 31) >> 3) & ~uint64_t{3}) *
                               height);
}

// An independent walk of a file's layer records, straight from the bytes:
// every channel's id and stored length, and where the channel image data
// begin. Refuses (returns false) anything that runs off the end.
struct WalkedChannel {
  int16_t id;
  uint32_t length;
};
struct WalkedLayers {
  std::vector<std::vector<WalkedChannel>> channels;
  size_t channelData = 0;
};

class ByteCursor {
 public:
  explicit ByteCursor(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool seek(uint64_t at) {
    at_ = at;
    return at_ <= bytes_.size();
  }
  bool skip(uint64_t n) { return seek(at_ + n); }
  bool u16(uint32_t* v) {
    if (at_ + 2 > bytes_.size()) return false;
    *v = (uint32_t{bytes_[at_]} << 8) | bytes_[at_ + 1];
    at_ += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    uint32_t hi = 0, lo = 0;
    if (!u16(&hi) || !u16(&lo)) return false;
    *v = (hi << 16) | lo;
    return true;
  }
  uint64_t at() const { return at_; }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t at_ = 0;
};

bool walkLayers(const std::vector<uint8_t>& bytes, WalkedLayers* out) {
  ByteCursor c(bytes);
  uint32_t length = 0, layerInfoLength = 0, storedCount = 0;
  if (!c.seek(26) || !c.u32(&length) || !c.skip(length)) return false;  // colour-mode data
  if (!c.u32(&length) || !c.skip(length)) return false;                 // image resources
  if (!c.u32(&length)) return false;                                    // layer and mask section
  if (length == 0) return true;
  if (!c.u32(&layerInfoLength)) return false;
  if (layerInfoLength == 0) return true;
  if (!c.u16(&storedCount)) return false;
  const int count = std::abs(static_cast<int16_t>(storedCount));
  for (int i = 0; i < count; ++i) {
    uint32_t channels = 0, extra = 0;
    if (!c.skip(16) || !c.u16(&channels)) return false;
    std::vector<WalkedChannel> layer;
    for (uint32_t k = 0; k < channels; ++k) {
      uint32_t id = 0, channelLength = 0;
      if (!c.u16(&id) || !c.u32(&channelLength)) return false;
      layer.push_back(WalkedChannel{static_cast<int16_t>(id), channelLength});
    }
    if (!c.skip(12) || !c.u32(&extra) || !c.skip(extra)) return false;
    out->channels.push_back(layer);
  }
  out->channelData = static_cast<size_t>(c.at());
  return true;
}

class CorpusLayersTest : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override { psdtest::expectNothingLeft(); }
};

TEST_F(CorpusLayersTest, PsdToolsReadEveryFile) {
  size_t psdFiles = 0;
  for (const std::string& name : psdtest::corpusFiles()) {
    if (name.substr(name.size() - 4) != ".psd") continue;
    ++psdFiles;
    EXPECT_EQ(expectations().count(name), 1u) << name << ": psd-tools gave no layer records";
  }
  EXPECT_EQ(expectations().size(), psdFiles);
}

// reportLayers on its own, for every file, also those fltInfo refuses.
TEST_F(CorpusLayersTest, ReportedCountIsTheStoredCount) {
  for (const auto& [name, expected] : expectations()) {
    const HostFile file = psdtest::openForReading(psdtest::corpusPath(name));
    ASSERT_NE(file, INVALID_HOST_FILE) << name;
    FileInfo info{};
    info.layerCount = -1;
    EXPECT_EQ(psd::reportLayers(file, &info, nullptr), STATUS_OK) << name;
    EXPECT_EQ(info.layerCount, static_cast<int32_t>(expected.count)) << name;
    EXPECT_EQ(expected.rects.size(), expected.count) << name;
    hostFileClose(file);
    psdtest::expectNothingLeft(name.c_str());
  }
}

// fltInfo with every layer selected in turn: the layer's size, image size
// and position.
TEST_F(CorpusLayersTest, FltInfoReportsEverySelectedLayer) {
  size_t layersChecked = 0;
  for (const auto& [name, expected] : expectations()) {
    SCOPED_TRACE(name);
    const std::string path = psdtest::corpusPath(name);
    const bool refused = refusedByHeader(psdtest::readWholeFile(path));
    const HostFile file = psdtest::openForReading(path);
    ASSERT_NE(file, INVALID_HOST_FILE);

    FileInfo document{};
    InfoRequest plain{file, &document, nullptr};
    const int32_t status = fltInfo(&plain);
    if (refused) {
      EXPECT_EQ(status, STATUS_UNSUPPORTED_FORMAT);
      hostFileClose(file);
      continue;
    }
    ASSERT_EQ(status, STATUS_OK);
    EXPECT_EQ(document.layerCount, static_cast<int32_t>(expected.count));

    for (size_t i = 0; i < expected.rects.size(); ++i) {
      const Rect& r = expected.rects[i];
      LayerInfo layerInfo{};
      layerInfo.structSize = LAYER_INFO_SIZE;
      LoadRequest load{};
      load.layerIndex = static_cast<int32_t>(i);
      load.layerInfo = &layerInfo;
      FileInfo info{};
      InfoRequest request{file, &info, &load};
      ASSERT_EQ(fltInfo(&request), STATUS_OK) << "layer " << i;
      EXPECT_EQ(info.layerCount, static_cast<int32_t>(expected.count)) << "layer " << i;
      EXPECT_EQ(info.width, r.right - r.left) << "layer " << i;
      EXPECT_EQ(info.height, r.bottom - r.top) << "layer " << i;
      EXPECT_EQ(info.bitsPerPixel, document.bitsPerPixel) << "layer " << i;
      EXPECT_EQ(info.imageSize, paddedImageSize(info.bitsPerPixel, static_cast<uint32_t>(r.right - r.left),
                                                static_cast<uint32_t>(r.bottom - r.top)))
          << "layer " << i;
      EXPECT_EQ(layerInfo.left, r.left) << "layer " << i;
      EXPECT_EQ(layerInfo.top, r.top) << "layer " << i;
      ++layersChecked;
    }
    hostFileClose(file);
    psdtest::expectNothingLeft(name.c_str());
  }
  // The corpus holds layered files; a sweep that checked none proves nothing.
  EXPECT_GT(layersChecked, 0u);
}

}  // namespace

namespace {

// Every channel of every layer record: the rectangle channelExtent gives it
// (from the directory's records) must account for the channel's stored
// length, read from the bytes: 2 + W * H for raw data, 2 + 2 * H + the sum of
// the H byte counts for packed data. This holds the user mask (-2) to the
// mask rectangle, the real user mask (-3) to its own, and every other
// channel, CMYK black at index 4 included, to the layer rectangle.
TEST_F(CorpusLayersTest, ChannelExtentsAccountForEveryStoredChannel) {
  size_t channelsChecked = 0;
  std::map<int16_t, size_t> checkedById;
  for (const auto& [name, expected] : expectations()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = psdtest::readWholeFile(psdtest::corpusPath(name));
    WalkedLayers walked;
    ASSERT_TRUE(walkLayers(bytes, &walked));
    // Layers that 16- and 32-bit files keep in their Lr16 / Lr32 block hold
    // samples of 2 or 4 bytes; the byte accounting here is that of the
    // 8-bit layer info.
    const uint32_t depth = (uint32_t{bytes.at(22)} << 8) | bytes.at(23);
    if (walked.channels.empty() && depth >= 16) continue;
    ASSERT_EQ(walked.channels.size(), expected.count);
    if (expected.count == 0) continue;

    const HostFile file = psdtest::openForReading(psdtest::corpusPath(name));
    ASSERT_NE(file, INVALID_HOST_FILE);
    psd::LayerDirectory directory{0, 0, nullptr};
    ASSERT_EQ(psd::readLayerDirectory(file, &directory), STATUS_OK);
    ASSERT_EQ(directory.count, expected.count);
    std::vector<psd::LayerRecord> records(directory.count);
    directory.records = records.data();
    ASSERT_EQ(psd::readLayerDirectory(file, &directory), STATUS_OK);
    hostFileClose(file);

    uint64_t at = walked.channelData;
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].channelCount, walked.channels[i].size()) << "layer " << i;
      for (size_t k = 0; k < walked.channels[i].size(); ++k) {
        const WalkedChannel& channel = walked.channels[i][k];
        SCOPED_TRACE("layer " + std::to_string(i) + " channel " + std::to_string(k) + " id " +
                     std::to_string(channel.id));
        const psd::ChannelExtent extent = psd::channelExtent(records[i], channel.id);
        ASSERT_GE(extent.width, 0);
        ASSERT_GE(extent.height, 0);
        ASSERT_LE(at + channel.length, bytes.size());
        ASSERT_GE(channel.length, 2u);
        const uint32_t compression = (uint32_t{bytes[at]} << 8) | bytes[at + 1];
        uint64_t accounted = 2;
        if (compression == 0) {
          accounted += static_cast<uint64_t>(extent.width) * static_cast<uint64_t>(extent.height);
        } else {
          ASSERT_EQ(compression, 1u);
          const uint64_t rows = static_cast<uint64_t>(extent.height);
          ASSERT_LE(2 + 2 * rows, channel.length);
          accounted += 2 * rows;
          for (uint64_t r = 0; r < rows; ++r)
            accounted += (uint32_t{bytes[at + 2 + 2 * r]} << 8) | bytes[at + 3 + 2 * r];
        }
        EXPECT_EQ(accounted, channel.length);
        at += channel.length;
        ++channelsChecked;
        ++checkedById[channel.id];
      }
    }
    psdtest::expectNothingLeft(name.c_str());
  }
  // The corpus holds user masks, real user masks and CMYK black channels;
  // a sweep that met none of them would prove nothing about them.
  EXPECT_GT(channelsChecked, 0u);
  EXPECT_GT(checkedById[-2], 0u);
  EXPECT_GT(checkedById[-3], 0u);
  EXPECT_GT(checkedById[3], 0u);
}

}  // namespace
