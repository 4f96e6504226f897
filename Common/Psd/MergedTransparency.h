// Which extra channel of the composite image is its transparency, if any:
// an extra channel is not always transparency, it may be a selection the
// user saved.
#pragma once

#include <cstdint>

#include "Common/Format/PsdHeader.h"
#include "host/HostKernel.h"

namespace psd {

struct CompositeTransparency {
  // The stored index of the transparency channel; -1 without one.
  int32_t channel = -1;
  // The file has extra channels and they are all saved selections.
  bool selectionsOnly = false;
};

// The colour channels of a colour mode: 1 for bitmap, grey, indexed,
// duotone and multichannel, 3 for RGB and Lab, 4 for CMYK.
int32_t colorChannelsOf(int16_t colorMode);

// Decides from the file's sections: merged-transparency blocks (Mtrn, Mt16,
// Mt32) in the layer and mask section's global blocks mean transparency;
// otherwise, when the alpha identifiers resource (1053) lists only
// identifiers above 0, the extra channels are selections; otherwise the
// transparency is the channel of the identifier 0, or the first extra
// channel. A file without extra channels is not read at all. Sections that
// cannot be walked leave the first extra channel as the transparency (the
// load then fails or not on its own reads).
CompositeTransparency findCompositeTransparency(HostFile file, const PsdHeader& header);

}  // namespace psd
