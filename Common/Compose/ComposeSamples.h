// Samples in and out of the compositor's float rows: 8-, 16- and 32-bit
// channel rows as the layer loader decodes them, and the composed row as 8-
// or 16-bit channel samples, with its transparency or flattened over white.
#pragma once

#include <cstdint>
#include <cstring>

namespace psd {

enum class SampleFormat : uint8_t {
  Bits8,            // one byte per sample
  Bits16BigEndian,  // two bytes per sample, high byte first (as stored in files)
  Bits16Native,     // uint16_t in the machine's byte order
  // Four bytes per sample, an IEEE 754 float high byte first (32-bit files,
  // linear light). Values outside [0, 1] are clamped and NaN reads as 0, so
  // every blend sees the range the other formats give.
  Float32BigEndian,
};

inline float floatSampleValue(const uint8_t* bytes) {
  const uint32_t bits = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                        uint32_t{bytes[3]};
  float v;
  std::memcpy(&v, &bits, sizeof v);
  if (!(v > 0.0f)) return 0.0f;  // also NaN
  return v < 1.0f ? v : 1.0f;
}

// Sample index of a channel row as a value in [0, 1] (v / 255, v / 65535 or
// the clamped float).
inline float sampleValue(const void* row, SampleFormat format, int64_t index) {
  const uint8_t* bytes = static_cast<const uint8_t*>(row);
  switch (format) {
    case SampleFormat::Bits8:
      return static_cast<float>(bytes[index]) * (1.0f / 255.0f);
    case SampleFormat::Bits16BigEndian:
      return static_cast<float>((bytes[2 * index] << 8) | bytes[2 * index + 1]) * (1.0f / 65535.0f);
    case SampleFormat::Bits16Native:
      return static_cast<float>(static_cast<const uint16_t*>(row)[index]) * (1.0f / 65535.0f);
    case SampleFormat::Float32BigEndian:
      return floatSampleValue(bytes + 4 * index);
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
// colour of a fully transparent pixel is 0. white is the channel's value of
// the white backdrop (1 but for the colour axes of Lab, whose neutral is the
// middle value).
void storeChannel8(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                   Backdrop backdrop, uint8_t* out, int32_t stride, float white = 1.0f);
void storeChannel16(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                    Backdrop backdrop, uint16_t* out, int32_t stride, float white = 1.0f);
// The same as float values, unclamped and unrounded (32-bit files).
void storeChannelFloat(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                       Backdrop backdrop, float* out);

}  // namespace psd
