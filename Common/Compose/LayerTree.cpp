#include "Common/Compose/LayerTree.h"

#include "Common/Support/Sizes.h"
#include "host/HostTypes.h"

namespace psd {

namespace {

constexpr uint32_t NONE = 0xFFFFFFFFu;

// What a frame does when its group's children are done.
enum class GroupEnd : uint8_t {
  Nothing,  // children went straight into the enclosing buffer
  Compose,  // PopCompose with the group's settings
  Mix,      // PopMix (pass-through group with opacity or mask)
  Defer,    // the group is a clipping base: its buffer stays for the layers clipped to it
  // A pass-through group as a clipping base or clipped: its copied buffer is
  // first turned into the group's own result (Isolate), then as Defer or
  // Compose.
  IsolateDefer,
  IsolateCompose,
};

struct Frame {
  uint32_t node;
  uint32_t cursor;  // next child to visit
  GroupEnd end;
  Coverage endCoverage;
  BlendMode endMode;
  bool hasBase;      // a non-clipped sibling below takes clipped layers
  bool baseSkipped;  // that base is hidden or shows nothing: so are its clipped layers
  bool runOpen;      // a clipping group's buffer is on top
  bool runFromLayer;
  bool runApart;  // the base blends apart: clipped layers go into this frame's buffer inside its alpha
  bool endInsideBase;
  BlendMode runMode;
  uint32_t runRecord;
};

// Node 0 is the document; node i + 1 stands for record i (a layer, or the
// bounding divider of a group).
class TreeBuilder {
 public:
  TreeBuilder(const ComposeRecord* records, uint32_t count, uint32_t maxDepth, ComposeOp* ops,
              LayerTreeReport* report)
      : records_(records),
        count_(count),
        maxDepth_(maxDepth),
        ops_(ops),
        report_(report),
        firstChild_(TAG_LAYER),
        nextSibling_(TAG_LAYER),
        lastChild_(TAG_LAYER),
        folder_(TAG_LAYER),
        openGroups_(TAG_LAYER),
        frames_(TAG_LAYER) {}

  int32_t run(uint32_t* opCount) {
    const uint32_t nodes = count_ + 1;
    if (!firstChild_.allocate(nodes, __LINE__) || !nextSibling_.allocate(nodes, __LINE__) ||
        !lastChild_.allocate(nodes, __LINE__) || !folder_.allocate(nodes, __LINE__) ||
        !openGroups_.allocate(nodes, __LINE__) || !frames_.allocate(nodes, __LINE__)) {
      return STATUS_NO_MEMORY;
    }
    link();
    emitProgram();
    *opCount = opCount_;
    return STATUS_OK;
  }

 private:
  bool isGroup(uint32_t node) const {
    return node == 0 || records_[node - 1].sectionType == SECTION_BOUNDING_DIVIDER;
  }
  // The record whose settings apply to a node: the layer's own, a group's
  // folder record (NO_RECORD for an unclosed group).
  uint32_t settings(uint32_t node) const { return isGroup(node) ? folder_[node] : node - 1; }
  bool clipped(uint32_t node) const {
    const uint32_t r = settings(node);
    return r != NO_RECORD && records_[r].clipping;
  }
  bool drawable(uint32_t node) const {
    const uint32_t r = settings(node);
    if (r == NO_RECORD) return true;
    return records_[r].visible && (isGroup(node) || records_[r].hasPixels);
  }
  BlendMode mode(uint32_t node) {
    const uint32_t r = settings(node);
    if (r == NO_RECORD) return BlendMode::PassThrough;
    return layerBlendMode(records_[r], isGroup(node), &report_->unknownBlendKeys);
  }

  // Children lists from the section dividers, in file order.
  void link() {
    for (uint32_t i = 0; i <= count_; ++i) {
      firstChild_[i] = NONE;
      nextSibling_[i] = NONE;
      lastChild_[i] = NONE;
      folder_[i] = NO_RECORD;
    }
    uint32_t depth = 0;
    for (uint32_t i = 0; i < count_; ++i) {
      const uint8_t type = records_[i].sectionType;
      const uint32_t parent = depth == 0 ? 0 : openGroups_[depth - 1];
      if (type == SECTION_OPEN_FOLDER || type == SECTION_CLOSED_FOLDER) {
        if (depth == 0) {
          ++report_->strayFolders;
          continue;
        }
        folder_[parent] = i;
        ++report_->groups;
        --depth;
        continue;
      }
      append(parent, i + 1);
      if (type == SECTION_BOUNDING_DIVIDER) openGroups_[depth++] = i + 1;
    }
    report_->unclosedGroups = depth;
  }

