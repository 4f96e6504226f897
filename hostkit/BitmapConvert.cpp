// Depth conversion of bitmaps (skeleton, being filled in).
#include "hostkit/Hostkit.h"

extern "C" int32_t HOST_CALL hostBitmapConvert(BitmapHandle*, BitmapHandle*, int32_t, int32_t, int32_t, int32_t,
                                               int32_t, int32_t, int32_t, int32_t) {
  return STATUS_NOT_BUILT;
}
