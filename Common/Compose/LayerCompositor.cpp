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

bool inRows(int32_t y, int32_t top, int32_t bottom) { return y >= top && y < bottom; }

}  // namespace

LayerCompositor::LayerCompositor()
    : levels_(TAG_LAYER), source_(TAG_LAYER), weights_(TAG_LAYER), dirty_(TAG_LAYER), bases_(TAG_LAYER) {}

int32_t LayerCompositor::prepare(const ComposeRecord* records, uint32_t count, const ComposeCanvas& canvas,
                                 uint32_t maxDepth) {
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
  const uint32_t levels = program_.report().depth + 1;
  uint32_t rowFloats = 0;
  uint32_t allFloats = 0;
  if (!checkedMultiply(static_cast<uint64_t>(canvas.width), static_cast<uint64_t>(stride_), &rowFloats,
                       MAX_COMPOSE_FLOATS) ||
      !checkedMultiply(rowFloats, levels, &allFloats, MAX_COMPOSE_FLOATS)) {
    return STATUS_NO_MEMORY;
  }
  rowFloats_ = rowFloats;
  if (!levels_.allocate(allFloats, __LINE__) || !source_.allocate(rowFloats, __LINE__) ||
      !weights_.allocate(static_cast<uint32_t>(canvas.width), __LINE__) ||
      !dirty_.allocate(levels, __LINE__) || !bases_.allocate(levels, __LINE__)) {
    levels_.release(__LINE__);
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}

void LayerCompositor::extend(uint32_t index, int32_t begin, int32_t end) {
  Span& span = dirty_[index];
  if (span.begin >= span.end) {
    span = Span{begin, end};
  } else {
    span.begin = std::min(span.begin, begin);
    span.end = std::max(span.end, end);
  }
}

void LayerCompositor::clearLevel(uint32_t index) {
  Span& span = dirty_[index];
  if (span.begin < span.end) {
    std::memset(level(index) + static_cast<int64_t>(span.begin) * stride_, 0,
                static_cast<size_t>(span.end - span.begin) * static_cast<size_t>(stride_) * sizeof(float));
  }
  span = Span{0, 0};
}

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
  for (int32_t i = 0; i < count; ++i) w[i] = outside;
  if (maskRow == nullptr || !inRows(y, mask.top, mask.bottom)) return;
  const int64_t from = std::max<int64_t>(begin, mask.left);
  const int64_t to = std::min<int64_t>(end, mask.right);
  for (int64_t x = from; x < to; ++x) {
    w[x - begin] = sampleValue(maskRow, canvas_.format, x - mask.left) * density * scale;
  }
}

int32_t LayerCompositor::composeLayer(const ComposeOp& op, uint32_t depth, int32_t y, LayerRowFetch fetch,
                                      void* context) {
  const ComposeRecord& r = records_[op.record];
  const bool base = op.kind == ComposeOpKind::ClipBase;
  if (base) bases_[depth].fetched = false;
  if (!inRows(y, r.top, r.bottom)) return STATUS_OK;
  const int32_t begin = static_cast<int32_t>(std::max<int64_t>(0, r.left));
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(canvas_.width, r.right));
  if (begin >= end) return STATUS_OK;
  const bool wantMask = r.mask.present && inRows(y, r.mask.top, r.mask.bottom);
  LayerRow row = {};
  const int32_t status = fetch(context, op.record, y, ROW_PIXELS | (wantMask ? ROW_MASK : 0), &row);
  if (status != STATUS_OK) return status;
  if (!wantMask) row.mask = nullptr;
  if (base) {
    // The base goes in as it is; its mask, opacity and mode apply to the
    // whole clipping group when its buffer is popped.
    bases_[depth] = BaseRow{true, row};
    for (int32_t i = 0; i < end - begin; ++i) weights_[i] = 1.0f;
  } else {
    const float scale = static_cast<float>(r.opacity) * static_cast<float>(r.fillOpacity) * (1.0f / 65025.0f);
    maskWeights(r, row.mask, y, begin, end, scale);
  }
  const int32_t n = canvas_.colourChannels;
  float* s = source_.get();
  for (int32_t x = begin; x < end; ++x, s += stride_) {
    const int64_t i = static_cast<int64_t>(x) - r.left;
    for (int32_t c = 0; c < n; ++c) {
      s[c] = row.colour[c] != nullptr ? sampleValue(row.colour[c], canvas_.format, i) : 0.0f;
    }
    const float alpha = row.transparency != nullptr ? sampleValue(row.transparency, canvas_.format, i) : 1.0f;
    s[n] = alpha * weights_[x - begin];
  }
  const SpanBlend blend{op.mode, op.coverage, n, begin, y, op.record};
  composeSpan(level(depth) + static_cast<int64_t>(begin) * stride_, source_.get(), end - begin, blend);
  extend(depth, begin, end);
  return STATUS_OK;
}

int32_t LayerCompositor::popLevel(const ComposeOp& op, uint32_t depth, int32_t y, LayerRowFetch fetch,
                                  void* context) {
  const Span span = dirty_[depth];
  if (span.begin >= span.end) return STATUS_OK;
  const uint32_t below = depth - 1;
  if (op.record == NO_RECORD) {
    for (int32_t i = 0; i < span.end - span.begin; ++i) weights_[i] = 1.0f;
  } else {
    const ComposeRecord& r = records_[op.record];
    const void* maskRow = nullptr;
    if (op.maskFromBase) {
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
  const int64_t offset = static_cast<int64_t>(span.begin) * stride_;
  const int32_t count = span.end - span.begin;
  if (op.kind == ComposeOpKind::PopMix) {
    mixTowards(level(below) + offset, level(depth) + offset, weights_.get(), count, stride_);
  } else {
    const int32_t n = canvas_.colourChannels;
    const float* p = level(depth) + offset;
    float* s = source_.get();
    for (int32_t i = 0; i < count; ++i, p += stride_, s += stride_) {
      const float alpha = p[n];
      for (int32_t c = 0; c < n; ++c) s[c] = alpha > 0.0f ? std::min(1.0f, p[c] / alpha) : 0.0f;
      s[n] = alpha * weights_[i];
    }
    const SpanBlend blend{op.mode, op.coverage, n, span.begin, y, op.record};
    composeSpan(level(below) + offset, source_.get(), count, blend);
  }
  extend(below, span.begin, span.end);
  return STATUS_OK;
}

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
        status = composeLayer(op, depth, y, fetch, context);
        break;
      case ComposeOpKind::PushIsolated:
      case ComposeOpKind::PushCopy: {
        if (depth >= topLevel) return STATUS_FAILURE;
        ++depth;
        clearLevel(depth);
        if (op.kind == ComposeOpKind::PushCopy) {
          const Span span = dirty_[depth - 1];
          if (span.begin < span.end) {
            const int64_t offset = static_cast<int64_t>(span.begin) * stride_;
            std::memcpy(
                level(depth) + offset, level(depth - 1) + offset,
                static_cast<size_t>(span.end - span.begin) * static_cast<size_t>(stride_) * sizeof(float));
          }
          dirty_[depth] = span;
        }
        break;
      }
      case ComposeOpKind::PopCompose:
      case ComposeOpKind::PopMix:
        if (depth == 0) return STATUS_FAILURE;
        status = popLevel(op, depth, y, fetch, context);
        --depth;
        break;
    }
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace psd
