// Sizes and signatures of the format that more than one unit needs, and the
// row flags every loader hands to the row callback.
#pragma once

#include <cstdint>

#include "host/FilterRecords.h"

namespace psd {

// The file and image resource signatures.
constexpr uint8_t FILE_SIGNATURE[4] = {'8', 'B', 'P', 'S'};
constexpr uint8_t RESOURCE_SIGNATURE[4] = {'8', 'B', 'I', 'M'};

// Every section and block length of the format is a 4-byte field.
constexpr int32_t LENGTH_FIELD_BYTES = 4;

// An indexed file's palette: 256 red values, then 256 green, then 256 blue.
constexpr int32_t PALETTE_ENTRIES = 256;

// The data of the resolution resource: horizontal and vertical resolution
// with their units.
constexpr uint32_t RESOLUTION_INFO_BYTES = 16;

// The blend block of a layer record behind its channel information:
// signature, key, opacity, clipping, flags, filler, extra data length.
constexpr int32_t BLEND_BLOCK_BYTES = 16;

// The largest byte count a packed row of the composite image can have:
// counts are 16-bit.
constexpr int64_t MAX_PACKED_ROW_BYTES = 0xFFFF;

// Byte-count tables are read in chunks of this many counts.
constexpr uint32_t COUNT_CHUNK = 2048;

// The flags of row `row` of `height` rows delivered to the row callback.
inline int32_t rowFlagsFor(int32_t row, int32_t height) {
  int32_t flags = ROW_FLAGS_ALWAYS;
  if (row == 0) flags |= ROW_FLAG_FIRST;
  if (row == height - 1) flags |= ROW_FLAG_LAST;
  return flags;
}

}  // namespace psd
