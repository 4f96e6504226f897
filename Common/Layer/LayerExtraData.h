// The extra data of a layer record behind its mask data: the blending
// ranges, the stored (Pascal) name and the additional layer information
// blocks, of which the loader reads the Unicode name.
#pragma once

#include <cstdint>

#include "Common/Layer/LayerDirectory.h"
#include "Common/Support/BoundedReader.h"

namespace psd {

// Where one additional layer information block's data lie, as offsets into
// the extra data.
struct AdditionalBlock {
  uint64_t dataAt = 0;
  uint64_t length = 0;
};

// Looks for the block with the 4-character key among the additional blocks
// of a record's extra data (`length` bytes read whole). true and *block when
// found; false when the blocks end, or are damaged, before one is found.
bool findAdditionalBlock(const uint8_t* extra, uint64_t length, bool large, const char* key,
                         AdditionalBlock* block);

// The layer's name as the host's record holds it (capacity units, the last
// one always the terminator): the Unicode name block (luni) where the record
// has one, else the stored name, each byte the unit of its value (the
// inverse of the conversion saving makes). Extra data that hold no readable
// name give an empty one.
void layerNameFrom(const uint8_t* extra, uint64_t length, bool large, char16_t* name, uint32_t capacity);

// Reads the record's extra data in one read and takes the name from them.
// Extra data that reach beyond the file give an empty name; a failed read
// or allocation gives its status.
int32_t readLayerName(BoundedReader* reader, const LayerRecord& record, bool large, char16_t* name,
                      uint32_t capacity);

}  // namespace psd
