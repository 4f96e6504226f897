// The file header, the walk over the sections in front of the image data, and
// the image resources with their ResolutionInfo.
#include "Common/Format/PsdHeader.h"
#include "Common/Format/FormatConstants.h"

#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HeaderSanity.h"
#include "Common/Support/Sizes.h"

namespace psd {

namespace {

constexpr int16_t CMYK_CHANNEL_LIMIT = 5;  // CMYK keeps one channel more than the others
constexpr int16_t CHANNEL_LIMIT = 4;

// Signature, id, name length byte plus one name byte, data size: the smallest
// resource (an empty name padded to 2 bytes, no data).
constexpr int64_t RESOURCE_MIN_BYTES = 12;
constexpr int64_t RESOURCE_SIGNATURE_AND_ID_BYTES = 6;
// The name length byte and the 4-byte data size.
constexpr int64_t RESOURCE_LENGTH_FIELDS_BYTES = 5;

constexpr uint16_t UNIT_PIXELS_PER_INCH = 1;
constexpr uint16_t UNIT_PIXELS_PER_CENTIMETRE = 2;
// Pixels per centimetre become pixels per inch with 2.54 as a single-precision
// number widened to double, the product formed in double precision: 50 gives
// 126, not 127. Hosts rely on these exact values.
constexpr double CENTIMETRES_PER_INCH = static_cast<double>(2.54f);

// Moves forward by length bytes from *position, which tracks the file
// position. A length that would carry the position past the largest position
// a seek can reach cannot lie inside the file: it is refused like the short
// read it would end in, instead of being wrapped into a backward seek.
int32_t skipForward(HostFile file, int64_t* position, uint64_t length) {
  if (length > static_cast<uint64_t>(MAX_FILE_POSITION - *position)) return STATUS_READ_FAILED;
  hostFileSeek(file, static_cast<int32_t>(length), HOST_SEEK_CURRENT);
  *position += static_cast<int64_t>(length);
  return STATUS_OK;
}

// One direction of the ResolutionInfo: the 16.16 resolution, its unit and the
// display unit. Stores the value in dots per inch, or nothing for an unknown
// unit.
int32_t readResolution(HostFile file, int32_t* target) {
  uint8_t fixed[4];
  int32_t status = readExact(file, fixed, 4);
  if (status != STATUS_OK) return status;
  const uint16_t value = loadU16(fixed);  // the integer part; the fraction is ignored

  uint16_t unit = 0;
  status = readU16(file, &unit);
  if (status != STATUS_OK) return status;
  if (unit == UNIT_PIXELS_PER_INCH) {
    *target = value;
  } else if (unit == UNIT_PIXELS_PER_CENTIMETRE) {
    *target = static_cast<int32_t>(static_cast<double>(value) * CENTIMETRES_PER_INCH);
  }

  uint16_t displayUnit = 0;
  return readU16(file, &displayUnit);
}

}  // namespace

int32_t readFileHeader(HostFile file, PsdHeader* header) {
  hostFileSeek(file, 0, HOST_SEEK_SET);
  uint8_t bytes[FILE_HEADER_BYTES];
  const int32_t status = readExact(file, bytes, FILE_HEADER_BYTES);
  if (status != STATUS_OK) return status;

  for (int i = 0; i < 4; ++i) header->signature[i] = bytes[i];
  header->version = loadU16(bytes + 4);
  header->storedChannels = loadS16(bytes + 12);
  header->height = loadU32(bytes + 14);
  header->width = loadU32(bytes + 18);
  header->depth = loadS16(bytes + 22);
  header->colorMode = loadS16(bytes + 24);
  header->colorModeDataLength = loadU32(bytes + 26);

  // The channel clamp: extra channels beyond the colour channels and one
  // transparency channel are never read.
  if (header->storedChannels > CMYK_CHANNEL_LIMIT && header->colorMode == COLOR_MODE_CMYK) {
    header->channels = CMYK_CHANNEL_LIMIT;
  } else if (header->storedChannels > CHANNEL_LIMIT) {
    header->channels = CHANNEL_LIMIT;
  } else {
    header->channels = header->storedChannels;
  }
  return STATUS_OK;
}

int32_t checkHeaderFields(const PsdHeader& header) {
  // The fields as the header stores them: 16-bit values, whatever their sign.
  const uint32_t channels = static_cast<uint16_t>(header.storedChannels);
  const uint32_t depth = static_cast<uint16_t>(header.depth);
  const uint32_t colorMode = static_cast<uint16_t>(header.colorMode);
  return headerFieldsAreSane(channels, depth, colorMode) ? STATUS_OK : STATUS_BAD_FORMAT;
}

int32_t walkSections(HostFile file, const PsdHeader& header, FileInfo* fileInfo, ImageDataStart* start) {
  // The file stands behind the 30 header bytes.
  int64_t position = FILE_HEADER_BYTES;
  int32_t status = STATUS_OK;

  if (header.colorModeDataLength != 0) {
    status = skipForward(file, &position, header.colorModeDataLength);
    if (status != STATUS_OK) return status;
  }

  uint32_t resourcesLength = 0;
  status = readU32(file, &resourcesLength);
  if (status != STATUS_OK) return status;
  position += 4;
  if (resourcesLength != 0) {
    if (fileInfo != nullptr) {
      const int32_t length = static_cast<int32_t>(resourcesLength);
      if (length > 0 && length > MAX_FILE_POSITION - position) return STATUS_READ_FAILED;
      status = readImageResources(file, length, fileInfo);
      if (status != STATUS_OK) return status;
      position += length;
    } else {
      // A length that does not fit a signed 32-bit number cannot be skipped
      // forward: skipForward refuses it.
      status = skipForward(file, &position, resourcesLength);
      if (status != STATUS_OK) return status;
    }
  }

  // The layer and mask section length is the one the large document widens
  // to 8 bytes.
  uint64_t layerSectionLength = 0;
  if (header.isLargeDocument()) {
    uint8_t bytes[8];
    status = readExact(file, bytes, 8);
    if (status != STATUS_OK) return status;
    layerSectionLength = (static_cast<uint64_t>(loadU32(bytes)) << 32) | loadU32(bytes + 4);
    position += 8;
  } else {
    uint32_t length = 0;
    status = readU32(file, &length);
    if (status != STATUS_OK) return status;
    layerSectionLength = length;
    position += 4;
  }
  if (layerSectionLength != 0) {
    status = skipForward(file, &position, layerSectionLength);
    if (status != STATUS_OK) return status;
  }

  uint16_t compression = 0;
  status = readU16(file, &compression);
  if (status != STATUS_OK) return status;
  position += 2;

  if (start != nullptr) {
    start->compression = compression;
    // Only the loader needs the position from the host; the probe knows it.
    start->position = fileInfo == nullptr ? currentPosition(file) : static_cast<int32_t>(position);
  }
  return STATUS_OK;
}

int32_t readImageResources(HostFile file, int32_t length, FileInfo* fileInfo) {
  // 64-bit, so that no subtraction below can wrap.
  int64_t remaining = length;
  if (remaining < 0) return STATUS_READ_FAILED;

  while (remaining > 0) {
    if (remaining < RESOURCE_MIN_BYTES) return STATUS_READ_FAILED;

    uint8_t signature[4];
    int32_t status = readExact(file, signature, 4);
    if (status != STATUS_OK) return status;
    uint16_t id = 0;
    status = readU16(file, &id);
    if (status != STATUS_OK) return status;
    remaining -= RESOURCE_SIGNATURE_AND_ID_BYTES;

    // The length byte and the name together take an even number of bytes.
    uint8_t nameLength = 0;
    status = readExact(file, &nameLength, 1);
    if (status != STATUS_OK) return status;
    const int32_t nameSkip = (nameLength % 2 == 1) ? nameLength : nameLength + 1;
    remaining -= nameSkip + RESOURCE_LENGTH_FIELDS_BYTES;
    if (remaining < 0) return STATUS_READ_FAILED;
    hostFileSeek(file, nameSkip, HOST_SEEK_CURRENT);

    uint32_t dataSize = 0;
    status = readU32(file, &dataSize);
    if (status != STATUS_OK) return status;
    const uint64_t paddedSize = static_cast<uint64_t>(dataSize) + (dataSize % 2);
    if (paddedSize > static_cast<uint64_t>(remaining)) return STATUS_READ_FAILED;
    remaining -= static_cast<int64_t>(paddedSize);

    const bool isResolution = hostMemCompare(signature, RESOURCE_SIGNATURE, 4) == 0 &&
                              id == RESOURCE_ID_RESOLUTION_INFO && paddedSize >= RESOLUTION_INFO_BYTES;
    if (isResolution && fileInfo != nullptr) {
      status = readResolutionInfo(file, static_cast<uint32_t>(paddedSize), fileInfo);
      if (status != STATUS_OK) return status;
      // The first ResolutionInfo ends the walk: stand behind the section.
      hostFileSeek(file, static_cast<int32_t>(remaining), HOST_SEEK_CURRENT);
      return STATUS_OK;
    }
    hostFileSeek(file, static_cast<int32_t>(paddedSize), HOST_SEEK_CURRENT);
  }
  return STATUS_OK;
}

int32_t readResolutionInfo(HostFile file, uint32_t size, FileInfo* fileInfo) {
  int32_t status = readResolution(file, &fileInfo->xResolution);
  if (status != STATUS_OK) return status;
  status = readResolution(file, &fileInfo->yResolution);
  if (status != STATUS_OK) return status;
  if (size > RESOLUTION_INFO_BYTES) {
    const uint32_t rest = size - RESOLUTION_INFO_BYTES;
    if (rest > static_cast<uint32_t>(MAX_FILE_POSITION)) return STATUS_READ_FAILED;
    hostFileSeek(file, static_cast<int32_t>(rest), HOST_SEEK_CURRENT);
  }
  return STATUS_OK;
}

uint32_t imageSizeFor(int32_t bitsPerPixel, uint32_t width, uint32_t height) {
  // A depth that is not positive describes no pixels.
  if (bitsPerPixel <= 0) return 0;
  // Rows padded to a multiple of 4 bytes. The true size is computed in 64 bits;
  // one that does not fit the record's 32 bits is reported as the largest
  // value rather than wrapped into a small, wrong one that a host might
  // allocate.
  const uint64_t rowBytes = ((static_cast<uint64_t>(bitsPerPixel) * width + 31) >> 3) & ~uint64_t{3};
  uint32_t size = 0;
  if (!checkedMultiply(rowBytes, height, &size)) return UINT32_MAX;
  return size;
}

}  // namespace psd
