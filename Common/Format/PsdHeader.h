// The file header, the section walk and the image resources, as both
// readers use them.
#pragma once

#include <cstdint>

#include "host/FilterRecords.h"
#include "host/HostKernel.h"

namespace psd {

constexpr int32_t FILE_HEADER_BYTES = 30;  // 26-byte header + colour-mode data length
constexpr uint16_t RESOURCE_ID_RESOLUTION_INFO = 1005;

// The ordinary document and the large-document variant (sizes up to 300,000
// pixels, 8-byte lengths where the format widened them).
constexpr uint16_t VERSION_PSD = 1;
constexpr uint16_t VERSION_PSB = 2;

enum ColorMode : int16_t {
  COLOR_MODE_BITMAP = 0,
  COLOR_MODE_GRAYSCALE = 1,
  COLOR_MODE_INDEXED = 2,
  COLOR_MODE_RGB = 3,
  COLOR_MODE_CMYK = 4,
  COLOR_MODE_MULTICHANNEL = 7,
  COLOR_MODE_DUOTONE = 8,
  COLOR_MODE_LAB = 9,
};

struct PsdHeader {
  uint8_t signature[4];
  uint16_t version;
  int16_t storedChannels;  // as stored
  int16_t channels;        // after the clamp
  uint32_t height;
  uint32_t width;
  int16_t depth;
  int16_t colorMode;
  uint32_t colorModeDataLength;

  // A large document: its layer and mask section length and its layers'
  // channel lengths take 8 bytes, its packed rows' byte counts 4.
  bool isLargeDocument() const { return version == VERSION_PSB; }
  // The bytes of one row byte count in the composite's packed data.
  int32_t rowCountBytes() const { return isLargeDocument() ? 4 : 2; }
};

// Where the section walk ends: the compression word and the position just
// behind it.
struct ImageDataStart {
  uint16_t compression;
  int32_t position;
};

// Seeks to 0, reads the 30 header bytes and decodes them, applying the
// channel clamp. STATUS_OK or STATUS_READ_FAILED; checks nothing else.
int32_t readFileHeader(HostFile file, PsdHeader* header);

// STATUS_BAD_FORMAT when the stored channel count, the depth or the colour
// mode is one no file has (channels outside 1-56, a depth other than 1, 8,
// 16 and 32, an unknown mode); STATUS_OK otherwise.
int32_t checkHeaderFields(const PsdHeader& header);

// From offset 30 to the image data. With fileInfo the image resources are
// walked for the resolution; without, they are skipped by their length.
int32_t walkSections(HostFile file, const PsdHeader& header, FileInfo* fileInfo, ImageDataStart* start);

// The file stands at the first resource.
int32_t readImageResources(HostFile file, int32_t length, FileInfo* fileInfo);

// The file stands at the resource's data; size is the padded data size.
int32_t readResolutionInfo(HostFile file, uint32_t size, FileInfo* fileInfo);

// ((bitsPerPixel * width + 31) >> 3 & ~3) * height: the bytes of the image with
// rows padded to 4 bytes. A size beyond 32 bits gives 0xFFFFFFFF (never a
// wrapped value); a bitsPerPixel of 0 or below gives 0.
uint32_t imageSizeFor(int32_t bitsPerPixel, uint32_t width, uint32_t height);

}  // namespace psd
