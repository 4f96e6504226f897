/*
 * Composes one document row at a time by running a fixed list of operations over a stack of
 * premultiplied float rows, where level 0 is the picture and each push opens a buffer for a group.
 * prepare has to succeed first: it builds the list and sizes the buffers. composeRow then walks
 * the operations, drawing layers into the current level and popping finished levels into the one
 * below. Layers and pops share the source_ and weights_ scratch rows, so each step must use up its
 * weights before the next fills them. A dirty span per level limits clearing, copying and popping
 * to the columns touched.
 */
#include "Common/Compose/LayerCompositor.h"

#include <algorithm>
#include <cstring>

#include "Common/Compose/RowCompositor.h"
#include "Common/Support/Sizes.h"
#include "host/HostTypes.h"

namespace psd {

namespace {

// The float blocks stay addressable by a 32-bit count of bytes.
constexpr uint64_t MAX_COMPOSE_FLOATS = 0xFFFFFFFFull / sizeof(float);

// Half-open test: top is inside and bottom is not, so a rectangle with top equal to bottom
// contains no row.
bool inRows(int32_t y, int32_t top, int32_t bottom) { return y >= top && y < bottom; }

}  // namespace

LayerCompositor::LayerCompositor()
    : levels_(TAG_LAYER),
      source_(TAG_LAYER),
      weights_(TAG_LAYER),
      dirty_(TAG_LAYER),
      copied_(TAG_LAYER),
      coverage_(TAG_LAYER),
      baseSpans_(TAG_LAYER),
      baseAlpha_(TAG_LAYER),
      bases_(TAG_LAYER) {}

int32_t LayerCompositor::prepare(const ComposeRecord* records, uint32_t count, const ComposeCanvas& canvas,
                                 uint32_t maxDepth) {
  // Releasing the levels first makes composeRow refuse to run if any later step here fails, even
  // when an earlier prepare succeeded.
  levels_.release(__LINE__);
  if (canvas.width <= 0 || canvas.height <= 0 || canvas.colourChannels < 1 ||
      canvas.colourChannels > MAX_BLEND_CHANNELS || (count > 0 && records == nullptr)) {
    return STATUS_BAD_PARAMETER;
  }
  const int32_t status = program_.build(records, count, maxDepth);
  if (status != STATUS_OK) return status;
  records_ = records;
  canvas_ = canvas;
  stride_ = canvas.colourChannels + 1;
  // One level more than the deepest nesting, because level 0 holds the picture itself and groups
  // start at level 1.
  const uint32_t levels = program_.report().depth + 1;
  uint32_t rowFloats = 0;
  uint32_t allFloats = 0;
  // Both products are checked before anything is allocated. A canvas 4000 wide with 3 colours
  // needs 4000 * 4 = 16000 floats a row, and 48000 for 3 levels.
  if (!checkedMultiply(static_cast<uint64_t>(canvas.width), static_cast<uint64_t>(stride_), &rowFloats,
                       MAX_COMPOSE_FLOATS) ||
      !checkedMultiply(rowFloats, levels, &allFloats, MAX_COMPOSE_FLOATS)) {
    return STATUS_NO_MEMORY;
  }
  rowFloats_ = rowFloats;
  uint32_t coverageFloats = 0;
  if (!checkedMultiply(static_cast<uint64_t>(canvas.width), levels, &coverageFloats, MAX_COMPOSE_FLOATS)) {
    return STATUS_NO_MEMORY;
  }
  if (!levels_.allocate(allFloats, __LINE__) || !source_.allocate(rowFloats, __LINE__) ||
      !weights_.allocate(static_cast<uint32_t>(canvas.width), __LINE__) ||
      !dirty_.allocate(levels, __LINE__) || !bases_.allocate(levels, __LINE__) ||
      !copied_.allocate(levels, __LINE__) || !coverage_.allocate(coverageFloats, __LINE__) ||
      !baseSpans_.allocate(levels, __LINE__) || !baseAlpha_.allocate(coverageFloats, __LINE__)) {
    // levels_ is what composeRow tests, so it must not stay allocated when one of the other blocks
    // is missing.
    levels_.release(__LINE__);
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}

// Keeps one interval per level, so a gap between two layers counts as touched: 10..20 joined with
// 50..60 gives 10..60. Anything written to a level has to be reported here, or clearLevel would
// leave it behind for a later row.
void LayerCompositor::extend(uint32_t index, int32_t begin, int32_t end) {
  Span& span = dirty_[index];
  // An empty span is replaced, not merged, since merging with {0, 0} would pull begin down to
  // column 0.
  if (span.begin >= span.end) {
    span = Span{begin, end};
  } else {
    span.begin = std::min(span.begin, begin);
    span.end = std::max(span.end, end);
  }
}

// Zeroes only the dirty columns of the pixels and the coverage, relying on the rest being zero
// already. It also drops the copy mark, so PushCopy has to set that mark after this call.
void LayerCompositor::clearLevel(uint32_t index) {
  Span& span = dirty_[index];
  if (span.begin < span.end) {
    std::memset(level(index) + static_cast<int64_t>(span.begin) * stride_, 0,
                static_cast<size_t>(span.end - span.begin) * static_cast<size_t>(stride_) * sizeof(float));
    std::memset(coverage(index) + span.begin, 0, static_cast<size_t>(span.end - span.begin) * sizeof(float));
  }
  span = Span{0, 0};
  copied_[index] = 0;
}

// The union of the level's own alpha with what a source adds there
// (alphas[i * alphaStride], times weights[i] when given).
void LayerCompositor::addCoverage(uint32_t index, int32_t begin, int32_t count, const float* alphas,
                                  int32_t alphaStride, const float* weights) {
  float* g = coverage(index) + begin;
  for (int32_t i = 0; i < count; ++i) {
    const float a = alphas[static_cast<int64_t>(i) * alphaStride] * (weights != nullptr ? weights[i] : 1.0f);
    // Two half-transparent contributions of 0.5 give 0.5 + 0.5 - 0.25 = 0.75, so the result stays
    // within [0, 1] when both inputs do.
    g[i] = g[i] + a - g[i] * a;
  }
}

// A copied level becomes its group's own result: with the level below
// (alpha a0, colour C0), the level (C) and the group's own alpha ag, the
// group's colour is C + (C - C0)·(a0 / ag - a0), the colour that composed
// over what was below gives the level.
void LayerCompositor::isolate(uint32_t index) {
  // The level below still holds what PushCopy copied, because nothing writes to it while a higher
  // level is current.
  const Span span = dirty_[index];
  const int32_t n = canvas_.colourChannels;
  for (int32_t x = span.begin; x < span.end; ++x) {
    float* p = level(index) + static_cast<int64_t>(x) * stride_;
    const float* b = level(index - 1) + static_cast<int64_t>(x) * stride_;
    const float ag = coverage(index)[x];
    const float a = p[n];
    const float a0 = b[n];
    // Where the group added no alpha of its own, the pixel is only the copied backdrop and must
    // vanish from the group's result. This also keeps the divisions by a and ag away from zero.
    if (ag <= 0.0f || a <= 0.0f) {
      for (int32_t c = 0; c <= n; ++c) p[c] = 0.0f;
      continue;
    }
    for (int32_t c = 0; c < n; ++c) {
      const float colour = p[c] / a;
      const float below = a0 > 0.0f ? b[c] / a0 : 0.0f;
      // With an opaque backdrop of 0.2, a result of 0.5 and own alpha 0.5, own is 0.5 + 0.3 * (1 /
      // 0.5 - 1) = 0.8. Check: 0.8 * 0.5 + 0.2 * 0.5 = 0.5.
      const float own = colour + (colour - below) * (a0 / ag - a0);
      // The recovered colour can fall outside [0, 1], so it is clamped before being premultiplied
      // by the group's alpha again.
      p[c] = std::min(1.0f, std::max(0.0f, own)) * ag;
    }
    p[n] = ag;
  }
  // From here on the level is an ordinary isolated buffer, so later layers no longer add to its
  // coverage.
  copied_[index] = 0;
}

// Fills weights_ for columns begin to end - 1, with index 0 standing for column begin, and
// overwrites whatever an earlier step left there.
void LayerCompositor::maskWeights(const ComposeRecord& record, const void* maskRow, int32_t y, int32_t begin,
                                  int32_t end, float scale) {
  float* w = weights_.get();
  const int32_t count = end - begin;
  if (!record.mask.present) {
    for (int32_t i = 0; i < count; ++i) w[i] = scale;
    return;
  }
  const ComposeMask& mask = record.mask;
  const float density = static_cast<float>(mask.density) * (1.0f / 255.0f);
  const float outside = static_cast<float>(mask.defaultColour) * (1.0f / 255.0f) * density * scale;
  // Every column first gets the weight that applies outside the mask rectangle; the loop below
  // replaces those the mask row covers.
  for (int32_t i = 0; i < count; ++i) w[i] = outside;
  if (maskRow == nullptr || !inRows(y, mask.top, mask.bottom)) return;
  // Mask samples count from the mask's own left edge. With begin 10 and mask.left 30, the first
  // sample goes to w[20].
  const int64_t from = std::max<int64_t>(begin, mask.left);
  const int64_t to = std::min<int64_t>(end, mask.right);
  for (int64_t x = from; x < to; ++x) {
    w[x - begin] = sampleValue(maskRow, canvas_.format, x - mask.left) * density * scale;
  }
}

// The source span: straight colour and transparency times the weights.
// FORMAT is a constant, so each sample costs no dispatch.
template <SampleFormat FORMAT, int32_t N>
void LayerCompositor::loadSourceN(const LayerRow& row, int64_t first, int32_t count) {
  constexpr int32_t n = N;
  float* s = source_.get();
  const float* w = weights_.get();
  for (int32_t i = 0; i < count; ++i, s += N + 1) {
    const int64_t at = first + i;
    for (int32_t c = 0; c < n; ++c)
      s[c] = row.colour[c] != nullptr ? sampleValue(row.colour[c], FORMAT, at) : 0.0f;
    s[n] = (row.transparency != nullptr ? sampleValue(row.transparency, FORMAT, at) : 1.0f) * w[i];
  }
}

// Turns the channel count into a template constant, so the per-pixel loops run with a fixed bound.
template <SampleFormat FORMAT>
void LayerCompositor::loadSource(const LayerRow& row, int64_t first, int32_t count, int32_t n) {
  switch (n) {
    case 1:
      return loadSourceN<FORMAT, 1>(row, first, count);
    case 2:
      return loadSourceN<FORMAT, 2>(row, first, count);
    case 3:
      return loadSourceN<FORMAT, 3>(row, first, count);
    default:
      return loadSourceN<FORMAT, 4>(row, first, count);
  }
}

// Weights over [begin, end) times the alpha kept by the last base of the
// level that blends apart (0 outside it).
void LayerCompositor::insideBase(uint32_t index, int32_t begin, int32_t end) {
  // alpha is indexed by canvas column but weights_ from begin, hence the two different subscripts.
  const Span kept = baseSpans_[index];
  const float* alpha = baseAlpha(index);
  for (int32_t x = begin; x < end; ++x)
    weights_.get()[x - begin] *= x >= kept.begin && x < kept.end ? alpha[x] : 0.0f;
}

int32_t LayerCompositor::composeLayer(const ComposeOp& op, uint32_t depth, int32_t y, LayerRowFetch fetch,
                                      void* context) {
  const ComposeRecord& r = records_[op.record];
  const bool base = op.kind == ComposeOpKind::ClipBase;
  const bool apart = op.kind == ComposeOpKind::ApartBase;
  // Both resets come before the early returns. Otherwise a base that misses this row would leave
  // the previous row's mask or alpha to the layers clipped to it.
  if (base) bases_[depth].fetched = false;
  if (apart) baseSpans_[depth] = Span{0, 0};
  if (!inRows(y, r.top, r.bottom)) return STATUS_OK;
  // Clips the layer to the canvas. A layer from -10 to 50 on a canvas 40 wide gives columns 0 to
  // 39, and its samples are then read from index 10.
  const int32_t begin = static_cast<int32_t>(std::max<int64_t>(0, r.left));
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(canvas_.width, r.right));
  if (begin >= end) return STATUS_OK;
  const bool wantMask = r.mask.present && inRows(y, r.mask.top, r.mask.bottom);
  LayerRow row = {};
  const int32_t status = fetch(context, op.record, y, ROW_PIXELS | (wantMask ? ROW_MASK : 0), &row);
  if (status != STATUS_OK) return status;
  // Without a mask row maskWeights falls back to the outside weight, which is right for rows above
  // or below the mask.
  if (!wantMask) row.mask = nullptr;
  if (base) {
    // The base goes in as it is; its mask, opacity and mode apply to the
    // whole clipping group when its buffer is popped.
    bases_[depth] = BaseRow{true, row};
    for (int32_t i = 0; i < end - begin; ++i) weights_.get()[i] = 1.0f;
  } else {
    // 65025 is 255 * 255, so two full opacities give 1, and 128 with a full fill gives about
    // 0.502.
    const float scale = static_cast<float>(r.opacity) * static_cast<float>(r.fillOpacity) * (1.0f / 65025.0f);
    maskWeights(r, row.mask, y, begin, end, scale);
    if (op.insideBase) insideBase(depth, begin, end);
  }
  const int32_t n = canvas_.colourChannels;
  switch (canvas_.format) {
    case SampleFormat::Bits8:
      loadSource<SampleFormat::Bits8>(row, begin - static_cast<int64_t>(r.left), end - begin, n);
      break;
    case SampleFormat::Bits16BigEndian:
      loadSource<SampleFormat::Bits16BigEndian>(row, begin - static_cast<int64_t>(r.left), end - begin, n);
      break;
    case SampleFormat::Bits16Native:
      loadSource<SampleFormat::Bits16Native>(row, begin - static_cast<int64_t>(r.left), end - begin, n);
      break;
    case SampleFormat::Float32BigEndian:
      loadSource<SampleFormat::Float32BigEndian>(row, begin - static_cast<int64_t>(r.left), end - begin, n);
      break;
  }
  const SpanBlend blend{op.mode, op.coverage, n, begin, y, op.record};
  composeSpan(level(depth) + static_cast<int64_t>(begin) * stride_, source_.get(), end - begin, blend);
  // Only a copied level tracks its own alpha apart from the backdrop. The source alpha already
  // includes the weights, so none are passed.
  if (copied_[depth] != 0 && op.coverage == Coverage::Over) {
    addCoverage(depth, begin, end - begin, source_.get() + n, stride_, nullptr);
  }
  // weights_ can be refilled here because loadSource has already multiplied the earlier weights
  // into source_.
  if (apart) {
    // What the layers clipped to this base may cover: its transparency,
    // mask and opacity (not its fill, which is its own pixels' alone).
    maskWeights(r, row.mask, y, begin, end, static_cast<float>(r.opacity) * (1.0f / 255.0f));
    float* kept = baseAlpha(depth);
    for (int32_t i = 0; i < end - begin; ++i) {
      const int64_t at = static_cast<int64_t>(begin) + i - r.left;
      const float t = row.transparency != nullptr ? sampleValue(row.transparency, canvas_.format, at) : 1.0f;
      kept[begin + i] = t * weights_.get()[i];
    }
    baseSpans_[depth] = Span{begin, end};
  }
  extend(depth, begin, end);
  return STATUS_OK;
}

int32_t LayerCompositor::popLevel(const ComposeOp& op, uint32_t depth, int32_t y, LayerRowFetch fetch,
                                  void* context) {
  const Span span = dirty_[depth];
  // Nothing was drawn or copied into this level, so the level below stays as it is and no mask is
  // fetched.
  if (span.begin >= span.end) return STATUS_OK;
  const uint32_t below = depth - 1;
  if (op.record == NO_RECORD) {
    for (int32_t i = 0; i < span.end - span.begin; ++i) weights_.get()[i] = 1.0f;
  } else {
    const ComposeRecord& r = records_[op.record];
    const void* maskRow = nullptr;
    if (op.maskFromBase) {
      // The base's row was fetched when it was drawn into this level, so its mask is reused
      // instead of asking for the same record twice in a row.
      if (bases_[depth].fetched) maskRow = bases_[depth].row.mask;
    } else if (r.mask.present && inRows(y, r.mask.top, r.mask.bottom)) {
      LayerRow row = {};
      const int32_t status = fetch(context, op.record, y, ROW_MASK, &row);
      if (status != STATUS_OK) return status;
      maskRow = row.mask;
    }
    const float scale = static_cast<float>(r.opacity) * static_cast<float>(r.fillOpacity) * (1.0f / 65025.0f);
    maskWeights(r, maskRow, y, span.begin, span.end, scale);
  }
  // The base that limits this group was drawn in the level below, so its kept alpha is looked up
  // there.
  if (op.insideBase) insideBase(below, span.begin, span.end);
  const int64_t offset = static_cast<int64_t>(span.begin) * stride_;
  const int32_t count = span.end - span.begin;
  if (op.kind == ComposeOpKind::PopMix) {
    mixTowards(level(below) + offset, level(depth) + offset, weights_.get(), count, stride_);
    // Passes down the alpha the group's own layers added, not the level's alpha, which also
    // contains the copied backdrop.
    if (copied_[below] != 0)
      addCoverage(below, span.begin, count, coverage(depth) + span.begin, 1, weights_.get());
  } else {
    const int32_t n = canvas_.colourChannels;
    const float* p = level(depth) + offset;
    float* s = source_.get();
    for (int32_t i = 0; i < count; ++i, p += stride_, s += stride_) {
      const float alpha = p[n];
      // composeSpan is given straight colour, as for a layer, so the premultiplication is undone:
      // 0.3 at alpha 0.6 becomes 0.5. The limit of 1 absorbs rounding, and zero alpha gives 0
      // instead of a division by zero.
      for (int32_t c = 0; c < n; ++c) s[c] = alpha > 0.0f ? std::min(1.0f, p[c] / alpha) : 0.0f;
      s[n] = alpha * weights_.get()[i];
    }
    const SpanBlend blend{op.mode, op.coverage, n, span.begin, y, op.record};
    composeSpan(level(below) + offset, source_.get(), count, blend);
    if (copied_[below] != 0 && op.coverage == Coverage::Over) {
      addCoverage(below, span.begin, count, source_.get() + n, stride_, nullptr);
    }
  }
  extend(below, span.begin, span.end);
  return STATUS_OK;
}

// Needs a successful prepare. After a failure status row() may be partly composed, but the next
// call clears level 0 and each push clears its own level, so nothing carries over.
int32_t LayerCompositor::composeRow(int32_t y, LayerRowFetch fetch, void* context) {
  if (!levels_ || y < 0 || y >= canvas_.height || fetch == nullptr) return STATUS_BAD_PARAMETER;
  const uint32_t topLevel = program_.report().depth;
  clearLevel(0);
  uint32_t depth = 0;
  const ComposeOp* ops = program_.ops();
  for (uint32_t k = 0; k < program_.count(); ++k) {
    const ComposeOp& op = ops[k];
    int32_t status = STATUS_OK;
    switch (op.kind) {
      case ComposeOpKind::Layer:
      case ComposeOpKind::ClipBase:
      case ComposeOpKind::ApartBase:
        status = composeLayer(op, depth, y, fetch, context);
        break;
      case ComposeOpKind::PushIsolated:
      case ComposeOpKind::PushCopy: {
        // Levels exist only up to the depth the program reported; going further would write past
        // the buffers.
        if (depth >= topLevel) return STATUS_FAILURE;
        ++depth;
        clearLevel(depth);
        if (op.kind == ComposeOpKind::PushCopy) {
          // Columns outside the copied span are zero on both levels after clearLevel, so copying
          // the span reproduces the whole row. Coverage stays at zero because the copied pixels
          // are not the group's own.
          const Span span = dirty_[depth - 1];
          if (span.begin < span.end) {
            const int64_t offset = static_cast<int64_t>(span.begin) * stride_;
            std::memcpy(
                level(depth) + offset, level(depth - 1) + offset,
                static_cast<size_t>(span.end - span.begin) * static_cast<size_t>(stride_) * sizeof(float));
          }
          dirty_[depth] = span;
          copied_[depth] = 1;
        }
        break;
      }
      case ComposeOpKind::Isolate:
        if (depth == 0) return STATUS_FAILURE;
        isolate(depth);
        break;
      case ComposeOpKind::PopCompose:
      case ComposeOpKind::PopMix:
        if (depth == 0) return STATUS_FAILURE;
        // popLevel gets the depth of the level being closed, so the decrement has to follow it.
        status = popLevel(op, depth, y, fetch, context);
        --depth;
        break;
    }
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace psd
