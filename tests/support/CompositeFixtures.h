// Composite-image fixtures for the loader's tests: channel samples that
// differ per channel, row and column, the image data section in both
// layouts, expected rows written as hexadecimal text, and a reader of the
// samples in a delivered row by the destination's layout.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/PsdBuilder.h"
#include "tests/support/ReferencePackBits.h"

namespace psdtest {

// A file's channel rows: channels[c] holds the H rows of channel c, R bytes
// each, top row first.
struct CompositeImage {
  uint32_t mode = MODE_RGB;
  uint32_t depth = 8;
  int32_t storedChannels = 3;
  uint32_t width = 1;
  uint32_t height = 1;
  std::vector<std::vector<uint8_t>> channels;

  uint32_t rowBytes() const { return (depth * width + 7) / 8; }
  // The channel count after the header's clamp.
  int32_t clampedChannels() const {
    if (storedChannels > 5 && mode == MODE_CMYK) return 5;
    if (storedChannels > 4) return 4;
    return storedChannels;
  }
  // Sample x of row r of channel c: a byte (depth 8), a 16-bit value (depth
  // 16) or a bit (depth 1, 1 = set).
  uint32_t sample(int32_t c, uint32_t r, uint32_t x) const {
    const uint8_t* row = channels[static_cast<size_t>(c)].data() + static_cast<size_t>(r) * rowBytes();
    if (depth == 1) return (row[x / 8] >> (7 - x % 8)) & 1u;
    if (depth == 16) return (static_cast<uint32_t>(row[2 * x]) << 8) | row[2 * x + 1];
    return row[x];
  }
};

// Samples that differ per channel, row and column (and, at depth 16, in both
// bytes), so that a sample placed at the wrong offset shows.
inline CompositeImage patternImage(uint32_t mode, uint32_t depth, int32_t storedChannels, uint32_t width,
                                   uint32_t height) {
  CompositeImage image;
  image.mode = mode;
  image.depth = depth;
  image.storedChannels = storedChannels;
  image.width = width;
  image.height = height;
  const uint32_t rowBytes = image.rowBytes();
  for (int32_t c = 0; c < storedChannels; ++c) {
    std::vector<uint8_t> data(static_cast<size_t>(rowBytes) * height);
    for (uint32_t r = 0; r < height; ++r) {
      uint8_t* row = data.data() + static_cast<size_t>(r) * rowBytes;
      for (uint32_t i = 0; i < rowBytes; ++i) {
        row[i] = static_cast<uint8_t>(c * 67 + r * 29 + i * 13 + 5 + (i % 2) * 101);
      }
    }
    image.channels.push_back(std::move(data));
  }
  return image;
}

// The image data behind the compression word. Compression 0: the channels one
// after another. Any other: the byte-count tables of every stored channel,
// then the packed rows channel by channel. The byte offsets where each
// channel's packed rows begin (relative to the data behind the compression
// word) go to dataStarts when given.
inline std::vector<uint8_t> imageDataOf(const CompositeImage& image, uint32_t compression,
                                        std::vector<size_t>* dataStarts = nullptr) {
  Bytes b;
  const uint32_t rowBytes = image.rowBytes();
  if (compression == 0) {
    for (const auto& channel : image.channels) b.raw(channel);
    return b.data();
  }
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& channel : image.channels) {
    for (uint32_t r = 0; r < image.height; ++r) {
      packed.push_back(packRow(channel.data() + static_cast<size_t>(r) * rowBytes, rowBytes));
    }
  }
  for (const auto& row : packed) b.u16(static_cast<uint32_t>(row.size()));
  for (size_t i = 0; i < packed.size(); ++i) {
    if (dataStarts != nullptr && i % image.height == 0) dataStarts->push_back(b.size());
    b.raw(packed[i]);
  }
  return b.data();
}

// A whole file holding the image; colourModeData is the palette of indexed
// files (768 bytes) or empty.
inline std::vector<uint8_t> compositeFile(const CompositeImage& image, uint32_t compression,
                                          const std::vector<uint8_t>& colorModeData = {}) {
  FileParts parts;
  parts.header.channels = image.storedChannels;
  parts.header.height = image.height;
  parts.header.width = image.width;
  parts.header.depth = image.depth;
  parts.header.colorMode = image.mode;
  parts.colorModeData = colorModeData;
  parts.compression = compression;
  parts.imageData = imageDataOf(image, compression);
  return psdFile(parts).data();
}

