// The blend modes of layered files, by their four-character keys, and the
// blend functions B(Cb, Cs) of each.
//
// Working precision: 32-bit float, colour values in [0, 1] (an 8-bit sample
// v is v / 255, a 16-bit sample v / 65535). A float carries 24 bits of
// mantissa, so the arithmetic keeps well over 16 bits of precision and one
// implementation serves both depths.
//
// The separable modes follow the W3C Compositing and Blending Level 1
// formulas where that document has the mode (normal, multiply, screen,
// overlay, darken, lighten, color-dodge, color-burn, hard-light, soft-light,
// difference, exclusion) and the published formulas of the other modes:
//   linear burn   max(0, Cb + Cs - 1)
//   linear dodge  min(1, Cb + Cs)
//   vivid light   Cs <= 0.5: colour burn (Cb, 2 Cs), else colour dodge (Cb, 2 Cs - 1);
//                 Cs = 0 gives 0 and Cs = 1 gives 1 whatever Cb
//   linear light  clamp(Cb + 2 Cs - 1)
//   pin light     Cs <= 0.5: min(Cb, 2 Cs), else max(Cb, 2 Cs - 1)
//   hard mix      1 where Cb + Cs > 1 or Cb = 1, else 0 (a sum of exactly 1
//                 gives 0 unless Cb = 1, as editors render it)
//   subtract      max(0, Cb - Cs)
//   divide        Cs = 0: 0 where Cb = 0, else 1; otherwise min(1, Cb / Cs)
// The non-separable modes (hue, saturation, color, luminosity) follow the
// W3C formulas (Lum with 0.3, 0.59, 0.11; ClipColor; SetSat); darker and
// lighter colour pick the whole colour of lower or higher Lum (the backdrop
// on a tie).
//
// Colour models by the number of colour channels: 1 grey (a non-separable
// mode treats the grey as R = G = B), 3 RGB, 4 CMYK as stored in the file
// (each sample is 1 - ink, so the separable modes darken and lighten as in
// RGB; the non-separable modes blend the RGB colour c·k, m·k, y·k and keep
// the backdrop's black, the source's for luminosity). Other counts blend
// every channel separably, with the non-separable modes as normal.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace psd {

enum class BlendMode : uint8_t {
  Normal,
  Dissolve,
  Darken,
  Multiply,
  ColorBurn,
  LinearBurn,
  DarkerColor,
  Lighten,
  Screen,
  ColorDodge,
  LinearDodge,
  LighterColor,
  Overlay,
  SoftLight,
  HardLight,
  VividLight,
  LinearLight,
  PinLight,
  HardMix,
  Difference,
  Exclusion,
  Subtract,
  Divide,
  Hue,
  Saturation,
  Color,
  Luminosity,
  PassThrough,
};

constexpr int32_t BLEND_MODE_COUNT = static_cast<int32_t>(BlendMode::PassThrough) + 1;

