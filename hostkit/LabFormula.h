// Lab to sRGB by the CIE formulas, for builds without LittleCMS (the Windows
// build): 8-bit Lab as stored in PSD files (L 0..255 for 0..100, a and b
// offset by 128), D50 white, to 8-bit sRGB (red, green, blue), with the
// Bradford adaptation from D50 to sRGB's D65 and colours outside sRGB
// clipped per channel, as a relative colorimetric transform does.
#pragma once

#include <cstdint>

#include "host/HostKernel.h"

namespace hostkit {

// Converts pixelCount pixels of three bytes each. source and destination may
// be the same buffer.
HOSTKIT_API void labToSrgb(const uint8_t* source, uint8_t* destination, int32_t pixelCount);

}  // namespace hostkit
