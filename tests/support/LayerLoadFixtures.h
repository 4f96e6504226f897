// Fixtures for the layer loader's tests: documents with layers whose channel
// samples differ per layer, channel, row and column (so that a sample read
// from the wrong place shows), and the two ways of loading a layer: the
// whole path through fltLoad, and loadLayer on an open file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Layer/LayerDirectory.h"
#include "Common/Layer/LayerLoader.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace psdtest {

// Sample x of row r of channel `slot` of layer `layer`.
inline uint8_t layerSample(int layer, int slot, uint32_t r, uint32_t x) {
  return static_cast<uint8_t>(layer * 61 + slot * 37 + r * 11 + x * 3 + 5);
}

inline std::vector<std::vector<uint8_t>> patternRows(int layer, int slot, uint32_t width, uint32_t height) {
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(width));
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < width; ++x) rows[r][x] = layerSample(layer, slot, r, x);
  return rows;
}

enum class Packing { Raw, Packed };

inline Channel channelFromRows(int16_t id, const std::vector<std::vector<uint8_t>>& rows, Packing packing) {
  return Channel{id, packing == Packing::Raw ? rawChannelData(rows) : packedChannelData(rows), std::nullopt};
}

// Channel `slot` of layer `layer` with the pattern samples.
inline Channel patternChannel(int16_t id, int layer, int slot, uint32_t width, uint32_t height,
                              Packing packing) {
  return channelFromRows(id, patternRows(layer, slot, width, height), packing);
}

// A layer of the given rectangle whose channels (ids in order) carry the
// pattern of `layer`, slot k for the k-th channel.
inline LayerSpec patternLayer(int layer, int32_t top, int32_t left, int32_t bottom, int32_t right,
                              const std::vector<int16_t>& ids, Packing packing) {
  LayerSpec built;
  built.rect(top, left, bottom, right);
  const uint32_t w = right > left ? static_cast<uint32_t>(right - left) : 0;
  const uint32_t h = bottom > top ? static_cast<uint32_t>(bottom - top) : 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    built.channels.push_back(patternChannel(ids[k], layer, static_cast<int>(k), w, h, packing));
  }
  return built;
}

// The layer fixtures' names of the colour modes.
constexpr uint32_t DOC_BITMAP = MODE_BITMAP;
constexpr uint32_t DOC_GRAY = MODE_GRAYSCALE;
constexpr uint32_t DOC_INDEXED = MODE_INDEXED;
constexpr uint32_t DOC_RGB = MODE_RGB;
constexpr uint32_t DOC_CMYK = MODE_CMYK;
constexpr uint32_t DOC_MULTI = MODE_MULTICHANNEL;
constexpr uint32_t DOC_DUOTONE = MODE_DUOTONE;
constexpr uint32_t DOC_LAB = MODE_LAB;

// The parts of a document of width x height in the given colour mode with a
// layer section, uncompressed composite data behind it.
inline FileParts layerDocumentParts(uint32_t mode, const LayerSection& section, uint32_t width = 8,
                                    uint32_t height = 8) {
  FileParts p;
  p.header.colorMode = mode;
  p.header.width = width;
  p.header.height = height;
  p.header.depth = 8;
  p.header.channels = mode == DOC_CMYK                                                 ? 4
                      : mode == DOC_GRAY || mode == DOC_INDEXED || mode == DOC_DUOTONE ? 1
                                                                                       : 3;
  if (mode == DOC_INDEXED) p.colorModeData.assign(768, 0x40);
  p.layerSection = layerSection(section).data();
  p.imageData.assign(static_cast<size_t>(width) * height * static_cast<uint32_t>(p.header.channels), 0x22);
  return p;
}

inline std::vector<uint8_t> layerDocument(uint32_t mode, const LayerSection& section, uint32_t width = 8,
                                          uint32_t height = 8) {
  return psdFile(layerDocumentParts(mode, section, width, height)).data();
}

