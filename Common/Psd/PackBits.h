// PackBits: the run-length scheme of compressed PSD rows, and the reading of
// packed rows through a table cursor and a data cursor.
#pragma once

#include <cstdint>

#include "host/HostKernel.h"

namespace psd {

// A channel's two file positions: the byte count of its next row, and that
// row's packed bytes.
struct PackedCursors {
  int32_t table;
  int32_t data;
};

// Expands one packed row: stores exactly `expected` samples at output,
// output + step, ... and leaves the bytes between them untouched. Never reads
// beyond packedLength bytes. Samples the packed bytes do not supply are
// stored as 0.
void packBitsExpand(const uint8_t* packed, uint32_t packedLength, uint8_t* output, uint32_t expected,
                    int32_t step);

// Packs length bytes into packed (at least 2 * length bytes); returns the
// packed length. Emits only literal headers 0x00-0x7E and run headers
// 0x82-0xFE.
int32_t packBitsPack(const uint8_t* row, int32_t length, uint8_t* packed);

// Reads one row's byte count at the table cursor and its packed bytes at the
// data cursor into buffer (bufferSize bytes), advances both cursors and
// expands the row. A byte count larger than bufferSize is not read:
// STATUS_PACKED_ROW_TOO_LONG.
int32_t readPackedRow(HostFile file, PackedCursors* cursors, uint8_t* buffer, uint32_t bufferSize,
                      uint8_t* output, uint32_t expected, int32_t step);

}  // namespace psd
