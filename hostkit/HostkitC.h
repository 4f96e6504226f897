/* The stand-in host's bitmap helpers for hosts written in C (C99 or later):
 * the C-linkage counterparts of hostkit::createBitmap, bitmapRow,
 * bitmapPalette and disposeBitmap (hostkit/Hostkit.h). */
#pragma once

#include "host/HostKernel.h"

HOST_EXTERN_C_BEGIN

/* Initialises and allocates a bitmap with zero-filled storage; 1 or a status. */
HOSTKIT_API int32_t HOST_CALL hostkitCreateBitmap(BitmapHandle* bitmap, int32_t width, int32_t height,
                                                  int32_t bitsPerPixel);
/* The bytes of one row (bytesPerLine of them), or null when the bitmap has no
 * storage or the row is outside it. */
HOSTKIT_API uint8_t* HOST_CALL hostkitBitmapRow(const BitmapHandle* bitmap, int32_t row);
/* The palette (256 entries: blue, green, red, 0), or null when there is none.
 * A load's destination keeps the palette the module set after fltLoad freed
 * its storage. */
HOSTKIT_API const PaletteEntry* HOST_CALL hostkitBitmapPalette(const BitmapHandle* bitmap);
/* Frees storage and palette: the end of a bitmap's life (a load's
 * destination, a layer's alphaBitmap). Harmless on a zero-filled handle. */
HOSTKIT_API void HOST_CALL hostkitDisposeBitmap(BitmapHandle* bitmap);

/* The limit on the pixel storage of all live bitmaps together, in bytes
 * (hostkit::setBitmapLimit): past it a bitmap is refused with
 * STATUS_NO_MEMORY. 2 GiB unless HOSTKIT_BITMAP_LIMIT says otherwise; 0: no
 * limit. */
HOSTKIT_API void HOST_CALL hostkitSetBitmapLimit(uint64_t bytes);

HOST_EXTERN_C_END
