// The layer and mask section writer: one layer record per bitmap of the
// request's bitmap list, then the channel data of every layer, PackBits
// packed row by row. The lengths that stand in front of their data (the
// section length, the layer info length, each packed channel's length) go
// out as placeholders and are back-patched once their data is complete, so
// the section is written in one pass.
//
// Everything that decides the section's size (the list's bitmaps, the
// LayerInfo records, the alpha bitmaps) is checked before the first byte is
// written: a refused request leaves no partial section, and no length or
// file position can pass the 32-bit range while the section is written.
#include "Common/Layer/LayerWriter.h"
#include "Common/Format/FormatConstants.h"

#include <cstddef>
#include <cstring>

#include "Common/Format/PackedRowWriter.h"
#include "Common/Layer/LayerChannelData.h"
#include "Common/Layer/LayerDirectory.h"
#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"
#include "host/HostColor.h"
#include "platform/PlatformStrings.h"

namespace psd {
namespace {

// Channels of a layer: transparency and one colour channel in an 8-bit
// document, transparency and three colour channels otherwise.
constexpr uint32_t MAX_LAYER_CHANNELS = 4;
constexpr uint16_t INDEXED_LAYER_CHANNELS = 2;
constexpr uint16_t COLOR_LAYER_CHANNELS = 4;

// The layer count is a signed 16-bit field.
constexpr int32_t MAX_LAYER_COUNT = 32767;

// The section head behind its length field: the layer info length and the
// layer count.
constexpr int32_t SECTION_HEAD_BYTES = 6;

// A layer record: the rectangle and channel count (18 bytes), 6 bytes per
// channel, the blend block up to the extra data length (16 bytes) and the
// extra data (mask length, blending ranges length, blending ranges, name).
constexpr int32_t RECORD_HEAD_BYTES = 18;
constexpr uint32_t BLENDING_RANGES_BYTES = 40;
constexpr int32_t NAME_FIELD_BYTES = 256;
constexpr uint32_t EXTRA_DATA_BYTES = 4 + 4 + BLENDING_RANGES_BYTES + NAME_FIELD_BYTES;  // 304
constexpr int32_t MAX_RECORD_BYTES = RECORD_HEAD_BYTES + CHANNEL_INFO_ENTRY_BYTES * MAX_LAYER_CHANNELS +
                                     BLEND_BLOCK_BYTES + static_cast<int32_t>(EXTRA_DATA_BYTES);

// Flags of every record: bits 0 and 3.
constexpr uint8_t LAYER_FLAGS = 9;
// One blending range: source and destination black 00 00, white FF FF.
constexpr uint8_t BLENDING_RANGE[4] = {0x00, 0x00, 0xFF, 0xFF};

// The name field: byte 0 is 255 whatever the name's length; bytes 1 to 255
// hold the text, of which at most 254 bytes are converted, and zeros.
constexpr uint8_t NAME_LENGTH_BYTE = 255;
constexpr size_t NAME_TEXT_BYTES = 255;
constexpr size_t NAME_CONVERTED_BYTES = 254;

constexpr uint8_t OPAQUE = 255;
constexpr uint8_t TRANSPARENT = 0;

// Where the length fields of one layer's channel information entries lie.
struct ChannelLengthPositions {
  int32_t position[MAX_LAYER_CHANNELS];
};

bool isTransposed(int32_t orientation) { return orientation >= 5 && orientation <= 8; }

// A bitmap's extent in the picture: orientations 5 to 8 exchange width and
// height.
void orientedExtent(const BitmapHandle& bitmap, int64_t* width, int64_t* height) {
  const bool transposed = isTransposed(bitmap.orientation);
  *width = transposed ? bitmap.height : bitmap.width;
  *height = transposed ? bitmap.width : bitmap.height;
}

// An alpha bitmap that owns its storage supplies the transparency channel;
// one without storage counts as none.
const BitmapHandle* alphaSource(const LayerInfo& info) {
  const BitmapHandle* alpha = info.alphaBitmap;
  if (alpha == nullptr || (alpha->flags & BITMAP_FLAG_OWNS_STORAGE) == 0) return nullptr;
  return alpha;
}

// The 256-byte name field of layer `index`. A name that the conversion
// refuses leaves the text empty: no partly converted bytes stay behind.
void buildNameField(const LayerInfo& info, uint32_t index, uint8_t* field) {
  // The record is packed: its name is copied to an aligned, terminated
  // buffer before the conversion reads it.
  char16_t name[LAYER_NAME_LENGTH + 1] = {};
  std::memcpy(name, reinterpret_cast<const uint8_t*>(&info) + offsetof(LayerInfo, name),
              sizeof(char16_t) * LAYER_NAME_LENGTH);
  char text[NAME_TEXT_BYTES] = {};
  if (name[0] != 0) {
    size_t converted = 0;
    if (platform::wcstombs_s(&converted, text, NAME_TEXT_BYTES, name, NAME_CONVERTED_BYTES) != 0) {
      std::memset(text, 0, sizeof text);
    }
  } else {
    platform::sprintf_s(text, NAME_TEXT_BYTES, "ZARN%3d", static_cast<int>(index));
  }
  field[0] = NAME_LENGTH_BYTE;
  std::memcpy(field + 1, text, NAME_TEXT_BYTES);
}

// The four plane handles of a layer, inside one module block, so that the
// host frees their palettes together with their storage. Plane 0 is the
// transparency plane, planes 1 to 3 carry channels 0 to 2 after the split.
class LayerPlaneHandles {
 public:
  LayerPlaneHandles() = default;
  LayerPlaneHandles(const LayerPlaneHandles&) = delete;
  LayerPlaneHandles& operator=(const LayerPlaneHandles&) = delete;
  ~LayerPlaneHandles() { release(); }

