// The file as a reader walks it: the position it stands at and the end of
// the file, both measured once, so that anything past the end is a short
// read found before a byte is asked of the host.
#pragma once

#include <cstdint>

#include "host/HostKernel.h"

namespace psd {

class BoundedReader {
 public:
  // end: the size of the file, as the caller measured it.
  BoundedReader(HostFile file, int64_t end) : file_(file), end_(end) {}

  int64_t position() const { return position_; }
  int64_t end() const { return end_; }
  // Bytes between the position and the end of the file (0 behind the end).
  int64_t remaining() const { return position_ < end_ ? end_ - position_ : 0; }

  // Moves to an absolute position; one behind the end of the file, or one
  // the host's file offsets do not reach, is a short read
  // (STATUS_READ_FAILED).
  int32_t seekTo(int64_t position);
  // Moves on by count bytes (count >= 0), with seekTo's rule.
  int32_t skip(int64_t count) { return count < 0 ? STATUS_READ_FAILED : seekTo(position_ + count); }

  // Read exactly what they are asked for; a short read gives shortStatus
  // and leaves the position where it was.
  int32_t read(void* buffer, uint32_t count, int32_t shortStatus = STATUS_READ_FAILED);
  int32_t readU16(uint16_t* value, int32_t shortStatus = STATUS_READ_FAILED);
  int32_t readS16(int16_t* value, int32_t shortStatus = STATUS_READ_FAILED);
  int32_t readU32(uint32_t* value, int32_t shortStatus = STATUS_READ_FAILED);
  int32_t readS32(int32_t* value, int32_t shortStatus = STATUS_READ_FAILED);
  // The 8-byte lengths of the large-document variant.
  int32_t readU64(uint64_t* value, int32_t shortStatus = STATUS_READ_FAILED);

 private:
  HostFile file_;
  int64_t end_;
  int64_t position_ = 0;
};

}  // namespace psd
