// Memory services: zero-filled blocks, each recorded with its size and tag
// while it is live, so that tests can prove every exit frees what it took.
//
// Limits: a request whose count * size overflows, or exceeds
// kMaxBlockBytes (1 GiB), gets null without reaching the system allocator,
// so a hostile size read from a file fails as "no memory" instead of
// exhausting the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "hostkit/Faults.h"
#include "hostkit/ReleaseJournal.h"

namespace hostkit {
namespace {

constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;

// Tags are nearly always the same few strings: each distinct one is stored
// once and the records point at it.
class TagTable {
 public:
  const std::u16string* intern(const char16_t* tag) {
    if (tag == nullptr) tag = u"";
    const std::u16string key(tag);
    std::lock_guard<std::mutex> lock(mutex_);
    return &*tags_.insert(key).first;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::u16string> tags_;  // node-based: addresses stay valid
};

struct BlockRecord {
  uint64_t bytes;
  int32_t line;
  const std::u16string* tag;
};

// Live blocks, spread over shards by address so that threads allocating at
// once rarely wait for each other.
constexpr size_t kShards = 16;

struct Shard {
  std::mutex mutex;
  std::unordered_map<const void*, BlockRecord> live;
};

struct Blocks {
  TagTable tags;
  Shard shards[kShards];

  Shard& shardOf(const void* p) {
    const auto bits = reinterpret_cast<uintptr_t>(p);
    return shards[(bits >> 4 ^ bits >> 12) % kShards];
  }
};

// Never destroyed: blocks may be freed by static destructors of other units.
Blocks& blocks() {
  static Blocks* b = new Blocks;
  return *b;
}

// The tag of the previous allocation of this thread, reused when the next
// tag has the same text (the common case) to skip the shared table.
struct LastTag {
  const char16_t* pointer = nullptr;
  const std::u16string* interned = nullptr;
};
thread_local LastTag tLastTag;

const std::u16string* internTag(const char16_t* tag) {
  LastTag& last = tLastTag;
  if (tag != nullptr && tag == last.pointer && last.interned->compare(tag) == 0) return last.interned;
  const std::u16string* interned = blocks().tags.intern(tag);
  last.pointer = tag;
  last.interned = interned;
  return interned;
}

std::string narrow(const char16_t* tag) {
  std::string out;
  if (tag == nullptr) return "(no tag)";
  for (size_t i = 0; tag[i] != 0 && i < 200; ++i)
    out.push_back(tag[i] < 0x80 ? static_cast<char>(tag[i]) : '?');
  return out;
}

}  // namespace

uint64_t copyLiveBlocks(LiveBlockEntry* entries, uint64_t capacity) {
  uint64_t live = 0;
  for (Shard& shard : blocks().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (const auto& entry : shard.live) {
      if (live < capacity) {
        const BlockRecord& record = entry.second;
        entries[live] = LiveBlockEntry{entry.first, record.bytes, record.line, record.tag->c_str()};
      }
      ++live;
    }
  }
  return live;
}

uint64_t liveBlockCount() {
  uint64_t count = 0;
  for (Shard& shard : blocks().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    count += shard.live.size();
  }
  return count;
}

}  // namespace hostkit

extern "C" {

void* HOST_CALL hostAlloc(uint32_t count, uint32_t size, int32_t line, const char16_t* tag) {
  if (hostkit::detail::countCall(hostkit::Service::Alloc, nullptr)) return nullptr;
  // Both factors are 32-bit: the product cannot overflow 64 bits.
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  if (bytes > hostkit::kMaxBlockBytes) return nullptr;
  // A request of zero bytes still gets a distinct block, as from malloc.
  void* block = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  if (block == nullptr) return nullptr;
  const std::u16string* interned = hostkit::internTag(tag);
  hostkit::Shard& shard = hostkit::blocks().shardOf(block);
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.live[block] = hostkit::BlockRecord{bytes, line, interned};
  hostkit::detail::journalAllocated(block, bytes, tag);
  return block;
}

void HOST_CALL hostFree(void* block, int32_t line, const char16_t* tag) {
  if (block == nullptr) return;
  if (hostkit::detail::journalRecording()) {
    hostkit::detail::journalRecord("free block", block, hostkit::narrow(tag));
  }
  hostkit::Shard& shard = hostkit::blocks().shardOf(block);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.live.find(block);
    if (it == shard.live.end()) {
      // A double free or a pointer hostAlloc never returned: a bug in the
      // caller that must not pass silently.
      // Nothing to do about a failed message: the process aborts anyway.
      (void)std::fprintf(stderr,
                         "hostkit: hostFree(%p) from %s line %d: not a live block (double free or foreign "
                         "pointer)\n",
                         block, hostkit::narrow(tag).c_str(), line);
      (void)std::fflush(stderr);
      std::abort();
    }
    shard.live.erase(it);
  }
  std::free(block);
}

void HOST_CALL hostMemCopy(void* destination, const void* source, uint32_t count) {
  // Overlapping ranges are allowed, as with the host's own copy.
  if (count != 0) std::memmove(destination, source, count);
}

void HOST_CALL hostMemSet(void* destination, int32_t value, uint32_t count) {
  if (count != 0) std::memset(destination, value, count);
}

int32_t HOST_CALL hostMemCompare(const void* a, const void* b, uint32_t count) {
  if (count == 0) return 0;
  const int r = std::memcmp(a, b, count);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // extern "C"