  bool allocate() { return handles_.allocate(MAX_LAYER_CHANNELS, __LINE__); }
  BitmapHandle* plane(uint32_t i) const { return &handles_[i]; }

  // Releases the storage of every plane; harmless on a plane never made.
  void freeStorage() {
    if (!handles_) return;
    for (uint32_t i = 0; i < MAX_LAYER_CHANNELS; ++i) hostBitmapFree(&handles_[i]);
  }

  // The storage first, then the block that holds the handles.
  void release() {
    freeStorage();
    handles_.release(__LINE__);
  }

 private:
  HostBlock<BitmapHandle> handles_{TAG_LAYER};
};

class SectionWriter {
 public:
  SectionWriter(SaveRequest* request, HostFile file, int32_t start, uint32_t count, uint16_t channels)
      : request_(request), file_(file), start_(start), channels_(channels) {
    directory_.sectionLength = 0;
    directory_.count = count;
    directory_.records = nullptr;
    std::memset(&bitmap_, 0, sizeof bitmap_);
  }
  SectionWriter(const SectionWriter&) = delete;
  SectionWriter& operator=(const SectionWriter&) = delete;

  int32_t run();
  // The records in memory and every size check, nothing written.
  int32_t check();

 private:
  int32_t fetch(uint32_t index);
  int32_t buildRecords();
  int32_t writeCounted(const void* bytes, int32_t count);
  int32_t writeHead();
  int32_t writeRecord(uint32_t index);
  int32_t writeLayerData(uint32_t index);
  int32_t makeTransparencyPlane(uint32_t index, int32_t width, int32_t height);
  int32_t writeChannel(uint32_t index, uint32_t channel, BitmapHandle* plane);
  int32_t patchLengths();
  // The file position behind the last byte counted so far.
  int32_t end() const { return start_ + LENGTH_FIELD_BYTES + directory_.sectionLength; }

