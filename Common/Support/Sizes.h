// Sizes in one place: row lengths, buffer sizes and offsets are computed in
// 64-bit arithmetic and refused when they do not fit.
#pragma once

#include <cstdint>
#include <limits>

namespace psd {

// a * b when it fits in uint32_t and stays at or below limit; false otherwise.
inline bool checkedMultiply(uint64_t a, uint64_t b, uint32_t* result,
                            uint64_t limit = std::numeric_limits<uint32_t>::max()) {
  if (a != 0 && b > limit / a) return false;
  const uint64_t product = a * b;
  if (product > limit) return false;
  *result = static_cast<uint32_t>(product);
  return true;
}

// Bytes of a row of width pixels at bits bits each, padded to whole bytes.
inline uint64_t rowBytes(uint64_t bits, uint64_t width) { return (bits * width + 7) / 8; }

// Largest row the packed-row writer accepts: its packed form must fit a
// signed 16-bit byte count.
constexpr int32_t MAX_PACKED_ROW_LENGTH = 32511;

// File positions are signed 32-bit (hostFileSeek returns them so).
constexpr int64_t MAX_FILE_POSITION = std::numeric_limits<int32_t>::max();

}  // namespace psd
