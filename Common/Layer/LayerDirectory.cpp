// The layer directory: finds the layer and mask section (and, in 16- and
// 32-bit documents, the Lr16 / Lr32 block that holds their layers), counts
// its layer records and reads the fixed fields of each record; and the layer
// report that ends fltInfo.
//
// Every length read from the file is untrusted. Positions are worked out in
// 64-bit arithmetic and every read goes through one BoundedReader: a
// position behind the end of the file, or beyond what a 32-bit file offset
// reaches, is a short read.
#include "Common/Layer/LayerDirectory.h"
#include "Common/Format/FormatConstants.h"

#include <cstring>

#include "Common/Format/PsdHeader.h"
#include "Common/Support/BoundedReader.h"
#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"

namespace psd {

namespace {

// Header fields the directory needs: version, depth, colour-mode data length.
constexpr uint32_t VERSION_OFFSET = 4;
constexpr uint32_t DEPTH_OFFSET = 22;
constexpr uint16_t LARGE_DOCUMENT_VERSION = 2;
constexpr uint32_t LAYER_COUNT_BYTES = 2;
// top, left, bottom, right and the channel count.
constexpr int64_t RECORD_FIXED_BYTES = 18;
constexpr uint32_t MASK_RECT_BYTES = 16;
constexpr uint32_t BLOCK_HEAD_BYTES = 8;  // signature and key
// The records are read through a window of at least this many bytes, and
// of about this many bytes a record, up to the largest window.
constexpr int64_t MIN_WINDOW_BYTES = 64 * 1024;
constexpr int64_t WINDOW_BYTES_PER_RECORD = 256;
constexpr int64_t MAX_WINDOW_BYTES = 16 * 1024 * 1024;

// Adds lengths without passing BEYOND_FILE_POSITIONS.
int64_t addCapped(int64_t a, uint64_t b) {
  if (a >= BEYOND_FILE_POSITIONS || b >= static_cast<uint64_t>(BEYOND_FILE_POSITIONS - a))
    return BEYOND_FILE_POSITIONS;
  return a + static_cast<int64_t>(b);
}

int32_t readLength(BoundedReader* reader, bool large, uint64_t* value) {
  if (large) return reader->readU64(value);
  uint32_t length = 0;
  const int32_t status = reader->readU32(&length);
  *value = length;
  return status;
}

// Keys of additional blocks whose length field takes 8 bytes in the
// large-document variant.
bool hasLargeLength(const uint8_t* key) {
  // Characters, not pointers: the table stays in read-only data.
  static constexpr char KEYS[][5] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                     "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const auto& k : KEYS)
    if (std::memcmp(key, k, 4) == 0) return true;
  return false;
}

bool isBlockSignature(const uint8_t* signature) {
  return std::memcmp(signature, "8BIM", 4) == 0 || std::memcmp(signature, "8B64", 4) == 0;
}

struct SectionLayout {
  bool large = false;
  int16_t depth = 8;
  int64_t section = 0;  // the section length field
};

// Walks from the header over the colour-mode data and the image resources
// to the layer and mask section. The section's position is only checked
// against what a file offset reaches: reading there finds the end of the file.
int32_t locateSection(BoundedReader* reader, SectionLayout* layout) {
  uint8_t header[FILE_HEADER_BYTES];
  int32_t status = reader->seekTo(0);
  if (status == STATUS_OK) status = reader->read(header, FILE_HEADER_BYTES);
  if (status != STATUS_OK) return status;
  layout->large = loadU16(header + VERSION_OFFSET) == LARGE_DOCUMENT_VERSION;
  layout->depth = loadS16(header + DEPTH_OFFSET);
  status = reader->skip(loadU32(header + FILE_HEADER_BYTES - LENGTH_FIELD_BYTES));
  uint32_t resourcesLength = 0;
  if (status == STATUS_OK) status = reader->readU32(&resourcesLength);
  if (status != STATUS_OK) return status;
  layout->section = reader->position() + resourcesLength;
  if (layout->section > MAX_FILE_POSITION) return STATUS_READ_FAILED;
  return STATUS_OK;
}

int64_t lengthBytes(bool large) { return large ? 8 : LENGTH_FIELD_BYTES; }

// Looks for the Lr16 / Lr32 block among the section's global additional
// blocks, behind the layer info and the global layer mask info. *countAt is
// left as it was when there is none.
int32_t findHighDepthLayers(BoundedReader* reader, const SectionLayout& layout, int64_t sectionEnd,
                            int64_t* countAt) {
  uint32_t globalMaskLength = 0;
  int32_t status = reader->readU32(&globalMaskLength);
  if (status == STATUS_OK) status = reader->skip(globalMaskLength);
  if (status != STATUS_OK) return STATUS_OK;  // no global blocks
  const char* wanted = layout.depth == 32 ? "Lr32" : "Lr16";
  while (reader->position() + BLOCK_HEAD_BYTES + LENGTH_FIELD_BYTES <= sectionEnd) {
    const int64_t blockAt = reader->position();
    uint8_t head[BLOCK_HEAD_BYTES];
    if (reader->read(head, BLOCK_HEAD_BYTES) != STATUS_OK || !isBlockSignature(head)) return STATUS_OK;
    uint64_t length = 0;
    if (readLength(reader, layout.large && hasLargeLength(head + 4), &length) != STATUS_OK) return STATUS_OK;
    if (std::memcmp(head + 4, wanted, 4) == 0) {
      *countAt = reader->position();
      return STATUS_OK;
    }
    // Blocks are padded to 4 bytes; a writer that does not pad is followed
    // by the next signature straight away.
    const int64_t unpadded = addCapped(reader->position(), length);
    const int64_t padded = addCapped(reader->position(), (length + 3) & ~uint64_t{3});
    uint8_t signature[4];
    int64_t next = padded;
    if (reader->seekTo(padded) != STATUS_OK || reader->read(signature, 4) != STATUS_OK ||
        !isBlockSignature(signature)) {
      next = unpadded;
    }
    if (next <= blockAt || reader->seekTo(next) != STATUS_OK) return STATUS_OK;
  }
  return STATUS_OK;
}

int32_t countPass(BoundedReader* reader, LayerDirectory* directory) {
  SectionLayout layout;
  int32_t status = locateSection(reader, &layout);
  if (status == STATUS_OK) status = reader->seekTo(layout.section);
  uint64_t sectionLength = 0;
  if (status == STATUS_OK) status = readLength(reader, layout.large, &sectionLength);
  if (status != STATUS_OK) return status;
  directory->large = layout.large;
  directory->depth = layout.depth;
  directory->sectionLength = sectionLength > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sectionLength);
  directory->count = 0;
  directory->countAt = 0;
  if (sectionLength == 0) return STATUS_OK;
  const int64_t lengthField = lengthBytes(layout.large);
  const int64_t sectionEnd = addCapped(reader->position(), sectionLength);
  // The layer info length is passed over unread for the count: the count is
  // taken from the two bytes behind it even when that length is 0. Only a
  // section too short to hold those two bytes has no count; reading on would
  // take the image data's compression word for one.
  if (sectionLength < static_cast<uint64_t>(lengthField) + LAYER_COUNT_BYTES) return STATUS_OK;
  uint64_t layerInfoLength = 0;
  status = readLength(reader, layout.large, &layerInfoLength);
  if (status != STATUS_OK) return status;
  int64_t countAt = reader->position();
  int16_t storedCount = 0;
  status = reader->readS16(&storedCount);
  if (status != STATUS_OK) return status;

