// The layer records and the positions of their channels, read for composing.
#include "Common/Compose/ComposeLayers.h"

#include <algorithm>
#include <cstring>

#include "Common/Compose/LayerExtraInfo.h"
#include "Common/Support/Sizes.h"

namespace psd {
namespace {

constexpr uint32_t key(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

constexpr int16_t ID_TRANSPARENCY = -1;
constexpr int16_t ID_USER_MASK = -2;
constexpr int16_t ID_REAL_USER_MASK = -3;
// The layer flags bit that hides a layer.
constexpr uint8_t LAYER_FLAG_HIDDEN = 0x02;
// A channel's stored data starts with its 2-byte compression word.
constexpr int64_t COMPRESSION_WORD_BYTES = 2;

uint32_t extent(int32_t from, int32_t to) {
  return to > from ? static_cast<uint32_t>(static_cast<int64_t>(to) - from) : 0;
}

// A section or channel length: 8 bytes in the large-document variant.
int32_t readLength(BoundedReader* reader, bool large, uint64_t* length) {
  if (large) return reader->readU64(length);
  uint32_t shortLength = 0;
  const int32_t status = reader->readU32(&shortLength);
  *length = shortLength;
  return status;
}

// Where one channel of a record lies, relative to the start of the channel
// image data, before that start is known.
struct Found {
  bool present;
  int64_t offset;
  int64_t length;
};

class LayerInfoReader {
 public:
  LayerInfoReader(BoundedReader* reader, uint32_t colourChannels, bool large, ComposeLayers* layers)
      : reader_(reader), colourChannels_(colourChannels), large_(large), layers_(layers) {}

  // The layer count, the records and the channel positions, from the
  // reader's position up to end.
  int32_t read(int64_t end) {
    int16_t stored = 0;
    int32_t status = reader_->readS16(&stored);
    if (status != STATUS_OK) return status;
    // A negative count says the first alpha channel holds the composite's
    // transparency; the count is its magnitude.
    const uint32_t count =
        stored < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(stored)) : static_cast<uint32_t>(stored);
    if (count == 0) return STATUS_OK;
    if (!layers_->records.allocate(count, __LINE__)) return STATUS_NO_MEMORY;
    if (!layers_->channels.allocate(count * COMPOSE_CHANNEL_SLOTS, __LINE__)) return STATUS_NO_MEMORY;
    int64_t channelBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
      status = readRecord(i, end, &channelBytes);
      if (status != STATUS_OK) return status;
    }
    const int64_t channelStart = reader_->position();
    for (uint32_t i = 0; i < count * COMPOSE_CHANNEL_SLOTS; ++i) {
      status = locate(&layers_->channels[i], channelStart);
      if (status != STATUS_OK) return status;
    }
    layers_->count = count;
    return STATUS_OK;
  }

