// The layer directory: finds the layer and mask section, counts its layer
// records and reads the fixed fields of each record; and the layer report
// that ends fltInfo.
//
// Every length read from the file is untrusted. Positions are worked out in
// 64-bit arithmetic; a position that a 32-bit file offset cannot express lies
// beyond anything the host can read, so reaching for it is a short read.
#include "Common/Layer/LayerDirectory.h"
#include "Common/Format/FormatConstants.h"

#include "Common/Format/PsdHeader.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"

namespace psd {

namespace {

// The 26-byte file header comes first; the colour-mode data length follows it.
constexpr int32_t COLOR_MODE_LENGTH_OFFSET = 26;
// The section length, the layer info length and the layer count precede the
// first record.
constexpr int64_t FIRST_RECORD_OFFSET = 10;
// The layer info length field and the 2-byte layer count behind it.
constexpr int32_t LAYER_INFO_LENGTH_BYTES = 4;
constexpr uint32_t LAYER_COUNT_BYTES = 2;
// top, left, bottom, right and the channel count.
constexpr int64_t RECORD_FIXED_BYTES = 18;
constexpr int32_t MASK_RECT_BYTES = 16;

bool fitsFilePosition(int64_t position) { return position >= 0 && position <= MAX_FILE_POSITION; }

// The position the caller had, put back after a successful pass. Seek
// results are not examined: after a failed seek the host fails the
// handle's reads, so a lost position shows as a short read.
int32_t restorePosition(HostFile file, int32_t position) {
  hostFileSeek(file, position, HOST_SEEK_SET);
  return STATUS_OK;
}

// Walks from offset 26 over the colour-mode data and the image resources;
// *position is the first byte behind them. Leaves the file position wherever
// the walk ended.
int32_t locateSection(HostFile file, int64_t* position) {
  hostFileSeek(file, COLOR_MODE_LENGTH_OFFSET, HOST_SEEK_SET);
  uint32_t colorModeLength = 0;
  int32_t status = readU32(file, &colorModeLength);
  if (status != STATUS_OK) return status;
  const int64_t resourcesLengthAt = COLOR_MODE_LENGTH_OFFSET + LENGTH_FIELD_BYTES + colorModeLength;
  if (!fitsFilePosition(resourcesLengthAt)) return STATUS_READ_FAILED;
  hostFileSeek(file, static_cast<int32_t>(colorModeLength), HOST_SEEK_CURRENT);

  uint32_t resourcesLength = 0;
  status = readU32(file, &resourcesLength);
  if (status != STATUS_OK) return status;
  const int64_t sectionAt = resourcesLengthAt + LENGTH_FIELD_BYTES + resourcesLength;
  if (!fitsFilePosition(sectionAt)) return STATUS_READ_FAILED;
  hostFileSeek(file, static_cast<int32_t>(resourcesLength), HOST_SEEK_CURRENT);
  *position = sectionAt;
  return STATUS_OK;
}

int32_t countPass(HostFile file, int64_t section, LayerDirectory* directory) {
  hostFileSeek(file, static_cast<int32_t>(section), HOST_SEEK_SET);
  uint32_t sectionLength = 0;
  int32_t status = readU32(file, &sectionLength);
  if (status != STATUS_OK) return status;
  if (sectionLength == 0) {
    directory->sectionLength = 0;
    directory->count = 0;
    return STATUS_OK;
  }
  // The layer info length is passed over unread: the count is taken from the
  // two bytes behind it even when that length is 0. Only a section too short
  // to hold those two bytes (4 bytes: the layer info length alone) has no
  // count; reading on would take the image data's compression word for one.
  uint32_t count = 0;
  if (sectionLength >= LAYER_INFO_LENGTH_BYTES + LAYER_COUNT_BYTES) {
    hostFileSeek(file, LAYER_INFO_LENGTH_BYTES, HOST_SEEK_CURRENT);
    int16_t storedCount = 0;
    status = readS16(file, &storedCount);
    if (status != STATUS_OK) return status;
    // A negative count only says that the first alpha channel holds the
    // merged transparency; the number of records is its magnitude, so -32768
    // stands for 32768 records.
    const int32_t magnitude = storedCount < 0 ? -static_cast<int32_t>(storedCount) : storedCount;
    count = static_cast<uint32_t>(magnitude);
  }
  directory->sectionLength = static_cast<int32_t>(sectionLength);
  directory->count = count;
  return STATUS_OK;
}

int32_t readRectangle(HostFile file, int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) {
  int32_t status = readS32(file, top);
  if (status == STATUS_OK) status = readS32(file, left);
  if (status == STATUS_OK) status = readS32(file, bottom);
  if (status == STATUS_OK) status = readS32(file, right);
  return status;
}

// Fills one record at `position`; *next is where the following record begins.
int32_t readRecord(HostFile file, int64_t position, LayerRecord* record, int64_t* next) {
  hostFileSeek(file, static_cast<int32_t>(position), HOST_SEEK_SET);
  record->filePosition = static_cast<int32_t>(position);
  int32_t status = readRectangle(file, &record->top, &record->left, &record->bottom, &record->right);
  if (status == STATUS_OK) status = readU16(file, &record->channelCount);
  if (status != STATUS_OK) return status;

  // The channel information and the blend fields are passed over; the
  // extra data length stands behind them.
  const int64_t skipped =
      static_cast<int64_t>(CHANNEL_INFO_ENTRY_BYTES) * record->channelCount + LAYER_RECORD_BLEND_BYTES;
  const int64_t extraLengthAt = position + RECORD_FIXED_BYTES + skipped;
  const int64_t extraAt = extraLengthAt + LENGTH_FIELD_BYTES;
  if (!fitsFilePosition(extraAt)) return STATUS_READ_FAILED;
  hostFileSeek(file, static_cast<int32_t>(skipped), HOST_SEEK_CURRENT);
  uint32_t extraLength = 0;
  status = readU32(file, &extraLength);
  if (status != STATUS_OK) return status;

  uint32_t maskLength = 0;
  status = readU32(file, &maskLength);
  if (status != STATUS_OK) return status;
  record->hasMask = 0;
  record->maskTop = 0;
  record->maskLeft = 0;
  record->maskBottom = 0;
  record->maskRight = 0;
  record->hasRealMask = 0;
  record->realMaskTop = 0;
  record->realMaskLeft = 0;
  record->realMaskBottom = 0;
  record->realMaskRight = 0;
  if (maskLength != 0) {
    record->hasMask = 1;
    status =
        readRectangle(file, &record->maskTop, &record->maskLeft, &record->maskBottom, &record->maskRight);
    if (status != STATUS_OK) return status;
  }
  // Channel -3 is sized by the real user mask rectangle; it lies inside the
  // mask data only when they are long enough to hold it.
  if (maskLength >= LAYER_MASK_REAL_DATA_LENGTH) {
    record->hasRealMask = 1;
    hostFileSeek(file, LAYER_MASK_REAL_RECT_OFFSET - MASK_RECT_BYTES, HOST_SEEK_CURRENT);
    status = readRectangle(file, &record->realMaskTop, &record->realMaskLeft, &record->realMaskBottom,
                           &record->realMaskRight);
    if (status != STATUS_OK) return status;
  }
  // Everything behind the mask rectangle (further mask data, blending
  // ranges, name, additional blocks) is passed over by the extra data length.
  *next = extraAt + extraLength;
  return STATUS_OK;
}

int32_t recordPass(HostFile file, int64_t section, LayerDirectory* directory) {
  int64_t position = section + FIRST_RECORD_OFFSET;
  for (uint32_t i = 0; i < directory->count; ++i) {
    // A record that would start where no 32-bit offset reaches cannot be
    // read: the file ends before it.
    if (!fitsFilePosition(position)) return STATUS_READ_FAILED;
    int64_t next = 0;
    const int32_t status = readRecord(file, position, &directory->records[i], &next);
    if (status != STATUS_OK) return status;
    position = next;
  }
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
  int64_t section = 0;
  const int32_t status = locateSection(file, &section);
  if (status != STATUS_OK) return status;
  *position = static_cast<int32_t>(section);
  return restorePosition(file, found);
}

int32_t readLayerDirectory(HostFile file, LayerDirectory* directory) {
  const int32_t found = currentPosition(file);
  int32_t section = 0;
  int32_t status = findLayerSection(file, &section);
  if (status != STATUS_OK) return status;
  status = directory->records == nullptr ? countPass(file, section, directory)
                                         : recordPass(file, section, directory);
  if (status != STATUS_OK) return status;
  return restorePosition(file, found);
}

int32_t reportLayers(HostFile file, FileInfo* fileInfo, const LoadRequest* loadOptions) {
  LayerDirectory directory{0, 0, nullptr};
  int32_t status = readLayerDirectory(file, &directory);
  if (status != STATUS_OK) return status;
  fileInfo->layerCount = static_cast<int32_t>(directory.count);

  if (loadOptions == nullptr || loadOptions->layerInfo == nullptr || directory.count == 0) return STATUS_OK;
  const int32_t index = loadOptions->layerIndex;
  if (index < 0 || static_cast<uint32_t>(index) >= directory.count) return STATUS_OK;

  HostBlock<LayerRecord> records(TAG_LAYER);
  if (!records.allocate(directory.count, __LINE__)) return STATUS_NO_MEMORY;
  directory.records = records.get();
  status = readLayerDirectory(file, &directory);
  if (status != STATUS_OK) return status;

  const LayerRecord& layer = records[static_cast<uint32_t>(index)];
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