  // 16- and 32-bit documents keep their layers in a block of their own; the
  // layer info then is empty.
  if ((layout.depth == 16 || layout.depth == 32) && (layerInfoLength == 0 || storedCount == 0)) {
    int64_t found = 0;
    if (reader->seekTo(addCapped(countAt, layerInfoLength)) == STATUS_OK) {
      findHighDepthLayers(reader, layout, sectionEnd, &found);
    }
    int16_t blockCount = 0;
    if (found != 0 && reader->seekTo(found) == STATUS_OK && reader->readS16(&blockCount) == STATUS_OK) {
      countAt = found;
      storedCount = blockCount;
    }
  }
  // A negative count only says that the first alpha channel holds the
  // merged transparency; the number of records is its magnitude, so -32768
  // stands for 32768 records.
  const int32_t magnitude = storedCount < 0 ? -static_cast<int32_t>(storedCount) : storedCount;
  directory->count = static_cast<uint32_t>(magnitude);
  directory->countAt = countAt;
  return STATUS_OK;
}

// The records seen through a window of the file read in large pieces: the
// directory of a document with many small layers comes in one read.
class RecordWindow {
 public:
  RecordWindow(BoundedReader* reader, int64_t size) : reader_(reader), size_(size) {}

  bool allocate() { return buffer_.allocate(static_cast<uint32_t>(size_), __LINE__); }

