// Layer records and layer and mask sections for byte-level fixtures, field by
// field in file order, on top of the PSD builder. Every field a hostile
// fixture may want to falsify (stored count, lengths, signature) can be set
// directly; by default the builder writes a consistent section.
//
//   psdtest::LayerSpec layer;
//   layer.rect(0, 0, 2, 3);
//   layer.channels = {psdtest::rawChannel(-1, 3, 2, 0xFF), psdtest::rawChannel(0, 3, 2, 0x10)};
//   layer.name = "Sky";
//   psdtest::LayerSection section;
//   section.layers = {layer};
//   parts.layerSection = psdtest::layerSection(section).data();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/PsdBuilder.h"

namespace psdtest {

// One channel of a layer: its id and its part of the channel image data
// (compression word included). The channel information stores
// data.size() as the channel's length unless storedLength says otherwise.
struct Channel {
  int16_t id = 0;
  std::vector<uint8_t> data;
  std::optional<uint32_t> storedLength;
};

// Channel data with compression 0: the rows one after another.
inline std::vector<uint8_t> rawChannelData(const std::vector<std::vector<uint8_t>>& rows) {
  Bytes b;
  b.u16(0);
  for (const auto& row : rows) b.raw(row);
  return b.data();
}

// Channel data with compression 1 from already packed rows: the byte-count
// table (one 16-bit count per row) and the packed bytes.
inline std::vector<uint8_t> packedChannelDataFromPacked(const std::vector<std::vector<uint8_t>>& packedRows) {
  Bytes b;
  b.u16(1);
  for (const auto& row : packedRows) b.u16(static_cast<uint32_t>(row.size()));
  for (const auto& row : packedRows) b.raw(row);
  return b.data();
}

// PackBits as the simplest valid form: literal runs of at most 128 bytes
// (header n - 1, then n bytes). Deliberately independent of the module's
// packer.
inline std::vector<uint8_t> packLiterals(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> packed;
  for (size_t at = 0; at < row.size(); at += 128) {
    const size_t n = row.size() - at < 128 ? row.size() - at : 128;
    packed.push_back(static_cast<uint8_t>(n - 1));
    packed.insert(packed.end(), row.begin() + static_cast<std::ptrdiff_t>(at),
                  row.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return packed;
}

// Channel data with compression 1: every row packed as literal runs.
inline std::vector<uint8_t> packedChannelData(const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& row : rows) packed.push_back(packLiterals(row));
  return packedChannelDataFromPacked(packed);
}

// Rows of a uniform channel.
inline std::vector<std::vector<uint8_t>> uniformRows(uint32_t width, uint32_t height, uint8_t value) {
  return std::vector<std::vector<uint8_t>>(height, std::vector<uint8_t>(width, value));
}

inline Channel rawChannel(int16_t id, uint32_t width, uint32_t height, uint8_t value) {
  return Channel{id, rawChannelData(uniformRows(width, height, value)), std::nullopt};
}
inline Channel packedChannel(int16_t id, uint32_t width, uint32_t height, uint8_t value) {
  return Channel{id, packedChannelData(uniformRows(width, height, value)), std::nullopt};
}
// A channel whose channel information names a length but whose data are
// given elsewhere (or not at all), for directory-only fixtures.
inline Channel channelInfoOnly(int16_t id, uint32_t storedLength) { return Channel{id, {}, storedLength}; }

// The layer mask data of a record. The stored length is `length` (20 in the
// short form, 36 or more with the real user mask fields); the bytes are the
// rectangle, the default colour, the flags, the real user mask fields when
// `real` is set (flags, background, rectangle), and `tail` (for instance
// mask parameters), cut or zero-filled to `length`.
struct LayerMask {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  uint8_t defaultColor = 0;
  uint8_t flags = 0;
  uint32_t length = 20;
  bool real = false;
  uint8_t realFlags = 0;
  uint8_t realBackground = 0;
  int32_t realTop = 0;
  int32_t realLeft = 0;
  int32_t realBottom = 0;
  int32_t realRight = 0;
  std::vector<uint8_t> tail;
};

inline Bytes layerMaskData(const LayerMask& m) {
  Bytes body;
  body.s32(m.top).s32(m.left).s32(m.bottom).s32(m.right).u8(m.defaultColor).u8(m.flags);
  if (m.real) {
    body.u8(m.realFlags)
        .u8(m.realBackground)
        .s32(m.realTop)
        .s32(m.realLeft)
        .s32(m.realBottom)
        .s32(m.realRight);
  }
  body.raw(m.tail);
  std::vector<uint8_t> bytes = body.data();
  bytes.resize(m.length, 0);
  Bytes b;
  b.u32(m.length).raw(bytes);
  return b;
}

// One additional layer information block inside the extra data: signature,
// key, length and data (the caller pads the data as the key requires).
inline Bytes additionalInfo(const std::string& key, const std::vector<uint8_t>& data,
                            const std::string& signature = "8BIM") {
  Bytes b;
  b.text(signature).text(key).u32(static_cast<uint32_t>(data.size())).raw(data);
  return b;
}

// The classic layer name: a length byte and the bytes, padded with zeros so
// that the whole takes a multiple of 4 bytes.
inline Bytes pascalName(const std::string& name, size_t multiple = 4) {
  Bytes b;
  b.u8(static_cast<uint32_t>(name.size())).text(name);
  while (b.size() % multiple != 0) b.u8(0);
  return b;
}

struct LayerSpec {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  std::vector<Channel> channels;
  // Used only when `channels` is empty: stored as the channel count, with
  // that many entries of id 0 and length 0 (directory fixtures).
  uint16_t emptyChannelCount = 0;
  std::string signature = "8BIM";
  std::string blendKey = "norm";
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  uint8_t flags = 0;
  uint8_t filler = 0;
  std::optional<LayerMask> mask;
  std::vector<uint8_t> blendingRanges;  // behind its 4-byte length
  std::string name;
  std::vector<uint8_t> furtherBlocks;  // behind the name, e.g. additionalInfo(...)
  // Replaces the whole extra data (its length field is still computed).
  std::optional<std::vector<uint8_t>> extraData;
  // Stored as the extra data length instead of the true size.
  std::optional<uint32_t> storedExtraLength;

  LayerSpec& rect(int32_t t, int32_t l, int32_t b, int32_t r) {
    top = t;
    left = l;
    bottom = b;
    right = r;
    return *this;
  }
};

// The extra data of a record: mask data, blending ranges, name, further blocks.
inline Bytes layerExtraData(const LayerSpec& l) {
  if (l.extraData) {
    Bytes b;
    b.raw(*l.extraData);
    return b;
  }
  Bytes b;
  if (l.mask) {
    b.raw(layerMaskData(*l.mask));
  } else {
    b.u32(0);
  }
  b.u32(static_cast<uint32_t>(l.blendingRanges.size())).raw(l.blendingRanges);
  b.raw(pascalName(l.name)).raw(l.furtherBlocks);
  return b;
}

// One layer record, from its top field to the end of its extra data.
inline Bytes layerRecord(const LayerSpec& l) {
  Bytes b;
  b.s32(l.top).s32(l.left).s32(l.bottom).s32(l.right);
  if (l.channels.empty()) {
    b.u16(l.emptyChannelCount);
    for (uint16_t i = 0; i < l.emptyChannelCount; ++i) b.s16(0).u32(0);
  } else {
    b.u16(static_cast<uint32_t>(l.channels.size()));
    for (const Channel& c : l.channels) {
      b.s16(c.id).u32(c.storedLength ? *c.storedLength : static_cast<uint32_t>(c.data.size()));
    }
  }
  const Bytes extra = layerExtraData(l);
  b.text(l.signature).text(l.blendKey).u8(l.opacity).u8(l.clipping).u8(l.flags).u8(l.filler);
  b.u32(l.storedExtraLength ? *l.storedExtraLength : static_cast<uint32_t>(extra.size())).raw(extra);
  return b;
}

// The channel image data of all layers, in record order.
inline Bytes channelImageData(const std::vector<LayerSpec>& layers) {
  Bytes b;
  for (const LayerSpec& l : layers)
    for (const Channel& c : l.channels) b.raw(c.data);
  return b;
}

struct LayerSection {
  std::vector<LayerSpec> layers;
  // Stored as the signed 16-bit layer count instead of layers.size().
  std::optional<int32_t> storedCount;
  // Stored as the layer info length instead of the true size.
  std::optional<uint32_t> storedLayerInfoLength;
  // One zero byte when the layer info would otherwise have an odd length.
  bool padLayerInfo = true;
  // Behind the layer info: global layer mask info, additional blocks.
  std::vector<uint8_t> behindLayerInfo;
};

// The bytes of a layer and mask section behind its length field (what
// FileParts::layerSection holds): layer info length, layer count, records,
// channel image data, padding, then `behindLayerInfo`.
inline Bytes layerSection(const LayerSection& s) {
  Bytes info;
  info.s16(s.storedCount ? *s.storedCount : static_cast<int32_t>(s.layers.size()));
  for (const LayerSpec& l : s.layers) info.raw(layerRecord(l));
  info.raw(channelImageData(s.layers));
  if (s.padLayerInfo && info.size() % 2 == 1) info.u8(0);
  Bytes b;
  b.u32(s.storedLayerInfoLength ? *s.storedLayerInfoLength : static_cast<uint32_t>(info.size()))
      .raw(info)
      .raw(s.behindLayerInfo);
  return b;
}

// File offset of the layer and mask section length field in a file built
// by psdFile(parts).
inline size_t layerSectionOffset(const FileParts& p) {
  return 26 + 4 + p.colorModeData.size() + 4 + p.resources.size();
}

// File offset of record `index` of a section built by layerSection(s) into
// a file built by psdFile(parts).
inline size_t layerRecordOffset(const FileParts& p, const LayerSection& s, size_t index) {
  size_t at = layerSectionOffset(p) + 4 + 4 + 2;
  for (size_t i = 0; i < index; ++i) at += layerRecord(s.layers[i]).size();
  return at;
}

}  // namespace psdtest
