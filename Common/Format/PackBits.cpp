// PackBits: expanding and packing one row, and reading a packed row through
// its table cursor and data cursor.
//
// These are the module's hottest loops: every packed row of every load and
// save passes through them. The expander moves whole packets with fixed-size
// moves (plain rows) or in groups of eight samples with a loop per pixel step
// (interleaved rows), so the compiler sees the sizes and the step as
// constants; the packer finds and measures runs in one forward scan, eight
// positions at a time.
#include <cstddef>
#include <cstring>

#include "Common/Format/PackBits.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/Sizes.h"

namespace psd {

namespace {

// Short moves (the packets near a row's end, the packer's last literal):
// fillShort stores v into out[0, n), copyShort copies in[0, n) there, with a
// few overlapping fixed-size moves rather than a byte loop or a variable-size
// library call, whose start-up costs more than a short packet. Nothing
// outside [out, out + n) is touched.
inline void fillShort(uint8_t* out, uint8_t v, size_t n) {
  if (n >= 16) {
    for (size_t k = 0; k + 16 < n; k += 16) std::memset(out + k, v, 16);
    std::memset(out + n - 16, v, 16);
  } else if (n >= 4) {
    const size_t half = n >= 8 ? 8 : 4;
    std::memset(out, v, half);
    std::memset(out + n - half, v, half);
  } else if (n != 0) {
    out[0] = v;
    out[n / 2] = v;
    out[n - 1] = v;
  }
}

inline void copyShort(uint8_t* out, const uint8_t* in, size_t n) {
  if (n >= 16) {
    for (size_t k = 0; k + 16 < n; k += 16) std::memcpy(out + k, in + k, 16);
    std::memcpy(out + n - 16, in + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n != 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

// ---------------------------------------------------------------------------
// Word helpers: eight bytes at a time.
// ---------------------------------------------------------------------------

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t loadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndian = true;
#else
constexpr bool kBigEndian = false;
#endif

// Byte j (in memory order) of a word loaded with loadWord.
inline uint8_t byteOf(uint64_t w, unsigned j) {
  return static_cast<uint8_t>(w >> (kBigEndian ? 56 - 8 * j : 8 * j));
}

// Index (0..7, in memory order) of the first byte of w whose high bit is set;
// w must not be 0.
inline size_t firstMarkedByte(uint64_t w) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<size_t>(kBigEndian ? __builtin_clzll(w) : __builtin_ctzll(w)) / 8;
#else
  for (size_t k = 0; k < 8; ++k) {
    const unsigned shift = kBigEndian ? static_cast<unsigned>(56 - 8 * k) : static_cast<unsigned>(8 * k);
    if ((w >> shift) & 0xFF) return k;
  }
  return 8;
#endif
}

// Marks the zero bytes of v: the high bit of each zero byte is set. Only the
// first mark in memory order is exact (a borrow may mark a later byte), which
// is all the scans use.
inline uint64_t markZeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Marks every non-zero byte of v exactly.
inline uint64_t markNonZeroBytes(uint64_t v) { return (((v & ~kHighs) + ~kHighs) | v) & kHighs; }

// Number of bytes equal to row[q] from q on, counting at most limit, when
// the first known bytes are known to be equal (known <= limit).
size_t runLength(const uint8_t* row, size_t q, size_t limit, size_t known) {
  const uint8_t v = row[q];
  const uint64_t pattern = kOnes * v;
  size_t r = known;
  while (r + 8 <= limit) {
    const uint64_t marks = markNonZeroBytes(loadWord(row + q + r) ^ pattern);
    if (marks != 0) return r + firstMarkedByte(marks);
    r += 8;
  }
  while (r < limit && row[q + r] == v) ++r;
  return r;
}

// The next run at or after p: the first position q at which three equal
// bytes start (length when there is none), and in *run the number of equal
// bytes from q on, at most 127. One pass over the row: the word that finds a
// run also measures it when the run ends inside it.
size_t findRun(const uint8_t* row, size_t p, size_t length, size_t* run) {
  while (p + 10 <= length) {
    const uint64_t a = loadWord(row + p);
    const uint64_t b = loadWord(row + p + 1);
    const uint64_t c = loadWord(row + p + 2);
    const uint64_t neighbours = a ^ b;  // byte k is 0 when row[p + k] == row[p + k + 1]
    // Byte k of neighbours | (b ^ c) is 0 exactly when a run starts at p + k.
    const uint64_t starts = markZeroBytes(neighbours | (b ^ c));
    if (starts == 0) {
      p += 8;
      continue;
    }
    const size_t k = firstMarkedByte(starts);
    const size_t q = p + k;
    const uint64_t fromK = kBigEndian ? ~uint64_t{0} >> (8 * k) : ~uint64_t{0} << (8 * k);
    const uint64_t ends = markNonZeroBytes(neighbours) & fromK;
    if (ends != 0) {
      *run = firstMarkedByte(ends) - k + 1;  // 3 to 8
    } else {
      // Bytes q to p + 8 are equal; the run may go on.
      const size_t limit = length - q < 127 ? length - q : 127;
      *run = runLength(row, q, limit, 9 - k);
    }
    return q;
  }
  for (; p + 2 < length; ++p) {
    if (row[p] == row[p + 1] && row[p + 1] == row[p + 2]) {
      const size_t limit = length - p < 127 ? length - p : 127;
      *run = runLength(row, p, limit, 3);
      return p;
    }
  }
  return length;
}

// Emits bytes [start, end) of the row as literal packets of at most 127
// bytes (header 0x7E for a full one).
uint8_t* emitLiteral(const uint8_t* row, size_t start, size_t end, uint8_t* out) {
  while (end - start >= 127) {
    *out++ = 126;
    std::memcpy(out, row + start, 127);
    out += 127;
    start += 127;
  }
  if (start < end) {
    const size_t n = end - start;
    *out++ = static_cast<uint8_t>(n - 1);
    copyShort(out, row + start, n);
    out += n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------

// Plain rows. While at least one full packet's worth of output (and, for a
// literal, of packed bytes) is left, a packet that yields at most 16 bytes
// stores 16, a longer run stores 129 and a longer literal copies 128: the
// bytes beyond the packet's own lie inside the row and are overwritten by the
// packets that follow (or by the zero fill), so the row ends up exactly as
// packet by packet, with fixed-size moves the compiler turns into a few wide
// stores.
void expandPlain(const uint8_t* in, const uint8_t* inEnd, uint8_t* out, size_t expected) {
  size_t remaining = expected;
  while (remaining >= 129 && inEnd - in >= 2) {
    const uint8_t h = *in++;
    if (h >= 0x80) {
      const size_t n = 257u - h;
      const uint8_t v = *in++;
      if (n <= 16) {
        std::memset(out, v, 16);
      } else {
        std::memset(out, v, 129);
      }
      out += n;
      remaining -= n;
    } else {
      if (inEnd - in < 128) {  // the packed bytes' last literals: exactly, below
        --in;
        break;
      }
      const size_t n = h + 1u;
      if (n <= 16) {
        std::memcpy(out, in, 16);
      } else {
        std::memcpy(out, in, 128);
      }
      in += n;
      out += n;
      remaining -= n;
    }
  }
  // The last packets, cut exactly at the row's end and at the packed bytes'.
  while (remaining != 0 && in < inEnd) {
    const uint8_t h = *in++;
    size_t n;
    if (h >= 0x80) {
      if (in == inEnd) break;  // a run header without its byte supplies nothing
      n = 257u - h;
      if (n > remaining) n = remaining;
      fillShort(out, *in++, n);
    } else {
      n = h + 1u;
      if (n > remaining) n = remaining;
      const size_t available = static_cast<size_t>(inEnd - in);
      if (n > available) n = available;
      copyShort(out, in, n);
      in += n;
    }
    out += n;
    remaining -= n;
  }
  if (remaining != 0) std::memset(out, 0, remaining);
}

// Interleaved rows with a constant step: sample k goes to output[k * Step].
// While a whole packet rounded up to 8 samples fits the row (and, for a
// literal, the packed bytes), packets move in groups of 8 samples; the extra
// samples of the last group are sample positions of this row that later
// packets (or the zero fill) overwrite, so no byte between samples is ever
// touched.
template <size_t Step>
void expandStrided(const uint8_t* in, const uint8_t* inEnd, uint8_t* output, size_t expected) {
  size_t pos = 0;  // byte offset of the next sample
  size_t remaining = expected;
  while (remaining >= 136 && inEnd - in >= 2) {
    const uint8_t h = *in++;
    uint8_t* dst = output + pos;
    size_t n;
    if (h >= 0x80) {
      n = 257u - h;
      const uint8_t v = *in++;
      for (size_t k = 0; k < n; k += 8) {
        dst[(k + 0) * Step] = v;
        dst[(k + 1) * Step] = v;
        dst[(k + 2) * Step] = v;
        dst[(k + 3) * Step] = v;
        dst[(k + 4) * Step] = v;
        dst[(k + 5) * Step] = v;
        dst[(k + 6) * Step] = v;
        dst[(k + 7) * Step] = v;
      }
    } else {
      if (inEnd - in < 128) {  // the groups of a literal read at most 128 bytes
        --in;
        break;
      }
      n = h + 1u;
      for (size_t k = 0; k < n; k += 8) {
        // One load for eight samples: the stores are the limit, not the loads.
        const uint64_t w = loadWord(in + k);
        dst[(k + 0) * Step] = byteOf(w, 0);
        dst[(k + 1) * Step] = byteOf(w, 1);
        dst[(k + 2) * Step] = byteOf(w, 2);
        dst[(k + 3) * Step] = byteOf(w, 3);
        dst[(k + 4) * Step] = byteOf(w, 4);
        dst[(k + 5) * Step] = byteOf(w, 5);
        dst[(k + 6) * Step] = byteOf(w, 6);
        dst[(k + 7) * Step] = byteOf(w, 7);
      }
      in += n;
    }
    pos += n * Step;
    remaining -= n;
  }
  while (remaining != 0 && in < inEnd) {
    const uint8_t h = *in++;
    size_t n;
    if (h >= 0x80) {
      if (in == inEnd) break;
      n = 257u - h;
      if (n > remaining) n = remaining;
      const uint8_t v = *in++;
      uint8_t* dst = output + pos;
      for (size_t k = 0; k < n; ++k) dst[k * Step] = v;
    } else {
      n = h + 1u;
      if (n > remaining) n = remaining;
      const size_t available = static_cast<size_t>(inEnd - in);
      if (n > available) n = available;
      uint8_t* dst = output + pos;
      for (size_t k = 0; k < n; ++k) dst[k * Step] = in[k];
      in += n;
    }
    pos += n * Step;
    remaining -= n;
  }
  if (remaining == 0) return;
  uint8_t* dst = output + pos;
  for (size_t k = 0; k < remaining; ++k) dst[k * Step] = 0;
}

// Any other step (0, negative, or 8 and more): the same packets with a
// step known only at run time.
void expandAnyStep(const uint8_t* in, const uint8_t* inEnd, uint8_t* output, size_t expected,
                   ptrdiff_t step) {
  ptrdiff_t pos = 0;
  size_t remaining = expected;
  while (remaining != 0 && in < inEnd) {
    const uint8_t h = *in++;
    size_t n;
    if (h >= 0x80) {
      if (in == inEnd) break;
      n = 257u - h;
      if (n > remaining) n = remaining;
      const uint8_t v = *in++;
      for (size_t k = 0; k < n; ++k, pos += step) output[pos] = v;
    } else {
      n = h + 1u;
      if (n > remaining) n = remaining;
      const size_t available = static_cast<size_t>(inEnd - in);
      if (n > available) n = available;
      for (size_t k = 0; k < n; ++k, pos += step) output[pos] = in[k];
      in += n;
    }
    remaining -= n;
  }
  for (; remaining != 0; --remaining, pos += step) output[pos] = 0;
}

}  // namespace

void packBitsExpand(const uint8_t* packed, uint32_t packedLength, uint8_t* output, uint32_t expected,
                    int32_t step) {
  if (expected == 0) return;
  const uint8_t* in = packed;
  const uint8_t* inEnd = packed == nullptr ? packed : packed + packedLength;
  switch (step) {
    case 1:
      expandPlain(in, inEnd, output, expected);
      break;
    case 2:
      expandStrided<2>(in, inEnd, output, expected);
      break;
    case 3:
      expandStrided<3>(in, inEnd, output, expected);
      break;
    case 4:
      expandStrided<4>(in, inEnd, output, expected);
      break;
    case 5:
      expandStrided<5>(in, inEnd, output, expected);
      break;
    case 6:
      expandStrided<6>(in, inEnd, output, expected);
      break;
    case 7:
      expandStrided<7>(in, inEnd, output, expected);
      break;
    default:
      expandAnyStep(in, inEnd, output, expected, step);
      break;
  }
}

// ---------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------

// The longest row whose packed form (at most length + ceil(length / 127)
// bytes) still fits the int32_t result.
constexpr int32_t kMaxPackLength = 0x7FFFFFFF / 128 * 127;

int32_t packBitsPack(const uint8_t* row, int32_t length, uint8_t* packed) {
  if (length <= 0 || length > kMaxPackLength) return 0;
  const size_t n = static_cast<size_t>(length);
  uint8_t* out = packed;
  size_t literalStart = 0;  // the pending literal is [literalStart, p)
  size_t p = 0;
  while (p < n) {
    // Every byte before the next three equal bytes joins the pending literal;
    // pairs therefore stay inside literals.
    size_t r = 0;  // 3 to 127
    const size_t q = findRun(row, p, n, &r);
    if (q == n) break;
    out = emitLiteral(row, literalStart, q, out);
    *out++ = static_cast<uint8_t>(257 - r);  // 0xFE for 3 copies down to 0x82 for 127
    *out++ = row[q];
    p = q + r;
    literalStart = p;
  }
  out = emitLiteral(row, literalStart, n, out);
  return static_cast<int32_t>(out - packed);
}

// ---------------------------------------------------------------------------
// Reading a packed row
// ---------------------------------------------------------------------------

int32_t readPackedRow(HostFile file, PackedCursors* cursors, uint8_t* buffer, uint32_t bufferSize,
                      uint8_t* output, uint32_t expected, int32_t step, int32_t countBytes) {
  // A cursor that would pass the largest file position cannot name the row.
  if (cursors->table > MAX_FILE_POSITION - countBytes) return STATUS_READ_FAILED;
  hostFileSeek(file, cursors->table, HOST_SEEK_SET);
  uint32_t count = 0;
  int32_t status = STATUS_OK;
  if (countBytes == 4) {
    status = readU32(file, &count);
  } else {
    uint16_t shortCount = 0;
    status = readU16(file, &shortCount);
    count = shortCount;
  }
  if (status != STATUS_OK) return status;
  cursors->table += countBytes;

  // The packed bytes never go into a buffer that cannot hold them.
  if (count > bufferSize) return STATUS_PACKED_ROW_TOO_LONG;
  if (static_cast<int64_t>(cursors->data) + count > MAX_FILE_POSITION) return STATUS_READ_FAILED;
  hostFileSeek(file, cursors->data, HOST_SEEK_SET);
  status = readExact(file, buffer, static_cast<int32_t>(count));
  if (status != STATUS_OK) return status;
  cursors->data += static_cast<int32_t>(count);

  packBitsExpand(buffer, count, output, expected, step);
  return STATUS_OK;
}

}  // namespace psd
