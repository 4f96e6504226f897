/*
 * Maps layered-file keys to blend modes and back, and blends one pixel in a given mode. Pixel
 * blending first splits on separability: a separable mode runs the header's per-channel function,
 * while the others need the whole colour and go through helpers that work on three floats. Grey
 * and four-channel pixels are turned into such a triple, blended, and turned back. The helpers
 * exchange luminosity and saturation between backdrop and source, then pull the result into [0,
 * 1]. No state is kept between calls.
 */
#include "Common/Compose/BlendModes.h"

#include <algorithm>
#include <cmath>

namespace psd {

namespace {

struct KeyedMode {
  uint32_t key;
  BlendMode mode;
};

// Rows must stand in the order of the BlendMode enumerators, because blendModeKey indexes this
// table by the enumerator's value. The assertion below checks only the number of rows, so two
// swapped rows would still compile and return wrong keys.
constexpr KeyedMode KEYED_MODES[] = {
    {blendKey("norm"), BlendMode::Normal},      {blendKey("diss"), BlendMode::Dissolve},
    {blendKey("dark"), BlendMode::Darken},      {blendKey("mul "), BlendMode::Multiply},
    {blendKey("idiv"), BlendMode::ColorBurn},   {blendKey("lbrn"), BlendMode::LinearBurn},
    {blendKey("dkCl"), BlendMode::DarkerColor}, {blendKey("lite"), BlendMode::Lighten},
    {blendKey("scrn"), BlendMode::Screen},      {blendKey("div "), BlendMode::ColorDodge},
    {blendKey("lddg"), BlendMode::LinearDodge}, {blendKey("lgCl"), BlendMode::LighterColor},
    {blendKey("over"), BlendMode::Overlay},     {blendKey("sLit"), BlendMode::SoftLight},
    {blendKey("hLit"), BlendMode::HardLight},   {blendKey("vLit"), BlendMode::VividLight},
    {blendKey("lLit"), BlendMode::LinearLight}, {blendKey("pLit"), BlendMode::PinLight},
    {blendKey("hMix"), BlendMode::HardMix},     {blendKey("diff"), BlendMode::Difference},
    {blendKey("smud"), BlendMode::Exclusion},   {blendKey("fsub"), BlendMode::Subtract},
    {blendKey("fdiv"), BlendMode::Divide},      {blendKey("hue "), BlendMode::Hue},
    {blendKey("sat "), BlendMode::Saturation},  {blendKey("colr"), BlendMode::Color},
    {blendKey("lum "), BlendMode::Luminosity},  {blendKey("pass"), BlendMode::PassThrough},
};
static_assert(sizeof(KEYED_MODES) / sizeof(KEYED_MODES[0]) == BLEND_MODE_COUNT, "one key per mode");

// W3C non-separable helpers on RGB triples.
float lum(const float* c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

// Moves out-of-range components towards the grey of the same luminosity, which keeps lum(c) while
// shrinking the spread. For (0.8, -0.2, -0.2), l is 0.1 and the span 0.3, so the offsets from l
// shrink to a third and give about (0.33, 0, 0), still of luminosity 0.1.
void clipColor(float* c) {
  const float l = lum(c);
  const float n = std::min(c[0], std::min(c[1], c[2]));
  const float x = std::max(c[0], std::max(c[1], c[2]));
  if (n < 0.0f) {
    const float span = l - n;
    // A span of zero or less would make the division meaningless, so the component falls back to
    // l.
    for (int i = 0; i < 3; ++i) c[i] = span > 0.0f ? l + (c[i] - l) * l / span : l;
  }
  if (x > 1.0f) {
    const float span = x - l;
    for (int i = 0; i < 3; ++i) c[i] = span > 0.0f ? l + (c[i] - l) * (1.0f - l) / span : l;
  }
  // Removes what rounding leaves outside the range, and an l that itself lies outside it.
  for (int i = 0; i < 3; ++i) c[i] = blend_detail::clamp01(c[i]);
}

void setLum(const float* c, float l, float* out) {
  const float d = l - lum(c);
  // The weights of lum add up to 1, so adding d to each component changes the luminosity by
  // exactly d, apart from rounding.
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  clipColor(out);
}

float sat(const float* c) {
  return std::max(c[0], std::max(c[1], c[2])) - std::min(c[0], std::min(c[1], c[2]));
}

// Stretches the components so that the smallest becomes 0 and the largest s, with the middle one
// in proportion. (0.2, 0.8, 0.5) with s = 0.3 gives (0, 0.3, 0.15). A grey has no span and gives
// all zeros.
void setSat(const float* c, float s, float* out) {
  // Indices of the largest, middle and smallest component (ties keep order).
  int maxI = 0, midI = 1, minI = 2;
  if (c[maxI] < c[midI]) std::swap(maxI, midI);
  if (c[midI] < c[minI]) std::swap(midI, minI);
  if (c[maxI] < c[midI]) std::swap(maxI, midI);
  const float span = c[maxI] - c[minI];
  if (span > 0.0f) {
    out[midI] = (c[midI] - c[minI]) * s / span;
    out[maxI] = s;
  } else {
    out[midI] = 0.0f;
    out[maxI] = 0.0f;
  }
  out[minI] = 0.0f;
}

void blendRgb(BlendMode mode, const float* cb, const float* cs, float* out) {
  float t[3];
  switch (mode) {
    case BlendMode::Hue:
      // The luminosity is set last, since setSat changes it.
      setSat(cs, sat(cb), t);
      setLum(t, lum(cb), out);
      return;
    case BlendMode::Saturation:
      setSat(cb, sat(cs), t);
      setLum(t, lum(cb), out);
      return;
    case BlendMode::Color:
      setLum(cs, lum(cb), out);
      return;
    case BlendMode::Luminosity:
      setLum(cb, lum(cs), out);
      return;
    case BlendMode::DarkerColor: {
      const float* pick = lum(cs) < lum(cb) ? cs : cb;
      for (int i = 0; i < 3; ++i) out[i] = pick[i];
      return;
    }
    case BlendMode::LighterColor: {
      const float* pick = lum(cs) > lum(cb) ? cs : cb;
      for (int i = 0; i < 3; ++i) out[i] = pick[i];
      return;
    }
    default:
      for (int i = 0; i < 3; ++i) out[i] = blendChannel(mode, cb[i], cs[i]);
      return;
  }
}

}  // namespace

bool blendModeFromKey(uint32_t key, BlendMode* mode) {
  for (const KeyedMode& entry : KEYED_MODES) {
    if (entry.key == key) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
}

// The mode must be a declared enumerator; the index is not checked.
uint32_t blendModeKey(BlendMode mode) { return KEYED_MODES[static_cast<int32_t>(mode)].key; }

bool isSeparable(BlendMode mode) {
  switch (mode) {
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor:
    case BlendMode::Hue:
    case BlendMode::Saturation:
    case BlendMode::Color:
    case BlendMode::Luminosity:
      return false;
    default:
      return true;
  }
}

void blendPixel(BlendMode mode, int32_t colourChannels, const float* cb, const float* cs, float* result) {
  if (isSeparable(mode) || colourChannels == 2 || colourChannels < 1 || colourChannels > MAX_BLEND_CHANNELS) {
    // The clamp bounds the loop for odd counts: a negative count writes nothing, and 5 writes the
    // first four channels.
    const int32_t n = std::min(std::max(colourChannels, 0), MAX_BLEND_CHANNELS);
    const bool separable = isSeparable(mode);
    for (int32_t i = 0; i < n; ++i) result[i] = separable ? blendChannel(mode, cb[i], cs[i]) : cs[i];
    return;
  }
  if (colourChannels == 3) {
    blendRgb(mode, cb, cs, result);
    return;
  }
  if (colourChannels == 1) {
    // With three equal components, hue, saturation and color return the backdrop grey and
    // luminosity the source grey, up to rounding.
    const float b3[3] = {cb[0], cb[0], cb[0]};
    const float s3[3] = {cs[0], cs[0], cs[0]};
    float r3[3];
    blendRgb(mode, b3, s3, r3);
    result[0] = lum(r3);
    return;
  }
  // CMYK as stored (1 - ink): RGB = c·k, m·k, y·k; back by dividing by the
  // kept black. Darker and lighter colour pick a whole colour, black included.
  const float b3[3] = {cb[0] * cb[3], cb[1] * cb[3], cb[2] * cb[3]};
  const float s3[3] = {cs[0] * cs[3], cs[1] * cs[3], cs[2] * cs[3]};
  if (mode == BlendMode::DarkerColor || mode == BlendMode::LighterColor) {
    const bool source = mode == BlendMode::DarkerColor ? lum(s3) < lum(b3) : lum(s3) > lum(b3);
    const float* pick = source ? cs : cb;
    for (int i = 0; i < 4; ++i) result[i] = pick[i];
    return;
  }
  float r3[3];
  blendRgb(mode, b3, s3, r3);
  // Luminosity takes its brightness from s3, which was scaled by the source's black, so the same
  // black must divide it out again.
  const float k = mode == BlendMode::Luminosity ? cs[3] : cb[3];
  // A k of 0 is full black and cannot be divided by; 1 then stores no ink in the other three
  // channels.
  for (int i = 0; i < 3; ++i) result[i] = k > 0.0f ? blend_detail::clamp01(r3[i] / k) : 1.0f;
  result[3] = k;
}

}  // namespace psd
