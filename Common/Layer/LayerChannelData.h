// The channel image data of the layer section as the layer loader walks it:
// passing over the channels of the layers before the requested one, and
// decoding the requested layer's channels into its planes.
//
// Every length, count and rectangle here comes from the file. Positions are
// tracked in 64-bit arithmetic against the end of the file: a position that
// lies behind the end (or beyond what a 32-bit file offset reaches) is a
// short read, found before anything is sized by it.
#pragma once

#include <cstdint>

#include "Common/Layer/LayerDirectory.h"
#include "Common/Support/BoundedReader.h"
#include "host/HostKernel.h"

namespace psd {

// Compression words of layer channel data.
constexpr uint16_t LAYER_COMPRESSION_RAW = 0;
constexpr uint16_t LAYER_COMPRESSION_PACKBITS = 1;

// A packed layer row's byte count is a signed 16-bit number: no valid row is
// longer than this.
constexpr int32_t MAX_LAYER_PACKED_ROW_BYTES = 32767;

// Reads the channel information of a layer record (count entries at the
// record's position + 18) into entries. Short read: STATUS_READ_FAILED.
int32_t readChannelInfo(BoundedReader* reader, const LayerRecord& record, ChannelInfo* entries);

// Moves the reader from the first channel of layer 0 to the first channel of
// layer `index`, passing over every channel of the layers before it with its
// own size: the user mask (-2) of a layer with mask data by the mask
// rectangle, the real user mask (-3) by the data length of its channel
// information entry, every other channel by the layer rectangle. The
// compression word of every channel but -3 is read and checked.
int32_t passEarlierLayers(BoundedReader* reader, const LayerDirectory& directory, uint32_t index);

// One plane of the requested layer, the size of the layer rectangle.
struct PlaneTarget {
  BitmapHandle* plane;
  int64_t width;
  int64_t height;
};

// Decodes one channel of the requested layer from the reader's position
// into the top-left corner of its plane; the part of a channel rectangle
// that lies beyond the plane (a mask larger than the layer) is read and
// dropped. A channel -3 is moved over by its data length and not decoded.
int32_t decodeChannel(BoundedReader* reader, const LayerRecord& record, const ChannelInfo& channel,
                      const PlaneTarget& target);

}  // namespace psd
