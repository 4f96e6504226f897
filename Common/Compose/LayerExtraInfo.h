// The extra data of a layer record as the compositor needs it: the layer
// mask data (rectangles, default colours, flags, density) and the
// additional layer information blocks that change how the layer composes
// (section divider, fill opacity, clipped layers blending apart, adjustment
// layers, whose pixels are not what they show).
#pragma once

#include <cstdint>

#include "Common/Support/BoundedReader.h"

namespace psd {

// Layer mask flags.
constexpr uint8_t MASK_FLAG_RELATIVE = 0x01;            // position relative to the layer
constexpr uint8_t MASK_FLAG_DISABLED = 0x02;            // layer mask disabled
constexpr uint8_t MASK_FLAG_PARAMETERS_APPLIED = 0x10;  // mask parameters follow

struct LayerExtraInfo {
  bool hasMaskData;  // mask data of 20 bytes or more
  int32_t maskTop;
  int32_t maskLeft;
  int32_t maskBottom;
  int32_t maskRight;
  uint8_t maskDefault;
  uint8_t maskFlags;
  bool hasRealMaskData;  // mask data of 36 bytes or more
  uint8_t realFlags;
  uint8_t realDefault;
  int32_t realTop;
  int32_t realLeft;
  int32_t realBottom;
  int32_t realRight;
  uint8_t density;  // the user mask density, else the vector mask density, else 255

  uint8_t sectionType;       // of a section divider block; 0 without one
  uint32_t sectionBlendKey;  // the divider block's blend key, 0 without one
  uint8_t fillOpacity;       // 255 without a fill opacity block
  bool clippedBlendApart;    // a clipping elements block of 0
  bool adjustment;           // an adjustment layer block
};

// Reads the extra data from the reader's position up to extraEnd (the
// position behind the record's extra data). Blocks it does not know are
// passed over by their length; a block whose length runs past extraEnd ends
// the walk. In the large-document variant (large) some blocks' lengths take
// 8 bytes. STATUS_OK, or STATUS_READ_FAILED where the mask data or the
// blending ranges run past extraEnd, or a read fails.
int32_t readLayerExtraInfo(BoundedReader* reader, int64_t extraEnd, LayerExtraInfo* info, bool large = false);

// Whether a block of this key has an 8-byte length in the large-document
// variant.
bool hasLargeBlockLength(uint32_t blockKey);

}  // namespace psd
