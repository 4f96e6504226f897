// The writer behind fltSave.
#pragma once

#include <cstdint>

#include "host/FilterRecords.h"

namespace psd {

// Writes the header, colour-mode data, image resources, layer and mask
// section and the compression word.
int32_t writeHeaderSections(SaveRequest* request, int32_t bitsPerPixel, HostFile file,
                            const BitmapHandle* saveBitmap, int32_t layerCount, const uint8_t* paletteBlock);

}  // namespace psd
