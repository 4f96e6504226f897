// A tiny PSD builder for byte-level fixtures: writes headers, resources,
// layer records and channel data field by field, so that a fixture reads
// like the bytes it makes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace psdtest {

class Bytes {
 public:
  Bytes& u8(uint32_t v) {
    data_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Bytes& s16(int32_t v) { return u16(static_cast<uint32_t>(v) & 0xFFFF); }
  Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Bytes& s32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes& text(const std::string& s) {
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& raw(std::initializer_list<uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& raw(const Bytes& other) { return raw(other.data_); }
  Bytes& zeros(size_t n) {
    data_.insert(data_.end(), n, 0);
    return *this;
  }
  Bytes& fill(size_t n, uint8_t v) {
    data_.insert(data_.end(), n, v);
    return *this;
  }
  // Overwrites a big-endian 32-bit value at offset (for lengths known later).
  Bytes& patchU32(size_t offset, uint32_t v) {
    data_[offset] = static_cast<uint8_t>(v >> 24);
    data_[offset + 1] = static_cast<uint8_t>(v >> 16);
    data_[offset + 2] = static_cast<uint8_t>(v >> 8);
    data_[offset + 3] = static_cast<uint8_t>(v);
    return *this;
  }
  size_t size() const { return data_.size(); }
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// The colour modes a header names, by the format's numbers.
enum : uint32_t {
  MODE_BITMAP = 0,
  MODE_GRAYSCALE = 1,
  MODE_INDEXED = 2,
  MODE_RGB = 3,
  MODE_CMYK = 4,
  MODE_MULTICHANNEL = 7,
  MODE_DUOTONE = 8,
  MODE_LAB = 9,
};

struct HeaderFields {
  std::string signature = "8BPS";
  uint32_t version = 1;
  int32_t channels = 3;
  uint32_t height = 1;
  uint32_t width = 1;
  uint32_t depth = 8;
  uint32_t colorMode = 3;
};

// The 26-byte file header (without the colour-mode data length).
inline Bytes fileHeader(const HeaderFields& h) {
  Bytes b;
  b.text(h.signature)
      .u16(h.version)
      .zeros(6)
      .s16(h.channels)
      .u32(h.height)
      .u32(h.width)
      .u16(h.depth)
      .u16(h.colorMode);
  return b;
}

// One image resource: signature, id, name (padded), data (padded).
inline Bytes resource(uint32_t id, const std::vector<uint8_t>& data, const std::string& name = "",
                      const std::string& signature = "8BIM") {
  Bytes b;
  b.text(signature).u16(id).u8(static_cast<uint32_t>(name.size())).text(name);
  if (name.size() % 2 == 0) b.u8(0);
  b.u32(static_cast<uint32_t>(data.size())).raw(data);
  if (data.size() % 2 == 1) b.u8(0);
  return b;
}

// ResolutionInfo data (16 bytes): integer parts and units.
inline std::vector<uint8_t> resolutionInfo(uint32_t h, uint32_t hUnit, uint32_t v, uint32_t vUnit) {
  Bytes b;
  b.u16(h).u16(0).u16(hUnit).u16(1).u16(v).u16(0).u16(vUnit).u16(1);
  return b.data();
}

// A whole file: header, colour-mode data, resources, layer section (its
// bytes behind the length field), compression word and image data.
struct FileParts {
  HeaderFields header;
  std::vector<uint8_t> colorModeData;
  std::vector<uint8_t> resources;     // the resources, without the length field
  std::vector<uint8_t> layerSection;  // without the length field
  uint32_t compression = 0;
  std::vector<uint8_t> imageData;  // behind the compression word
};

inline Bytes psdFile(const FileParts& p) {
  Bytes b = fileHeader(p.header);
  b.u32(static_cast<uint32_t>(p.colorModeData.size())).raw(p.colorModeData);
  b.u32(static_cast<uint32_t>(p.resources.size())).raw(p.resources);
  b.u32(static_cast<uint32_t>(p.layerSection.size())).raw(p.layerSection);
  b.u16(p.compression).raw(p.imageData);
  return b;
}

}  // namespace psdtest
