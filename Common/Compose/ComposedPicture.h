// The picture of a file that stores no real composite image, composed from
// its layers one row at a time, handed to the composite loader as channel
// rows in the file's own sample format (8-bit bytes or 16-bit samples high
// byte first; 32-bit float files reduced to 16-bit samples as their stored
// composite is), colour channels then transparency. Colour is composed on
// the samples as stored: CMYK as 1 - ink, Lab with its colour axes around
// the middle value, 32-bit files in linear light.
#pragma once

#include <cstdint>

#include "Common/Compose/ComposeLayers.h"
#include "Common/Compose/ComposeSamples.h"
#include "Common/Compose/LayerCompositor.h"
#include "Common/Compose/LayerRowSource.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Support/BoundedReader.h"
#include "Common/Support/HostBlock.h"

namespace psd {

class ComposedPicture {
 public:
  ComposedPicture() = default;
  ComposedPicture(const ComposedPicture&) = delete;
  ComposedPicture& operator=(const ComposedPicture&) = delete;
  ~ComposedPicture() { release(); }

  // Reads whether the file stores a real composite; where it does not, and
  // it is a grey, duotone, RGB, CMYK or Lab file of 8 or 16 bits (grey,
  // duotone and RGB also of 32) with layers, of either variant, prepares the
  // composition and sets *composing. Files with a real composite, and those
  // of other kinds, leave *composing false and return STATUS_OK. Otherwise
  // the status of the layer section's reading or of the preparation
  // (STATUS_READ_FAILED, STATUS_BAD_FORMAT, STATUS_NO_MEMORY,
  // STATUS_IMAGE_TOO_LARGE, STATUS_TOO_MANY_LAYERS).
  int32_t open(HostFile file, const PsdHeader& header, bool* composing);

  // Colour channels and transparency.
  int32_t channelCount() const { return static_cast<int32_t>(colourChannels_) + 1; }
  int32_t colourChannels() const { return static_cast<int32_t>(colourChannels_); }
  // The depth of the rows channelRow hands over: 8 or 16.
  int32_t rowDepth() const { return depth_ == 8 ? 8 : 16; }

  // Composes document row y (rows in order from 0).
  int32_t composeRow(int32_t y);
  // Channel `channel` of the last composed row, flattened over white or
  // straight with its transparency; valid until the next call.
  const uint8_t* channelRow(int32_t channel, Backdrop backdrop);

  // Frees every block the composition holds.
  void release();

 private:
  const uint8_t* floatChannelRow(int32_t channel, Backdrop backdrop);
  LayerCompositor* compositor() { return reinterpret_cast<LayerCompositor*>(compositorStorage_); }

  BoundedReader reader_{INVALID_HOST_FILE, 0};
  ComposeLayers layers_;
  LayerRowSource source_;
  // Constructed in open and destroyed in release, so that its blocks go
  // when the load's owner says.
  alignas(LayerCompositor) unsigned char compositorStorage_[sizeof(LayerCompositor)] = {};
  bool compositorLive_ = false;
  uint32_t colourChannels_ = 0;
  int32_t width_ = 0;
  int32_t depth_ = 8;
  bool lab_ = false;
  // Two 16-bit samples a pixel: room for a row of 32-bit floats as bytes.
  HostBlock<uint16_t> out_{TAG_LAYER};
  HostBlock<float> floats_{TAG_LAYER};
};

}  // namespace psd
