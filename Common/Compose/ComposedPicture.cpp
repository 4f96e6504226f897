// A composite image composed from the layers, for the composite loader.
#include "Common/Compose/ComposedPicture.h"

#include <new>

#include "Common/Compose/MergedDataInfo.h"

namespace psd {

int32_t ComposedPicture::open(HostFile file, const PsdHeader& header, bool* composing) {
  *composing = false;
  release();
  uint32_t colours = 0;
  if (header.colorMode == COLOR_MODE_RGB) colours = 3;
  if (header.colorMode == COLOR_MODE_GRAYSCALE) colours = 1;
  // The large-document variant and 32-bit files keep their stored image.
  if (colours == 0 || header.version != 1 || (header.depth != 8 && header.depth != 16)) return STATUS_OK;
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
  status = source_.prepare(&reader_, &layers_, colours, depth_);
  if (status != STATUS_OK) return status;
  new (compositorStorage_) LayerCompositor();
  compositorLive_ = true;
  const ComposeCanvas canvas{width_, static_cast<int32_t>(header.height), static_cast<int32_t>(colours),
                             depth_ == 16 ? SampleFormat::Bits16BigEndian : SampleFormat::Bits8};
  status = compositor()->prepare(layers_.records.get(), layers_.count, canvas);
  if (status != STATUS_OK) return status;
  if (!out_.allocate(static_cast<uint32_t>(width_), __LINE__)) return STATUS_NO_MEMORY;
  *composing = true;
  return STATUS_OK;
}

int32_t ComposedPicture::composeRow(int32_t y) {
  return compositor()->composeRow(y, LayerRowSource::fetch, &source_);
}

const uint8_t* ComposedPicture::channelRow(int32_t channel, Backdrop backdrop) {
  const int32_t n = static_cast<int32_t>(colourChannels_);
  auto* bytes = reinterpret_cast<uint8_t*>(out_.get());
  if (depth_ == 8) {
    storeChannel8(compositor()->row(), width_, n, channel, backdrop, bytes, 1);
    return bytes;
  }
  uint16_t* samples = out_.get();
  storeChannel16(compositor()->row(), width_, n, channel, backdrop, samples, 1);
  // As stored in files: high byte first.
  for (int32_t i = 0; i < width_; ++i) {
    const uint16_t v = samples[i];
    bytes[2 * i] = static_cast<uint8_t>(v >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(v & 0xFF);
  }
  return bytes;
}

void ComposedPicture::release() {
  out_.release(__LINE__);
  if (compositorLive_) {
    compositor()->~LayerCompositor();
    compositorLive_ = false;
  }
  source_.release();
  layers_.release();
  colourChannels_ = 0;
}

}  // namespace psd
