// Internal to hostkit: the in-memory files that hostkit/MemoryFiles.h
// registers, as the file services look them up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hostkit::detail {

// The bytes of one in-memory file; never changed once registered.
struct MemoryBytes {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  uint64_t id = 0;
};

// True when a UTF-8 path lies below the in-memory files' prefix (whether or
// not it names a registered file).
bool isMemoryFileName(const std::string& path);

// The registered bytes a UTF-8 path names, or null.
std::shared_ptr<const MemoryBytes> findMemoryFile(const std::string& path);

}  // namespace hostkit::detail
