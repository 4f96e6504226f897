// Bitmap lists (skeleton, being filled in).
#include "hostkit/Hostkit.h"

extern "C" {
int32_t HOST_CALL hostBitmapListCount(BitmapList, int32_t*) { return STATUS_NOT_BUILT; }
int32_t HOST_CALL hostBitmapListGet(BitmapList, int32_t, BitmapHandle*, int32_t) { return STATUS_NOT_BUILT; }
}

namespace hostkit {
BitmapList bitmapListCreate() { return nullptr; }
int32_t bitmapListAppend(BitmapList, const BitmapHandle*) { return STATUS_NOT_BUILT; }
void bitmapListDestroy(BitmapList) {}
}  // namespace hostkit
