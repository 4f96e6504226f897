/*
 * Turns big-endian floats into big-endian 16-bit samples one at a time: the bits are reassembled,
 * out-of-range values settled first, and only values strictly between 0 and 1 reach the optional
 * sRGB curve and the rounding.
 */
#include "Common/Support/FloatReduction.h"

#include <cmath>
#include <cstring>

namespace psd {

uint16_t floatSampleTo16(const uint8_t* bigEndian, FloatEncoding encoding) {
  const uint32_t bits = (uint32_t{bigEndian[0]} << 24) | (uint32_t{bigEndian[1]} << 16) |
                        (uint32_t{bigEndian[2]} << 8) | bigEndian[3];
  float sample;
  std::memcpy(&sample, &bits, sizeof sample);
  if (!(sample > 0.0f)) return 0;  // also NaN
  if (sample >= 1.0f) return 65535;
  double v = sample;
  if (encoding == FloatEncoding::Srgb)
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  // Adding 0.5 before floor rounds to nearest: a linear 0.5 becomes 32767.5 + 0.5 = 32768.
  const double scaled = std::floor(v * 65535.0 + 0.5);
  return static_cast<uint16_t>(scaled < 0.0 ? 0.0 : scaled > 65535.0 ? 65535.0 : scaled);
}

void floatRowTo16(const uint8_t* in, uint32_t count, uint8_t* out, FloatEncoding encoding) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t v = floatSampleTo16(in + 4 * static_cast<size_t>(i), encoding);
    out[2 * static_cast<size_t>(i)] = static_cast<uint8_t>(v >> 8);
    out[2 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(v);
  }
}

}  // namespace psd