 private:
  int32_t readRecord(uint32_t index, int64_t end, int64_t* channelBytes) {
    ComposeRecord& record = layers_->records[index];
    std::memset(&record, 0, sizeof record);
    int32_t status = reader_->readS32(&record.top);
    if (status == STATUS_OK) status = reader_->readS32(&record.left);
    if (status == STATUS_OK) status = reader_->readS32(&record.bottom);
    if (status == STATUS_OK) status = reader_->readS32(&record.right);
    uint16_t channelCount = 0;
    if (status == STATUS_OK) status = reader_->readU16(&channelCount);
    if (status != STATUS_OK) return status;

    Found found[COMPOSE_CHANNEL_SLOTS + 1] = {};  // the last: the real user mask
    for (uint32_t c = 0; c < channelCount; ++c) {
      int16_t id = 0;
      uint64_t length = 0;
      status = reader_->readS16(&id);
      if (status == STATUS_OK) status = readLength(reader_, large_, &length);
      if (status != STATUS_OK) return status;
      // The channels' data lies in the file: a length beyond it is refused
      // before the sum of the lengths can overflow.
      if (length > static_cast<uint64_t>(reader_->end())) return STATUS_READ_FAILED;
      int32_t slot = -1;
      if (id >= 0 && static_cast<uint32_t>(id) < colourChannels_) slot = id;
      if (id == ID_TRANSPARENCY) slot = COMPOSE_TRANSPARENCY;
      if (id == ID_USER_MASK) slot = COMPOSE_MASK;
      if (id == ID_REAL_USER_MASK) slot = COMPOSE_CHANNEL_SLOTS;
      if (slot >= 0) found[slot] = Found{true, *channelBytes, static_cast<int64_t>(length)};
      *channelBytes += static_cast<int64_t>(length);
      if (*channelBytes > reader_->end()) return STATUS_READ_FAILED;
    }

    uint8_t blend[4];
    uint32_t blendKey = 0;
    uint8_t settings[4];  // opacity, clipping, flags, filler
    status = reader_->read(blend, 4);
    if (status == STATUS_OK) status = reader_->readU32(&blendKey);
    if (status == STATUS_OK) status = reader_->read(settings, 4);
    uint32_t extraLength = 0;
    if (status == STATUS_OK) status = reader_->readU32(&extraLength);
    if (status != STATUS_OK) return status;
    const int64_t extraEnd = reader_->position() + extraLength;
    if (extraEnd > end) return STATUS_READ_FAILED;
    LayerExtraInfo extra;
    status = readLayerExtraInfo(reader_, extraEnd, &extra, large_);
    if (status == STATUS_OK) status = reader_->seekTo(extraEnd);
    if (status != STATUS_OK) return status;

    record.blendKey = blendKey;
    record.sectionBlendKey = extra.sectionBlendKey;
    record.sectionType = extra.sectionType;
    record.opacity = settings[0];
    record.fillOpacity = extra.fillOpacity;
    record.clipping = settings[1] != 0;
    record.clippedBlendApart = extra.clippedBlendApart;
    record.visible = (settings[2] & LAYER_FLAG_HIDDEN) == 0;
    const uint32_t width = extent(record.left, record.right);
    const uint32_t height = extent(record.top, record.bottom);
    record.hasPixels = record.sectionType == SECTION_NONE && width > 0 && height > 0 && !extra.adjustment;

    ComposeChannel* channels = &layers_->channels[index * COMPOSE_CHANNEL_SLOTS];
    for (uint32_t slot = 0; slot < COMPOSE_MASK; ++slot) {
      if (!found[slot].present || !record.hasPixels) continue;
      channels[slot] = ComposeChannel{
          true, 0, found[slot].offset, found[slot].length, record.top, record.left, width, height};
    }
    chooseMask(record, extra, found[COMPOSE_MASK], found[COMPOSE_CHANNEL_SLOTS], &channels[COMPOSE_MASK]);
    return STATUS_OK;
  }

  // The user mask as the layer's mask: the real user mask (channel -3)
  // where its flags say parameters were applied, else channel -2; none
  // where the mask is disabled.
  static void chooseMask(ComposeRecord& record, const LayerExtraInfo& extra, const Found& user,
                         const Found& real, ComposeChannel* channel) {
    if (!extra.hasMaskData || (extra.maskFlags & MASK_FLAG_DISABLED) != 0) return;
    const bool useReal = extra.hasRealMaskData && (extra.realFlags & MASK_FLAG_PARAMETERS_APPLIED) != 0;
    const Found& chosen = useReal ? real : user;
    if (!chosen.present) return;
    ComposeMask& mask = record.mask;
    mask.top = useReal ? extra.realTop : extra.maskTop;
    mask.left = useReal ? extra.realLeft : extra.maskLeft;
    mask.bottom = useReal ? extra.realBottom : extra.maskBottom;
    mask.right = useReal ? extra.realRight : extra.maskRight;
    const uint32_t width = extent(mask.left, mask.right);
    const uint32_t height = extent(mask.top, mask.bottom);
    if ((extra.maskFlags & MASK_FLAG_RELATIVE) != 0) {
      mask.top = clampAdd(mask.top, record.top);
      mask.left = clampAdd(mask.left, record.left);
      mask.bottom = static_cast<int32_t>(clampSum(mask.top, height));
      mask.right = static_cast<int32_t>(clampSum(mask.left, width));
    }
    mask.defaultColour = (useReal ? extra.realDefault : extra.maskDefault) != 0 ? 255 : 0;
    mask.density = extra.density;
    mask.present = true;
    *channel = ComposeChannel{true,
                              0,
                              chosen.offset,
                              chosen.length,
                              mask.top,
                              mask.left,
                              extent(mask.left, mask.right),
                              extent(mask.top, mask.bottom)};
  }

