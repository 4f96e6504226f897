// The C-linkage bitmap helpers: thin forwards to the C++ ones.
#include "hostkit/HostkitC.h"

#include "hostkit/Hostkit.h"

extern "C" {

// Arguments and results pass through unchanged, so status codes, null results and ownership are
// those of the C++ helpers, and a bitmap created through either interface can be disposed of
// through the other.
int32_t HOST_CALL hostkitCreateBitmap(BitmapHandle* bitmap, int32_t width, int32_t height,
                                      int32_t bitsPerPixel) {
  return hostkit::createBitmap(bitmap, width, height, bitsPerPixel);
}

uint8_t* HOST_CALL hostkitBitmapRow(const BitmapHandle* bitmap, int32_t row) {
  return hostkit::bitmapRow(bitmap, row);
}

const PaletteEntry* HOST_CALL hostkitBitmapPalette(const BitmapHandle* bitmap) {
  return hostkit::bitmapPalette(bitmap);
}

void HOST_CALL hostkitDisposeBitmap(BitmapHandle* bitmap) { hostkit::disposeBitmap(bitmap); }

}  // extern "C"
