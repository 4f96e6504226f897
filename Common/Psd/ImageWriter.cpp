// fltSave: the image writer.
#include "Common/Psd/ImageWriter.h"

extern "C" FILTER_API int32_t HOST_CALL fltSave(SaveRequest* request) {
  (void)request;
  return STATUS_NOT_BUILT;
}