  static int32_t clampAdd(int32_t a, int32_t b) { return static_cast<int32_t>(clampSum(a, b)); }
  static int64_t clampSum(int64_t a, int64_t b) {
    const int64_t sum = a + b;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < INT32_MIN) return INT32_MIN;
    return sum;
  }

  // Turns a channel's relative offset into its position, and reads its
  // compression word. A channel without data or without area is dropped.
  int32_t locate(ComposeChannel* channel, int64_t channelStart) {
    if (!channel->present) return STATUS_OK;
    if (channel->length < COMPRESSION_WORD_BYTES || channel->width == 0 || channel->height == 0) {
      channel->present = false;
      return STATUS_OK;
    }
    int32_t status = reader_->seekTo(channelStart + channel->data);
    if (status == STATUS_OK) status = reader_->readU16(&channel->compression);
    if (status != STATUS_OK) return status;
    if (channel->compression > CHANNEL_ZIP_PREDICTION) return STATUS_BAD_FORMAT;
    channel->data = reader_->position();
    channel->length -= COMPRESSION_WORD_BYTES;
    return STATUS_OK;
  }

  BoundedReader* reader_;
  uint32_t colourChannels_;
  bool large_;
  ComposeLayers* layers_;
};

bool atBlockSignature(BoundedReader* reader, int64_t position) {
  uint8_t signature[4];
  return reader->seekTo(position) == STATUS_OK && reader->read(signature, 4) == STATUS_OK &&
         signature[0] == '8' && signature[1] == 'B';
}

// The section's additional information behind the layer info and the
// global layer mask info: the position and end of a 16- or 32-bit layer
// block's layer info, or false.
bool findDeepLayerBlock(BoundedReader* reader, int64_t sectionEnd, bool large, int64_t* start, int64_t* end) {
  uint32_t globalMaskLength = 0;
  if (reader->readU32(&globalMaskLength) != STATUS_OK || reader->skip(globalMaskLength) != STATUS_OK)
    return false;
  int64_t at = reader->position();
  while (at + 12 <= sectionEnd) {
    uint32_t blockKey = 0;
    uint64_t length = 0;
    if (!atBlockSignature(reader, at)) return false;
    if (reader->readU32(&blockKey) != STATUS_OK ||
        readLength(reader, large && hasLargeBlockLength(blockKey), &length) != STATUS_OK) {
      return false;
    }
    const int64_t data = reader->position();
    if (data > sectionEnd || length > static_cast<uint64_t>(sectionEnd - data)) return false;
    const int64_t blockEnd = data + static_cast<int64_t>(length);
    if (blockKey == key("Lr16") || blockKey == key("Lr32")) {
      *start = data;
      *end = blockEnd;
      return true;
    }
    // Block lengths are rounded to 4 by some writers, to 2 by others.
    at = blockEnd;
    if (!atBlockSignature(reader, at)) at = data + (static_cast<int64_t>(length) + 3) / 4 * 4;
  }
  return false;
}

}  // namespace

int32_t readComposeLayers(BoundedReader* reader, const PsdHeader& header, int64_t layerSection,
                          uint32_t colourChannels, ComposeLayers* layers) {
  const bool large = header.isLargeDocument();
  layers->count = 0;
  uint64_t sectionLength = 0;
  int32_t status = reader->seekTo(layerSection);
  if (status == STATUS_OK) status = readLength(reader, large, &sectionLength);
  if (status != STATUS_OK) return status;
  if (sectionLength == 0) return STATUS_OK;
  // The section lies in the file; a longer one is cut to it, so that no
  // sum of positions overflows.
  const int64_t sectionEnd =
      reader->position() +
      static_cast<int64_t>(std::min<uint64_t>(sectionLength, static_cast<uint64_t>(reader->remaining())));
  uint64_t infoLength = 0;
  status = readLength(reader, large, &infoLength);
  if (status != STATUS_OK) return status;
  int64_t start = reader->position();
  if (start > sectionEnd || infoLength > static_cast<uint64_t>(sectionEnd - start)) return STATUS_READ_FAILED;
  int64_t end = start + static_cast<int64_t>(infoLength);
  if (infoLength < 2) {
    if (reader->seekTo(end) != STATUS_OK || !findDeepLayerBlock(reader, sectionEnd, large, &start, &end))
      return STATUS_OK;
  }
  status = reader->seekTo(start);
  if (status != STATUS_OK) return status;
  return LayerInfoReader(reader, colourChannels, large, layers).read(end);
}

}  // namespace psd
