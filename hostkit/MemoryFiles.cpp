// The registry of in-memory files; see hostkit/MemoryFiles.h.
#include "hostkit/MemoryFiles.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "hostkit/MemoryFileRegistry.h"

namespace hostkit::detail {
namespace {

// The array size counts the terminator, so kPrefixLength is sizeof minus one, which makes 25
// characters.
constexpr char kPrefix[] = "/dev/null/hostkit-memory/";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

struct Registry {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<const MemoryBytes>> files;
  uint64_t lastId = 0;
};

// Never destroyed: handles may be closed by static destructors of other units.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The number after the prefix: decimal digits, no leading zero, so that one
// file has exactly one name. 0 when the path is no such name.
uint64_t idOf(const std::string& path) {
  // At most 19 digits are taken, because the largest such number, 9999999999999999999, still fits
  // in 64 bits and the sum below cannot wrap.
  if (!isMemoryFileName(path) || path.size() == kPrefixLength || path.size() > kPrefixLength + 19) return 0;
  if (path[kPrefixLength] == '0') return 0;
  // For a path ending in "12" the loop goes 0, 1, 1 * 10 + 2 = 12.
  uint64_t id = 0;
  for (size_t i = kPrefixLength; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return 0;
    id = id * 10 + static_cast<uint64_t>(path[i] - '0');
  }
  return id;
}

// Any unit outside ASCII, or more than 65 units, gives an empty string, which idOf then turns into
// 0.
std::string utf8OfAscii(const char16_t* name) {
  std::string out;
  for (size_t i = 0; name[i] != 0; ++i) {
    if (name[i] >= 0x80 || i > 64) return std::string();
    out.push_back(static_cast<char>(name[i]));
  }
  return out;
}

}  // namespace

bool isMemoryFileName(const std::string& path) { return path.compare(0, kPrefixLength, kPrefix) == 0; }

// The shared pointer is copied while the lock is held, so the caller keeps the bytes alive even if
// the name is unregistered right after.
std::shared_ptr<const MemoryBytes> findMemoryFile(const std::string& path) {
  const uint64_t id = idOf(path);
  if (id == 0) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.files.find(id);
  return found != r.files.end() ? found->second : nullptr;
}

}  // namespace hostkit::detail

using hostkit::detail::MemoryBytes;

extern "C" {

int32_t HOST_CALL hostkitRegisterMemoryFile(const void* bytes, uint64_t size, char16_t* name,
                                            int32_t capacity) {
  // The comparison with SIZE_MAX matters where size_t is 32 bits: the casts below would otherwise
  // cut the size short.
  if (name == nullptr || capacity <= 0 || (bytes == nullptr && size != 0) || size > SIZE_MAX) return 0;
  auto file = std::make_shared<MemoryBytes>();
  if (size > 0) {
    file->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!file->data) return 0;
    std::memcpy(file->data.get(), bytes, static_cast<size_t>(size));
  }
  file->size = size;

  // The bytes are copied before the lock is taken, so a large file does not hold up other calls.
  hostkit::detail::Registry& r = hostkit::detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uint64_t id = r.lastId + 1;
  const std::string text = hostkit::detail::kPrefix + std::to_string(id);
  // The first file's name has 26 characters and needs a capacity of 27. A name that does not fit
  // returns before lastId moves, so the failed call uses up no number.
  if (text.size() + 1 > static_cast<size_t>(capacity)) return 0;
  for (size_t i = 0; i < text.size(); ++i) name[i] = static_cast<char16_t>(text[i]);
  name[text.size()] = 0;
  // The id is set before the map takes the file, since the map's pointers are to const.
  file->id = id;
  r.lastId = id;
  r.files.emplace(id, std::move(file));
  return 1;
}

int32_t HOST_CALL hostkitUnregisterMemoryFile(const char16_t* name) {
  if (name == nullptr) return 0;
  const uint64_t id = hostkit::detail::idOf(hostkit::detail::utf8OfAscii(name));
  if (id == 0) return 0;
  hostkit::detail::Registry& r = hostkit::detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.files.erase(id) == 1 ? 1 : 0;
}

int32_t HOST_CALL hostkitMemoryFileCount(void) {
  hostkit::detail::Registry& r = hostkit::detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int32_t>(r.files.size());
}

}  // extern "C"
