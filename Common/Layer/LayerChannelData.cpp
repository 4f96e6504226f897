// Decoding the channel image data of one layer, channel by channel within
// each channel's stored data length.
#include "Common/Layer/LayerChannelData.h"
#include "Common/Format/FormatConstants.h"

#include "Common/Format/PackBits.h"
#include "Common/Psd/Placement.h"
#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/FloatReduction.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"
#include "Common/Support/ZipChannel.h"

namespace psd {

namespace {

// Channel information entries are read this many at a time.
constexpr uint32_t INFO_CHUNK = 64;
constexpr uint32_t COMPRESSION_BYTES = 2;

uint32_t bytesPerSample(const ChannelFormat& format) {
  return format.depth == 32 ? 4 : format.depth == 16 ? 2 : 1;
}

// The bytes of width x height samples, when that many could lie in a file;
// false for a product beyond the largest file position.
bool sampleBytes(int64_t width, int64_t height, uint32_t sampleSize, int64_t* bytes) {
  const uint64_t w = static_cast<uint64_t>(width) * sampleSize;
  const uint64_t h = static_cast<uint64_t>(height);
  if (w != 0 && h > static_cast<uint64_t>(MAX_FILE_POSITION) / w) return false;
  *bytes = static_cast<int64_t>(w * h);
  return true;
}

// Buffers of no bytes still get one: a host may refuse an empty block.
uint32_t atLeastOne(uint64_t bytes) { return bytes == 0 ? 1 : static_cast<uint32_t>(bytes); }

bool inverted(const ChannelExtent& extent) { return extent.width < 0 || extent.height < 0; }

// Stores `length` bytes as row `row` of the plane from column 0.
int32_t storeRow(BitmapHandle* plane, const uint8_t* row, int32_t rowIndex, int32_t length) {
  if (length == 0) return STATUS_OK;
  const int32_t stored = hostBitmapPutRowPart(plane, row, rowIndex, 0, length);
  if (stored == length) return STATUS_OK;
  // Any other count ends the load with that count as its status; a count of
  // 1 would read as success, so it becomes a failure.
  return stored == STATUS_OK ? STATUS_FAILURE : stored;
}

// A decoded row at the file's depth, reduced to the 8-bit samples of the
// planes: 16-bit samples as the composite reduces them, 32-bit float
// samples first to 16 bits (colour with the sRGB curve, transparency and
// masks linearly).
class RowReducer {
 public:
  RowReducer(const ChannelFormat& format, int16_t channelId)
      : sampleSize_(bytesPerSample(format)),
        encoding_(channelId >= 0 ? FloatEncoding::Srgb : FloatEncoding::Linear) {}

  bool allocate(uint32_t samples) {
    count_ = samples;
    if (sampleSize_ == 1) return true;
    return out_.allocate(atLeastOne(samples), __LINE__) &&
           (sampleSize_ != 4 || sixteen_.allocate(atLeastOne(uint64_t{2} * samples), __LINE__));
  }

  // The first `samples` samples of row as 8-bit samples.
  const uint8_t* reduce(const uint8_t* row) {
    if (sampleSize_ == 1) return row;
    const uint8_t* sixteen = row;
    if (sampleSize_ == 4) {
      floatRowTo16(row, count_, sixteen_.get(), encoding_);
      sixteen = sixteen_.get();
    }
    reduceSixteen(sixteen, count_, out_.get());
    return out_.get();
  }

