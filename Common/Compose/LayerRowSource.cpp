// Layer channel rows read one at a time for the compositor.
#include "Common/Compose/LayerRowSource.h"

#include <algorithm>
#include <new>

#include "Common/Format/PackBits.h"

namespace psd {
namespace {

// Byte counts of packed layer rows are 16-bit, 32-bit in the large-document
// variant; there a count beyond what packing can make of the row is refused.
constexpr uint32_t PACKED_BUFFER_BYTES = 0xFFFF;

uint64_t packedBound(uint64_t rowBytes) { return rowBytes + (rowBytes + 127) / 128; }

}  // namespace

int32_t LayerRowSource::prepare(BoundedReader* reader, const ComposeLayers* layers, uint32_t colourChannels,
                                int32_t depth, bool large) {
  release();
  reader_ = reader;
  layers_ = layers;
  colourChannels_ = colourChannels;
  bytesPerSample_ = depth == 32 ? 4 : depth == 16 ? 2 : 1;
  countBytes_ = large ? 4 : 2;
  const uint32_t slots = layers->count * COMPOSE_CHANNEL_SLOTS;
  uint64_t total = 0;
  uint64_t widest = 0;
  // Counted here, but zipCount_ (what release() destroys) is set only once
  // the decoders exist: a refusal on the way leaves nothing to destroy.
  uint32_t zips = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    const ComposeChannel& channel = layers->channels[i];
    if (!channel.present) continue;
    const uint64_t rowBytes = static_cast<uint64_t>(channel.width) * bytesPerSample_;
    total += rowBytes;
    if (total > MAX_LAYER_ROW_BYTES) return STATUS_IMAGE_TOO_LARGE;
    if (channel.compression == CHANNEL_PACKBITS) widest = std::max(widest, rowBytes);
    if (channel.compression >= CHANNEL_ZIP) ++zips;
  }
  // total bounds widest, so the packed bound fits 32 bits.
  packedBufferBytes_ =
      large ? static_cast<uint32_t>(std::max<uint64_t>(packedBound(widest), 1)) : PACKED_BUFFER_BYTES;
  if (!cursors_.allocate(slots, __LINE__)) return STATUS_NO_MEMORY;
  if (!rows_.allocate(static_cast<uint32_t>(total > 0 ? total : 1), __LINE__)) return STATUS_NO_MEMORY;
  if (!packedBuffer_.allocate(packedBufferBytes_, __LINE__)) return STATUS_NO_MEMORY;
  if (zips > 0) {
    if (!decoders_.allocate(zips, __LINE__)) return STATUS_NO_MEMORY;
    for (uint32_t i = 0; i < zips; ++i) new (&decoders_[i]) ZipChannelDecoder(TAG_LAYER);
    zipCount_ = zips;
  }
  uint64_t rowAt = 0;
  uint32_t zipAt = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    const ComposeChannel& channel = layers->channels[i];
    if (!channel.present) continue;
    Cursor& cursor = cursors_[i];
    cursor.row = rows_.get() + rowAt;
    cursor.rowBytes = channel.width * bytesPerSample_;
    rowAt += cursor.rowBytes;
    cursor.table = channel.data;
    cursor.packed = channel.data + countBytes_ * static_cast<int64_t>(channel.height);
    cursor.zipInput = ZipInput{reader, channel.data};
    if (channel.compression >= CHANNEL_ZIP) cursor.zip = &decoders_[zipAt++];
  }
  return STATUS_OK;
}

void LayerRowSource::release() {
  for (uint32_t i = 0; i < zipCount_; ++i) decoders_[i].~ZipChannelDecoder();
  zipCount_ = 0;
  decoders_.release(__LINE__);
  packedBuffer_.release(__LINE__);
  rows_.release(__LINE__);
  cursors_.release(__LINE__);
}

int32_t LayerRowSource::fetch(void* context, uint32_t record, int32_t y, uint32_t parts, LayerRow* row) {
  auto* source = static_cast<LayerRowSource*>(context);
  const uint32_t base = record * COMPOSE_CHANNEL_SLOTS;
  int32_t status = STATUS_OK;
  if ((parts & ROW_PIXELS) != 0) {
    for (uint32_t c = 0; c < source->colourChannels_ && status == STATUS_OK; ++c)
      status = source->channelRow(base + c, y, &row->colour[c]);
    if (status == STATUS_OK) status = source->channelRow(base + COMPOSE_TRANSPARENCY, y, &row->transparency);
  }
  if ((parts & ROW_MASK) != 0 && status == STATUS_OK)
    status = source->channelRow(base + COMPOSE_MASK, y, &row->mask);
  return status;
}