// File offset just behind the last channel's data of the section.
inline size_t channelDataEnd(const FileParts& p, const LayerSection& section) {
  return layerRecordOffset(p, section, section.layers.size()) + channelImageData(section.layers).size();
}

// What a load through fltLoad gave.
struct LayerLoad {
  int32_t status = 0;
  std::vector<hostkit::DeliveredRow> rows;
  std::vector<std::string> problems;
  int32_t destinationFrees = 0;
  LayerInfo info{};
  // The alpha bitmap afterwards: its fields and rows (empty without storage).
  BitmapHandle alpha{};
  std::vector<std::vector<uint8_t>> alphaRows;
};

// Loads layer `index` of the file through fltLoad into a width x height
// destination of bitsPerPixel; `info` is the LayerInfo passed (its
// alphaBitmap is replaced by a fresh handle when withAlpha is set).
inline LayerLoad loadLayerOf(const std::string& path, int32_t index, int32_t width, int32_t height,
                             int32_t bitsPerPixel, bool withAlpha, LayerInfo info) {
  LayerLoad out;
  BitmapHandle alpha{};
  if (withAlpha) info.alphaBitmap = &alpha;
  hostkit::LoadSession session(width, height, bitsPerPixel);
  hostkit::watchBitmapFree(session.bitmap());
  const std::u16string name = toU16(path);
  out.status = session.run(&fltLoad, name.c_str(), index, &info);
  out.destinationFrees = hostkit::watchedBitmapFreeCount();
  hostkit::watchBitmapFree(nullptr);
  out.rows = session.rows();
  out.problems = session.problems();
  out.info = info;
  out.alpha = alpha;
  for (int32_t r = 0; r < alpha.height; ++r) {
    const uint8_t* row = hostkit::bitmapRow(&alpha, r);
    if (row == nullptr) break;
    out.alphaRows.emplace_back(row, row + alpha.width);
  }
  hostkit::disposeBitmap(&alpha);
  out.info.alphaBitmap = nullptr;
  return out;
}

inline LayerInfo freshLayerInfo() {
  LayerInfo info;
  std::memset(&info, 0, sizeof info);
  info.structSize = LAYER_INFO_SIZE;
  return info;
}

// An open fixture with its layer directory, for calling loadLayer directly.
class OpenLayers {
 public:
  explicit OpenLayers(const std::vector<uint8_t>& bytes)
      : path_(writeTempFile(bytes, "layers")), file_(openForReading(path_)) {
    directory_ = psd::LayerDirectory{0, 0, nullptr};
    if (file_ == INVALID_HOST_FILE || psd::readLayerDirectory(file_, &directory_) != STATUS_OK) return;
    records_.resize(directory_.count);
    directory_.records = records_.data();
    ready_ = psd::readLayerDirectory(file_, &directory_) == STATUS_OK;
  }
  OpenLayers(const OpenLayers&) = delete;
  OpenLayers& operator=(const OpenLayers&) = delete;
  ~OpenLayers() { close(); }

  bool ready() const { return ready_; }
  HostFile file() const { return file_; }
  const psd::LayerDirectory& directory() const { return directory_; }
  const std::string& path() const { return path_; }
  void close() {
    if (file_ != INVALID_HOST_FILE) hostFileClose(file_);
    file_ = INVALID_HOST_FILE;
  }

 private:
  std::string path_;
  HostFile file_;
  psd::LayerDirectory directory_{};
  std::vector<psd::LayerRecord> records_;
  bool ready_ = false;
};

// The rows of a bitmap with storage, packed (no padding), or empty.
inline std::vector<std::vector<uint8_t>> bitmapRows(const BitmapHandle& bitmap) {
  std::vector<std::vector<uint8_t>> rows;
  const int32_t bytes = (bitmap.width * bitmap.bitsPerPixel + 7) / 8;
  for (int32_t r = 0; r < bitmap.height; ++r) {
    const uint8_t* row = hostkit::bitmapRow(&bitmap, r);
    if (row == nullptr) return {};
    rows.emplace_back(row, row + bytes);
  }
  return rows;
}

}  // namespace psdtest
