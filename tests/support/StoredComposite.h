// Whether a file stores a real composite image, as its version info
// resource (1057) says: tests that compare the stored image pass over files
// whose picture is composed from their layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace psdtest {

// Where resource 1057's hasRealMergedData byte lies in a file's bytes; 0
// without the resource or for a file too short to tell.
inline size_t realCompositeFlagAt(const std::vector<uint8_t>& b) {
  auto u32 = [&](size_t at) {
    return at + 4 <= b.size()
               ? (uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3])
               : 0u;
  };
  size_t at = 26 + 4 + size_t{u32(26)};
  const size_t end = at + 4 + size_t{u32(at)};
  at += 4;
  while (at + 12 <= end && end <= b.size()) {
    const uint32_t id = uint32_t{b[at + 4]} << 8 | b[at + 5];
    const size_t name = b[at + 6];
    const size_t data = at + 6 + (name % 2 == 0 ? name + 2 : name + 1) + 4;
    const size_t size = u32(data - 4);
    if (id == 1057 && size > 4 && data + 4 < b.size()) return data + 4;
    at = data + size + size % 2;
  }
  return 0;
}

// hasRealMergedData; true without the resource or for a file too short to
// tell.
inline bool storesRealComposite(const std::string& path) {
  const std::vector<uint8_t> b = readWholeFile(path);
  const size_t flag = realCompositeFlagAt(b);
  return flag == 0 || b[flag] != 0;
}

}  // namespace psdtest
