/*
 * Works out which stored channel behind the colour channels serves as the composite's
 * transparency, by walking two file sections in order through one BoundedReader.
 * findCompositeTransparency first assumes the first extra channel, then seeks past the header and
 * the colour-mode data. readAlphaIdentifiers walks the image resources and must run first, because
 * it leaves the reader on the length field where readMergedTransparency starts. Both walks only
 * collect facts in SectionFacts; the decision is made from those facts at the end.
 */
#include "Common/Psd/MergedTransparency.h"

#include "Common/Format/FormatConstants.h"
#include "Common/Support/BoundedReader.h"

namespace psd {
namespace {

constexpr uint16_t RESOURCE_ID_ALPHA_IDENTIFIERS = 1053;
// Alpha identifiers looked at; a file has at most 56 channels.
constexpr uint32_t MAX_ALPHA_IDENTIFIERS = 64;
constexpr uint8_t LARGE_BLOCK_SIGNATURE[4] = {'8', 'B', '6', '4'};

// The defaults mean "nothing found", so a file without the resource or the blocks needs no special
// case.
struct SectionFacts {
  bool mergedTransparency = false;
  uint32_t identifierCount = 0;  // entries of resource 1053
  int32_t zeroEntry = -1;        // the first entry 0, or -1
  bool identifiersPresent = false;
};

bool sameKey(const uint8_t* a, const char* b) {
  return a[0] == static_cast<uint8_t>(b[0]) && a[1] == static_cast<uint8_t>(b[1]) &&
         a[2] == static_cast<uint8_t>(b[2]) && a[3] == static_cast<uint8_t>(b[3]);
}

bool sameSignature(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// The global blocks whose length a large document stores in 8 bytes.
bool hasLongLength(const uint8_t* key) {
  // Characters, not pointers to them, so the table sits in read-only data.
  static constexpr char keys[][5] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                     "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const char* k : keys) {
    if (sameKey(key, k)) return true;
  }
  return false;
}

// Widens both field sizes to 64 bits, so callers check either kind against the section with the
// same comparison.
int32_t readLength(BoundedReader* reader, bool wide, uint64_t* length) {
  if (wide) return reader->readU64(length);
  uint32_t value = 0;
  const int32_t status = reader->readU32(&value);
  *length = value;
  return status;
}

// Resource 1053 among the image resources; the reader stands at the
// section's length field and ends behind the section.
int32_t readAlphaIdentifiers(BoundedReader* reader, SectionFacts* facts) {
  uint32_t length = 0;
  int32_t status = reader->readU32(&length);
  if (status != STATUS_OK) return status;
  const int64_t end = reader->position() + length;
  // The smallest entry takes 12 bytes: signature 4, id 2, an empty name with its pad 2, size 4. A
  // shorter tail is not parsed.
  while (reader->position() + 12 <= end) {
    uint8_t signature[4];
    uint16_t id = 0;
    uint8_t nameLength = 0;
    status = reader->read(signature, 4);
    if (status == STATUS_OK) status = reader->readU16(&id);
    if (status == STATUS_OK) status = reader->read(&nameLength, 1);
    // The length byte and the name together take an even number of bytes.
    if (status == STATUS_OK) status = reader->skip(nameLength % 2 == 1 ? nameLength : nameLength + 1);
    uint32_t size = 0;
    if (status == STATUS_OK) status = reader->readU32(&size);
    if (status != STATUS_OK) return status;
    // Resource data is padded to an even length: a size of 5 moves on by 6.
    const int64_t next = reader->position() + size + size % 2;
    if (next > end) return STATUS_READ_FAILED;
    if (id == RESOURCE_ID_ALPHA_IDENTIFIERS && sameSignature(signature, RESOURCE_SIGNATURE)) {
      facts->identifiersPresent = true;
      const uint32_t count = size / 4;
      // Only the reads are capped; identifierCount keeps the full count, because the channel index
      // is computed back from the last channel.
      for (uint32_t i = 0; i < count && i < MAX_ALPHA_IDENTIFIERS; ++i) {
        uint32_t identifier = 0;
        status = reader->readU32(&identifier);
        if (status != STATUS_OK) return status;
        if (identifier == 0 && facts->zeroEntry < 0) facts->zeroEntry = static_cast<int32_t>(i);
      }
      facts->identifierCount = count;
    }
    // Seeks from the entry's start of data, so it does not matter how much of the data was read.
    status = reader->seekTo(next);
    if (status != STATUS_OK) return status;
  }
  return reader->seekTo(end);
}

// The merged-transparency blocks among the layer and mask section's global
// blocks; the reader stands at the section's length field.
int32_t readMergedTransparency(BoundedReader* reader, bool large, SectionFacts* facts) {
  uint64_t sectionLength = 0;
  int32_t status = readLength(reader, large, &sectionLength);
  if (status != STATUS_OK) return status;
  // Compared unsigned before the cast: an 8-byte length above the signed range would turn negative
  // and put the end before the start.
  if (sectionLength > static_cast<uint64_t>(reader->remaining())) return STATUS_READ_FAILED;
  const int64_t end = reader->position() + static_cast<int64_t>(sectionLength);
  uint64_t layerInfoLength = 0;
  uint32_t maskInfoLength = 0;
  status = readLength(reader, large, &layerInfoLength);
  if (status == STATUS_OK && layerInfoLength > static_cast<uint64_t>(end - reader->position())) {
    return STATUS_READ_FAILED;
  }
  if (status == STATUS_OK) status = reader->skip(static_cast<int64_t>(layerInfoLength));
  if (status == STATUS_OK && reader->position() + 4 <= end) {
    status = reader->readU32(&maskInfoLength);
    if (status == STATUS_OK) status = reader->skip(maskInfoLength);
  }
  while (status == STATUS_OK && reader->position() + 12 <= end) {
    uint8_t signature[4];
    uint8_t key[4];
    status = reader->read(signature, 4);
    if (status == STATUS_OK) status = reader->read(key, 4);
    if (status != STATUS_OK) return status;
    if (!sameSignature(signature, RESOURCE_SIGNATURE) && !sameSignature(signature, LARGE_BLOCK_SIGNATURE)) {
      return STATUS_OK;  // not a block: the global blocks end here
    }
    // One such block settles the question, so its length and contents are not read.
    if (sameKey(key, "Mtrn") || sameKey(key, "Mt16") || sameKey(key, "Mt32")) {
      facts->mergedTransparency = true;
      return STATUS_OK;
    }
    uint64_t length = 0;
    // The key decides the width, not the signature: a large document still stores 4-byte lengths
    // for keys outside the table. A wrong width would misplace every later block.
    status = readLength(reader, large && hasLongLength(key), &length);
    if (status != STATUS_OK) return status;
    // The global blocks are padded to 4 bytes.
    const uint64_t padded = (length + 3) & ~uint64_t{3};
    // A block of length 5 takes 8 bytes here. One that overruns the section ends the walk without
    // an error, and the facts found so far stand.
    if (padded > static_cast<uint64_t>(end - reader->position())) return STATUS_OK;
    status = reader->skip(static_cast<int64_t>(padded));
  }
  return status;
}

}  // namespace

int32_t colorChannelsOf(int16_t colorMode) {
  switch (colorMode) {
    case COLOR_MODE_RGB:
    case COLOR_MODE_LAB:
      return 3;
    case COLOR_MODE_CMYK:
      return 4;
    default:
      return 1;
  }
}

CompositeTransparency findCompositeTransparency(HostFile file, const PsdHeader& header) {
  CompositeTransparency result;
  const int32_t colour = colorChannelsOf(header.colorMode);
  if (header.storedChannels <= colour) return result;
  // Set before anything is read, so the early returns below still give an answer: channel 3 for
  // RGB with four stored channels.
  result.channel = colour;

  const int32_t end = hostFileSeek(file, 0, HOST_SEEK_END);
  if (end < 0) return result;
  BoundedReader reader(file, end);
  SectionFacts facts;
  if (reader.seekTo(FILE_HEADER_BYTES + static_cast<int64_t>(header.colorModeDataLength)) != STATUS_OK) {
    return result;
  }
  const int32_t status = readAlphaIdentifiers(&reader, &facts);
  if (status == STATUS_OK) readMergedTransparency(&reader, header.isLargeDocument(), &facts);
  if (status != STATUS_OK) return result;

  // Identifiers such as 7 and 9, with no 0 among them, mark saved selections. A resource too short
  // for one identifier proves nothing and keeps the first extra channel.
  if (!facts.mergedTransparency && facts.identifiersPresent && facts.identifierCount > 0 &&
      facts.zeroEntry < 0) {
    result.channel = -1;
    result.selectionsOnly = true;
    return result;
  }
  if (facts.zeroEntry >= 0) {
    // The identifiers name the last extra channels.
    const int64_t index =
        static_cast<int64_t>(header.storedChannels) - facts.identifierCount + facts.zeroEntry;
    // With 5 stored RGB channels and 2 identifiers, a 0 in entry 1 gives 5 - 2 + 1 = 4. With 4
    // stored channels and 3 identifiers, entry 0 gives 1, a colour channel, so the first extra
    // channel stays.
    if (index >= colour && index < header.storedChannels) result.channel = static_cast<int32_t>(index);
  }
  return result;
}

}  // namespace psd
