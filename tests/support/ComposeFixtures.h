// Layers for compositor tests: records with their pixels held as sample
// rows in any of the compositor's sample formats, a fetch that hands them
// over and records what it was asked for, and the composed picture back as
// straight values in [0, 1].
//
//   psdtest::ComposeScene scene(2, 1, 3, psd::SampleFormat::Bits8);
//   scene.layer(0, 0, 2, 1).fill({0.2, 0.6, 1.0});
//   scene.layer(0, 0, 2, 1, "mul ").fill({0.4, 0.8, 0.0}).opacity(128);
//   psdtest::Picture picture = scene.compose();
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Common/Compose/BlendModes.h"
#include "Common/Compose/ComposeRecord.h"
#include "Common/Compose/ComposeSamples.h"
#include "Common/Compose/LayerCompositor.h"
#include "host/HostTypes.h"

namespace psdtest {

inline uint32_t key(const std::string& text) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) | static_cast<uint8_t>(text[3]);
}

// A value in [0, 1] as a sample of the format, appended to bytes.
inline void appendSample(std::vector<uint8_t>& bytes, psd::SampleFormat format, double value) {
  switch (format) {
    case psd::SampleFormat::Bits8:
      bytes.push_back(static_cast<uint8_t>(std::lround(value * 255.0)));
      return;
    case psd::SampleFormat::Bits16BigEndian: {
      const auto v = static_cast<uint16_t>(std::lround(value * 65535.0));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
      bytes.push_back(static_cast<uint8_t>(v & 0xFF));
      return;
    }
    case psd::SampleFormat::Bits16Native: {
      const auto v = static_cast<uint16_t>(std::lround(value * 65535.0));
      const auto* p = reinterpret_cast<const uint8_t*>(&v);
      bytes.push_back(p[0]);
      bytes.push_back(p[1]);
      return;
    }
    case psd::SampleFormat::Float32BigEndian: {
      const auto f = static_cast<float>(value);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
      return;
    }
  }
}

inline int32_t sampleBytes(psd::SampleFormat format) {
  switch (format) {
    case psd::SampleFormat::Bits8:
      return 1;
    case psd::SampleFormat::Float32BigEndian:
      return 4;
    default:
      return 2;
  }
}

// One layer record and its planes (values per pixel, row by row).
class SceneLayer {
 public:
  SceneLayer(psd::SampleFormat format, int32_t channels) : format_(format), colour_(channels) {}

  psd::ComposeRecord record = {};

  // Every pixel of the layer rectangle the same colour.
  SceneLayer& fill(const std::vector<double>& colour) {
    for (size_t c = 0; c < colour_.size(); ++c) colour_[c].assign(pixelCount(), colour[c]);
    return *this;
  }
  // Colour pixel by pixel: colours[i] for pixel i (row by row).
  SceneLayer& pixels(const std::vector<std::vector<double>>& colours) {
    for (size_t c = 0; c < colour_.size(); ++c) {
      colour_[c].clear();
      for (const auto& colour : colours) colour_[c].push_back(colour[c]);
    }
    return *this;
  }
  SceneLayer& transparency(const std::vector<double>& values) {
    transparency_ = values;
    return *this;
  }
  SceneLayer& opacity(uint8_t value) {
    record.opacity = value;
    return *this;
  }
  SceneLayer& fillOpacity(uint8_t value) {
    record.fillOpacity = value;
    return *this;
  }
  SceneLayer& clipped() {
    record.clipping = true;
    return *this;
  }
  // As a clipping base: "blend clipped layers as group" off.
  SceneLayer& blendClippedApart() {
    record.clippedBlendApart = true;
    return *this;
  }
  SceneLayer& hidden() {
    record.visible = false;
    return *this;
  }
  // A user mask over [left, right) x [top, bottom), values row by row.
  SceneLayer& mask(int32_t left, int32_t top, int32_t right, int32_t bottom,
                   const std::vector<double>& values, uint8_t defaultColour = 0, uint8_t density = 255) {
    record.mask = psd::ComposeMask{true, top, left, bottom, right, defaultColour, density};
    mask_ = values;
    return *this;
  }

  // Sample rows of row y as the fetch hands them over.
  const void* colourRow(int32_t channel, int32_t y) { return row(colour_[channel], y, width(), colourRows_); }
  const void* transparencyRow(int32_t y) {
    return transparency_.empty() ? nullptr : row(transparency_, y, width(), colourRows_);
  }
  const void* maskRow(int32_t y) {
    const int32_t w = record.mask.right - record.mask.left;
    return mask_.empty() ? nullptr : row(mask_, y - (record.mask.top - record.top), w, maskRows_);
  }

 private:
  int32_t width() const { return record.right - record.left; }
  // 0 for an empty or inverted rectangle.
  size_t pixelCount() const {
    const int64_t w = static_cast<int64_t>(record.right) - record.left;
    const int64_t h = static_cast<int64_t>(record.bottom) - record.top;
    return w > 0 && h > 0 ? static_cast<size_t>(w * h) : 0;
  }
  // Row y - top of a plane in the scene's format, kept alive until the scene goes.
  const void* row(const std::vector<double>& plane, int32_t y, int32_t w,
                  std::deque<std::vector<uint8_t>>& keep) {
    const int32_t r = y - record.top;
    std::vector<uint8_t> bytes;
    for (int32_t x = 0; x < w; ++x) appendSample(bytes, format_, plane[static_cast<size_t>(r) * w + x]);
    keep.push_back(bytes);
    return keep.back().data();
  }