// The four characters of a key as one number, the first character in the
// high byte ("norm" -> 0x6E6F726D).
constexpr uint32_t blendKey(const char (&key)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(key[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(key[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(key[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(key[3]));
}

// The key's mode; false (and *mode unchanged) for a key that names none.
bool blendModeFromKey(uint32_t key, BlendMode* mode);

// The key of a mode ("pass" for PassThrough).
uint32_t blendModeKey(BlendMode mode);

// Whether B works channel by channel.
bool isSeparable(BlendMode mode);

namespace blend_detail {

inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
inline float multiply(float cb, float cs) { return cb * cs; }
inline float screen(float cb, float cs) { return cb + cs - cb * cs; }
inline float hardLight(float cb, float cs) {
  return cs <= 0.5f ? multiply(cb, 2.0f * cs) : screen(cb, 2.0f * cs - 1.0f);
}

// The edge cases of the dividing modes compare with a margin of half a
// 16-bit step, so that a value the float arithmetic left a hair off 0 or 1
// (a backdrop colour recovered from premultiplied values) takes the edge
// case it stands for.
constexpr float EDGE_MARGIN = 0.5f / 65535.0f;

inline float colorDodge(float cb, float cs) {
  if (cb <= EDGE_MARGIN) return 0.0f;
  if (cs >= 1.0f - EDGE_MARGIN) return 1.0f;
  return std::min(1.0f, cb / (1.0f - cs));
}

inline float colorBurn(float cb, float cs) {
  if (cb >= 1.0f - EDGE_MARGIN) return 1.0f;
  if (cs <= EDGE_MARGIN) return 0.0f;
  return 1.0f - std::min(1.0f, (1.0f - cb) / cs);
}

inline float softLight(float cb, float cs) {
  if (cs <= 0.5f) return cb - (1.0f - 2.0f * cs) * cb * (1.0f - cb);
  const float d = cb <= 0.25f ? ((16.0f * cb - 12.0f) * cb + 4.0f) * cb : std::sqrt(cb);
  return cb + (2.0f * cs - 1.0f) * (d - cb);
}

// Vivid light burns or dodges by the doubled source; a source of 0 or 1 wins
// over the backdrop's own edge case (black stays black over white, white
// stays white over black), as editors render it.
inline float vividLight(float cb, float cs) {
  if (cs <= EDGE_MARGIN) return 0.0f;
  if (cs >= 1.0f - EDGE_MARGIN) return 1.0f;
  return cs <= 0.5f ? colorBurn(cb, 2.0f * cs) : colorDodge(cb, 2.0f * cs - 1.0f);
}

// Hard mix is 1 where the sum exceeds 1 and where the backdrop is 1; a sum of
// exactly 1 otherwise gives 0.
inline float hardMix(float cb, float cs) {
  return cb >= 1.0f - EDGE_MARGIN || cb + cs > 1.0f + EDGE_MARGIN ? 1.0f : 0.0f;
}

inline float divide(float cb, float cs) {
  if (cs <= EDGE_MARGIN) return cb <= EDGE_MARGIN ? 0.0f : 1.0f;
  return std::min(1.0f, cb / cs);
}

}  // namespace blend_detail

// B(Cb, Cs) of a separable mode for one channel; Normal, Dissolve and
// PassThrough give Cs. A non-separable mode gives Cs here. Inline, so that a
// loop over a row with a constant mode needs no dispatch per pixel.
inline float blendChannel(BlendMode mode, float cb, float cs) {
  switch (mode) {
    case BlendMode::Darken:
      return std::min(cb, cs);
    case BlendMode::Multiply:
      return blend_detail::multiply(cb, cs);
    case BlendMode::ColorBurn:
      return blend_detail::colorBurn(cb, cs);
    case BlendMode::LinearBurn:
      return std::max(0.0f, cb + cs - 1.0f);
    case BlendMode::Lighten:
      return std::max(cb, cs);
    case BlendMode::Screen:
      return blend_detail::screen(cb, cs);
    case BlendMode::ColorDodge:
      return blend_detail::colorDodge(cb, cs);
    case BlendMode::LinearDodge:
      return std::min(1.0f, cb + cs);
    case BlendMode::Overlay:
      return blend_detail::hardLight(cs, cb);
    case BlendMode::SoftLight:
      return blend_detail::softLight(cb, cs);
    case BlendMode::HardLight:
      return blend_detail::hardLight(cb, cs);
    case BlendMode::VividLight:
      return blend_detail::vividLight(cb, cs);
    case BlendMode::LinearLight:
      return blend_detail::clamp01(cb + 2.0f * cs - 1.0f);
    case BlendMode::PinLight:
      return cs <= 0.5f ? std::min(cb, 2.0f * cs) : std::max(cb, 2.0f * cs - 1.0f);
    case BlendMode::HardMix:
      return blend_detail::hardMix(cb, cs);
    case BlendMode::Difference:
      return std::fabs(cb - cs);
    case BlendMode::Exclusion:
      return cb + cs - 2.0f * cb * cs;
    case BlendMode::Subtract:
      return std::max(0.0f, cb - cs);
    case BlendMode::Divide:
      return blend_detail::divide(cb, cs);
    default:
      return cs;
  }
}

// B(Cb, Cs) of any mode for one pixel of colourChannels straight colour
// values (at most MAX_BLEND_CHANNELS): result[i] for every channel.
constexpr int32_t MAX_BLEND_CHANNELS = 4;
void blendPixel(BlendMode mode, int32_t colourChannels, const float* cb, const float* cs, float* result);

}  // namespace psd
