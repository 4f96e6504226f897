// PackBits: expanding and packing one row, and reading a packed row through
// its table cursor and data cursor.
//
// These are the module's hottest loops: every packed row of every load and
// save passes through them. The expander moves whole packets (memset for a
// run, memcpy for a literal) and has a loop per pixel step, so the compiler
// sees the step as a constant; the packer finds runs in one forward scan,
// eight positions at a time.
#include "Common/Psd/PackBits.h"

#include <cstddef>
#include <cstring>

#include "Common/Support/FileIo.h"
#include "Common/Support/Sizes.h"

namespace psd {

namespace {

// ---------------------------------------------------------------------------
// Word helpers for the packer's scans.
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

// First position q >= p at which three equal bytes start (row[q] == row[q+1]
// == row[q+2]), or length when there is none.
size_t findRunStart(const uint8_t* row, size_t p, size_t length) {
  // Byte k of (a ^ b) | (b ^ c) is 0 exactly when a triple starts at q + k.
  while (p + 10 <= length) {
    const uint64_t a = loadWord(row + p);
    const uint64_t b = loadWord(row + p + 1);
    const uint64_t c = loadWord(row + p + 2);
    const uint64_t marks = markZeroBytes((a ^ b) | (b ^ c));
    if (marks != 0) return p + firstMarkedByte(marks);
    p += 8;
  }
  for (; p + 2 < length; ++p) {
    if (row[p] == row[p + 1] && row[p + 1] == row[p + 2]) return p;
  }
  return length;
}

// Number of bytes equal to row[q] from q on, counting at most limit (at least
// 1 when limit >= 1).
size_t runLength(const uint8_t* row, size_t q, size_t limit) {
  const uint8_t v = row[q];
  const uint64_t pattern = kOnes * v;
  size_t r = 1;
  while (r + 8 <= limit) {
    const uint64_t marks = markNonZeroBytes(loadWord(row + q + r) ^ pattern);
    if (marks != 0) return r + firstMarkedByte(marks);
    r += 8;
  }
  while (r < limit && row[q + r] == v) ++r;
  return r;
}

// Emits bytes [start, end) of the row as literal packets of at most 127
// bytes (header 0x7E for a full one).
uint8_t* emitLiteral(const uint8_t* row, size_t start, size_t end, uint8_t* out) {
  while (start < end) {
    const size_t n = end - start < 127 ? end - start : 127;
    *out++ = static_cast<uint8_t>(n - 1);
    std::memcpy(out, row + start, n);
    out += n;
    start += n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------

// Plain rows. While at least one full packet's worth of output and input is
// left, a run stores 129 bytes and a literal copies 128: the bytes beyond the
// packet's own lie inside the row and are overwritten by the packets that
// follow (or by the zero fill), so the row ends up exactly as packet by
// packet, with fixed-size moves the compiler turns into a few wide stores.
void expandPlain(const uint8_t* in, const uint8_t* inEnd, uint8_t* out, size_t expected) {
  size_t remaining = expected;
  while (remaining >= 129 && inEnd - in >= 129) {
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
  while (remaining != 0 && in < inEnd) {
    const uint8_t h = *in++;
    if (h >= 0x80) {
      if (in == inEnd) break;  // a run header without its byte supplies nothing
      size_t n = 257u - h;
      if (n > remaining) n = remaining;
      std::memset(out, *in++, n);
      out += n;
      remaining -= n;
    } else {
      size_t n = h + 1u;
      if (n > remaining) n = remaining;
      const size_t available = static_cast<size_t>(inEnd - in);
      if (n > available) n = available;
      std::memcpy(out, in, n);
      in += n;
      out += n;
      remaining -= n;
    }
  }
  if (remaining != 0) std::memset(out, 0, remaining);
}

// Interleaved rows with a constant step: sample k goes to output[k * Step].
template <size_t Step>
void expandStrided(const uint8_t* in, const uint8_t* inEnd, uint8_t* output, size_t expected) {
  size_t pos = 0;  // byte offset of the next sample
  size_t remaining = expected;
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
    case 1: expandPlain(in, inEnd, output, expected); break;
    case 2: expandStrided<2>(in, inEnd, output, expected); break;
    case 3: expandStrided<3>(in, inEnd, output, expected); break;
    case 4: expandStrided<4>(in, inEnd, output, expected); break;
    case 5: expandStrided<5>(in, inEnd, output, expected); break;
    case 6: expandStrided<6>(in, inEnd, output, expected); break;
    case 7: expandStrided<7>(in, inEnd, output, expected); break;
    default: expandAnyStep(in, inEnd, output, expected, step); break;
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
    const size_t q = findRunStart(row, p, n);
    if (q == n) break;
    const size_t limit = n - q < 127 ? n - q : 127;
    const size_t r = runLength(row, q, limit);  // 3 to 127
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
                      uint8_t* output, uint32_t expected, int32_t step) {
  // A cursor that would pass the largest file position cannot name the row.
  if (cursors->table > MAX_FILE_POSITION - 2) return STATUS_READ_FAILED;
  hostFileSeek(file, cursors->table, HOST_SEEK_SET);
  uint16_t count = 0;
  int32_t status = readU16(file, &count);
  if (status != STATUS_OK) return status;
  cursors->table += 2;

  // The packed bytes never go into a buffer that cannot hold them.
  if (count > bufferSize) return STATUS_PACKED_ROW_TOO_LONG;
  if (static_cast<int64_t>(cursors->data) + count > MAX_FILE_POSITION) return STATUS_READ_FAILED;
  hostFileSeek(file, cursors->data, HOST_SEEK_SET);
  status = readExact(file, buffer, count);
  if (status != STATUS_OK) return status;
  cursors->data += count;

  packBitsExpand(buffer, count, output, expected, step);
  return STATUS_OK;
}

}  // namespace psd
