// The layer and mask section of a saved file.
#pragma once

#include <cstdint>

#include "host/FilterRecords.h"

namespace psd {

// The file stands where the section begins; on STATUS_OK it stands behind
// the section's last byte.
int32_t writeLayerSection(SaveRequest* request, HostFile file);

}  // namespace psd
