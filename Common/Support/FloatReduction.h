// 32-bit float samples (linear light, big-endian IEEE 754 as files store
// them) reduced to the 16-bit samples the module delivers.
#pragma once

#include <cstdint>

namespace psd {

enum class FloatEncoding {
  Srgb,    // colour: the sRGB transfer function applied to the linear value
  Linear,  // transparency and other coverage: scaled as it stands
};

// One sample (4 bytes, most significant first): clamped to [0, 1] (NaN
// gives 0, infinities the nearer end), encoded, rounded to 0..65535.
uint16_t floatSampleTo16(const uint8_t* bigEndian, FloatEncoding encoding);

// count samples of in (4 bytes each) to out (2 bytes each, most significant
// first, as 16-bit channel data is stored).
void floatRowTo16(const uint8_t* in, uint32_t count, uint8_t* out, FloatEncoding encoding);

}  // namespace psd
