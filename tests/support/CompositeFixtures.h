// Composite-image fixtures for the loader's tests: channel samples that
// differ per channel, row and column, an independent PackBits encoder, the
// image data section in both layouts, and what a destination row holds by
// the placement rules (the model the tests compare the module against).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PsdBuilder.h"

namespace psdtest {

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

// PackBits, written here independently of the module: runs of 2 to 128
// equal bytes (header 257 - n) for runs of three or more, literals of 1 to
// 128 bytes (header n - 1) for the rest.
inline std::vector<uint8_t> packBits(const uint8_t* row, size_t length) {
  std::vector<uint8_t> out;
  size_t p = 0;
  std::vector<uint8_t> literal;
  auto flush = [&] {
    if (literal.empty()) return;
    out.push_back(static_cast<uint8_t>(literal.size() - 1));
    out.insert(out.end(), literal.begin(), literal.end());
    literal.clear();
  };
  while (p < length) {
    size_t run = 1;
    while (p + run < length && run < 128 && row[p + run] == row[p]) ++run;
    if (run >= 3) {
      flush();
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(row[p]);
      p += run;
    } else {
      literal.push_back(row[p++]);
      if (literal.size() == 128) flush();
    }
  }
  flush();
  return out;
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
      packed.push_back(packBits(channel.data() + static_cast<size_t>(r) * rowBytes, rowBytes));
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
    p[static_cast<size_t>(256 + i)] = static_cast<uint8_t>(255 - i);
    p[static_cast<size_t>(512 + i)] = static_cast<uint8_t>(i * 7);
  }
  return p;
}

// What a destination row r of width destinationWidth at bitsPerPixel holds
// for a file that is not converted (neither CMYK nor Lab), by the placement
// rules: channel c to byte c of each pixel (depth 8), to bytes 2c and 2c + 1
// (depth 16, 48-bit destinations), channel 0 as stored (16-bit
// destinations), the bit rows as stored (1 bit). Pixels beyond the file's
// width and rows beyond its height hold 0. bytes is the row's length.
inline std::vector<uint8_t> expectedRow(const CompositeImage& image, uint32_t r, int32_t destinationWidth,
                                        int32_t bitsPerPixel, size_t bytes, bool compressed = false) {
  std::vector<uint8_t> row(bytes, 0);
  if (r >= image.height) return row;
  const uint32_t columns = std::min<uint32_t>(image.width, static_cast<uint32_t>(destinationWidth));
  const int32_t channels = image.clampedChannels();
  const size_t step = static_cast<size_t>((bitsPerPixel + 7) / 8);
  // A raw row of a file that is not 16-bit, at a pixel step of 2: channel
  // 0's bytes are copied to the start of the row as they stand.
  const bool copyFirst = step == 2 && image.depth != 16 && !compressed;
  if (image.depth == 1) {
    // The file row's bytes (8 pixels each) as stored, placed at the pixel
    // step; the padding bits of the last byte are cleared only where the
    // destination is wider than the file (they would show as pixels there).
    const uint32_t rowBytes = image.rowBytes();
    std::vector<uint8_t> fileRow(image.channels[0].begin() + static_cast<std::ptrdiff_t>(r) * rowBytes,
                                 image.channels[0].begin() + static_cast<std::ptrdiff_t>(r + 1) * rowBytes);
    if (static_cast<uint32_t>(destinationWidth) > image.width && image.width % 8 != 0 && !fileRow.empty()) {
      fileRow.back() &= static_cast<uint8_t>(0xFF << (8 - image.width % 8));
    }
    for (size_t i = 0; i < fileRow.size(); ++i) {
      const size_t at = copyFirst ? i : i * step;
      if (at < row.size()) row[at] = fileRow[i];
    }
  } else if (image.depth == 8 && copyFirst) {
    for (uint32_t x = 0; x < image.width && x < row.size(); ++x) {
      row[x] = static_cast<uint8_t>(image.sample(0, r, x));
    }
  } else if (image.depth == 8) {
    for (uint32_t x = 0; x < columns; ++x) {
      for (int32_t c = 0; c < std::min(channels, static_cast<int32_t>(step)); ++c) {
        row[x * step + static_cast<size_t>(c)] = static_cast<uint8_t>(image.sample(c, r, x));
      }
    }
  } else if (bitsPerPixel == 16) {
    for (uint32_t x = 0; x < columns; ++x) {
      row[2 * x] = static_cast<uint8_t>(image.sample(0, r, x) >> 8);
      row[2 * x + 1] = static_cast<uint8_t>(image.sample(0, r, x));
    }
  } else {
    // Depth 16: each 2-byte sample, most significant byte first, at 2c of its
    // pixel, for the channels whose sample fits inside the pixel (at 48 bits:
    // red, green, blue).
    const int32_t fitting = static_cast<int32_t>(step / 2);
    for (uint32_t x = 0; x < columns; ++x) {
      for (int32_t c = 0; c < std::min(channels, fitting); ++c) {
        row[step * x + 2 * static_cast<size_t>(c)] = static_cast<uint8_t>(image.sample(c, r, x) >> 8);
        row[step * x + 2 * static_cast<size_t>(c) + 1] = static_cast<uint8_t>(image.sample(c, r, x));
      }
    }
  }
  const bool grey = image.mode == MODE_GRAYSCALE || image.mode == MODE_DUOTONE;
  if (bitsPerPixel == 32 && grey && image.depth != 1 && image.storedChannels > 1) {
    // Grey with transparency at 32 bits: the grey sample to red, green and
    // blue, the transparency behind (16-bit samples by their high byte).
    const int shift = image.depth == 16 ? 8 : 0;
    for (uint32_t x = 0; x < columns && 4 * x + 3 < row.size(); ++x) {
      const uint8_t g = static_cast<uint8_t>(image.sample(0, r, x) >> shift);
      row[4 * x] = g;
      row[4 * x + 1] = g;
      row[4 * x + 2] = g;
      row[4 * x + 3] = static_cast<uint8_t>(image.sample(1, r, x) >> shift);
    }
  }
  return row;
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
