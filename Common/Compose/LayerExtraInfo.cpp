// Layer mask data and additional layer information of one layer record.
#include "Common/Compose/LayerExtraInfo.h"

#include <cstring>

#include "Common/Format/FormatConstants.h"

namespace psd {
namespace {

constexpr uint32_t key(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

constexpr uint32_t MASK_BASIC_BYTES = 20;
constexpr uint32_t MASK_REAL_BYTES = 36;

// Blocks of adjustment layers: what they show is computed from the layers
// below, not stored as pixels. Fill layers (solid colour, gradient, pattern)
// are not among them: where they store pixels, those are the rendered fill,
// and where they do not, their rectangle is empty.
constexpr uint32_t ADJUSTMENT_KEYS[] = {key("levl"), key("curv"), key("brit"), key("blnc"), key("hue "),
                                        key("hue2"), key("selc"), key("mixr"), key("grdm"), key("phfl"),
                                        key("expA"), key("vibA"), key("thrs"), key("post"), key("nvrt"),
                                        key("blwh"), key("clrL")};

constexpr uint32_t LARGE_LENGTH_KEYS[] = {key("LMsk"), key("Lr16"), key("Lr32"), key("Layr"), key("Mt16"),
                                          key("Mt32"), key("Mtrn"), key("Alph"), key("FMsk"), key("lnk2"),
                                          key("FEid"), key("FXid"), key("PxSD")};

bool isAdjustmentKey(uint32_t k) {
  for (const uint32_t a : ADJUSTMENT_KEYS)
    if (a == k) return true;
  return false;
}

int32_t readRect(BoundedReader* reader, int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) {
  int32_t status = reader->readS32(top);
  if (status == STATUS_OK) status = reader->readS32(left);
  if (status == STATUS_OK) status = reader->readS32(bottom);
  if (status == STATUS_OK) status = reader->readS32(right);
  return status;
}

// Mask parameters: a flags byte, then the user mask density (bit 0), user
// feather (bit 1, 8 bytes), vector mask density (bit 2), vector feather
// (bit 3).
int32_t readMaskParameters(BoundedReader* reader, int64_t end, LayerExtraInfo* info) {
  if (reader->position() + 1 > end) return STATUS_OK;
  uint8_t which = 0;
  int32_t status = reader->read(&which, 1);
  if (status != STATUS_OK) return status;
  bool haveDensity = false;
  const uint32_t sizes[4] = {1, 8, 1, 8};
  for (uint32_t bit = 0; bit < 4; ++bit) {
    if ((which & (1u << bit)) == 0) continue;
    if (reader->position() + sizes[bit] > end) return STATUS_OK;
    if (sizes[bit] == 1) {
      uint8_t density = 255;
      status = reader->read(&density, 1);
      if (status != STATUS_OK) return status;
      if (!haveDensity) info->density = density;
      haveDensity = true;
    } else {
      status = reader->skip(8);
      if (status != STATUS_OK) return status;
    }
  }
  return STATUS_OK;
}

// The rectangle, default colour and flags; 36 bytes or more also the real
// flags, real default colour and real rectangle; then the parameters where
// the flags say so.
int32_t readMaskData(BoundedReader* reader, int64_t extraEnd, LayerExtraInfo* info) {
  uint32_t length = 0;
  int32_t status = reader->readU32(&length);
  if (status != STATUS_OK) return status;
  const int64_t end = reader->position() + length;
  if (end > extraEnd) return STATUS_READ_FAILED;
  if (length >= MASK_BASIC_BYTES) {
    info->hasMaskData = true;
    status = readRect(reader, &info->maskTop, &info->maskLeft, &info->maskBottom, &info->maskRight);
    if (status == STATUS_OK) status = reader->read(&info->maskDefault, 1);
    if (status == STATUS_OK) status = reader->read(&info->maskFlags, 1);
    if (status == STATUS_OK && length >= MASK_REAL_BYTES) {
      info->hasRealMaskData = true;
      status = reader->read(&info->realFlags, 1);
      if (status == STATUS_OK) status = reader->read(&info->realDefault, 1);
      if (status == STATUS_OK)
        status = readRect(reader, &info->realTop, &info->realLeft, &info->realBottom, &info->realRight);
    }
    if (status == STATUS_OK && (info->maskFlags & MASK_FLAG_PARAMETERS_APPLIED) != 0)
      status = readMaskParameters(reader, end, info);
    if (status != STATUS_OK) return status;
  }
  return reader->seekTo(end);
}

// The section divider type and, for 12 bytes or more, its blend key behind
// a signature.
int32_t readSectionDivider(BoundedReader* reader, uint32_t length, LayerExtraInfo* info) {
  if (length < 4) return STATUS_OK;
  uint32_t type = 0;
  int32_t status = reader->readU32(&type);
  if (status != STATUS_OK) return status;
  info->sectionType = type <= 3 ? static_cast<uint8_t>(type) : 0;
  if (length >= 12) {
    uint32_t signature = 0;
    status = reader->readU32(&signature);
    if (status == STATUS_OK) status = reader->readU32(&info->sectionBlendKey);
  }
  return status;
}

}  // namespace

bool hasLargeBlockLength(uint32_t blockKey) {
  for (const uint32_t k : LARGE_LENGTH_KEYS)
    if (k == blockKey) return true;
  return false;
}

int32_t readLayerExtraInfo(BoundedReader* reader, int64_t extraEnd, LayerExtraInfo* info, bool large) {
  std::memset(info, 0, sizeof *info);
  info->density = 255;
  info->fillOpacity = 255;
  int32_t status = readMaskData(reader, extraEnd, info);
  if (status != STATUS_OK) return status;
  uint32_t rangesLength = 0;
  status = reader->readU32(&rangesLength);
  if (status != STATUS_OK) return status;
  if (reader->position() + rangesLength > extraEnd) return STATUS_READ_FAILED;
  status = reader->skip(rangesLength);
  if (status != STATUS_OK) return status;
  // The name: a length byte and the text, padded to a multiple of 4.
  uint8_t nameLength = 0;
  status = reader->read(&nameLength, 1);
  if (status != STATUS_OK) return status;
  const int64_t padded = (static_cast<int64_t>(nameLength) + 1 + 3) / 4 * 4;
  if (reader->position() - 1 + padded > extraEnd) return STATUS_OK;
  status = reader->skip(padded - 1);
  if (status != STATUS_OK) return status;

  // Additional layer information: signature, key, length, data. A block
  // without its signature, or one that runs past the extra data, ends the
  // walk; a failed read ends the load.
  while (reader->position() + 12 <= extraEnd) {
    uint8_t signature[4];
    uint32_t blockKey = 0;
    uint64_t length = 0;
    status = reader->read(signature, 4);
    if (status != STATUS_OK) return status;
    if (signature[0] != '8' || signature[1] != 'B') break;
    status = reader->readU32(&blockKey);
    if (status == STATUS_OK && large && hasLargeBlockLength(blockKey)) {
      status = reader->readU64(&length);
    } else if (status == STATUS_OK) {
      uint32_t shortLength = 0;
      status = reader->readU32(&shortLength);
      length = shortLength;
    }
    if (status != STATUS_OK) return status;
    const int64_t data = reader->position();
    // extraEnd lies within the file, so a length beyond what is left of it
    // ends the walk before any sum can overflow.
    if (data > extraEnd || length > static_cast<uint64_t>(extraEnd - data)) break;
    if (blockKey == key("lsct") || blockKey == key("lsdk")) {
      // The nested-section block stands for a divider inside a divider.
      status = readSectionDivider(reader, static_cast<uint32_t>(length), info);
    } else if (blockKey == key("iOpa") && length >= 1) {
      status = reader->read(&info->fillOpacity, 1);
    } else if (blockKey == key("clbl") && length >= 1) {
      uint8_t blend = 1;
      status = reader->read(&blend, 1);
      info->clippedBlendApart = blend == 0;
    } else if (isAdjustmentKey(blockKey)) {
      info->adjustment = true;
    }
    if (status != STATUS_OK) return status;
    // Some writers pad a block's data to an even length without counting
    // the pad byte.
    int64_t next = data + static_cast<int64_t>(length);
    if (length % 2 != 0 && next + 12 < extraEnd) {
      uint8_t probe = 0;
      status = reader->seekTo(next);
      if (status == STATUS_OK) status = reader->read(&probe, 1);
      if (status != STATUS_OK) return status;
      if (probe != '8') ++next;
    }
    status = reader->seekTo(next);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace psd
