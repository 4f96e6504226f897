// The layer and mask section writer.
#include "Common/Layer/LayerWriter.h"

namespace psd {

int32_t writeLayerSection(SaveRequest* request, HostFile file) {
  (void)request;
  (void)file;
  return STATUS_NOT_BUILT;
}

}  // namespace psd
