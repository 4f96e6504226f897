// Reading the name and the additional blocks of a layer record's extra data.
#include "Common/Layer/LayerExtraData.h"

#include <cstring>

#include "Common/Format/FormatConstants.h"
#include "Common/Support/ByteOrder.h"
#include "Common/Support/HostBlock.h"

namespace psd {

namespace {

constexpr uint64_t BLOCK_HEAD_BYTES = 8;  // signature and key
constexpr uint64_t NAME_PADDING = 4;
constexpr uint64_t UNIT_BYTES = 2;

bool isBlockSignature(const uint8_t* signature) {
  return std::memcmp(signature, "8BIM", 4) == 0 || std::memcmp(signature, "8B64", 4) == 0;
}

// Keys whose length takes 8 bytes in the large-document variant.
bool hasLargeLength(const uint8_t* key) {
  // Characters, not pointers: the table stays in read-only data.
  static constexpr char KEYS[][5] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                     "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const auto& k : KEYS)
    if (std::memcmp(key, k, 4) == 0) return true;
  return false;
}

// The offset of the stored name's length byte: behind the mask data and the
// blending ranges.
bool nameAt(const uint8_t* extra, uint64_t length, uint64_t* at) {
  if (length < LENGTH_FIELD_BYTES) return false;
  const uint64_t maskLength = loadU32(extra);
  const uint64_t rangesLengthAt = LENGTH_FIELD_BYTES + maskLength;
  if (rangesLengthAt + LENGTH_FIELD_BYTES > length) return false;
  *at = rangesLengthAt + LENGTH_FIELD_BYTES + loadU32(extra + rangesLengthAt);
  return *at < length;
}

bool blockStartsAt(const uint8_t* extra, uint64_t length, uint64_t at) {
  return at + BLOCK_HEAD_BYTES + LENGTH_FIELD_BYTES <= length && isBlockSignature(extra + at);
}

// The first of the offsets at which a block starts, or `last`.
uint64_t firstBlockOf(const uint8_t* extra, uint64_t length, uint64_t padded4, uint64_t padded2,
                      uint64_t last) {
  if (blockStartsAt(extra, length, padded4)) return padded4;
  if (blockStartsAt(extra, length, padded2)) return padded2;
  return last;
}

uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

bool findAdditionalBlock(const uint8_t* extra, uint64_t length, bool large, const char* key,
                         AdditionalBlock* block) {
  uint64_t at = 0;
  if (!nameAt(extra, length, &at)) return false;
  // The name is padded to 4 bytes; some writers pad it less.
  const uint64_t nameBytes = 1 + uint64_t{extra[at]};
  uint64_t next = firstBlockOf(extra, length, at + roundUp(nameBytes, NAME_PADDING),
                               at + roundUp(nameBytes, 2), at + nameBytes);
  while (blockStartsAt(extra, length, next)) {
    const uint8_t* head = extra + next;
    uint64_t dataAt = next + BLOCK_HEAD_BYTES;
    uint64_t dataLength = 0;
    if (large && hasLargeLength(head + 4)) {
      if (dataAt + 8 > length) return false;
      dataLength = (static_cast<uint64_t>(loadU32(extra + dataAt)) << 32) | loadU32(extra + dataAt + 4);
      dataAt += 8;
    } else {
      dataLength = loadU32(extra + dataAt);
      dataAt += LENGTH_FIELD_BYTES;
    }
    if (dataLength > length - dataAt) return false;
    if (std::memcmp(head + 4, key, 4) == 0) {
      block->dataAt = dataAt;
      block->length = dataLength;
      return true;
    }
    // Blocks are padded to an even length, mostly to 4; the next signature
    // says which.
    const uint64_t unpadded = dataAt + dataLength;
    next = firstBlockOf(extra, length, roundUp(unpadded, 4), roundUp(unpadded, 2), unpadded);
  }
  return false;
}

void layerNameFrom(const uint8_t* extra, uint64_t length, bool large, char16_t* name, uint32_t capacity) {
  if (capacity == 0) return;
  name[0] = 0;
  const uint64_t room = capacity - 1;
  AdditionalBlock unicode;
  if (findAdditionalBlock(extra, length, large, "luni", &unicode) && unicode.length >= LENGTH_FIELD_BYTES) {
    const uint8_t* units = extra + unicode.dataAt + LENGTH_FIELD_BYTES;
    // The stored count, within the block and within the host's record.
    uint64_t count = loadU32(extra + unicode.dataAt);
    const uint64_t fits = (unicode.length - LENGTH_FIELD_BYTES) / UNIT_BYTES;
    if (count > fits) count = fits;
    if (count > room) count = room;
    for (uint64_t i = 0; i < count; ++i) name[i] = static_cast<char16_t>(loadU16(units + UNIT_BYTES * i));
    // Writers often count a terminator of their own.
    while (count > 0 && name[count - 1] == 0) --count;
    name[count] = 0;
    return;
  }
  uint64_t at = 0;
  if (!nameAt(extra, length, &at)) return;
  uint64_t count = extra[at];
  if (count > room) count = room;
  if (count > length - at - 1) count = length - at - 1;
  // The stored name ends at its length or at the first zero byte (saving
  // stores 255 as the length of every name and pads the text with zeros).
  uint64_t n = 0;
  for (; n < count && extra[at + 1 + n] != 0; ++n) name[n] = extra[at + 1 + n];
  name[n] = 0;
}

int32_t readLayerName(BoundedReader* reader, const LayerRecord& record, bool large, char16_t* name,
                      uint32_t capacity) {
  if (capacity == 0) return STATUS_OK;
  name[0] = 0;
  if (record.extraLength == 0 || record.extraAt > reader->end() ||
      record.extraLength > reader->end() - record.extraAt) {
    return STATUS_OK;
  }
  HostBlock<uint8_t> extra(TAG_LAYER);
  if (!extra.allocate(record.extraLength, __LINE__)) return STATUS_NO_MEMORY;
  int32_t status = reader->seekTo(record.extraAt);
  if (status == STATUS_OK) status = reader->read(extra.get(), record.extraLength);
  if (status != STATUS_OK) return status;
  layerNameFrom(extra.get(), record.extraLength, large, name, capacity);
  extra.release(__LINE__);
  return STATUS_OK;
}

}  // namespace psd
