// Big-endian numbers: every multi-byte number in a PSD file is big-endian.
#pragma once

#include <cstdint>

namespace psd {

inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline int16_t loadS16(const uint8_t* p) { return static_cast<int16_t>(loadU16(p)); }
// Each byte is widened to unsigned first: a leading byte of 0x80 or more, shifted by 24 as a plain
// int, would reach the sign bit.
inline uint32_t loadU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline int32_t loadS32(const uint8_t* p) { return static_cast<int32_t>(loadU32(p)); }

// Only the low 16 bits of v are kept: 0x12345 is stored as 0x23 0x45, with no sign of the loss.
inline void storeU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void storeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace psd