  void append(uint32_t parent, uint32_t node) {
    if (lastChild_[parent] == NONE) {
      firstChild_[parent] = node;
    } else {
      nextSibling_[lastChild_[parent]] = node;
    }
    lastChild_[parent] = node;
  }

  void emit(ComposeOpKind kind, Coverage coverage, BlendMode blend, uint32_t record,
            bool maskFromBase = false, bool insideBase = false) {
    ops_[opCount_++] = ComposeOp{kind, coverage, blend, maskFromBase, insideBase, record};
    if (kind == ComposeOpKind::PushIsolated || kind == ComposeOpKind::PushCopy) {
      ++depth_;
      if (depth_ > report_->depth) report_->depth = depth_;
    } else if (kind == ComposeOpKind::PopCompose || kind == ComposeOpKind::PopMix) {
      --depth_;
    }
  }

  void closeRun(Frame& frame) {
    if (frame.runOpen) {
      emit(ComposeOpKind::PopCompose, Coverage::Over, frame.runMode, frame.runRecord, frame.runFromLayer);
      frame.runOpen = false;
    }
  }

  void pushFrame(uint32_t node, GroupEnd end, Coverage coverage, BlendMode blend, bool insideBase = false) {
    Frame& frame = frames_[frameCount_++];
    frame = Frame{};
    frame.endInsideBase = insideBase;
    frame.node = node;
    frame.cursor = firstChild_[node];
    frame.end = end;
    frame.endCoverage = coverage;
    frame.endMode = blend;
  }

  // A group's buffer, or none when its children can go straight into the
  // enclosing buffer; then its children's frame.
  // insideBase: the group is clipped to a base that blends apart.
  void visitGroup(uint32_t node, Coverage coverage, bool asBase, bool insideBase = false) {
    const uint32_t folder = folder_[node];
    BlendMode blend = mode(node);
    const bool isolate = asBase || coverage == Coverage::Atop || blend != BlendMode::PassThrough;
    if (blend == BlendMode::PassThrough && isolate && folder != NO_RECORD && depth_ < maxDepth_) {
      // The children see what is below the group; the clipped layers (or the
      // base) see the group's own result.
      emit(ComposeOpKind::PushCopy, Coverage::Over, blend, folder);
      pushFrame(node, asBase ? GroupEnd::IsolateDefer : GroupEnd::IsolateCompose, coverage, BlendMode::Normal,
                insideBase);
      return;
    }
    if (!isolate) {
      const ComposeRecord* r = folder == NO_RECORD ? nullptr : &records_[folder];
      const bool whole =
          !insideBase && (r == nullptr || (r->opacity == 255 && r->fillOpacity == 255 && !r->mask.present));
      if (whole) {
        pushFrame(node, GroupEnd::Nothing, Coverage::Over, blend);
      } else if (depth_ < maxDepth_) {
        emit(ComposeOpKind::PushCopy, Coverage::Over, blend, folder);
        pushFrame(node, GroupEnd::Mix, Coverage::Over, blend, insideBase);
      } else {
        ++report_->flattenedGroups;
        pushFrame(node, GroupEnd::Nothing, Coverage::Over, blend);
      }
      return;
    }
    if (blend == BlendMode::PassThrough) blend = BlendMode::Normal;
    if (depth_ >= maxDepth_) {
      ++report_->flattenedGroups;
      pushFrame(node, GroupEnd::Nothing, Coverage::Over, blend);
      return;
    }
    emit(ComposeOpKind::PushIsolated, Coverage::Over, blend, folder);
    pushFrame(node, asBase ? GroupEnd::Defer : GroupEnd::Compose, coverage, blend, insideBase);
  }

  void visit(uint32_t node, Coverage coverage, bool insideBase = false) {
    if (isGroup(node)) {
      visitGroup(node, coverage, false, insideBase);
    } else {
      emit(ComposeOpKind::Layer, coverage, mode(node), node - 1, false, insideBase);
    }
  }

  void endFrame() {
    Frame& frame = frames_[frameCount_ - 1];
    closeRun(frame);
    const uint32_t folder = folder_[frame.node];
    const GroupEnd end = frame.end;
    const Coverage coverage = frame.endCoverage;
    const BlendMode blend = frame.endMode;
    const bool insideBase = frame.endInsideBase;
    --frameCount_;
    switch (end) {
      case GroupEnd::Nothing:
        break;
      case GroupEnd::Compose:
        emit(ComposeOpKind::PopCompose, coverage, blend, folder, false, insideBase);
        break;
      case GroupEnd::Mix:
        emit(ComposeOpKind::PopMix, Coverage::Over, blend, folder, false, insideBase);
        break;
      case GroupEnd::IsolateCompose:
        emit(ComposeOpKind::Isolate, Coverage::Over, blend, folder);
        emit(ComposeOpKind::PopCompose, coverage, blend, folder, false, insideBase);
        break;
      case GroupEnd::IsolateDefer:
        emit(ComposeOpKind::Isolate, Coverage::Over, blend, folder);
        [[fallthrough]];
      case GroupEnd::Defer: {
        Frame& parent = frames_[frameCount_ - 1];
        parent.runOpen = true;
        parent.runFromLayer = false;
        parent.runMode = blend;
        parent.runRecord = folder;
        break;
      }
    }
  }

