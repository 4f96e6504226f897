#include "Common/Support/BoundedReader.h"

#include <cstddef>

#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/Sizes.h"

namespace psd {

int32_t BoundedReader::seekTo(int64_t position) {
  if (position < 0 || position > MAX_FILE_POSITION || position > end_) return STATUS_READ_FAILED;
  position_ = position;
  // The result is not examined: after a failed seek the host fails the
  // handle's reads, so a lost position shows as a short read.
  hostFileSeek(file_, static_cast<int32_t>(position), HOST_SEEK_SET);
  return STATUS_OK;
}

int32_t BoundedReader::read(void* buffer, uint32_t count, int32_t shortStatus) {
  if (count > static_cast<uint64_t>(remaining())) return shortStatus;
  const int32_t status = readExact(file_, buffer, static_cast<int32_t>(count), shortStatus);
  if (status != STATUS_OK) return status;
  position_ += count;
  return STATUS_OK;
}

namespace {

// Reads the N bytes of one big-endian field and decodes them; the value is
// set only when the read succeeded.
template <size_t N, typename T, typename Decode>
int32_t readField(BoundedReader* reader, T* value, int32_t shortStatus, Decode decode) {
  uint8_t bytes[N];
  const int32_t status = reader->read(bytes, sizeof bytes, shortStatus);
  if (status == STATUS_OK) *value = decode(bytes);
  return status;
}

uint64_t loadU64(const uint8_t* bytes) {
  return (static_cast<uint64_t>(loadU32(bytes)) << 32) | loadU32(bytes + 4);
}

}  // namespace

int32_t BoundedReader::readU16(uint16_t* value, int32_t shortStatus) {
  return readField<2>(this, value, shortStatus, loadU16);
}

int32_t BoundedReader::readS16(int16_t* value, int32_t shortStatus) {
  return readField<2>(this, value, shortStatus, loadS16);
}

int32_t BoundedReader::readU32(uint32_t* value, int32_t shortStatus) {
  return readField<4>(this, value, shortStatus, loadU32);
}

int32_t BoundedReader::readS32(int32_t* value, int32_t shortStatus) {
  return readField<4>(this, value, shortStatus, loadS32);
}

int32_t BoundedReader::readU64(uint64_t* value, int32_t shortStatus) {
  return readField<8>(this, value, shortStatus, loadU64);
}

}  // namespace psd