  psd::SampleFormat format_;
  std::vector<std::vector<double>> colour_;
  std::vector<double> transparency_;
  std::vector<double> mask_;
  std::deque<std::vector<uint8_t>> colourRows_;
  std::deque<std::vector<uint8_t>> maskRows_;
};

struct FetchCall {
  uint32_t record;
  int32_t y;
  uint32_t parts;
};

// Straight colour and alpha of every pixel, row by row.
struct Picture {
  int32_t width = 0;
  int32_t channels = 0;
  std::vector<float> premultiplied;
  double colour(int32_t x, int32_t y, int32_t c) const {
    const float* p = pixel(x, y);
    return p[channels] > 0.0f ? p[c] / p[channels] : 0.0;
  }
  double alpha(int32_t x, int32_t y) const { return pixel(x, y)[channels]; }
  const float* pixel(int32_t x, int32_t y) const {
    return premultiplied.data() + (static_cast<size_t>(y) * width + x) * (channels + 1);
  }
};

class ComposeScene {
 public:
  ComposeScene(int32_t width, int32_t height, int32_t channels, psd::SampleFormat format)
      : canvas_{width, height, channels, format} {}

  // A pixel layer over [left, right) x [top, bottom), opaque and visible.
  SceneLayer& layer(int32_t left, int32_t top, int32_t right, int32_t bottom,
                    const std::string& blend = "norm") {
    layers_.emplace_back(canvas_.format, canvas_.colourChannels);
    SceneLayer& l = layers_.back();
    l.record.left = left;
    l.record.top = top;
    l.record.right = right;
    l.record.bottom = bottom;
    l.record.blendKey = key(blend);
    l.record.opacity = 255;
    l.record.fillOpacity = 255;
    l.record.visible = true;
    l.record.hasPixels = true;
    return l;
  }
  // The bounding divider that opens a group in file order.
  SceneLayer& groupStart() {
    SceneLayer& l = layer(0, 0, 0, 0);
    l.record.sectionType = psd::SECTION_BOUNDING_DIVIDER;
    l.record.hasPixels = false;
    return l;
  }
  // The folder record that closes a group in file order and holds its settings.
  SceneLayer& groupEnd(const std::string& blend = "pass", uint8_t sectionType = psd::SECTION_OPEN_FOLDER) {
    SceneLayer& l = layer(0, 0, 0, 0, "norm");
    l.record.sectionType = sectionType;
    l.record.sectionBlendKey = key(blend);
    l.record.hasPixels = false;
    return l;
  }

  // Composes every row; fails the test on a status other than STATUS_OK.
  Picture compose(uint32_t maxDepth = psd::DEFAULT_MAX_COMPOSE_DEPTH) {
    records_.clear();
    for (const SceneLayer& l : layers_) records_.push_back(l.record);
    Picture picture;
    picture.width = canvas_.width;
    picture.channels = canvas_.colourChannels;
    psd::LayerCompositor compositor;
    status = compositor.prepare(records_.data(), static_cast<uint32_t>(records_.size()), canvas_, maxDepth);
    if (status != STATUS_OK) {
      ADD_FAILURE() << "prepare: " << status;
      return picture;
    }
    report = compositor.report();
    const size_t rowFloats = static_cast<size_t>(canvas_.width) * (canvas_.colourChannels + 1);
    for (int32_t y = 0; y < canvas_.height; ++y) {
      status = compositor.composeRow(y, &ComposeScene::fetch, this);
      if (status != STATUS_OK) {
        ADD_FAILURE() << "row " << y << ": " << status;
        return picture;
      }
      picture.premultiplied.insert(picture.premultiplied.end(), compositor.row(),
                                   compositor.row() + rowFloats);
    }
    return picture;
  }

  const psd::ComposeCanvas& canvas() const { return canvas_; }
  std::vector<FetchCall> calls;
  psd::LayerTreeReport report = {};
  int32_t status = STATUS_OK;
  int32_t failAtCall = -1;  // a fetch call that fails with STATUS_READ_FAILED

 private:
  static int32_t fetch(void* context, uint32_t record, int32_t y, uint32_t parts, psd::LayerRow* row) {
    auto* scene = static_cast<ComposeScene*>(context);
    if (static_cast<int32_t>(scene->calls.size()) == scene->failAtCall) return STATUS_READ_FAILED;
    scene->calls.push_back(FetchCall{record, y, parts});
    SceneLayer& l = scene->layers_[record];
    if ((parts & psd::ROW_PIXELS) != 0) {
      for (int32_t c = 0; c < scene->canvas_.colourChannels; ++c) row->colour[c] = l.colourRow(c, y);
      row->transparency = l.transparencyRow(y);
    }
    if ((parts & psd::ROW_MASK) != 0) row->mask = l.maskRow(y);
    return STATUS_OK;
  }

  psd::ComposeCanvas canvas_;
  std::deque<SceneLayer> layers_;
  std::vector<psd::ComposeRecord> records_;
};

}  // namespace psdtest
