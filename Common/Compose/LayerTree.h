// The layer tree of a file, built from its layer records in file order, as
// a flat program of compose operations: each group and each clipping group
// becomes a buffer pushed before its layers and popped (composed into the
// buffer below) after them. The program is run once per document row.
//
// Trees that do not nest are composed as well as they can be: a bounding
// divider whose folder record never comes opens no group (its layers compose
// into the enclosing group); a folder record without a divider before it is
// left out. Groups nested deeper than the buffer limit are composed into
// their parent as if they were not there. The build walks the tree with its
// own stack, so any depth takes bounded time and no call-stack depth.
#pragma once

#include <cstdint>

#include "Common/Compose/BlendModes.h"
#include "Common/Compose/ComposeRecord.h"
#include "Common/Compose/RowCompositor.h"
#include "Common/Support/HostBlock.h"

namespace psd {

enum class ComposeOpKind : uint8_t {
  Layer,         // the record's pixels into the top buffer, with its mode, opacity, fill and mask
  ClipBase,      // the record's pixels as they are into the (new) top buffer: a clipping group's base
  ApartBase,     // as Layer, and its alpha kept for the layers clipped to it that blend apart
  PushIsolated,  // a new, transparent buffer on top
  PushCopy,      // a new buffer holding what the top buffer holds (a pass-through group)
  Isolate,       // the top (copied) buffer becomes what its own layers added to the copy
  PopCompose,    // the top buffer composed into the one below with the record's settings
  PopMix,        // the top buffer mixed into the one below by the record's opacity, fill and mask
};

constexpr uint32_t NO_RECORD = 0xFFFFFFFFu;

struct ComposeOp {
  ComposeOpKind kind;
  Coverage coverage;  // Layer and PopCompose: over, or atop a clipping base
  BlendMode mode;     // Layer and PopCompose
  // PopCompose of a clipping base: its mask comes with the base's pixels.
  bool maskFromBase;
  // Layer, PopCompose, PopMix: only inside the alpha kept by the last
  // ApartBase at the destination level.
  bool insideBase;
  uint32_t record;  // the record whose pixels or settings apply; NO_RECORD: opacity 255, no mask
};

struct LayerTreeReport {
  uint32_t groups;            // groups with both a divider and a folder record
  uint32_t unclosedGroups;    // bounding dividers without a folder record
  uint32_t strayFolders;      // folder records without a bounding divider: left out
  uint32_t flattenedGroups;   // groups and clipping groups beyond the buffer limit
  uint32_t unknownBlendKeys;  // records whose key names no mode: composed as normal
  uint32_t depth;             // buffers the program needs above the document row
};

// Buffers a program may stack above the document row. Editors nest groups
// about ten deep; deeper groups are composed into their parent.
constexpr uint32_t DEFAULT_MAX_COMPOSE_DEPTH = 64;

// Largest record count the builder takes (its tables stay below 2^31 bytes).
constexpr uint32_t MAX_COMPOSE_RECORDS = 1u << 24;

class ComposeProgram {
 public:
  ComposeProgram() : ops_(TAG_LAYER) {}
  ComposeProgram(const ComposeProgram&) = delete;
  ComposeProgram& operator=(const ComposeProgram&) = delete;

  // STATUS_OK, STATUS_NO_MEMORY, or STATUS_TOO_MANY_LAYERS above
  // MAX_COMPOSE_RECORDS. A blend key that names no mode composes as normal.
  int32_t build(const ComposeRecord* records, uint32_t count, uint32_t maxDepth = DEFAULT_MAX_COMPOSE_DEPTH);

  const ComposeOp* ops() const { return ops_.get(); }
  uint32_t count() const { return count_; }
  const LayerTreeReport& report() const { return report_; }

 private:
  HostBlock<ComposeOp> ops_;
  uint32_t count_ = 0;
  LayerTreeReport report_ = {};
};

// The mode of a record's key (PassThrough only for a group's folder record
// whose section divider block, or failing that its record, says "pass");
// Normal for a key that names no mode, counted in *unknown.
BlendMode layerBlendMode(const ComposeRecord& record, bool isGroup, uint32_t* unknown);

}  // namespace psd