// Bytes of the file from its start up to the image data.
inline size_t imageDataOffset(const std::vector<uint8_t>& colorModeData = {}) {
  return 26 + 4 + colorModeData.size() + 4 + 4 + 2;
}

// A palette: entry i is red i, green 255 - i, blue i * 7.
inline std::vector<uint8_t> testPalette() {
  std::vector<uint8_t> p(768);
  for (int i = 0; i < 256; ++i) {
    p[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    p[256 + static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
    p[512 + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  }
  return p;
}

// Samples that are easy to follow by eye in an expected row: byte i of
// channel c (its rows one after another) is 0xA0 + 0x10 * c + i, so channel
// 0 holds A0 A1 A2 ..., channel 1 B0 B1 ..., channel 4 E0 ....
inline CompositeImage letteredImage(uint32_t mode, uint32_t depth, int32_t storedChannels, uint32_t width,
                                    uint32_t height) {
  CompositeImage image;
  image.mode = mode;
  image.depth = depth;
  image.storedChannels = storedChannels;
  image.width = width;
  image.height = height;
  const size_t bytes = static_cast<size_t>(image.rowBytes()) * height;
  for (int32_t c = 0; c < storedChannels; ++c) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
      data[i] = static_cast<uint8_t>(0xA0 + 0x10 * c + static_cast<int32_t>(i));
    image.channels.push_back(std::move(data));
  }
  return image;
}

// "A0 B0 00" -> bytes, then zeros up to `length` (a destination row's bytes
// that no sample reaches are 0).
inline std::vector<uint8_t> hexRow(const std::string& text, size_t length = 0) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  if (out.size() < length) out.resize(length, 0);
  return out;
}

// Sample c of pixel x of a delivered row, read by the destination's layout:
// 1 bit per pixel most significant bit first, 8 bits one byte, 16 bits one
// sample most significant byte first, 24 and 32 bits one byte per channel,
// 48 bits one 16-bit sample per channel, most significant byte first.
inline uint32_t deliveredSample(const std::vector<uint8_t>& row, int32_t bitsPerPixel, uint32_t x,
                                int32_t c) {
  const size_t at = static_cast<size_t>(x);
  const size_t channel = static_cast<size_t>(c);
  switch (bitsPerPixel) {
    case 1:
      return (row.at(at / 8) >> (7 - at % 8)) & 1u;
    case 8:
      return row.at(at);
    case 16:
      return (uint32_t{row.at(2 * at)} << 8) | row.at(2 * at + 1);
    case 24:
      return row.at(3 * at + channel);
    case 32:
      return row.at(4 * at + channel);
    case 48:
      return (uint32_t{row.at(6 * at + 2 * channel)} << 8) | row.at(6 * at + 2 * channel + 1);
    default:
      return 0;
  }
}

// The bytes in hexadecimal, for failure messages.
inline std::string hexBytes(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The first `bits` bits of two rows are equal.
inline bool sameBits(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t bits) {
  const uint64_t whole = bits / 8;
  if (a.size() < (bits + 7) / 8 || b.size() < (bits + 7) / 8) return false;
  for (uint64_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const uint32_t rest = static_cast<uint32_t>(bits % 8);
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The 8-bit value the converter receives for sample x of row r of channel c
// of a CMYK or Lab file: 16-bit samples reduced (v * 255 / 65535, remainder
// dropped), CMYK bytes inverted; 0 (inverted: 255) where the file has no
// such channel, column or row.
inline uint8_t converterInput(const CompositeImage& image, int32_t c, uint32_t r, uint32_t x) {
  uint32_t v = 0;
  if (c < image.clampedChannels() && r < image.height && x < image.width) {
    v = image.sample(c, r, x);
    if (image.depth == 16) v = v * 255 / 65535;
  }
  return static_cast<uint8_t>(image.mode == MODE_CMYK ? 255 - v : v);
}

}  // namespace psdtest