  SaveRequest* request_;
  HostFile file_;
  int32_t start_;
  uint16_t channels_;
  LayerDirectory directory_{};  // sectionLength: the section total
  HostBlock<LayerRecord> records_{TAG_LAYER};
  HostBlock<ChannelLengthPositions> positions_{TAG_LAYER};
  LayerPlaneHandles planes_;
  BitmapHandle bitmap_;  // describes the list's bitmap; stays the list's
};

int32_t SectionWriter::fetch(uint32_t index) {
  return hostBitmapListGet(request_->bitmapList, static_cast<int32_t>(index), &bitmap_, BITMAP_HANDLE_SIZE);
}

// The records in memory, and every check of the section's size: the layer
// rectangles stay in the 32-bit range, rows fit a 16-bit byte count, alpha
// bitmaps match their layers, and the largest section these layers can
// make (every row packed to its worst case) ends below INT32_MAX.
int32_t SectionWriter::buildRecords() {
  const uint32_t count = directory_.count;
  uint64_t worstTotal = SECTION_HEAD_BYTES + 1;  // the head and a padding byte
  for (uint32_t j = 0; j < count; ++j) {
    const int32_t status = fetch(j);
    if (status != STATUS_OK) return status;
    if (bitmap_.width < 0 || bitmap_.height < 0) return STATUS_BAD_PARAMETER;
    int64_t width = 0;
    int64_t height = 0;
    orientedExtent(bitmap_, &width, &height);
    const LayerInfo& info = request_->layerInfo[j];
    const int64_t top = info.top;
    const int64_t left = info.left;
    if (top + height > INT32_MAX || left + width > INT32_MAX) return STATUS_IMAGE_TOO_LARGE;

    LayerRecord& record = records_[j];
    record.filePosition = 0;
    record.top = static_cast<int32_t>(top);
    record.left = static_cast<int32_t>(left);
    record.bottom = static_cast<int32_t>(top + height);
    record.right = static_cast<int32_t>(left + width);
    record.channelCount = channels_;

    // A longer row could pack to more than a 16-bit byte count holds.
    if (height > 0 && width > MAX_PACKED_ROW_LENGTH) return STATUS_ROW_TOO_LONG;

    bool rawAlpha = false;
    const BitmapHandle* alpha = alphaSource(info);
    if (alpha != nullptr) {
      // The transparency plane is read as the layer's size: an alpha bitmap
      // of another size or depth would be read past its rows or misread.
      if (alpha->bitsPerPixel != 8 && alpha->bitsPerPixel != 1) return STATUS_BAD_PARAMETER;
      int64_t alphaWidth = 0;
      int64_t alphaHeight = 0;
      orientedExtent(*alpha, &alphaWidth, &alphaHeight);
      if (alphaWidth != width || alphaHeight != height) return STATUS_BAD_PARAMETER;
      rawAlpha = alpha->bitsPerPixel == 1;
    }

    worstTotal +=
        static_cast<uint32_t>(RECORD_HEAD_BYTES + CHANNEL_INFO_ENTRY_BYTES * channels_ + BLEND_BLOCK_BYTES) +
        EXTRA_DATA_BYTES;
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    const uint64_t packedChannel = 2 + 2 * h + h * (w + (w + 126) / 127);
    const uint64_t rawChannel = 2 + w * h;
    if (w == 0 || h == 0) {
      worstTotal += 2 * uint64_t{channels_};
    } else {
      worstTotal += (rawAlpha ? rawChannel : packedChannel) + (channels_ - 1) * packedChannel;
    }
    // Checked per layer, so that the sum itself cannot overflow.
    if (static_cast<uint64_t>(start_) + LENGTH_FIELD_BYTES + worstTotal >
        static_cast<uint64_t>(MAX_FILE_POSITION)) {
      return STATUS_IMAGE_TOO_LARGE;
    }
  }
  return STATUS_OK;
}

int32_t SectionWriter::writeCounted(const void* bytes, int32_t count) {
  const int32_t status = writeExact(file_, bytes, count);
  if (status == STATUS_OK) directory_.sectionLength += count;
  return status;
}

// The placeholder of the section length (not counted), then the
// placeholder of the layer info length and the layer count.
int32_t SectionWriter::writeHead() {
  int32_t status = writeU32(file_, 0);
  if (status != STATUS_OK) return status;
  directory_.sectionLength = 0;
  uint8_t head[SECTION_HEAD_BYTES] = {};
  storeU16(head + 4, directory_.count);
  return writeCounted(head, SECTION_HEAD_BYTES);
}

int32_t SectionWriter::writeRecord(uint32_t j) {
  const LayerRecord& record = records_[j];
  const LayerInfo& info = request_->layerInfo[j];
  uint8_t bytes[MAX_RECORD_BYTES] = {};
  uint8_t* p = bytes;
  storeU32(p, static_cast<uint32_t>(record.top));
  storeU32(p + 4, static_cast<uint32_t>(record.left));
  storeU32(p + 8, static_cast<uint32_t>(record.bottom));
  storeU32(p + 12, static_cast<uint32_t>(record.right));
  storeU16(p + 16, record.channelCount);
  p += RECORD_HEAD_BYTES;

  // Uncompressed lengths; the packed channels' lengths are back-patched.
  const uint32_t placeholder = static_cast<uint32_t>((static_cast<int64_t>(record.right) - record.left) *
                                                         (static_cast<int64_t>(record.bottom) - record.top) +
                                                     2);
  const int32_t recordStart = end();
  for (uint32_t i = 0; i < record.channelCount; ++i) {
    const int32_t entry = RECORD_HEAD_BYTES + CHANNEL_INFO_ENTRY_BYTES * static_cast<int32_t>(i);
    positions_[j].position[i] = recordStart + entry + 2;
    storeU16(p, static_cast<uint32_t>(static_cast<int32_t>(i) - 1) & 0xFFFF);  // -1, 0, 1, 2
    storeU32(p + 2, placeholder);
    p += CHANNEL_INFO_ENTRY_BYTES;
  }

  std::memcpy(p, RESOURCE_SIGNATURE, sizeof RESOURCE_SIGNATURE);
  std::memcpy(p + 4, info.blendKey, 4);
  p[8] = info.opacity;
  p[9] = info.clipping;
  p[10] = LAYER_FLAGS;
  p[11] = 0;  // filler
  storeU32(p + 12, EXTRA_DATA_BYTES);
  p += BLEND_BLOCK_BYTES;

  storeU32(p, 0);  // no layer mask data
  storeU32(p + 4, BLENDING_RANGES_BYTES);
  p += 8;
  for (uint32_t k = 0; k < BLENDING_RANGES_BYTES; k += 4) std::memcpy(p + k, BLENDING_RANGE, 4);
  p += BLENDING_RANGES_BYTES;
  buildNameField(info, j, p);
  p += NAME_FIELD_BYTES;

  return writeCounted(bytes, static_cast<int32_t>(p - bytes));
}

// An alpha bitmap that owns storage is copied; otherwise the plane is a
// grey plane of the layer's size, every sample 255.
int32_t SectionWriter::makeTransparencyPlane(uint32_t j, int32_t width, int32_t height) {
  BitmapHandle* plane = planes_.plane(0);
  const BitmapHandle* alpha = alphaSource(request_->layerInfo[j]);
  if (alpha != nullptr) return hostBitmapCopy(plane, alpha, BITMAP_HANDLE_SIZE);
  int32_t status = hostBitmapInit(plane, BITMAP_HANDLE_SIZE, width, height, 8);
  if (status == STATUS_OK) status = hostBitmapAllocate(plane, HOST_ALLOCATE_STORAGE);
  if (status == STATUS_OK) status = hostBitmapGrayPalette(plane);
  if (status == STATUS_OK) status = hostBitmapFill(plane, HOST_FILL_WHITE);
  return status;
}

// One channel of layer j from its plane: oriented top row first, then
// packed rows behind a reserved byte-count table, or, for a 1-bit plane,
// uncompressed rows of one byte per sample.
int32_t SectionWriter::writeChannel(uint32_t j, uint32_t channel, BitmapHandle* plane) {
  const LayerRecord& record = records_[j];
  const int32_t width = record.right - record.left;
  const int32_t height = record.bottom - record.top;

  int32_t status = hostBitmapOrient(plane, plane, BITMAP_HANDLE_SIZE, HOST_ORIENT_TOP_DOWN);
  if (status != STATUS_OK) return status;
  // The plane must be what the record announced, or the channel's data
  // would not match its rectangle.
  if (plane->width != width || plane->height != height) return STATUS_BAD_PARAMETER;
  const int32_t depth = plane->bitsPerPixel;
  if (depth != 8 && depth != 1) return STATUS_BAD_PARAMETER;
  const bool packed = depth == 8;
  const int64_t sampleBytes = packed ? width : (static_cast<int64_t>(width) + 7) / 8;
  const int32_t bytesPerLine = plane->bytesPerLine;
  if (bytesPerLine < sampleBytes) return STATUS_BAD_PARAMETER;

  uint8_t compression[2];
  storeU16(compression, packed ? LAYER_COMPRESSION_PACKBITS : LAYER_COMPRESSION_RAW);
  status = writeCounted(compression, 2);
  if (status != STATUS_OK) return status;

  PackedCursors cursors{end(), end() + 2 * height};
  int32_t channelTotal = 0;
  if (packed) directory_.sectionLength += 2 * height;  // the table, reserved

  // A 1-bit row is widened to one byte per sample in the same buffer.
  HostBlock<uint8_t> row(TAG_LAYER);
  const uint32_t rowBufferBytes = static_cast<uint32_t>(bytesPerLine > width ? bytesPerLine : width);
  if (!row.allocate(rowBufferBytes, __LINE__)) return STATUS_NO_MEMORY;
  uint8_t* buffer = row.get();
  for (int32_t r = 0; r < height; ++r) {
    // A row that comes back short would leave stale bytes in the channel.
    if (hostBitmapGetRow(plane, buffer, r, bytesPerLine) < sampleBytes) {
      row.release(__LINE__);
      return STATUS_FAILURE;
    }
    if (packed) {
      status = writePackedRow(file_, buffer, width, &cursors, &directory_.sectionLength, &channelTotal);
      if (status != STATUS_OK) {
        row.release(__LINE__);
        return status;
      }
      hostFileSeek(file_, cursors.data, HOST_SEEK_SET);
    } else {
      // Set bit = opaque. From the right end down, each byte read lies at or
      // before the one written and has not been overwritten yet.
      for (int32_t x = width - 1; x >= 0; --x) {
        buffer[x] = ((buffer[x >> 3] >> (7 - (x & 7))) & 1) != 0 ? OPAQUE : TRANSPARENT;
      }
      status = writeCounted(buffer, width);
      if (status != STATUS_OK) {
        row.release(__LINE__);
        return status;
      }
    }
  }

  if (packed) {
    // The channel's length: compression word, table and packed rows.
    hostFileSeek(file_, positions_[j].position[channel], HOST_SEEK_SET);
    status = writeU32(file_, static_cast<uint32_t>(2 + 2 * height + channelTotal));
    hostFileSeek(file_, cursors.data, HOST_SEEK_SET);
  }
  row.release(__LINE__);
  return status;
}

int32_t SectionWriter::writeLayerData(uint32_t j) {
  int32_t status = fetch(j);
  if (status != STATUS_OK) return status;
  const LayerRecord& record = records_[j];
  const int32_t width = record.right - record.left;
  const int32_t height = record.bottom - record.top;
  int64_t fetchedWidth = 0;
  int64_t fetchedHeight = 0;
  orientedExtent(bitmap_, &fetchedWidth, &fetchedHeight);
  // The data must match the record written from the first fetch.
  if (fetchedWidth != width || fetchedHeight != height) return STATUS_BAD_PARAMETER;

  if (width == 0 || height == 0) {
    // No rows: one compression word per channel, matching the channel
    // lengths of 2 in the record (an uncompressed channel of no bytes).
    uint8_t compression[2 * MAX_LAYER_CHANNELS] = {};
    return writeCounted(compression, 2 * channels_);
  }

  BitmapHandle* channelPlanes[MAX_LAYER_CHANNELS] = {planes_.plane(0), planes_.plane(1), planes_.plane(2),
                                                     planes_.plane(3)};
  if (channels_ == COLOR_LAYER_CHANNELS) {
    BitmapHandle* split[3] = {planes_.plane(1), planes_.plane(2), planes_.plane(3)};
    status = hostPlanesSplit(&bitmap_, split, BITMAP_HANDLE_SIZE, PLANES_KIND_RGB);
    if (status != STATUS_OK) return status;
    // The split gives blue first and red third: red is channel 0.
    channelPlanes[1] = planes_.plane(3);
    channelPlanes[3] = planes_.plane(1);
  } else {
    if (bitmap_.bitsPerPixel != 8) return STATUS_BAD_PARAMETER;
    status = hostBitmapCopy(planes_.plane(1), &bitmap_, BITMAP_HANDLE_SIZE);
    if (status != STATUS_OK) return status;
  }

  status = makeTransparencyPlane(j, width, height);
  for (uint32_t i = 0; i < channels_ && status == STATUS_OK; ++i)
    status = writeChannel(j, i, channelPlanes[i]);
  planes_.freeStorage();
  return status;
}

// The section length and the layer info length, both even.
int32_t SectionWriter::patchLengths() {
  if ((directory_.sectionLength & 1) != 0) {
    const uint8_t padding = 0;
    const int32_t status = writeCounted(&padding, 1);
    if (status != STATUS_OK) return status;
  }
  const int32_t sectionEnd = end();
  uint8_t lengths[8];
  storeU32(lengths, static_cast<uint32_t>(directory_.sectionLength));
  storeU32(lengths + 4, static_cast<uint32_t>(directory_.sectionLength - LENGTH_FIELD_BYTES));
  hostFileSeek(file_, start_, HOST_SEEK_SET);
  const int32_t status = writeExact(file_, lengths, sizeof lengths);
  hostFileSeek(file_, sectionEnd, HOST_SEEK_SET);
  return status;
}

int32_t SectionWriter::check() {
  if (!records_.allocate(directory_.count, __LINE__)) return STATUS_NO_MEMORY;
  directory_.records = records_.get();
  const int32_t status = buildRecords();
  directory_.records = nullptr;
  records_.release(__LINE__);
  return status;
}

int32_t SectionWriter::run() {
  const uint32_t count = directory_.count;
  const bool records = records_.allocate(count, __LINE__);
  const bool positions = records && positions_.allocate(count, __LINE__);
  if (!records || !positions || !planes_.allocate()) {
    planes_.release();
    positions_.release(__LINE__);
    records_.release(__LINE__);
    return STATUS_NO_MEMORY;
  }
  directory_.records = records_.get();

  int32_t status = buildRecords();
  if (status == STATUS_OK) status = writeHead();
  for (uint32_t j = 0; j < count && status == STATUS_OK; ++j) status = writeRecord(j);
  for (uint32_t j = 0; j < count && status == STATUS_OK; ++j) status = writeLayerData(j);
  if (status == STATUS_OK) status = patchLengths();

  planes_.release();
  positions_.release(__LINE__);
  records_.release(__LINE__);
  return status;
}

// The request's checks in front of the records: the list's count, the
// depth, the records and the layer limit. Gives the layer count and the
// channels of each layer.
int32_t checkRequest(SaveRequest* request, int32_t start, uint32_t* count, uint16_t* channels) {
  int32_t listCount = 0;
  const int32_t status = hostBitmapListCount(request->bitmapList, &listCount);
  if (status != STATUS_OK) return status;
  if (listCount != request->layerCount) return STATUS_BAD_PARAMETER;
  const int32_t bitsPerPixel = request->bitsPerPixel;
  if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) return STATUS_BAD_PARAMETER;
  if (request->layerInfo == nullptr) return STATUS_BAD_PARAMETER;
  if (listCount > MAX_LAYER_COUNT) return STATUS_TOO_MANY_LAYERS;
  // Every length is back-patched at a position counted from here.
  if (start < 0) return STATUS_SEEK_FAILED;
  *count = static_cast<uint32_t>(listCount);
  *channels = bitsPerPixel == 8 ? INDEXED_LAYER_CHANNELS : COLOR_LAYER_CHANNELS;
  return STATUS_OK;
}

}  // namespace

int32_t writeLayerSection(SaveRequest* request, HostFile file) {
  if (request == nullptr) return STATUS_BAD_PARAMETER;
  const int32_t start = currentPosition(file);
  if (request->layerCount == 0 || request->bitmapList == nullptr) return writeU32(file, 0);

  uint32_t count = 0;
  uint16_t channels = 0;
  const int32_t status = checkRequest(request, start, &count, &channels);
  if (status != STATUS_OK) return status;
  SectionWriter writer(request, file, start, count, channels);
  return writer.run();
}

int32_t checkLayerSection(SaveRequest* request, int32_t start) {
  if (request == nullptr) return STATUS_BAD_PARAMETER;
  if (request->layerCount == 0 || request->bitmapList == nullptr) return STATUS_OK;

  uint32_t count = 0;
  uint16_t channels = 0;
  const int32_t status = checkRequest(request, start, &count, &channels);
  if (status != STATUS_OK) return status;
  SectionWriter writer(request, INVALID_HOST_FILE, start, count, channels);
  return writer.check();
}

}  // namespace psd
