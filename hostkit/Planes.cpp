// Plane combine, split and invert (skeleton, being filled in).
#include "hostkit/Hostkit.h"

extern "C" {
int32_t HOST_CALL hostPlanesCombine(BitmapHandle*, BitmapHandle* const*, int32_t, int32_t) { return STATUS_NOT_BUILT; }
int32_t HOST_CALL hostPlanesSplit(const BitmapHandle*, BitmapHandle* const*, int32_t, int32_t) { return STATUS_NOT_BUILT; }
int32_t HOST_CALL hostBitmapInvert(BitmapHandle*) { return STATUS_NOT_BUILT; }
}
