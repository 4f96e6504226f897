// The header fields a file must have sensible values in before anything else
// of it is read: a channel count of 1 to 56, a depth of 1, 8, 16 or 32 bits
// and a colour mode the format defines.
#pragma once

#include <cstdint>

namespace psd {

inline constexpr uint32_t MIN_CHANNELS = 1;
inline constexpr uint32_t MAX_CHANNELS = 56;

// Bitmap 0, grayscale 1, indexed 2, RGB 3, CMYK 4, multichannel 7,
// duotone 8, Lab 9 (5 and 6 are not used by the format).
bool isKnownColorMode(uint32_t colorMode);

// The three fields as the header stores them (16-bit values).
bool headerFieldsAreSane(uint32_t channels, uint32_t depth, uint32_t colorMode);

}  // namespace psd
