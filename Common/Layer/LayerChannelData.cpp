// Walking and decoding the channel image data of the layer section.
#include "Common/Layer/LayerChannelData.h"
#include "Common/Format/FormatConstants.h"

#include "Common/Format/PackBits.h"
#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"

namespace psd {

namespace {

// Channel information entries are read this many at a time.
constexpr uint32_t INFO_CHUNK = 64;
constexpr uint32_t COMPRESSION_BYTES = 2;
constexpr uint32_t COUNT_BYTES = 2;

void decodeInfo(const uint8_t* bytes, ChannelInfo* entry) {
  entry->id = loadS16(bytes);
  entry->dataLength = loadU32(bytes + 2);
}

// The bytes of width x height samples, when that many could lie in a file;
// false for a product beyond the largest file position.
bool sampleBytes(int64_t width, int64_t height, int64_t* bytes) {
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  if (w != 0 && h > static_cast<uint64_t>(MAX_FILE_POSITION) / w) return false;
  *bytes = static_cast<int64_t>(w * h);
  return true;
}

// Buffers of no bytes still get one: a host may refuse an empty block.
uint32_t atLeastOne(uint64_t bytes) { return bytes == 0 ? 1 : static_cast<uint32_t>(bytes); }

bool inverted(const ChannelExtent& extent) { return extent.width < 0 || extent.height < 0; }

// Passes over one channel of an earlier layer from its first byte.
int32_t passChannel(BoundedReader* reader, const LayerRecord& record, const ChannelInfo& channel) {
  // The real user mask is sized by a rectangle of its own that older
  // readers do not know; its stored data length moves over it.
  if (channel.id == CHANNEL_REAL_USER_MASK) return reader->skip(channel.dataLength);

  uint8_t word[COMPRESSION_BYTES];
  int32_t status = reader->read(word, COMPRESSION_BYTES, STATUS_READ_FAILED);
  if (status != STATUS_OK) return status;
  const uint16_t compression = loadU16(word);
  if (compression != LAYER_COMPRESSION_RAW && compression != LAYER_COMPRESSION_PACKBITS)
    return STATUS_BAD_FORMAT;

  const ChannelExtent extent = channelExtent(record, channel.id);
  // An inverted rectangle says nothing about how much data the channel holds.
  if (inverted(extent)) return STATUS_BAD_FORMAT;
  if (compression == LAYER_COMPRESSION_RAW) {
    int64_t bytes = 0;
    if (!sampleBytes(extent.width, extent.height, &bytes)) return STATUS_READ_FAILED;
    return reader->skip(bytes);
  }

  // PackBits: the byte-count table, then the packed rows it adds up to.
  if (extent.height > reader->remaining() / COUNT_BYTES) return STATUS_READ_FAILED;
  uint8_t counts[COUNT_BYTES * COUNT_CHUNK];
  int64_t rowsLeft = extent.height;
  int64_t packed = 0;
  while (rowsLeft > 0) {
    const uint32_t n = rowsLeft < COUNT_CHUNK ? static_cast<uint32_t>(rowsLeft) : COUNT_CHUNK;
    status = reader->read(counts, COUNT_BYTES * n, STATUS_READ_FAILED);
    if (status != STATUS_OK) return status;
    for (uint32_t i = 0; i < n; ++i) {
      const int16_t count = loadS16(counts + COUNT_BYTES * i);
      // No valid row packs to 32,768 bytes or more: a negative count is a
      // corrupt table, and moving back by it would lose the data's place.
      if (count < 0) return STATUS_PACKED_ROW_TOO_LONG;
      packed += count;
    }
    rowsLeft -= n;
  }
  return reader->skip(packed);
}

// Stores `length` bytes as row `row` of the plane from column 0.
int32_t storeRow(BitmapHandle* plane, const uint8_t* row, int32_t rowIndex, int32_t length) {
  if (length == 0) return STATUS_OK;
  const int32_t stored = hostBitmapPutRowPart(plane, row, rowIndex, 0, length);
  if (stored == length) return STATUS_OK;
  // Any other count ends the load with that count as its status; a count of
  // 1 would read as success, so it becomes a failure.
  return stored == STATUS_OK ? STATUS_FAILURE : stored;
}

int32_t decodeRaw(BoundedReader* reader, const ChannelExtent& extent, const PlaneTarget& target,
                  int32_t storeWidth, int32_t storeHeight) {
  int64_t bytes = 0;
  // Rows that are not in the file fail as a short read before any buffer is
  // sized by them.
  if (!sampleBytes(extent.width, extent.height, &bytes) || bytes > reader->remaining())
    return STATUS_READ_FAILED;
  HostBlock<uint8_t> row(TAG_LAYER);
  if (!row.allocate(atLeastOne(static_cast<uint64_t>(storeWidth)), __LINE__)) return STATUS_NO_MEMORY;
  const int64_t dropped = extent.width - storeWidth;
  for (int32_t r = 0; r < storeHeight; ++r) {
    int32_t status = reader->read(row.get(), static_cast<uint32_t>(storeWidth), STATUS_READ_FAILED);
    if (status == STATUS_OK && dropped > 0) status = reader->skip(dropped);
    if (status == STATUS_OK) status = storeRow(target.plane, row.get(), r, storeWidth);
    if (status != STATUS_OK) return status;
  }
  // The rows below the plane: bytes already known to lie in the file.
  return reader->skip(bytes - static_cast<int64_t>(storeHeight) * extent.width);
}

int32_t decodePacked(BoundedReader* reader, const ChannelExtent& extent, const PlaneTarget& target,
                     int32_t storeWidth, int32_t storeHeight) {
  // The table is read whole; one that the file cannot hold is a short read,
  // found before the table is allocated.
  if (extent.height > reader->remaining() / COUNT_BYTES) return STATUS_BAD_FORMAT;
  const uint32_t rows = static_cast<uint32_t>(extent.height);
  HostBlock<uint8_t> table(TAG_LAYER);
  if (!table.allocate(atLeastOne(uint64_t{COUNT_BYTES} * rows), __LINE__)) return STATUS_NO_MEMORY;
  int32_t status = reader->read(table.get(), COUNT_BYTES * rows, STATUS_BAD_FORMAT);
  if (status != STATUS_OK) return status;

  // Room for three times the row length, but never more than a 16-bit
  // count can ask for.
  const int64_t limit = 3 * extent.width;
  const int64_t packedBytes = limit < MAX_LAYER_PACKED_ROW_BYTES ? limit : MAX_LAYER_PACKED_ROW_BYTES;
  HostBlock<uint8_t> packed(TAG_LAYER);
  HostBlock<uint8_t> row(TAG_LAYER);
  if (!packed.allocate(atLeastOne(static_cast<uint64_t>(packedBytes)), __LINE__) ||
      !row.allocate(atLeastOne(static_cast<uint64_t>(storeWidth)), __LINE__)) {
    return STATUS_NO_MEMORY;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const int16_t count = loadS16(table.get() + COUNT_BYTES * r);
    // A count the buffer cannot take is never read into it.
    if (count < 0 || count > limit) return STATUS_PACKED_ROW_TOO_LONG;
    status = reader->read(packed.get(), static_cast<uint32_t>(count), STATUS_NO_MEMORY);
    if (status != STATUS_OK) return status;
    if (r >= static_cast<uint32_t>(storeHeight)) continue;
    packBitsExpand(packed.get(), static_cast<uint32_t>(count), row.get(), static_cast<uint32_t>(storeWidth),
                   1);
    status = storeRow(target.plane, row.get(), static_cast<int32_t>(r), storeWidth);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace

int32_t readChannelInfo(BoundedReader* reader, const LayerRecord& record, ChannelInfo* entries) {
  int32_t status =
      reader->seekTo(static_cast<int64_t>(record.filePosition) + LAYER_RECORD_CHANNEL_INFO_OFFSET);
  if (status != STATUS_OK) return status;
  uint8_t bytes[CHANNEL_INFO_ENTRY_BYTES * INFO_CHUNK];
  for (uint32_t done = 0; done < record.channelCount;) {
    const uint32_t left = record.channelCount - done;
    const uint32_t n = left < INFO_CHUNK ? left : INFO_CHUNK;
    status = reader->read(bytes, CHANNEL_INFO_ENTRY_BYTES * n, STATUS_READ_FAILED);
    if (status != STATUS_OK) return status;
    for (uint32_t i = 0; i < n; ++i) decodeInfo(bytes + CHANNEL_INFO_ENTRY_BYTES * i, &entries[done + i]);
    done += n;
  }
  return STATUS_OK;
}

int32_t passEarlierLayers(BoundedReader* reader, const LayerDirectory& directory, uint32_t index) {
  for (uint32_t j = 0; j < index; ++j) {
    const LayerRecord& record = directory.records[j];
    const int64_t infoAt = static_cast<int64_t>(record.filePosition) + LAYER_RECORD_CHANNEL_INFO_OFFSET;
    // The ids decide each channel's size, so the layer's channel information
    // is read a chunk at a time between the walks over its data.
    uint8_t bytes[CHANNEL_INFO_ENTRY_BYTES * INFO_CHUNK];
    for (uint32_t done = 0; done < record.channelCount;) {
      const uint32_t left = record.channelCount - done;
      const uint32_t n = left < INFO_CHUNK ? left : INFO_CHUNK;
      const int64_t dataAt = reader->position();
      int32_t status = reader->seekTo(infoAt + static_cast<int64_t>(CHANNEL_INFO_ENTRY_BYTES) * done);
      if (status == STATUS_OK) status = reader->read(bytes, CHANNEL_INFO_ENTRY_BYTES * n, STATUS_READ_FAILED);
      if (status == STATUS_OK) status = reader->seekTo(dataAt);
      if (status != STATUS_OK) return status;
      for (uint32_t i = 0; i < n; ++i) {
        ChannelInfo channel{};
        decodeInfo(bytes + CHANNEL_INFO_ENTRY_BYTES * i, &channel);
        status = passChannel(reader, record, channel);
        if (status != STATUS_OK) return status;
      }
      done += n;
    }
  }
  return STATUS_OK;
}

int32_t decodeChannel(BoundedReader* reader, const LayerRecord& record, const ChannelInfo& channel,
                      const PlaneTarget& target) {
  if (channel.id == CHANNEL_REAL_USER_MASK) return reader->skip(channel.dataLength);

  uint8_t word[COMPRESSION_BYTES];
  int32_t status = reader->read(word, COMPRESSION_BYTES, STATUS_READ_FAILED);
  if (status != STATUS_OK) return status;
  const uint16_t compression = loadU16(word);
  if (compression != LAYER_COMPRESSION_RAW && compression != LAYER_COMPRESSION_PACKBITS) {
    return STATUS_BAD_COMPRESSION;
  }
  const ChannelExtent extent = channelExtent(record, channel.id);
  if (inverted(extent)) return STATUS_BAD_FORMAT;
  // Only the part that lies inside the plane is stored.
  const int32_t storeWidth = static_cast<int32_t>(extent.width < target.width ? extent.width : target.width);
  const int32_t storeHeight =
      static_cast<int32_t>(extent.height < target.height ? extent.height : target.height);
  if (compression == LAYER_COMPRESSION_RAW) return decodeRaw(reader, extent, target, storeWidth, storeHeight);
  return decodePacked(reader, extent, target, storeWidth, storeHeight);
}

}  // namespace psd
