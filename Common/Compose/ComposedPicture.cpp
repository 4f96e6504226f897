// A composite image composed from the layers, for the composite loader.
#include "Common/Compose/ComposedPicture.h"

#include <cstring>
#include <new>

#include "Common/Compose/MergedDataInfo.h"
#include "Common/Support/FloatReduction.h"

namespace psd {
namespace {

// The colour channels a file of this mode and depth is composed with; 0
// where its layers are not composed.
uint32_t composedColours(const PsdHeader& header) {
  const bool deep = header.depth == 8 || header.depth == 16;
  switch (header.colorMode) {
    case COLOR_MODE_GRAYSCALE:
    case COLOR_MODE_DUOTONE:
      return deep || header.depth == 32 ? 1 : 0;
    case COLOR_MODE_RGB:
      return deep || header.depth == 32 ? 3 : 0;
    case COLOR_MODE_LAB:
      return deep ? 3 : 0;
    case COLOR_MODE_CMYK:
      return deep ? 4 : 0;
    default:
      return 0;
  }
}

}  // namespace

int32_t ComposedPicture::open(HostFile file, const PsdHeader& header, bool* composing) {
  *composing = false;
  release();
  const uint32_t colours = composedColours(header);
  if (colours == 0) return STATUS_OK;
  if (header.width == 0 || header.height == 0 || header.width > INT32_MAX || header.height > INT32_MAX)
    return STATUS_OK;

  const int32_t end = hostFileSeek(file, 0, HOST_SEEK_END);
  if (end < 0) return STATUS_READ_FAILED;
  reader_ = BoundedReader(file, end);
  MergedDataInfo merged{};
  int32_t status = readMergedDataInfo(&reader_, &merged);
  if (status != STATUS_OK || merged.hasRealMergedData) return status;
  status = readComposeLayers(&reader_, header, merged.layerSection, colours, &layers_);
  if (status != STATUS_OK || layers_.count == 0) return status;

  colourChannels_ = colours;
  width_ = static_cast<int32_t>(header.width);
  depth_ = header.depth;
  lab_ = header.colorMode == COLOR_MODE_LAB;
  status = source_.prepare(&reader_, &layers_, colours, depth_, header.isLargeDocument());
  if (status != STATUS_OK) return status;
  new (compositorStorage_) LayerCompositor();
  compositorLive_ = true;
  const SampleFormat format = depth_ == 32   ? SampleFormat::Float32BigEndian
                              : depth_ == 16 ? SampleFormat::Bits16BigEndian
                                             : SampleFormat::Bits8;
  const ComposeCanvas canvas{width_, static_cast<int32_t>(header.height), static_cast<int32_t>(colours),
                             format};
  status = compositor()->prepare(layers_.records.get(), layers_.count, canvas);
  if (status != STATUS_OK) return status;
  // The width fits 31 bits, so twice it fits the 32-bit count.
  if (!out_.allocate(2 * static_cast<uint32_t>(width_), __LINE__)) return STATUS_NO_MEMORY;
  if (depth_ == 32 && !floats_.allocate(static_cast<uint32_t>(width_), __LINE__)) return STATUS_NO_MEMORY;
  *composing = true;
  return STATUS_OK;
}

int32_t ComposedPicture::composeRow(int32_t y) {
  return compositor()->composeRow(y, LayerRowSource::fetch, &source_);
}

const uint8_t* ComposedPicture::channelRow(int32_t channel, Backdrop backdrop) {
  const int32_t n = static_cast<int32_t>(colourChannels_);
  auto* bytes = reinterpret_cast<uint8_t*>(out_.get());
  if (depth_ == 32) return floatChannelRow(channel, backdrop);
  // Lab's white has its colour axes at the middle value (128 of 255,
  // 32768 of 65535).
  const bool axis = lab_ && channel > 0 && channel < n;
  if (depth_ == 8) {
    storeChannel8(compositor()->row(), width_, n, channel, backdrop, bytes, 1, axis ? 128.0f / 255.0f : 1.0f);
    return bytes;
  }
  uint16_t* samples = out_.get();
  storeChannel16(compositor()->row(), width_, n, channel, backdrop, samples, 1,
                 axis ? 32768.0f / 65535.0f : 1.0f);
  // As stored in files: high byte first.
  for (int32_t i = 0; i < width_; ++i) {
    const uint16_t v = samples[i];
    bytes[2 * i] = static_cast<uint8_t>(v >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(v & 0xFF);
  }
  return bytes;
}

// Linear values, flattened over white in linear light where asked, reduced
// as a stored 32-bit composite is: colour by the sRGB curve, transparency
// linearly, to 16-bit samples high byte first.
const uint8_t* ComposedPicture::floatChannelRow(int32_t channel, Backdrop backdrop) {
  const int32_t n = static_cast<int32_t>(colourChannels_);
  float* values = floats_.get();
  storeChannelFloat(compositor()->row(), width_, n, channel, backdrop, values);
  auto* bytes = reinterpret_cast<uint8_t*>(out_.get());
  for (int32_t i = 0; i < width_; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &values[i], sizeof bits);
    uint8_t* at = bytes + 4 * static_cast<int64_t>(i);
    at[0] = static_cast<uint8_t>(bits >> 24);
    at[1] = static_cast<uint8_t>(bits >> 16);
    at[2] = static_cast<uint8_t>(bits >> 8);
    at[3] = static_cast<uint8_t>(bits);
  }
  // In place: sample i's two bytes go where its own four bytes began.
  floatRowTo16(bytes, static_cast<uint32_t>(width_), bytes,
               channel < n ? FloatEncoding::Srgb : FloatEncoding::Linear);
  return bytes;
}

void ComposedPicture::release() {
  out_.release(__LINE__);
  floats_.release(__LINE__);
  if (compositorLive_) {
    compositor()->~LayerCompositor();
    compositorLive_ = false;
  }
  source_.release();
  layers_.release();
  colourChannels_ = 0;
}

}  // namespace psd
