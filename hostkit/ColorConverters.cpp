// Colour converters (skeleton, being filled in).
#include "hostkit/Hostkit.h"

extern "C" {
int32_t HOST_CALL hostColorConverterCreate(HostColorConverter* converter, int32_t, int32_t,
                                           ColorConverterParameters*) {
  if (converter != nullptr) *converter = nullptr;
  return STATUS_NOT_BUILT;
}
int32_t HOST_CALL hostColorConvert(HostColorConverter, const void*, void*, int32_t, int32_t, int32_t, int32_t) {
  return STATUS_NOT_BUILT;
}
int32_t HOST_CALL hostColorConverterFree(HostColorConverter) { return STATUS_OK; }
}

namespace hostkit {
int32_t liveConverterCount() { return 0; }
void setRecordingConverters(bool) {}
std::vector<uint8_t> recordedConverterInput() { return {}; }
int32_t lastConverterKind() { return 0; }
}  // namespace hostkit