// Row y of a channel, or null for a channel the record does not store (or a
// row outside its rectangle).
int32_t LayerRowSource::channelRow(uint32_t index, int32_t y, const void** row) {
  const ComposeChannel& channel = layers_->channels[index];
  if (!channel.present) return STATUS_OK;
  const int64_t r = static_cast<int64_t>(y) - channel.top;
  if (r < 0 || r >= channel.height) return STATUS_OK;
  Cursor& cursor = cursors_[index];
  const int32_t status = readRow(channel, cursor, static_cast<uint32_t>(r));
  if (status == STATUS_OK) *row = cursor.row;
  return status;
}

int32_t LayerRowSource::readRow(const ComposeChannel& channel, Cursor& cursor, uint32_t r) {
  // Rows come in order; each is read once.
  if (r < cursor.nextRow) return STATUS_FAILURE;
  switch (channel.compression) {
    case CHANNEL_RAW: {
      const int32_t status = reader_->seekTo(channel.data + static_cast<int64_t>(r) * cursor.rowBytes);
      if (status != STATUS_OK) return status;
      cursor.nextRow = r + 1;
      return reader_->read(cursor.row, cursor.rowBytes);
    }
    case CHANNEL_PACKBITS:
      return packedRow(channel, cursor, r);
    default:
      return zipRow(channel, cursor, r);
  }
}

// Passes over the packed rows before r by their byte counts, then reads and
// expands row r.
int32_t LayerRowSource::packedRow(const ComposeChannel& channel, Cursor& cursor, uint32_t r) {
  (void)channel;
  int32_t status = reader_->seekTo(cursor.table);
  uint32_t count = 0;
  for (; status == STATUS_OK && cursor.nextRow < r; ++cursor.nextRow) {
    status = readCount(&count);
    if (status == STATUS_OK && count > packedBufferBytes_) return STATUS_BAD_FORMAT;
    cursor.packed += count;
  }
  if (status == STATUS_OK) status = readCount(&count);
  if (status != STATUS_OK) return status;
  if (count > packedBufferBytes_) return STATUS_BAD_FORMAT;
  cursor.table = reader_->position();
  status = reader_->seekTo(cursor.packed);
  if (status == STATUS_OK) status = reader_->read(packedBuffer_.get(), count);
  if (status != STATUS_OK) return status;
  cursor.packed += count;
  cursor.nextRow = r + 1;
  packBitsExpand(packedBuffer_.get(), count, cursor.row, cursor.rowBytes, 1);
  return STATUS_OK;
}

int32_t LayerRowSource::readCount(uint32_t* count) {
  if (countBytes_ == 4) return reader_->readU32(count);
  uint16_t shortCount = 0;
  const int32_t status = reader_->readU16(&shortCount);
  *count = shortCount;
  return status;
}

// Decodes the rows up to r; the decoder and its memory go after the
// channel's last row.
int32_t LayerRowSource::zipRow(const ComposeChannel& channel, Cursor& cursor, uint32_t r) {
  int32_t status = STATUS_OK;
  if (!cursor.zipBegun) {
    ZipChannelShape shape;
    shape.rows = channel.height;
    shape.columns = channel.width;
    shape.depth = bytesPerSample_ * 8;
    shape.prediction = channel.compression == CHANNEL_ZIP_PREDICTION;
    status =
        cursor.zip->begin(shape, static_cast<uint64_t>(channel.length), ZipInput::read, &cursor.zipInput);
    if (status != STATUS_OK) return status;
    cursor.zipBegun = true;
  }
  for (; cursor.nextRow <= r; ++cursor.nextRow) {
    status = cursor.zip->nextRow(cursor.row);
    if (status != STATUS_OK) return status;
  }
  if (r + 1 == channel.height) endZip(cursor);
  return STATUS_OK;
}

void LayerRowSource::endZip(Cursor& cursor) {
  cursor.zip->~ZipChannelDecoder();
  new (cursor.zip) ZipChannelDecoder(TAG_LAYER);
}

int32_t LayerRowSource::ZipInput::read(void* context, uint8_t* into, uint32_t count) {
  auto* input = static_cast<ZipInput*>(context);
  int32_t status = input->reader->seekTo(input->at);
  if (status == STATUS_OK) status = input->reader->read(into, count);
  if (status == STATUS_OK) input->at += count;
  return status;
}

}  // namespace psd
