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
// output + step, ... and leaves the bytes between them untouched. Every
// header byte is accepted: 0x00-0x7F is a literal of h + 1 bytes, 0x80-0xFF a
// run of 257 - h copies (0x80: 129). The packet that completes the row is cut
// at the row's end and the bytes behind it are ignored. Never reads beyond
// packedLength bytes; samples the packed bytes do not supply (they end first)
// are stored as 0, so a reused row buffer never keeps an earlier row's data.
// packed and the output samples must not overlap.
void packBitsExpand(const uint8_t* packed, uint32_t packedLength, uint8_t* output, uint32_t expected,
                    int32_t step);

// Packs length bytes into packed (at least 2 * length bytes); returns the
// packed length, at most length + ceil(length / 127). Emits only literal
// headers 0x00-0x7E (1 to 127 bytes) and run headers 0x82-0xFE (127 down to 3
// copies); two equal bytes stay inside a literal, longer runs are cut at 127.
// A row of 32,511 bytes or fewer packs to at most 32,767 bytes (a 16-bit byte
// count). A length of 0 or less packs to nothing (0), and so does a length
// whose packed form could not be counted in an int32_t (beyond 2,130,706,305
// bytes, far past any row the format holds).
int32_t packBitsPack(const uint8_t* row, int32_t length, uint8_t* packed);

// Reads one row's byte count at the table cursor and its packed bytes at the
// data cursor into buffer, advances both cursors and expands the row with
// packBitsExpand. countBytes is the size of a byte count: 2, or 4 in a large
// document. A count above bufferSize is STATUS_PACKED_ROW_TOO_LONG; a short
// read, or a cursor past INT32_MAX, STATUS_READ_FAILED.
int32_t readPackedRow(HostFile file, PackedCursors* cursors, uint8_t* buffer, uint32_t bufferSize,
                      uint8_t* output, uint32_t expected, int32_t step, int32_t countBytes = 2);

}  // namespace psd
