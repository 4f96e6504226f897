// Taking one channel out of a row of 3-byte pixels, in place, for the
// writer of planar image data.
#pragma once

#include <cstdint>

#include "Common/Psd/Placement.h"

namespace psd {

// Moves byte channel + 3 * i of row to row[i] for every i below width, in
// rising order, in place: every byte read is one that no earlier store has
// changed, so the first width bytes end as the channel's samples and the
// rest of the row keeps its bytes. row holds at least 3 * width bytes and
// channel is 0, 1 or 2.
using GatherFunction = void (*)(uint8_t* row, int32_t channel, uint32_t width);

// The gather with the instructions of level at most; every level gives the
// same bytes.
GatherFunction gatherThreeFor(SimdLevel level);

}  // namespace psd
