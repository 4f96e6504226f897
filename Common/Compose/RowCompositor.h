// Composition of one row span onto another: the W3C general formula
// (source-over with blending), source-atop for layers clipped to a base, the
// dissolve pattern, and the weighted mix of a pass-through group with its
// parent.
//
// Destination rows are premultiplied: per pixel colourChannels colour values
// times alpha, then alpha, all float in [0, 1]. Source spans are straight:
// per pixel the colour, then the effective alpha (the layer's transparency
// already multiplied by its mask, opacity and fill opacity).
//
// With backdrop (cb premultiplied, ab) and source (Cs, as):
//   Cs' = (1 - ab)·Cs + ab·B(Cb, Cs)        Cb = cb / ab
//   over: co = as·Cs' + (1 - as)·cb          ao = as + ab·(1 - as)
//   atop: co = as·ab·Cs' + (1 - as)·cb       ao = ab
#pragma once

#include <cstdint>

#include "Common/Compose/BlendModes.h"

namespace psd {

enum class Coverage : uint8_t {
  Over,  // the source goes over the backdrop
  Atop,  // the backdrop keeps its alpha (a layer clipped to the backdrop)
};

struct SpanBlend {
  BlendMode mode;
  Coverage coverage;
  int32_t colourChannels;  // 1 to MAX_BLEND_CHANNELS
  // Document position of the span's first pixel and a per-layer seed: they
  // pick the dissolve pattern, so a file composes the same every time and
  // row by row as in one piece.
  int32_t x;
  int32_t y;
  uint32_t seed;
};

// Composes count source pixels onto destination (both start at the span's
// first pixel). Dissolve draws each pixel fully or not at all, with the
// source alpha as the chance; PassThrough composes as Normal.
void composeSpan(float* destination, const float* source, int32_t count, const SpanBlend& blend);

// Whether the dissolve pattern draws the pixel at (x, y) of the layer with
// this seed when its alpha is alpha.
bool dissolveDraws(float alpha, int32_t x, int32_t y, uint32_t seed);

// parent += weight·(group - parent) for every value of count pixels of
// channels values each (both premultiplied): a pass-through group whose
// opacity or mask lets only part of its result replace what was below.
void mixTowards(float* parent, const float* group, const float* weights, int32_t count, int32_t channels);

}  // namespace psd
