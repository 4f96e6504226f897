// Whether a file stores a real composite image: the version info resource
// (1057) says so in its hasRealMergedData byte. A file saved without one
// holds a placeholder in the image data section, and its picture is in the
// layers.
#pragma once

#include <cstdint>

#include "Common/Format/PsdHeader.h"
#include "Common/Support/BoundedReader.h"

namespace psd {

constexpr uint16_t RESOURCE_ID_VERSION_INFO = 1057;

struct MergedDataInfo {
  // False only where a version info resource says 0; a file without the
  // resource is taken to store its composite.
  bool hasRealMergedData;
  // The position of the layer and mask section's length field.
  int64_t layerSection;
};

// Walks the colour-mode data length and the image resources from offset 26.
// STATUS_OK, or STATUS_READ_FAILED where a length runs past the file.
int32_t readMergedDataInfo(BoundedReader* reader, MergedDataInfo* info);

}  // namespace psd
