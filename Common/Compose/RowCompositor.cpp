/*
 * Blends a span of source pixels into a destination row in place. composeSpan checks the span's
 * size and picks one of three pixel loops by mode: one that blends channel by channel, one that
 * needs the whole colour at once, and one for dissolve, which decides pixel by pixel and hands the
 * drawn ones to the Normal loop. The loops divide the backdrop colour by its alpha before blending
 * and write the result back premultiplied. mixTowards stands apart: it interpolates two buffers
 * without any blend mode.
 */
#include "Common/Compose/RowCompositor.h"

namespace psd {

namespace {

// 32-bit mixing of the position and seed (an avalanche hash: neighbouring
// pixels get unrelated values, so the pattern shows no rows or stripes).
uint32_t positionHash(int32_t x, int32_t y, uint32_t seed) {
  // The casts make negative coordinates wrap modulo 2^32, where signed multiplication could
  // overflow. Changing a constant or shift changes which pixels dissolve draws.
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u;
  h ^= static_cast<uint32_t>(y) * 0x85EBCA77u;
  h ^= seed * 0xC2B2AE3Du;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// alpha must be above zero, which the caller checks first. The clamp catches rounding that lifts a
// colour slightly above its alpha; 0.3 at alpha 0.6 gives 0.5.
float straightBackdrop(float premultiplied, float alpha) {
  return blend_detail::clamp01(premultiplied / alpha);
}

// One pixel of a separable mode; MODE is a constant, so the switch in
// blendChannel folds away.
// N, the number of colour channels, is a constant too, so that the channel
// loops unroll.
template <BlendMode MODE, int32_t N>
void composeSeparableN(float* d, const float* s, int32_t count, Coverage coverage) {
  constexpr int32_t n = N;
  constexpr int32_t stride = N + 1;
  for (int32_t i = 0; i < count; ++i, d += stride, s += stride) {
    const float as = s[n];
    if (as <= 0.0f) continue;
    const float ab = d[n];
    // An empty backdrop has no colour to blend with, and 1 / ab below would divide by zero. Over
    // therefore stores the source premultiplied, while atop leaves the pixel empty.
    if (ab <= 0.0f) {
      if (coverage == Coverage::Atop) continue;
      for (int32_t c = 0; c < n; ++c) d[c] = as * s[c];
      d[n] = as;
      continue;
    }
    // Over: as·Cs' + (1 - as)·cb; atop: as·ab·Cs' + (1 - as)·cb.
    const float reach = coverage == Coverage::Atop ? as * ab : as;
    if (MODE == BlendMode::Normal) {
      // B = Cs, so Cs' = Cs: no backdrop colour needed.
      for (int32_t c = 0; c < n; ++c) d[c] = reach * s[c] + (1.0f - as) * d[c];
    } else {
      const float inverse = 1.0f / ab;
      for (int32_t c = 0; c < n; ++c) {
        const float blended = blendChannel(MODE, blend_detail::clamp01(d[c] * inverse), s[c]);
        const float mixed = (1.0f - ab) * s[c] + ab * blended;
        // With ab 0.5, stored colour 0.25, source 0.8 at alpha 0.5 and a blended value of 0.4,
        // mixed is 0.6. Over then stores 0.5 * 0.6 + 0.5 * 0.25 = 0.425 with alpha 0.75; atop
        // halves reach to 0.25 and stores 0.275 with alpha still 0.5.
        d[c] = reach * mixed + (1.0f - as) * d[c];
      }
    }
    if (coverage == Coverage::Over) d[n] = as + ab * (1.0f - as);
  }
}

template <BlendMode MODE>
void composeSeparable(float* d, const float* s, int32_t count, int32_t n, Coverage coverage) {
  // Turns the run-time channel count into a template constant. The default case steps five floats
  // per pixel, so it fits only n = 4.
  switch (n) {
    case 1:
      return composeSeparableN<MODE, 1>(d, s, count, coverage);
    case 2:
      return composeSeparableN<MODE, 2>(d, s, count, coverage);
    case 3:
      return composeSeparableN<MODE, 3>(d, s, count, coverage);
    default:
      return composeSeparableN<MODE, 4>(d, s, count, coverage);
  }
}

void composeNonSeparable(float* d, const float* s, int32_t count, int32_t n, BlendMode mode,
                         Coverage coverage) {
  const int32_t stride = n + 1;
  float cb[MAX_BLEND_CHANNELS];
  float blended[MAX_BLEND_CHANNELS];
  for (int32_t i = 0; i < count; ++i, d += stride, s += stride) {
    const float as = s[n];
    if (as <= 0.0f) continue;
    const float ab = d[n];
    if (ab <= 0.0f) {
      if (coverage == Coverage::Atop) continue;
      for (int32_t c = 0; c < n; ++c) d[c] = as * s[c];
      d[n] = as;
      continue;
    }
    // blendPixel gets all channels together, so the straight backdrop is gathered in cb before any
    // value of d is overwritten.
    for (int32_t c = 0; c < n; ++c) cb[c] = straightBackdrop(d[c], ab);
    blendPixel(mode, n, cb, s, blended);
    const float reach = coverage == Coverage::Atop ? as * ab : as;
    for (int32_t c = 0; c < n; ++c) {
      const float mixed = (1.0f - ab) * s[c] + ab * blended[c];
      d[c] = reach * mixed + (1.0f - as) * d[c];
    }
    if (coverage == Coverage::Over) d[n] = as + ab * (1.0f - as);
  }
}

// A drawn pixel is composed at alpha 1, whatever its own alpha was: over replaces the backdrop
// outright, atop stores the colour times the backdrop's alpha. The copy in drawn is needed because
// the source is read-only and holds the original alpha.
void composeDissolve(float* d, const float* s, int32_t count, const SpanBlend& blend) {
  const int32_t n = blend.colourChannels;
  const int32_t stride = n + 1;
  float drawn[MAX_BLEND_CHANNELS + 1];
  for (int32_t i = 0; i < count; ++i, d += stride, s += stride) {
    // The column is blend.x + i, so a span split in two keeps its pattern only if the second
    // part's x is advanced too.
    if (!dissolveDraws(s[n], blend.x + i, blend.y, blend.seed)) continue;
    for (int32_t c = 0; c < n; ++c) drawn[c] = s[c];
    drawn[n] = 1.0f;
    composeSeparable<BlendMode::Normal>(d, drawn, 1, n, blend.coverage);
  }
}

}  // namespace

// Keeping 24 bits lets a float hold the value exactly, so chance stays below 1. Hash bits 0x400000
// give 0.25, which draws at alpha 0.3 but not at 0.25, as the comparison is strict.
bool dissolveDraws(float alpha, int32_t x, int32_t y, uint32_t seed) {
  if (alpha <= 0.0f) return false;
  if (alpha >= 1.0f) return true;
  // 24 bits of the hash as a uniform value in [0, 1).
  const float chance = static_cast<float>(positionHash(x, y, seed) >> 8) * (1.0f / 16777216.0f);
  return chance < alpha;
}

void composeSpan(float* destination, const float* source, int32_t count, const SpanBlend& blend) {
  const int32_t n = blend.colourChannels;
  // Returns with the destination untouched. The upper bound also protects the fixed-size pixel
  // arrays in the loops above.
  if (count <= 0 || n < 1 || n > MAX_BLEND_CHANNELS) return;
  const Coverage cov = blend.coverage;
  switch (blend.mode) {
    case BlendMode::Dissolve:
      return composeDissolve(destination, source, count, blend);
    case BlendMode::Darken:
      return composeSeparable<BlendMode::Darken>(destination, source, count, n, cov);
    case BlendMode::Multiply:
      return composeSeparable<BlendMode::Multiply>(destination, source, count, n, cov);
    case BlendMode::ColorBurn:
      return composeSeparable<BlendMode::ColorBurn>(destination, source, count, n, cov);
    case BlendMode::LinearBurn:
      return composeSeparable<BlendMode::LinearBurn>(destination, source, count, n, cov);
    case BlendMode::Lighten:
      return composeSeparable<BlendMode::Lighten>(destination, source, count, n, cov);
    case BlendMode::Screen:
      return composeSeparable<BlendMode::Screen>(destination, source, count, n, cov);
    case BlendMode::ColorDodge:
      return composeSeparable<BlendMode::ColorDodge>(destination, source, count, n, cov);
    case BlendMode::LinearDodge:
      return composeSeparable<BlendMode::LinearDodge>(destination, source, count, n, cov);
    case BlendMode::Overlay:
      return composeSeparable<BlendMode::Overlay>(destination, source, count, n, cov);
    case BlendMode::SoftLight:
      return composeSeparable<BlendMode::SoftLight>(destination, source, count, n, cov);
    case BlendMode::HardLight:
      return composeSeparable<BlendMode::HardLight>(destination, source, count, n, cov);
    case BlendMode::VividLight:
      return composeSeparable<BlendMode::VividLight>(destination, source, count, n, cov);
    case BlendMode::LinearLight:
      return composeSeparable<BlendMode::LinearLight>(destination, source, count, n, cov);
    case BlendMode::PinLight:
      return composeSeparable<BlendMode::PinLight>(destination, source, count, n, cov);
    case BlendMode::HardMix:
      return composeSeparable<BlendMode::HardMix>(destination, source, count, n, cov);
    case BlendMode::Difference:
      return composeSeparable<BlendMode::Difference>(destination, source, count, n, cov);
    case BlendMode::Exclusion:
      return composeSeparable<BlendMode::Exclusion>(destination, source, count, n, cov);
    case BlendMode::Subtract:
      return composeSeparable<BlendMode::Subtract>(destination, source, count, n, cov);
    case BlendMode::Divide:
      return composeSeparable<BlendMode::Divide>(destination, source, count, n, cov);
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor:
    case BlendMode::Hue:
    case BlendMode::Saturation:
    case BlendMode::Color:
    case BlendMode::Luminosity:
      // These modes share one loop and pass the mode on at run time, unlike the separable ones,
      // which each get their own instance.
      return composeNonSeparable(destination, source, count, n, blend.mode, cov);
    case BlendMode::Normal:
    case BlendMode::PassThrough:
      return composeSeparable<BlendMode::Normal>(destination, source, count, n, cov);
  }
}

// channels is the full step per pixel, so it must include alpha if alpha is to be mixed, unlike
// colourChannels above. There is one weight per pixel: parent 0.2, group 0.6 and weight 0.25 give
// 0.3.
void mixTowards(float* parent, const float* group, const float* weights, int32_t count, int32_t channels) {
  for (int32_t i = 0; i < count; ++i) {
    const float w = weights[i];
    if (w <= 0.0f) continue;
    float* p = parent + static_cast<int64_t>(i) * channels;
    const float* g = group + static_cast<int64_t>(i) * channels;
    for (int32_t c = 0; c < channels; ++c) p[c] += w * (g[c] - p[c]);
  }
}

}  // namespace psd
