// The picture of a layered file composed from its layers, one document row
// at a time. The caller hands over the layer records once and, for each row,
// the rows of the layers that reach it through a fetch function; memory
// grows with the width and the group depth, never with the height.
//
// Per row, a record's pixels are asked for only where the row crosses its
// rectangle and the canvas, a group's mask only where the row crosses the
// mask rectangle, at most once per record and row, in the order the caller
// composes the rows: a caller going from the top row down can stream each
// layer's packed rows.
#pragma once

#include <cstdint>

#include "Common/Compose/ComposeRecord.h"
#include "Common/Compose/ComposeSamples.h"
#include "Common/Compose/LayerTree.h"
#include "Common/Support/HostBlock.h"

namespace psd {

struct ComposeCanvas {
  int32_t width;
  int32_t height;
  int32_t colourChannels;  // 1 grey, 3 RGB, 4 CMYK (as stored); at most MAX_BLEND_CHANNELS
  SampleFormat format;     // of every channel and mask row the fetch hands over
};

// Parts of a record's row that a fetch is asked for.
constexpr uint32_t ROW_PIXELS = 1;  // colour channels and transparency
constexpr uint32_t ROW_MASK = 2;    // the user mask

// One record's row, as the fetch fills it. Colour and transparency rows hold
// the samples of columns left .. right - 1 of the layer rectangle, the mask
// row those of columns left .. right - 1 of the mask rectangle. A null
// colour row reads as 0, a null transparency row as opaque, a null mask row
// as the mask's default colour. The rows must stay valid until composeRow
// returns.
struct LayerRow {
  const void* colour[MAX_BLEND_CHANNELS];
  const void* transparency;
  const void* mask;
};

// Fills *row (all null on entry) with the parts asked for of record `record`
// at document row y; returns STATUS_OK, or a failure status that composeRow
// passes on.
using LayerRowFetch = int32_t (*)(void* context, uint32_t record, int32_t y, uint32_t parts, LayerRow* row);

class LayerCompositor {
 public:
  LayerCompositor();
  LayerCompositor(const LayerCompositor&) = delete;
  LayerCompositor& operator=(const LayerCompositor&) = delete;

  // Builds the program and the row buffers. records must stay valid while
  // the compositor is used. STATUS_OK; STATUS_BAD_PARAMETER for a canvas
  // without pixels or with an unsupported channel count; STATUS_NO_MEMORY;
  // STATUS_TOO_MANY_LAYERS (see ComposeProgram::build).
  int32_t prepare(const ComposeRecord* records, uint32_t count, const ComposeCanvas& canvas,
                  uint32_t maxDepth = DEFAULT_MAX_COMPOSE_DEPTH);

  // Composes document row y (0 <= y < height) into row().
  int32_t composeRow(int32_t y, LayerRowFetch fetch, void* context);

  // The last composed row: width pixels of colourChannels + 1 premultiplied
  // floats (colour, then alpha). See storeChannel8 and storeChannel16.
  const float* row() const { return levels_.get(); }
  const LayerTreeReport& report() const { return program_.report(); }

 private:
  struct Span {
    int32_t begin;
    int32_t end;
  };
  struct BaseRow {
    bool fetched;
    LayerRow row;
  };

  float* level(uint32_t index) const { return levels_.get() + static_cast<int64_t>(index) * rowFloats_; }
  float* coverage(uint32_t index) const {
    return coverage_.get() + static_cast<int64_t>(index) * canvas_.width;
  }
  void extend(uint32_t index, int32_t begin, int32_t end);
  void addCoverage(uint32_t index, int32_t begin, int32_t count, const float* alphas, int32_t alphaStride,
                   const float* weights);
  void isolate(uint32_t index);
  float* baseAlpha(uint32_t index) const {
    return baseAlpha_.get() + static_cast<int64_t>(index) * canvas_.width;
  }
  void insideBase(uint32_t index, int32_t begin, int32_t end);
  void clearLevel(uint32_t index);
  template <SampleFormat FORMAT, int32_t N>
  void loadSourceN(const LayerRow& row, int64_t first, int32_t count);
  template <SampleFormat FORMAT>
  void loadSource(const LayerRow& row, int64_t first, int32_t count, int32_t n);
  int32_t composeLayer(const ComposeOp& op, uint32_t depth, int32_t y, LayerRowFetch fetch, void* context);
  int32_t popLevel(const ComposeOp& op, uint32_t depth, int32_t y, LayerRowFetch fetch, void* context);
  void maskWeights(const ComposeRecord& record, const void* maskRow, int32_t y, int32_t begin, int32_t end,
                   float scale);

  ComposeProgram program_;
  const ComposeRecord* records_ = nullptr;
  ComposeCanvas canvas_ = {};
  int32_t stride_ = 0;     // floats per pixel
  int64_t rowFloats_ = 0;  // floats per row
  HostBlock<float> levels_;
  HostBlock<float> source_;
  HostBlock<float> weights_;
  HostBlock<Span> dirty_;
  // Per level: whether it started as a copy of the level below (a
  // pass-through group), and then the alpha its own layers added, so that
  // the group's own result can be told from what it was laid over.
  HostBlock<uint8_t> copied_;
  HostBlock<float> coverage_;
  // Per level: the alpha of the last base there whose clipped layers blend
  // apart, over its span.
  HostBlock<Span> baseSpans_;
  HostBlock<float> baseAlpha_;
  HostBlock<BaseRow> bases_;
};

}  // namespace psd
