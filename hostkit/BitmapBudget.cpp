// The budget of bitmap storage: every bitmap's pixels come out of one
// process-wide allowance, so that a file whose layers claim huge sizes cannot
// make the host commit more memory than the limit, however many bitmaps the
// module asks for. A request past the limit fails as an allocation does
// (STATUS_NO_MEMORY from the bitmap services), before any memory is taken.
//
// The limit is 2 GiB unless the environment variable HOSTKIT_BITMAP_LIMIT
// (bytes, decimal; read once, at the first allocation) or setBitmapLimit /
// hostkitSetBitmapLimit says otherwise; 0 means no limit.
//
// Storage carries its size in a header before the pixels, so that a release
// gives back exactly what was taken. Allocation is calloc: large blocks come
// as fresh zero pages from the system, so storage that the module overwrites
// row by row is never written twice.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "hostkit/BitmapStore.h"
#include "hostkit/HostkitC.h"

namespace hostkit {
namespace {

constexpr uint64_t kDefaultLimit = uint64_t{2} << 30;
constexpr uint64_t kUnset = UINT64_MAX;
// The header keeps the pixels as aligned as calloc's own blocks.
constexpr size_t kHeaderBytes = 16;

std::atomic<uint64_t> gLimit{kUnset};
std::atomic<uint64_t> gInUse{0};

uint64_t limitFromEnvironment() {
  const char* text = std::getenv("HOSTKIT_BITMAP_LIMIT");
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return kDefaultLimit;
  return value;
}

uint64_t currentLimit() {
  uint64_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit != kUnset) return limit;
  uint64_t expected = kUnset;
  limit = limitFromEnvironment();
  // A limit set meanwhile by the API wins over the environment.
  if (!gLimit.compare_exchange_strong(expected, limit, std::memory_order_relaxed)) return expected;
  return limit;
}

// Large blocks are faulted in as 2 MiB pages where the system offers them
// on request: a bitmap that is filled once (a file read into it, a layer
// decoded into it) then costs a few hundred faults instead of one per 4 KiB.
void adviseLargePages(uint8_t* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  if (bytes < 2 * kLargePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kLargePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace

void setBitmapLimit(uint64_t bytes) { gLimit.store(bytes == kUnset ? kUnset - 1 : bytes); }

uint64_t bitmapLimit() { return currentLimit(); }

uint64_t bitmapBytesInUse() { return gInUse.load(std::memory_order_relaxed); }

namespace detail {

uint8_t* newStorage(int32_t bytes) {
  const uint64_t size = bytes > 0 ? static_cast<uint64_t>(bytes) : 1;
  const uint64_t limit = currentLimit();
  const uint64_t before = gInUse.fetch_add(size, std::memory_order_relaxed);
  if (limit != 0 && before + size > limit) {
    gInUse.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(std::calloc(kHeaderBytes + static_cast<size_t>(size), 1));
  if (block == nullptr) {
    gInUse.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  adviseLargePages(block, kHeaderBytes + static_cast<size_t>(size));
  std::memcpy(block, &size, sizeof size);
  return block + kHeaderBytes;
}

void deleteStorage(uint8_t* storage) {
  if (storage == nullptr) return;
  uint8_t* block = storage - kHeaderBytes;
  uint64_t size = 0;
  std::memcpy(&size, block, sizeof size);
  gInUse.fetch_sub(size, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace detail
}  // namespace hostkit

extern "C" void HOST_CALL hostkitSetBitmapLimit(uint64_t bytes) { hostkit::setBitmapLimit(bytes); }