  // Makes the n bytes (n <= the window size) at `at` readable at *bytes.
  int32_t view(int64_t at, uint32_t n, const uint8_t** bytes) {
    if (at < start_ || at + n > start_ + filled_) {
      if (at < 0 || at > reader_->end()) return STATUS_READ_FAILED;
      const int64_t available = reader_->end() - at;
      const int64_t fill = available < size_ ? available : size_;
      if (fill < n) return STATUS_READ_FAILED;
      int32_t status = reader_->seekTo(at);
      if (status == STATUS_OK) status = reader_->read(buffer_.get(), static_cast<uint32_t>(fill));
      if (status != STATUS_OK) return status;
      start_ = at;
      filled_ = fill;
    }
    *bytes = buffer_.get() + (at - start_);
    return STATUS_OK;
  }

 private:
  BoundedReader* reader_;
  int64_t size_;
  HostBlock<uint8_t> buffer_{TAG_LAYER};
  int64_t start_ = 0;
  int64_t filled_ = 0;
};

void readRectangle(const uint8_t* bytes, int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) {
  *top = loadS32(bytes);
  *left = loadS32(bytes + 4);
  *bottom = loadS32(bytes + 8);
  *right = loadS32(bytes + 12);
}

// Fills one record at `position`; *next is where the following record begins.
int32_t readRecord(RecordWindow* window, bool large, int64_t position, LayerRecord* record, int64_t* next) {
  if (position > MAX_FILE_POSITION) return STATUS_READ_FAILED;
  const uint8_t* bytes = nullptr;
  int32_t status = window->view(position, RECORD_FIXED_BYTES, &bytes);
  if (status != STATUS_OK) return status;
  *record = LayerRecord{};
  record->filePosition = static_cast<int32_t>(position);
  readRectangle(bytes, &record->top, &record->left, &record->bottom, &record->right);
  record->channelCount = loadU16(bytes + 16);

  // The channel information: the stored lengths add up to the layer's part
  // of the channel image data.
  const int64_t entryBytes = large ? 10 : CHANNEL_INFO_ENTRY_BYTES;
  int64_t at = position + RECORD_FIXED_BYTES;
  for (uint32_t k = 0; k < record->channelCount; ++k, at += entryBytes) {
    status = window->view(at, static_cast<uint32_t>(entryBytes), &bytes);
    if (status != STATUS_OK) return status;
    const uint64_t length =
        large ? (static_cast<uint64_t>(loadU32(bytes + 2)) << 32) | loadU32(bytes + 6) : loadU32(bytes + 2);
    record->channelDataLength = addCapped(record->channelDataLength, length);
  }
  // The blend fields are passed over; the extra data length stands behind.
  const int64_t extraLengthAt = at + LAYER_RECORD_BLEND_BYTES;
  status = window->view(extraLengthAt, 2 * LENGTH_FIELD_BYTES, &bytes);
  if (status != STATUS_OK) return status;
  const uint32_t extraLength = loadU32(bytes);
  const uint32_t maskLength = loadU32(bytes + LENGTH_FIELD_BYTES);
  record->extraAt = extraLengthAt + LENGTH_FIELD_BYTES;
  record->extraLength = extraLength;
  const int64_t maskAt = record->extraAt + LENGTH_FIELD_BYTES;
  if (maskLength != 0) {
    record->hasMask = 1;
    status = window->view(maskAt, MASK_RECT_BYTES, &bytes);
    if (status != STATUS_OK) return status;
    readRectangle(bytes, &record->maskTop, &record->maskLeft, &record->maskBottom, &record->maskRight);
  }
  // Channel -3 is sized by the real user mask rectangle; it lies inside the
  // mask data only when they are long enough to hold it.
  if (maskLength >= LAYER_MASK_REAL_DATA_LENGTH) {
    record->hasRealMask = 1;
    status = window->view(maskAt + LAYER_MASK_REAL_RECT_OFFSET, MASK_RECT_BYTES, &bytes);
    if (status != STATUS_OK) return status;
    readRectangle(bytes, &record->realMaskTop, &record->realMaskLeft, &record->realMaskBottom,
                  &record->realMaskRight);
  }
  // Everything behind the mask rectangle (further mask data, blending
  // ranges, name, additional blocks) is passed over by the extra data length.
  *next = record->extraAt + extraLength;
  return STATUS_OK;
}

// The window for the records of a directory: about WINDOW_BYTES_PER_RECORD a
// record, within MIN_WINDOW_BYTES .. MAX_WINDOW_BYTES, and never more than
// the file holds behind the first record.
int64_t windowSize(const BoundedReader& reader, const LayerDirectory& directory) {
  const int64_t wanted = WINDOW_BYTES_PER_RECORD * static_cast<int64_t>(directory.count);
  int64_t size = wanted < MIN_WINDOW_BYTES   ? MIN_WINDOW_BYTES
                 : wanted > MAX_WINDOW_BYTES ? MAX_WINDOW_BYTES
                                             : wanted;
  const int64_t inFile = reader.end() - directory.countAt - LAYER_COUNT_BYTES;
  if (size > inFile) size = inFile;
  return size > 0 ? size : 1;
}

// Passes over one record, adding its stored channel data lengths to *sum;
// *next is where the following record begins.
int32_t passRecord(RecordWindow* window, bool large, int64_t position, int64_t* sum, int64_t* next) {
  if (position > MAX_FILE_POSITION) return STATUS_READ_FAILED;
  const uint8_t* bytes = nullptr;
  int32_t status = window->view(position, RECORD_FIXED_BYTES, &bytes);
  if (status != STATUS_OK) return status;
  const uint32_t channels = loadU16(bytes + 16);
  const uint32_t entryBytes = large ? 10 : CHANNEL_INFO_ENTRY_BYTES;
  const int64_t infoAt = position + RECORD_FIXED_BYTES;
  const uint32_t infoBytes = entryBytes * channels;
  // The whole channel information at once where the window holds it.
  if (window->view(infoAt, infoBytes, &bytes) == STATUS_OK) {
    for (uint32_t k = 0; k < channels; ++k, bytes += entryBytes) {
      if (sum != nullptr)
        *sum = addCapped(*sum, large ? (static_cast<uint64_t>(loadU32(bytes + 2)) << 32) | loadU32(bytes + 6)
                                     : loadU32(bytes + 2));
    }
  } else if (sum != nullptr) {
    for (uint32_t k = 0; k < channels; ++k) {
      status = window->view(infoAt + static_cast<int64_t>(entryBytes) * k, entryBytes, &bytes);
      if (status != STATUS_OK) return status;
      *sum = addCapped(*sum, large ? (static_cast<uint64_t>(loadU32(bytes + 2)) << 32) | loadU32(bytes + 6)
                                   : loadU32(bytes + 2));
    }
  }
  const int64_t extraLengthAt = infoAt + infoBytes + LAYER_RECORD_BLEND_BYTES;
  status = window->view(extraLengthAt, LENGTH_FIELD_BYTES, &bytes);
  if (status != STATUS_OK) return status;
  *next = extraLengthAt + LENGTH_FIELD_BYTES + loadU32(bytes);
  return STATUS_OK;
}

int32_t recordPass(BoundedReader* reader, LayerDirectory* directory) {
  // The layer info is found again (a few small reads); the count is the
  // caller's, the one its records were allocated for.
  LayerDirectory located{0, 0, nullptr};
  int32_t foundStatus = countPass(reader, &located);
  if (foundStatus != STATUS_OK) return foundStatus;
  directory->large = located.large;
  directory->depth = located.depth;
  directory->countAt = located.countAt;
  RecordWindow window(reader, windowSize(*reader, *directory));
  if (!window.allocate()) return STATUS_NO_MEMORY;
  int64_t position = directory->countAt + LAYER_COUNT_BYTES;
  for (uint32_t i = 0; i < directory->count; ++i) {
    int64_t next = 0;
    const int32_t status = readRecord(&window, directory->large, position, &directory->records[i], &next);
    if (status != STATUS_OK) return status;
    position = next;
  }
  // The channel image data follow the last record, layer by layer.
  for (uint32_t i = 0; i < directory->count; ++i) {
    LayerRecord& record = directory->records[i];
    record.channelDataAt = position;
    position = addCapped(position, static_cast<uint64_t>(record.channelDataLength));
  }
  return STATUS_OK;
}

int32_t fileEnd(HostFile file, int64_t* end) {
  const int32_t at = hostFileSeek(file, 0, HOST_SEEK_END);
  if (at < 0) return STATUS_READ_FAILED;
  *end = at;
  return STATUS_OK;
}

// The reported size of a layer: a rectangle with right < left (or bottom <
// top) holds no pixels and is reported as 0; an extent beyond what the
// 32-bit members hold cannot be reported.
bool reportedExtent(int64_t extent, int32_t* value) {
  if (extent < 0) extent = 0;
  if (extent > INT32_MAX) return false;
  *value = static_cast<int32_t>(extent);
  return true;
}

}  // namespace

