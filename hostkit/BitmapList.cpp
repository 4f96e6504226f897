// Bitmap lists: the host's list of layer bitmaps for a save. The list keeps
// its own copy of every bitmap appended; a handle filled by
// hostBitmapListGet only describes the list's bitmap (it borrows storage and
// palette, flags bit 0 clear), so freeing that handle leaves the list intact.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "hostkit/BitmapStore.h"
#include "hostkit/Faults.h"

struct HostBitmapList {
  std::mutex mutex;
  std::vector<BitmapHandle*> bitmaps;
};

extern "C" {

int32_t HOST_CALL hostBitmapListCount(BitmapList list, int32_t* count) {
  int32_t value = 0;
  if (hostkit::detail::countCall(hostkit::Service::ListCount, &value)) return value;
  if (list == nullptr || count == nullptr) return STATUS_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(list->mutex);
  *count = static_cast<int32_t>(list->bitmaps.size());
  return STATUS_OK;
}

int32_t HOST_CALL hostBitmapListGet(BitmapList list, int32_t index, BitmapHandle* bitmap,
                                    int32_t structSize) {
  int32_t value = 0;
  if (hostkit::detail::countCall(hostkit::Service::ListGet, &value)) return value;
  if (list == nullptr || bitmap == nullptr || structSize != BITMAP_HANDLE_SIZE) return STATUS_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(list->mutex);
  if (index < 0 || static_cast<size_t>(index) >= list->bitmaps.size()) return STATUS_BAD_PARAMETER;
  const BitmapHandle* item = list->bitmaps[static_cast<size_t>(index)];
  hostkit::detail::borrow(bitmap, item);
  std::memcpy(bitmap, item, offsetof(BitmapHandle, hostAccessCount));
  bitmap->flags &= ~BITMAP_FLAG_OWNS_STORAGE;
  return STATUS_OK;
}

}  // extern "C"

namespace hostkit {

BitmapList bitmapListCreate() { return new (std::nothrow) HostBitmapList; }

int32_t bitmapListAppend(BitmapList list, const BitmapHandle* bitmap) {
  if (list == nullptr || bitmap == nullptr) return STATUS_BAD_PARAMETER;
  auto* copy = new (std::nothrow) BitmapHandle{};
  if (copy == nullptr) return STATUS_NO_MEMORY;
  const int32_t status = detail::copyBitmap(copy, bitmap);
  if (status != STATUS_OK) {
    delete copy;
    return status;
  }
  std::lock_guard<std::mutex> lock(list->mutex);
  try {
    list->bitmaps.push_back(copy);
  } catch (const std::bad_alloc&) {
    detail::disposeHandle(copy);
    delete copy;
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}

void bitmapListDestroy(BitmapList list) {
  if (list == nullptr) return;
  for (BitmapHandle* bitmap : list->bitmaps) {
    detail::disposeHandle(bitmap);
    delete bitmap;
  }
  delete list;
}

}  // namespace hostkit
