// The rows of the layers' channels as the compositor asks for them: each
// channel is read from the file one row at a time, packed rows located
// through their byte counts, raw rows by their position, ZIP rows decoded in
// order. Only each channel's current row is held, so memory grows with the
// layers and their widths, never with the height.
#pragma once

#include <cstdint>

#include "Common/Compose/ComposeLayers.h"
#include "Common/Compose/LayerCompositor.h"
#include "Common/Support/BoundedReader.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/ZipChannel.h"

namespace psd {

// The row buffers of all channels together are refused beyond this size.
constexpr uint64_t MAX_LAYER_ROW_BYTES = uint64_t{1} << 30;

class LayerRowSource {
 public:
  LayerRowSource() = default;
  LayerRowSource(const LayerRowSource&) = delete;
  LayerRowSource& operator=(const LayerRowSource&) = delete;
  ~LayerRowSource() { release(); }

  // Sets up a cursor and a row buffer for every channel the records hand
  // over; depth is 8, 16 or 32; large: the large-document variant, whose
  // packed rows have 4-byte byte counts. STATUS_OK; STATUS_IMAGE_TOO_LARGE
  // where the row buffers would exceed MAX_LAYER_ROW_BYTES; STATUS_NO_MEMORY.
  int32_t prepare(BoundedReader* reader, const ComposeLayers* layers, uint32_t colourChannels, int32_t depth,
                  bool large = false);

  // The compositor's fetch; context is the LayerRowSource.
  static int32_t fetch(void* context, uint32_t record, int32_t y, uint32_t parts, LayerRow* row);

  void release();

 private:
  struct ZipInput {
    BoundedReader* reader;
    int64_t at;
    static int32_t read(void* context, uint8_t* into, uint32_t count);
  };
  struct Cursor {
    uint32_t nextRow;  // the row the channel's stream stands at
    int64_t table;     // PackBits: the next byte count
    int64_t packed;    // PackBits: the next packed row
    uint8_t* row;
    uint32_t rowBytes;
    ZipChannelDecoder* zip;  // ZIP: begun at the first row, ended after the last
    bool zipBegun;
    ZipInput zipInput;
  };

  int32_t channelRow(uint32_t index, int32_t y, const void** row);
  int32_t readRow(const ComposeChannel& channel, Cursor& cursor, uint32_t r);
  int32_t packedRow(const ComposeChannel& channel, Cursor& cursor, uint32_t r);
  int32_t readCount(uint32_t* count);
  int32_t zipRow(const ComposeChannel& channel, Cursor& cursor, uint32_t r);
  void endZip(Cursor& cursor);

  BoundedReader* reader_ = nullptr;
  const ComposeLayers* layers_ = nullptr;
  uint32_t colourChannels_ = 0;
  uint32_t bytesPerSample_ = 1;
  int64_t countBytes_ = 2;  // of a packed row's byte count
  uint32_t packedBufferBytes_ = 0;
  uint32_t zipCount_ = 0;
  HostBlock<Cursor> cursors_{TAG_LAYER};
  HostBlock<uint8_t> rows_{TAG_LAYER};
  HostBlock<uint8_t> packedBuffer_{TAG_LAYER};
  HostBlock<ZipChannelDecoder> decoders_{TAG_LAYER};  // constructed in place, zipCount_ of them
};

}  // namespace psd