int32_t findLayerSection(HostFile file, int32_t* position) {
  const int32_t found = currentPosition(file);
  int64_t end = 0;
  int32_t status = fileEnd(file, &end);
  BoundedReader reader(file, end);
  SectionLayout layout;
  if (status == STATUS_OK) status = locateSection(&reader, &layout);
  if (status != STATUS_OK) return status;
  *position = static_cast<int32_t>(layout.section);
  // Seek results are not examined: after a failed seek the host fails the
  // handle's reads, so a lost position shows as a short read.
  hostFileSeek(file, found, HOST_SEEK_SET);
  return STATUS_OK;
}

int32_t readLayerDirectory(HostFile file, LayerDirectory* directory) {
  const int32_t found = currentPosition(file);
  int64_t end = 0;
  int32_t status = fileEnd(file, &end);
  BoundedReader reader(file, end);
  if (status == STATUS_OK) {
    status = directory->records == nullptr ? countPass(&reader, directory) : recordPass(&reader, directory);
  }
  if (status != STATUS_OK) return status;
  hostFileSeek(file, found, HOST_SEEK_SET);
  return STATUS_OK;
}

int32_t readOneLayerRecord(HostFile file, const LayerDirectory& directory, uint32_t index,
                           LayerRecord* record) {
  if (index >= directory.count) return STATUS_BAD_PARAMETER;
  const int32_t found = currentPosition(file);
  int64_t end = 0;
  int32_t status = fileEnd(file, &end);
  if (status != STATUS_OK) return status;
  BoundedReader reader(file, end);
  RecordWindow window(&reader, windowSize(reader, directory));
  if (!window.allocate()) return STATUS_NO_MEMORY;
  // Every record is passed over to find where the channel image data begin;
  // only the requested one is read whole.
  int64_t position = directory.countAt + LAYER_COUNT_BYTES;
  int64_t earlier = 0;
  for (uint32_t i = 0; i < directory.count; ++i) {
    int64_t next = 0;
    status = i == index
                 ? readRecord(&window, directory.large, position, record, &next)
                 : passRecord(&window, directory.large, position, i < index ? &earlier : nullptr, &next);
    if (status != STATUS_OK) return status;
    position = next;
  }
  record->channelDataAt = addCapped(position, static_cast<uint64_t>(earlier));
  hostFileSeek(file, found, HOST_SEEK_SET);
  return STATUS_OK;
}

