// The layer and mask section as the readers walk it, and the layer directory.
#pragma once

#include <cstdint>

#include "host/FilterRecords.h"
#include "host/HostKernel.h"

namespace psd {

// Channel ids of the channel information.
constexpr int16_t CHANNEL_TRANSPARENCY = -1;
constexpr int16_t CHANNEL_USER_MASK = -2;
constexpr int16_t CHANNEL_REAL_USER_MASK = -3;

// Fixed offsets inside a layer record.
constexpr int32_t LAYER_RECORD_CHANNEL_INFO_OFFSET = 18;
constexpr int32_t CHANNEL_INFO_ENTRY_BYTES = 6;
// Behind the channel information: signature, key, opacity, clipping, flags,
// filler (12 bytes), then the extra data length.
constexpr int32_t LAYER_RECORD_BLEND_BYTES = 12;

// Layer mask data: the mask rectangle, the default colour and the flags take
// 18 bytes; data of 36 bytes or more carry the real user mask flags and
// background and then its rectangle at offset 20.
constexpr uint32_t LAYER_MASK_REAL_DATA_LENGTH = 36;
constexpr int32_t LAYER_MASK_REAL_RECT_OFFSET = 20;

struct LayerRecord {
  int32_t filePosition;
  int32_t top;
  int32_t left;
  int32_t bottom;
  int32_t right;
  uint16_t channelCount;
  int32_t hasMask;
  int32_t maskTop;
  int32_t maskLeft;
  int32_t maskBottom;
  int32_t maskRight;
  // The real user mask rectangle (the size of channel -3), stored in layer
  // mask data of LAYER_MASK_REAL_DATA_LENGTH bytes or more; all 0 otherwise.
  int32_t hasRealMask;
  int32_t realMaskTop;
  int32_t realMaskLeft;
  int32_t realMaskBottom;
  int32_t realMaskRight;
  // Where the layer's channel image data begin, and the sum of its channels'
  // stored data lengths (both set by the record pass; a sum or a position
  // beyond what the host's file offsets reach is held as
  // BEYOND_FILE_POSITIONS, so that moving to it is a short read).
  int64_t channelDataAt;
  int64_t channelDataLength;
  // The extra data (mask data, blending ranges, name, additional blocks)
  // behind its length field.
  int64_t extraAt;
  uint32_t extraLength;
};

// A position no file holds.
constexpr int64_t BEYOND_FILE_POSITIONS = int64_t{1} << 40;

// One entry of a layer record's channel information.
struct ChannelInfo {
  int16_t id;
  uint64_t dataLength;
};

struct LayerDirectory {
  int32_t sectionLength;
  uint32_t count;  // 0 to 32768 as read; the writer keeps up to 32767
  LayerRecord* records;
  // The large-document variant stores 8-byte lengths: channel data lengths,
  // section lengths, the lengths of its large additional blocks.
  bool large = false;
  // Bits per channel sample of the file (8, 16 or 32 for layer data).
  int16_t depth = 8;
  // The layer count's position: in the layer info, or at the start of the
  // Lr16 / Lr32 block that 16- and 32-bit documents keep their layers in.
  int64_t countAt = 0;
};

// Bytes of one channel information entry: the id and the data length.
inline int64_t channelInfoEntryBytes(const LayerDirectory& directory) {
  return directory.large ? 10 : CHANNEL_INFO_ENTRY_BYTES;
}

// Sets *position to the file position of the layer and mask section length.
int32_t findLayerSection(HostFile file, int32_t* position);

// Count pass (records null) or record pass (records set). The count pass
// finds the layer info (in the layer and mask section, or in its Lr16 / Lr32
// block) and the count; the record pass reads the records with a few large
// reads and works out where each layer's channel data lie from the stored
// lengths. Leaves the file position where it found it on success.
int32_t readLayerDirectory(HostFile file, LayerDirectory* directory);

// Record `index` of a directory from the count pass, with where its channel
// data begin: every other record is only passed over, so that one layer is
// found at little cost whatever the layer count. Leaves the file position
// where it found it on success.
int32_t readOneLayerRecord(HostFile file, const LayerDirectory& directory, uint32_t index,
                           LayerRecord* record);

// The last step of fltInfo: layer count, and the size and position of a
// selected layer.
int32_t reportLayers(HostFile file, FileInfo* fileInfo, const LoadRequest* loadOptions);

// A channel's rectangle in the channel image data: the mask rectangle for
// the user mask (id -2) of a layer with mask data, the real user mask
// rectangle for channel -3 of a layer that stores one, the layer rectangle
// for every other channel. Width and height as 64-bit, negative for inverted
// rectangles.
struct ChannelExtent {
  int64_t width;
  int64_t height;
};
ChannelExtent channelExtent(const LayerRecord& record, int16_t channelId);

}  // namespace psd