  void emitProgram() {
    pushFrame(0, GroupEnd::Nothing, Coverage::Over, BlendMode::Normal);
    while (frameCount_ > 0) {
      Frame& frame = frames_[frameCount_ - 1];
      const uint32_t child = frame.cursor;
      if (child == NONE) {
        endFrame();
        continue;
      }
      frame.cursor = nextSibling_[child];
      if (clipped(child) && frame.hasBase) {
        if (frame.baseSkipped || !drawable(child)) continue;
        // visit() may push a frame: frame is not used after it.
        visit(child, frame.runOpen ? Coverage::Atop : Coverage::Over, frame.runApart);
        continue;
      }
      closeRun(frame);
      frame.hasBase = false;
      frame.runApart = false;
      if (clipped(child)) {
        // Clipped with nothing below it in its group: composed as it is.
        if (drawable(child)) visit(child, Coverage::Over);
        continue;
      }
      frame.hasBase = true;
      frame.baseSkipped = !drawable(child);
      if (frame.baseSkipped) continue;
      const uint32_t next = frame.cursor;
      const bool takesClipped = next != NONE && clipped(next);
      if (!takesClipped) {
        visit(child, Coverage::Over);
        continue;
      }
      if (depth_ >= maxDepth_) {
        // No buffer left for the clipping group: its layers go over.
        ++report_->flattenedGroups;
        visit(child, Coverage::Over);
        continue;
      }
      if (isGroup(child)) {
        visitGroup(child, Coverage::Over, true);
        continue;
      }
      if (records_[child - 1].clippedBlendApart) {
        emit(ComposeOpKind::ApartBase, Coverage::Over, mode(child), child - 1);
        frame.runApart = true;
        continue;
      }
      emit(ComposeOpKind::PushIsolated, Coverage::Over, BlendMode::Normal, child - 1);
      emit(ComposeOpKind::ClipBase, Coverage::Over, BlendMode::Normal, child - 1);
      frame.runOpen = true;
      frame.runFromLayer = true;
      frame.runMode = mode(child);
      frame.runRecord = child - 1;
    }
  }

  const ComposeRecord* records_;
  uint32_t count_;
  uint32_t maxDepth_;
  ComposeOp* ops_;
  LayerTreeReport* report_;
  HostBlock<uint32_t> firstChild_;
  HostBlock<uint32_t> nextSibling_;
  HostBlock<uint32_t> lastChild_;
  HostBlock<uint32_t> folder_;
  HostBlock<uint32_t> openGroups_;
  HostBlock<Frame> frames_;
  uint32_t frameCount_ = 0;
  uint32_t opCount_ = 0;
  uint32_t depth_ = 0;
};

}  // namespace

BlendMode layerBlendMode(const ComposeRecord& record, bool isGroup, uint32_t* unknown) {
  const uint32_t key = isGroup && record.sectionBlendKey != 0 ? record.sectionBlendKey : record.blendKey;
  BlendMode blend = BlendMode::Normal;
  if (!blendModeFromKey(key, &blend)) {
    ++*unknown;
    return BlendMode::Normal;
  }
  // A layer that says "pass" composes as normal: only groups pass through.
  if (blend == BlendMode::PassThrough && !isGroup) return BlendMode::Normal;
  return blend;
}

int32_t ComposeProgram::build(const ComposeRecord* records, uint32_t count, uint32_t maxDepth) {
  ops_.release(__LINE__);
  count_ = 0;
  report_ = LayerTreeReport{};
  if (count > MAX_COMPOSE_RECORDS) return STATUS_TOO_MANY_LAYERS;
  // At most three operations per record (a layer: push, clipping base, pop;
  // a group's two records: push, isolate, pop).
  uint32_t capacity = 0;
  if (!checkedMultiply(count, 3, &capacity) || !ops_.allocate(capacity + 1, __LINE__))
    return STATUS_NO_MEMORY;
  TreeBuilder builder(records, count, maxDepth, ops_.get(), &report_);
  const int32_t status = builder.run(&count_);
  if (status != STATUS_OK) {
    ops_.release(__LINE__);
    count_ = 0;
    report_ = LayerTreeReport{};
  }
  return status;
}

}  // namespace psd
