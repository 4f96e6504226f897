// The layer path of fltLoad.
#include "Common/Layer/LayerLoader.h"

namespace psd {

int32_t loadLayerPath(LoadRequest* request, HostFile file, const PsdHeader& header, bool* destinationFreeDue) {
  (void)request;
  (void)file;
  (void)header;
  *destinationFreeDue = false;
  return STATUS_NOT_BUILT;
}

}  // namespace psd
