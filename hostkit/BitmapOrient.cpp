// Orientation of bitmaps: brings the stored rows into orientation 1 (row 0 on
// top, column 0 on the left). The orientations keep their EXIF meaning: the
// value says where stored row 0 and stored column 0 lie in the picture; 5 to
// 8 exchange width and height.
#include <cstring>
#include <utility>

#include "hostkit/BitmapStore.h"

namespace hostkit::detail {
namespace {

// Where stored pixel (x, y) of a width x height bitmap lies in the picture.
void pictureCoordinates(int32_t orientation, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t* column, int32_t* row) {
  switch (orientation) {
    case 2:  // mirrored
      *column = width - 1 - x, *row = y;
      break;
    case 3:  // rotated 180
      *column = width - 1 - x, *row = height - 1 - y;
      break;
    case 4:  // row 0 at the bottom
      *column = x, *row = height - 1 - y;
      break;
    case 5:  // transposed
      *column = y, *row = x;
      break;
    case 6:  // row 0 on the right
      *column = height - 1 - y, *row = x;
      break;
    case 7:  // transverse
      *column = height - 1 - y, *row = width - 1 - x;
      break;
    case 8:  // row 0 on the left
      *column = y, *row = width - 1 - x;
      break;
    default:
      *column = x, *row = y;
      break;
  }
}

int32_t orientInPlace(BitmapHandle* bitmap) {
  const int32_t orientation = bitmap->orientation;
  if (orientation < 1 || orientation > 8) return STATUS_BAD_PARAMETER;
  if (orientation == ORIENTATION_TOP_DOWN) return STATUS_OK;
  const int32_t width = bitmap->width, height = bitmap->height, depth = bitmap->bitsPerPixel;
  const bool exchange = orientation >= 5;
  const int32_t newWidth = exchange ? height : width, newHeight = exchange ? width : height;
  int32_t bytesPerLine = 0, total = 0;
  const int32_t status = storageFor(newWidth, newHeight, depth, &bytesPerLine, &total);
  if (status != STATUS_OK) return status;

  if (pixels(bitmap) != nullptr) {
    if (!servesGeometry(bitmap)) return STATUS_BAD_PARAMETER;
    uint8_t* storage = newStorage(total);
    if (storage == nullptr) return STATUS_NO_MEMORY;
    const uint8_t* from = pixels(bitmap);
    const int64_t fromLine = bitmap->bytesPerLine;
    if (orientation == ORIENTATION_BOTTOM_UP) {
      const auto rowBytes = static_cast<size_t>(packedRowBytes(width, depth));
      for (int32_t y = 0; y < height; ++y) {
        std::memcpy(storage + static_cast<int64_t>(height - 1 - y) * bytesPerLine, from + y * fromLine,
                    rowBytes);
      }
    } else {
      const int pixelSize = depth / 8;
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = from + y * fromLine;
        for (int32_t x = 0; x < width; ++x) {
          int32_t column = 0, row = 0;
          pictureCoordinates(orientation, x, y, width, height, &column, &row);
          uint8_t* out = storage + static_cast<int64_t>(row) * bytesPerLine;
          if (depth < 8) {
            setPackedIndex(out, column, depth, packedIndex(in, x, depth));
          } else {
            std::memcpy(out + static_cast<int64_t>(column) * pixelSize,
                        in + static_cast<int64_t>(x) * pixelSize, static_cast<size_t>(pixelSize));
          }
        }
      }
    }
    setPixels(bitmap, storage, total, true);
  }
  bitmap->width = newWidth;
  bitmap->height = newHeight;
  bitmap->bytesPerLine = bytesPerLine;
  if (exchange) std::swap(bitmap->xResolution, bitmap->yResolution);
  bitmap->orientation = ORIENTATION_TOP_DOWN;
  return STATUS_OK;
}

}  // namespace
}  // namespace hostkit::detail

extern "C" int32_t HOST_CALL hostBitmapOrient(BitmapHandle* destination, BitmapHandle* source,
                                              int32_t structSize, int32_t orientation) {
  using namespace hostkit::detail;
  if (destination == nullptr || source == nullptr || structSize != BITMAP_HANDLE_SIZE ||
      orientation != HOST_ORIENT_TOP_DOWN) {
    return STATUS_BAD_PARAMETER;
  }
  if (destination != source) {
    // Into another handle: it becomes an oriented copy of the source.
    const int32_t status = copyBitmap(destination, source);
    if (status != STATUS_OK) return status;
  }
  return orientInPlace(destination);
}