int32_t reportLayers(HostFile file, FileInfo* fileInfo, const LoadRequest* loadOptions) {
  LayerDirectory directory{0, 0, nullptr};
  int32_t status = readLayerDirectory(file, &directory);
  if (status != STATUS_OK) return status;
  fileInfo->layerCount = static_cast<int32_t>(directory.count);

  if (loadOptions == nullptr || loadOptions->layerInfo == nullptr || directory.count == 0) return STATUS_OK;
  const int32_t index = loadOptions->layerIndex;
  if (index < 0 || static_cast<uint32_t>(index) >= directory.count) return STATUS_OK;

  // Only the selected record is read whole; the others are passed over.
  HostBlock<LayerRecord> records(TAG_LAYER);
  if (!records.allocate(1, __LINE__)) return STATUS_NO_MEMORY;
  status = readOneLayerRecord(file, directory, static_cast<uint32_t>(index), records.get());
  if (status != STATUS_OK) return status;

  const LayerRecord& layer = records[0];
  int32_t width = 0;
  int32_t height = 0;
  if (!reportedExtent(static_cast<int64_t>(layer.right) - layer.left, &width) ||
      !reportedExtent(static_cast<int64_t>(layer.bottom) - layer.top, &height)) {
    return STATUS_IMAGE_TOO_LARGE;
  }
  fileInfo->width = width;
  fileInfo->height = height;
  fileInfo->imageSize =
      imageSizeFor(fileInfo->bitsPerPixel, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  loadOptions->layerInfo->left = layer.left;
  loadOptions->layerInfo->top = layer.top;
  records.release(__LINE__);
  return STATUS_OK;
}

ChannelExtent channelExtent(const LayerRecord& record, int16_t channelId) {
  if (channelId == CHANNEL_USER_MASK && record.hasMask != 0) {
    return ChannelExtent{static_cast<int64_t>(record.maskRight) - record.maskLeft,
                         static_cast<int64_t>(record.maskBottom) - record.maskTop};
  }
  if (channelId == CHANNEL_REAL_USER_MASK && record.hasRealMask != 0) {
    return ChannelExtent{static_cast<int64_t>(record.realMaskRight) - record.realMaskLeft,
                         static_cast<int64_t>(record.realMaskBottom) - record.realMaskTop};
  }
  return ChannelExtent{static_cast<int64_t>(record.right) - record.left,
                       static_cast<int64_t>(record.bottom) - record.top};
}

}  // namespace psd
