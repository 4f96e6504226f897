// An independent reader for the files that fltSave writes: it walks the
// bytes by the published layout (header, colour-mode data, resources, layer
// and mask section, packed image data) with the tests' own PackBits decoder, so
// that the writer's tests do not take their expectations from the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ReferencePackBits.h"

namespace psdtest {

inline uint32_t beU16(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b.at(at)} << 8) | b.at(at + 1);
}
inline uint32_t beU32(const std::vector<uint8_t>& b, size_t at) {
  return (beU16(b, at) << 16) | beU16(b, at + 2);
}

struct SavedPsd {
  bool ok = false;
  std::string error;
  uint32_t version = 0;
  uint32_t channels = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t depth = 0;
  uint32_t colorMode = 0;
  std::vector<uint8_t> colorModeData;
  size_t resourcesOffset = 0;  // of the section's length field
  std::vector<uint8_t> resources;
  size_t layerSectionOffset = 0;  // of the section's length field
  std::vector<uint8_t> layerSection;
  size_t compressionOffset = 0;
  uint32_t compression = 0;
  std::vector<uint32_t> counts;              // channel after channel, top row first
  std::vector<std::vector<uint8_t>> planes;  // per channel: height rows of rowBytes
  size_t rowBytes = 0;
  // The packed rows follow the table without gaps and end the file.
  bool dataContiguous = false;
  // No packet header 0x7F, 0x80, 0x81 or 0xFF was used.
  bool onlyWriterHeaders = true;

  const uint8_t* row(uint32_t channel, uint32_t y) const {
    return planes.at(channel).data() + static_cast<size_t>(y) * rowBytes;
  }
};

inline SavedPsd readSavedPsd(const std::vector<uint8_t>& b) {
  SavedPsd f;
  auto fail = [&f](const std::string& why) {
    f.ok = false;
    f.error = why;
    return f;
  };
  if (b.size() < 30) return fail("shorter than the header");
  if (b[0] != '8' || b[1] != 'B' || b[2] != 'P' || b[3] != 'S') return fail("no signature");
  f.version = beU16(b, 4);
  f.channels = beU16(b, 12);
  f.height = beU32(b, 14);
  f.width = beU32(b, 18);
  f.depth = beU16(b, 22);
  f.colorMode = beU16(b, 24);
  size_t at = 26;
  const uint32_t colorLength = beU32(b, at);
  at += 4;
  if (b.size() - at < colorLength + 4) return fail("colour-mode data cut");
  f.colorModeData.assign(b.begin() + static_cast<ptrdiff_t>(at),
                         b.begin() + static_cast<ptrdiff_t>(at + colorLength));
  at += colorLength;
  f.resourcesOffset = at;
  const uint32_t resourcesLength = beU32(b, at);
  at += 4;
  if (b.size() - at < resourcesLength + 4) return fail("resources cut");
  f.resources.assign(b.begin() + static_cast<ptrdiff_t>(at),
                     b.begin() + static_cast<ptrdiff_t>(at + resourcesLength));
  at += resourcesLength;
  f.layerSectionOffset = at;
  const uint32_t layerLength = beU32(b, at);
  at += 4;
  if (b.size() - at < layerLength + 2) return fail("layer section cut");
  f.layerSection.assign(b.begin() + static_cast<ptrdiff_t>(at),
                        b.begin() + static_cast<ptrdiff_t>(at + layerLength));
  at += layerLength;
  f.compressionOffset = at;
  f.compression = beU16(b, at);
  at += 2;
  if (f.compression != 1) return fail("not PackBits");
  const uint64_t rows = uint64_t{f.height} * f.channels;
  if ((b.size() - at) / 2 < rows) return fail("byte-count table cut");
  for (uint64_t i = 0; i < rows; ++i) f.counts.push_back(beU16(b, at + 2 * i));
  at += 2 * rows;
  f.rowBytes = (static_cast<size_t>(f.width) * f.depth + 7) / 8;
  std::vector<uint8_t> row;
  for (uint32_t c = 0; c < f.channels; ++c) {
    std::vector<uint8_t> plane;
    for (uint32_t y = 0; y < f.height; ++y) {
      const uint32_t n = f.counts[static_cast<size_t>(c) * f.height + y];
      if (b.size() - at < n) return fail("packed rows cut");
      for (uint32_t k = 0; k < n;) {
        const uint8_t h = b[at + k];
        if (h == 0x7F || h == 0x80 || h == 0x81 || h == 0xFF) f.onlyWriterHeaders = false;
        k += h < 0x80 ? uint32_t{h} + 2 : 2;
      }
      if (!unpackRow(b.data() + at, n, f.rowBytes, &row))
        return fail("a packed row does not decode to its length");
      plane.insert(plane.end(), row.begin(), row.end());
      at += n;
    }
    f.planes.push_back(std::move(plane));
  }
  f.dataContiguous = at == b.size();
  f.ok = true;
  return f;
}

}  // namespace psdtest
