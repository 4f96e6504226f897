// PackBits for the tests and fuzz targets, written from the packet format
// and kept apart from the module's codec, so that the module is checked
// against it rather than against itself. A packet is a header byte h and
// its data: h 0x00 to 0x7F is a literal of the h + 1 bytes behind it; h 0x80
// to 0xFF is a run of the one byte behind it, repeated 257 - h times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace psdtest {

// What the packets of one packed row yield, read one after another to the
// end of the packed bytes.
struct UnpackedBytes {
  std::vector<uint8_t> bytes;
  // False when the last packet's data run past the end of the packed bytes
  // (its available bytes are still in `bytes`).
  bool complete = true;
};

inline UnpackedBytes unpackPackets(const uint8_t* packed, size_t packedLength) {
  UnpackedBytes out;
  size_t i = 0;
  while (i < packedLength) {
    const uint8_t h = packed[i++];
    if (h <= 0x7F) {
      const size_t wanted = size_t{h} + 1;
      const size_t available = wanted < packedLength - i ? wanted : packedLength - i;
      out.bytes.insert(out.bytes.end(), packed + i, packed + i + available);
      i += available;
      if (available < wanted) out.complete = false;
    } else {
      if (i == packedLength) {
        out.complete = false;
        break;
      }
      out.bytes.insert(out.bytes.end(), 257 - size_t{h}, packed[i++]);
    }
  }
  return out;
}

// A row read strictly: true when the packets fill exactly `length` bytes
// from exactly `packedLength` packed bytes; the bytes go to row either way.
inline bool unpackRow(const uint8_t* packed, size_t packedLength, size_t length, std::vector<uint8_t>* row) {
  UnpackedBytes unpacked = unpackPackets(packed, packedLength);
  *row = std::move(unpacked.bytes);
  return unpacked.complete && row->size() == length;
}

// The `expected` samples a reader of a row delivers: the packets' bytes,
// cut where the row is complete, and 0 for the samples they do not supply.
inline std::vector<uint8_t> expandedSamples(const uint8_t* packed, size_t packedLength, size_t expected) {
  std::vector<uint8_t> samples = unpackPackets(packed, packedLength).bytes;
  samples.resize(expected, 0);
  return samples;
}

// The packing a writer of rows emits: a run packet for 3 to 127 equal bytes
// (longer runs are cut at 127 and the rest packed afresh); every other byte,
// pairs of equal bytes included, joins a literal of at most 127 bytes. So
// the headers 0x7F, 0x80, 0x81 and 0xFF never occur.
inline std::vector<uint8_t> packRow(const uint8_t* row, size_t length) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> literal;
  auto emitLiteral = [&] {
    if (literal.empty()) return;
    out.push_back(static_cast<uint8_t>(literal.size() - 1));
    out.insert(out.end(), literal.begin(), literal.end());
    literal.clear();
  };
  size_t p = 0;
  while (p < length) {
    size_t run = 1;
    while (p + run < length && run < 127 && row[p + run] == row[p]) ++run;
    if (run >= 3) {
      emitLiteral();
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(row[p]);
      p += run;
      continue;
    }
    literal.push_back(row[p++]);
    if (literal.size() == 127) emitLiteral();
  }
  emitLiteral();
  return out;
}

inline std::vector<uint8_t> packRow(const std::vector<uint8_t>& row) {
  return packRow(row.data(), row.size());
}

}  // namespace psdtest
