// What the compositor needs to know of each layer record, as the caller
// reads it from the layer and mask section. Records are given in file order
// (bottom-most layer first); a group's bounding section divider (type 3)
// comes before its children and its folder record (type 1 or 2, which holds
// the group's blend mode, opacity and mask) after them.
#pragma once

#include <cstdint>

namespace psd {

// Section divider types of the section divider block.
constexpr uint8_t SECTION_NONE = 0;
constexpr uint8_t SECTION_OPEN_FOLDER = 1;
constexpr uint8_t SECTION_CLOSED_FOLDER = 2;
constexpr uint8_t SECTION_BOUNDING_DIVIDER = 3;

struct ComposeMask {
  // An enabled user mask (the caller leaves this false for a record without
  // mask data or with the "layer mask disabled" flag set).
  bool present;
  // Its rectangle in document coordinates (the caller adds the layer's
  // position where the mask flags say the mask is relative to the layer).
  int32_t top;
  int32_t left;
  int32_t bottom;
  int32_t right;
  uint8_t defaultColour;  // the value outside the rectangle: 0 or 255
  uint8_t density;        // the user mask density of the mask parameters; 255 without one
};

struct ComposeRecord {
  // The layer rectangle in document coordinates.
  int32_t top;
  int32_t left;
  int32_t bottom;
  int32_t right;
  uint32_t blendKey;         // the record's key, first character in the high byte
  uint32_t sectionBlendKey;  // the section divider block's key where it has one, else 0
  uint8_t sectionType;       // SECTION_*, SECTION_NONE without a section divider block
  uint8_t opacity;
  uint8_t fillOpacity;  // 255 where the record has no fill opacity block
  bool clipping;        // clipping byte non-zero: clipped to the layer below
  // As a clipping base: "blend clipped layers as group" off (its clipping
  // elements block says 0). Each clipped layer then blends with what is
  // below the base by its own mode, inside the base's alpha.
  bool clippedBlendApart;
  bool visible;  // flags bit 1 clear
  // Whether the record's pixels are what it shows: false for adjustment and
  // fill layers without pixels and the like, which are left out.
  bool hasPixels;
  ComposeMask mask;
};

}  // namespace psd
