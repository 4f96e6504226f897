// Decoding of channel data stored with ZIP compression (a zlib stream) or
// ZIP with prediction (a zlib stream of per-row differences), one row at a
// time. zlib's memory comes from the host (hostAlloc/hostFree with the
// calling unit's tag) and is given back on every exit; the stream is read
// through a caller's function and never beyond its stored length.
#pragma once

#include <cstdint>

#include "Common/Support/HostBlock.h"

namespace psd {

// Reads exactly `count` bytes of the stored stream into `into`; returns
// STATUS_OK or the failure's status (which the decoder passes on).
using ZipReadFunction = int32_t (*)(void* context, uint8_t* into, uint32_t count);

// Reads from bytes already in memory (for callers holding the stream).
struct ZipSpanInput {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t at = 0;
  static int32_t read(void* context, uint8_t* into, uint32_t count);
};

struct ZipChannelShape {
  uint32_t rows = 0;
  uint32_t columns = 0;     // samples a row
  uint32_t depth = 8;       // bits a sample: 1, 8, 16 or 32
  bool prediction = false;  // compression 3: each row stored as differences
};

class ZipChannelDecoder {
 public:
  // Input is read in pieces of at most this many bytes.
  static constexpr uint32_t INPUT_CHUNK = 64 * 1024;

  explicit ZipChannelDecoder(const char16_t* tag);
  ~ZipChannelDecoder();
  ZipChannelDecoder(const ZipChannelDecoder&) = delete;
  ZipChannelDecoder& operator=(const ZipChannelDecoder&) = delete;

  // Prepares to decode a channel of `shape` whose stream is the next
  // storedLength bytes of `read`. STATUS_OK; STATUS_BAD_COMPRESSION for
  // prediction at depth 1 or a depth outside 1/8/16/32; STATUS_BAD_FORMAT for
  // an empty shape's stream size that cannot be planned (a row over 4 GiB);
  // STATUS_NO_MEMORY.
  int32_t begin(const ZipChannelShape& shape, uint64_t storedLength, ZipReadFunction read, void* context);

  // The bytes of one decoded row: (depth * columns + 7) / 8.
  uint32_t rowBytes() const { return rowBytes_; }

  // Decodes the next row into row (rowBytes() bytes), samples most
  // significant byte first as the channel holds them uncompressed.
  // STATUS_BAD_FORMAT when the stream is corrupt, ends before the row is
  // whole, or (checked with the last row) does not end after it or does not
  // end within its stored length; a read failure's status; STATUS_FAILURE
  // after the last row or after a failure.
  int32_t nextRow(uint8_t* row);

  // Decodes and drops the next `count` rows (into row, rowBytes() bytes), as
  // count calls of nextRow would; rows of no bytes are passed over at once,
  // so that a channel of zero columns costs nothing however many rows it has.
  int32_t skipRows(uint64_t count, uint8_t* row);

  // The rows nextRow delivered with STATUS_OK.
  uint32_t rowsDecoded() const { return rowsDecoded_; }

 private:
  int32_t fill();
  int32_t step();
  int32_t inflateInto(uint8_t* out, uint32_t count);
  int32_t expectEnd();
  void undoPrediction(uint8_t* row);
  void end();

  const char16_t* tag_;
  void* stream_ = nullptr;  // z_stream, allocated through the host
  bool initialised_ = false;
  bool streamEnded_ = false;
  bool failed_ = false;
  ZipChannelShape shape_;
  uint32_t rowBytes_ = 0;
  uint32_t rowsDecoded_ = 0;
  uint64_t inputLeft_ = 0;
  ZipReadFunction read_ = nullptr;
  void* context_ = nullptr;
  HostBlock<uint8_t> input_;
  HostBlock<uint8_t> scratch_;  // a 32-bit row before its bytes are put back in order
};

}  // namespace psd