 private:
  uint32_t sampleSize_;
  FloatEncoding encoding_;
  uint32_t count_ = 0;
  HostBlock<uint8_t> out_{TAG_LAYER};
  HostBlock<uint8_t> sixteen_{TAG_LAYER};
};

int32_t decodeRaw(BoundedReader* reader, const ChannelExtent& extent, const PlaneTarget& target,
                  int32_t storeWidth, int32_t storeHeight, RowReducer* reducer, uint32_t sampleSize) {
  int64_t bytes = 0;
  // Rows that are not in the channel fail as a short read before any buffer
  // is sized by them.
  if (!sampleBytes(extent.width, extent.height, sampleSize, &bytes) || bytes > reader->remaining())
    return STATUS_READ_FAILED;
  const uint64_t storeBytes = static_cast<uint64_t>(storeWidth) * sampleSize;
  HostBlock<uint8_t> row(TAG_LAYER);
  if (!row.allocate(atLeastOne(storeBytes), __LINE__)) return STATUS_NO_MEMORY;
  const int64_t dropped = (extent.width - storeWidth) * sampleSize;
  // Rows of no columns store nothing and hold no bytes.
  const int32_t rowsStored = storeWidth > 0 ? storeHeight : 0;
  for (int32_t r = 0; r < rowsStored; ++r) {
    int32_t status = reader->read(row.get(), static_cast<uint32_t>(storeBytes), STATUS_READ_FAILED);
    if (status == STATUS_OK && dropped > 0) status = reader->skip(dropped);
    if (status == STATUS_OK) status = storeRow(target.plane, reducer->reduce(row.get()), r, storeWidth);
    if (status != STATUS_OK) return status;
  }
  // The rows below the plane: bytes already known to lie in the channel.
  return reader->skip(bytes - static_cast<int64_t>(rowsStored) * extent.width * sampleSize);
}

int32_t decodePacked(BoundedReader* reader, const ChannelExtent& extent, const PlaneTarget& target,
                     int32_t storeWidth, int32_t storeHeight, RowReducer* reducer, uint32_t sampleSize,
                     bool large) {
  // The table is read whole; one that the channel cannot hold is found
  // before the table is allocated.
  const uint32_t countBytes = large ? 4 : 2;
  if (extent.height > reader->remaining() / countBytes) return STATUS_BAD_FORMAT;
  const uint32_t rows = static_cast<uint32_t>(extent.height);
  HostBlock<uint8_t> table(TAG_LAYER);
  if (!table.allocate(atLeastOne(uint64_t{countBytes} * rows), __LINE__)) return STATUS_NO_MEMORY;
  int32_t status = reader->read(table.get(), countBytes * rows, STATUS_BAD_FORMAT);
  if (status != STATUS_OK) return status;

  // Room for three times the row's bytes, but never more than a row count
  // can ask for, nor more than the channel holds.
  const int64_t rowBytes = extent.width * sampleSize;
  int64_t limit = 3 * rowBytes;
  if (!large && limit > MAX_LAYER_PACKED_ROW_BYTES) limit = MAX_LAYER_PACKED_ROW_BYTES;
  if (large && limit > reader->remaining()) limit = reader->remaining();
  HostBlock<uint8_t> packed(TAG_LAYER);
  HostBlock<uint8_t> row(TAG_LAYER);
  if (!packed.allocate(atLeastOne(static_cast<uint64_t>(limit)), __LINE__) ||
      !row.allocate(atLeastOne(static_cast<uint64_t>(rowBytes)), __LINE__)) {
    return STATUS_NO_MEMORY;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* at = table.get() + static_cast<uint64_t>(countBytes) * r;
    const int64_t count = large ? static_cast<int64_t>(loadU32(at)) : loadS16(at);
    // A count the buffer cannot take is never read into it.
    if (count < 0 || count > 3 * rowBytes || (!large && count > MAX_LAYER_PACKED_ROW_BYTES))
      return STATUS_PACKED_ROW_TOO_LONG;
    // Packed bytes the channel does not hold: the row's buffer was never
    // filled, which the format's readers report as a failed allocation.
    if (count > limit) return STATUS_NO_MEMORY;
    status = reader->read(packed.get(), static_cast<uint32_t>(count), STATUS_NO_MEMORY);
    if (status != STATUS_OK) return status;
    if (r >= static_cast<uint32_t>(storeHeight)) continue;
    packBitsExpand(packed.get(), static_cast<uint32_t>(count), row.get(),
                   static_cast<uint32_t>(static_cast<int64_t>(storeWidth) * sampleSize), 1);
    status = storeRow(target.plane, reducer->reduce(row.get()), static_cast<int32_t>(r), storeWidth);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

int32_t readFromChannel(void* context, uint8_t* into, uint32_t count) {
  return static_cast<BoundedReader*>(context)->read(into, count, STATUS_BAD_FORMAT);
}

int32_t decodeZip(BoundedReader* reader, const ChannelExtent& extent, const PlaneTarget& target,
                  int32_t storeWidth, int32_t storeHeight, RowReducer* reducer, const ChannelFormat& format,
                  bool prediction) {
  if (extent.width > UINT32_MAX || extent.height > UINT32_MAX) return STATUS_BAD_FORMAT;
  if (format.depth != 8 && format.depth != 16 && format.depth != 32) return STATUS_BAD_COMPRESSION;
  ZipChannelDecoder decoder(TAG_LAYER);
  const ZipChannelShape shape{static_cast<uint32_t>(extent.height), static_cast<uint32_t>(extent.width),
                              static_cast<uint32_t>(format.depth), prediction};
  int32_t status = decoder.begin(shape, static_cast<uint64_t>(reader->remaining()), readFromChannel, reader);
  if (status != STATUS_OK) return status;
  HostBlock<uint8_t> row(TAG_LAYER);
  if (!row.allocate(atLeastOne(decoder.rowBytes()), __LINE__)) return STATUS_NO_MEMORY;
  // The rows that reach the plane, then the rest of the stream, which must
  // still end with the channel's last row; rows of no columns are passed
  // over at once, so that a channel 0 wide costs nothing however many rows
  // it claims.
  const uint32_t rowsStored = decoder.rowBytes() > 0 ? static_cast<uint32_t>(storeHeight) : 0;
  for (uint32_t r = 0; r < rowsStored; ++r) {
    status = decoder.nextRow(row.get());
    if (status == STATUS_OK)
      status = storeRow(target.plane, reducer->reduce(row.get()), static_cast<int32_t>(r), storeWidth);
    if (status != STATUS_OK) return status;
  }
  return decoder.skipRows(shape.rows - rowsStored, row.get());
}

}  // namespace

int32_t readChannelInfo(BoundedReader* reader, const LayerRecord& record, bool large, ChannelInfo* entries) {
  int32_t status =
      reader->seekTo(static_cast<int64_t>(record.filePosition) + LAYER_RECORD_CHANNEL_INFO_OFFSET);
  if (status != STATUS_OK) return status;
  const uint32_t entryBytes = large ? 10 : CHANNEL_INFO_ENTRY_BYTES;
  uint8_t bytes[10 * INFO_CHUNK];
  for (uint32_t done = 0; done < record.channelCount;) {
    const uint32_t left = record.channelCount - done;
    const uint32_t n = left < INFO_CHUNK ? left : INFO_CHUNK;
    status = reader->read(bytes, entryBytes * n, STATUS_READ_FAILED);
    if (status != STATUS_OK) return status;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* entry = bytes + entryBytes * i;
      ChannelInfo& info = entries[done + i];
      info.id = loadS16(entry);
      info.dataLength =
          large ? (static_cast<uint64_t>(loadU32(entry + 2)) << 32) | loadU32(entry + 6) : loadU32(entry + 2);
    }
    done += n;
  }
  return STATUS_OK;
}

int32_t checkChannelBound(const LayerRecord& record, const ChannelInfo& channel, uint16_t compression,
                          const ChannelFormat& format, uint64_t bytesInFile) {
  if (channel.id == CHANNEL_REAL_USER_MASK) return STATUS_OK;
  const ChannelExtent extent = channelExtent(record, channel.id);
  if (inverted(extent)) return STATUS_OK;
  // The stored bytes the decoding can reach: a stored length that runs past
  // the end of the file ends there.
  const uint64_t held = channel.dataLength < bytesInFile ? channel.dataLength : bytesInFile;
  if (compression == LAYER_COMPRESSION_RAW) {
    // Raw rows the channel does not hold: the short read its decoding would
    // meet, found before any plane is made.
    int64_t bytes = 0;
    if (held < COMPRESSION_BYTES ||
        !sampleBytes(extent.width, extent.height, bytesPerSample(format), &bytes) ||
        static_cast<uint64_t>(bytes) > held - COMPRESSION_BYTES) {
      return STATUS_READ_FAILED;
    }
    return STATUS_OK;
  }
  // The status its decoding would meet, before a plane is made for it.
  if (compression > LAYER_COMPRESSION_ZIP_PREDICTION) return STATUS_BAD_COMPRESSION;
  uint64_t factor = 0;
  if (compression == LAYER_COMPRESSION_PACKBITS) factor = PACKED_EXPANSION_LIMIT;
  if (compression == LAYER_COMPRESSION_ZIP || compression == LAYER_COMPRESSION_ZIP_PREDICTION)
    factor = ZIP_EXPANSION_LIMIT;
  if (factor == 0) return STATUS_OK;
  const uint64_t samples = static_cast<uint64_t>(extent.width) * static_cast<uint64_t>(extent.height);
  // Both sides in 128-bit-free arithmetic: samples of 2^31 x 2^31 and
  // lengths up to 2^40 stay far below 2^64 once divided.
  const uint64_t perStoredByte = factor / bytesPerSample(format);
  const auto expandsTo = [&](uint64_t stored) {
    return stored >= (uint64_t{1} << 40) || samples / (perStoredByte == 0 ? 1 : perStoredByte) <= stored;
  };
  if (!expandsTo(channel.dataLength)) return STATUS_IMAGE_TOO_LARGE;
  // The stored length could fill the samples, but the file ends before
  // enough of it: the decoding would run out of data.
  if (!expandsTo(held)) return STATUS_READ_FAILED;
  return STATUS_OK;
}

int32_t decodeChannel(BoundedReader* reader, const LayerRecord& record, const ChannelInfo& channel,
                      const PlaneTarget& target, const ChannelFormat& format) {
  if (channel.id == CHANNEL_REAL_USER_MASK) return STATUS_OK;
  // A channel stored with no data (some writers give empty layers such
  // channels) keeps the plane's fill.
  if (channel.dataLength < COMPRESSION_BYTES || reader->remaining() < COMPRESSION_BYTES) return STATUS_OK;

  uint8_t word[COMPRESSION_BYTES];
  int32_t status = reader->read(word, COMPRESSION_BYTES, STATUS_READ_FAILED);
  if (status != STATUS_OK) return status;
  const uint16_t compression = loadU16(word);
  if (compression > LAYER_COMPRESSION_ZIP_PREDICTION) return STATUS_BAD_COMPRESSION;
  const ChannelExtent extent = channelExtent(record, channel.id);
  // An inverted rectangle holds no pixels.
  if (inverted(extent)) return STATUS_OK;
  // Only the part that lies inside the plane is stored.
  const int32_t storeWidth = static_cast<int32_t>(extent.width < target.width ? extent.width : target.width);
  const int32_t storeHeight =
      static_cast<int32_t>(extent.height < target.height ? extent.height : target.height);
  RowReducer reducer(format, channel.id);
  if (!reducer.allocate(static_cast<uint32_t>(storeWidth))) return STATUS_NO_MEMORY;
  const uint32_t sampleSize = bytesPerSample(format);
  if (compression == LAYER_COMPRESSION_RAW)
    return decodeRaw(reader, extent, target, storeWidth, storeHeight, &reducer, sampleSize);
  if (compression == LAYER_COMPRESSION_PACKBITS)
    return decodePacked(reader, extent, target, storeWidth, storeHeight, &reducer, sampleSize, format.large);
  return decodeZip(reader, extent, target, storeWidth, storeHeight, &reducer, format,
                   compression == LAYER_COMPRESSION_ZIP_PREDICTION);
}

}  // namespace psd
