// fltLoad: the composite image loader.
#include "host/FilterRecords.h"

extern "C" FILTER_API int32_t HOST_CALL fltLoad(LoadRequest* request) {
  (void)request;
  return STATUS_NOT_BUILT;
}
