// The fault registry: per-service call counters and one armed fault per
// service. Lock-free, so that every service can consult it on every call and
// several threads can run loads at once.
#include "hostkit/Faults.h"

#include <atomic>

namespace hostkit {
namespace {

constexpr int kServices = static_cast<int>(Service::Count_);

struct Registry {
  std::atomic<uint64_t> calls[kServices];
  std::atomic<uint64_t> armedAt[kServices];  // 0: nothing armed
  std::atomic<int32_t> armedValue[kServices];
  std::atomic<uint64_t> fired;
};

// Zero-initialised static storage: usable before and during static
// construction and destruction of other units.
Registry gRegistry;

bool validService(Service service) {
  const int i = static_cast<int>(service);
  return i >= 0 && i < kServices;
}

}  // namespace

namespace detail {

bool countCall(Service service, int32_t* value) {
  if (!validService(service)) return false;
  const int i = static_cast<int>(service);
  const uint64_t n = gRegistry.calls[i].fetch_add(1, std::memory_order_relaxed) + 1;
  // Nothing armed (the usual case): one relaxed load. The value is read only
  // after the position matched, under the acquire that pairs with the arming.
  if (gRegistry.armedAt[i].load(std::memory_order_relaxed) != n) return false;
  if (gRegistry.armedAt[i].load(std::memory_order_acquire) != n) return false;
  gRegistry.fired.fetch_add(1, std::memory_order_relaxed);
  if (value != nullptr) *value = gRegistry.armedValue[i].load(std::memory_order_relaxed);
  return true;
}

}  // namespace detail

const char* serviceName(Service service) {
  switch (service) {
    case Service::Alloc:
      return "Alloc";
    case Service::Read:
      return "Read";
    case Service::Write:
      return "Write";
    case Service::Seek:
      return "Seek";
    case Service::Open:
      return "Open";
    case Service::ConverterCreate:
      return "ConverterCreate";
    case Service::BitmapInit:
      return "BitmapInit";
    case Service::BitmapAllocate:
      return "BitmapAllocate";
    case Service::BitmapFill:
      return "BitmapFill";
    case Service::BitmapPutRowPart:
      return "BitmapPutRowPart";
    case Service::BitmapGetRowPart:
      return "BitmapGetRowPart";
    case Service::BitmapCopy:
      return "BitmapCopy";
    case Service::PlanesSplit:
      return "PlanesSplit";
    case Service::ListCount:
      return "ListCount";
    case Service::ListGet:
      return "ListGet";
    case Service::Count_:
      break;
  }
  return "unknown";
}

void resetFaults() {
  for (int i = 0; i < kServices; ++i) {
    gRegistry.armedAt[i].store(0, std::memory_order_release);
    gRegistry.armedValue[i].store(0, std::memory_order_relaxed);
    gRegistry.calls[i].store(0, std::memory_order_relaxed);
  }
  gRegistry.fired.store(0, std::memory_order_relaxed);
}

void failNthCall(Service service, uint64_t n, int32_t value) {
  if (!validService(service)) return;
  const int i = static_cast<int>(service);
  // The value first, so that a call that sees the new position sees its value.
  gRegistry.armedValue[i].store(value, std::memory_order_relaxed);
  gRegistry.armedAt[i].store(n, std::memory_order_release);
}

uint64_t callCount(Service service) {
  if (!validService(service)) return 0;
  return gRegistry.calls[static_cast<int>(service)].load(std::memory_order_relaxed);
}

uint64_t faultsFired() { return gRegistry.fired.load(std::memory_order_relaxed); }

}  // namespace hostkit
