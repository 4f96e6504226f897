// The layer records of a file read for composing: one ComposeRecord per
// record in file order, and where each record's colour, transparency and
// mask channels lie in the channel image data.
#pragma once

#include <cstdint>

#include "Common/Compose/ComposeRecord.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Support/BoundedReader.h"
#include "Common/Support/HostBlock.h"

namespace psd {

// Compression words of layer channel data.
constexpr uint16_t CHANNEL_RAW = 0;
constexpr uint16_t CHANNEL_PACKBITS = 1;
constexpr uint16_t CHANNEL_ZIP = 2;
constexpr uint16_t CHANNEL_ZIP_PREDICTION = 3;

// Channels a record hands to the compositor: the colour channels, the
// transparency and the mask.
constexpr uint32_t MAX_COMPOSE_COLOURS = 4;
constexpr uint32_t COMPOSE_TRANSPARENCY = MAX_COMPOSE_COLOURS;
constexpr uint32_t COMPOSE_MASK = MAX_COMPOSE_COLOURS + 1;
constexpr uint32_t COMPOSE_CHANNEL_SLOTS = MAX_COMPOSE_COLOURS + 2;

// One channel's stored data.
struct ComposeChannel {
  bool present;
  uint16_t compression;
  int64_t data;    // the position behind the compression word
  int64_t length;  // the bytes behind the compression word
  int32_t top;     // the channel rectangle in document coordinates
  int32_t left;
  uint32_t width;
  uint32_t height;
};

struct ComposeLayers {
  uint32_t count = 0;
  HostBlock<ComposeRecord> records{TAG_LAYER};
  // COMPOSE_CHANNEL_SLOTS per record.
  HostBlock<ComposeChannel> channels{TAG_LAYER};

  const ComposeChannel& channel(uint32_t record, uint32_t slot) const {
    return channels[record * COMPOSE_CHANNEL_SLOTS + slot];
  }
  void release() {
    records.release(__LINE__);
    channels.release(__LINE__);
    count = 0;
  }
};

// Reads the layer info at layerSection (the layer and mask section's length
// field) for a file of colourChannels colour channels; a file whose layer
// info is empty takes its layers from the 16- or 32-bit layer block of the
// section's additional information. layers->count stays 0 without layers.
// STATUS_OK; STATUS_READ_FAILED where a record runs past its section or the
// file; STATUS_BAD_FORMAT for a record with an unknown compression word on
// a channel it needs; STATUS_NO_MEMORY.
int32_t readComposeLayers(BoundedReader* reader, const PsdHeader& header, int64_t layerSection,
                          uint32_t colourChannels, ComposeLayers* layers);

}  // namespace psd
