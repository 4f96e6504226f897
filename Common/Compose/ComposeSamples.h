// Samples in and out of the compositor's float rows: 8- and 16-bit channel
// rows as the layer loader decodes them, and the composed row as 8- or 16-bit
// channel samples, with its transparency or flattened over white.
#pragma once

#include <cstdint>

namespace psd {

enum class SampleFormat : uint8_t {
  Bits8,            // one byte per sample
  Bits16BigEndian,  // two bytes per sample, high byte first (as stored in files)
  Bits16Native,     // uint16_t in the machine's byte order
};

// Sample index of a channel row as a value in [0, 1] (v / 255 or v / 65535).
inline float sampleValue(const void* row, SampleFormat format, int64_t index) {
  const uint8_t* bytes = static_cast<const uint8_t*>(row);
  switch (format) {
    case SampleFormat::Bits8:
      return static_cast<float>(bytes[index]) * (1.0f / 255.0f);
    case SampleFormat::Bits16BigEndian:
      return static_cast<float>((bytes[2 * index] << 8) | bytes[2 * index + 1]) * (1.0f / 65535.0f);
    case SampleFormat::Bits16Native:
      return static_cast<float>(static_cast<const uint16_t*>(row)[index]) * (1.0f / 65535.0f);
  }
  return 0.0f;
}

enum class Backdrop : uint8_t {
  Transparent,  // colour as straight values; the alpha channel is available
  White,        // colour flattened over white; no alpha
};

// Writes channel `channel` (0 .. colourChannels - 1 colour, colourChannels
// the alpha) of count premultiplied pixels to out, stride samples apart,
// rounded to the nearest 8- or 16-bit value. Over a Transparent backdrop the
// colour of a fully transparent pixel is 0.
void storeChannel8(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                   Backdrop backdrop, uint8_t* out, int32_t stride);
void storeChannel16(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                    Backdrop backdrop, uint16_t* out, int32_t stride);

}  // namespace psd
