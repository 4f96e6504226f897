// One reading helper per concern: every field of the file goes through these,
// so a short read becomes a status in one place.
#pragma once

#include <cstdint>

#include "Common/Support/ByteOrder.h"
#include "host/HostKernel.h"

namespace psd {

// Reads exactly count bytes; a short read gives shortStatus.
inline int32_t readExact(HostFile file, void* buffer, int32_t count,
                         int32_t shortStatus = STATUS_READ_FAILED) {
  return hostFileRead(file, buffer, count) == count ? STATUS_OK : shortStatus;
}

inline int32_t readU16(HostFile file, uint16_t* value, int32_t shortStatus = STATUS_READ_FAILED) {
  uint8_t bytes[2];
  if (hostFileRead(file, bytes, 2) != 2) return shortStatus;
  *value = loadU16(bytes);
  return STATUS_OK;
}

inline int32_t readS16(HostFile file, int16_t* value, int32_t shortStatus = STATUS_READ_FAILED) {
  uint8_t bytes[2];
  if (hostFileRead(file, bytes, 2) != 2) return shortStatus;
  *value = loadS16(bytes);
  return STATUS_OK;
}

inline int32_t readU32(HostFile file, uint32_t* value, int32_t shortStatus = STATUS_READ_FAILED) {
  uint8_t bytes[4];
  if (hostFileRead(file, bytes, 4) != 4) return shortStatus;
  *value = loadU32(bytes);
  return STATUS_OK;
}

inline int32_t readS32(HostFile file, int32_t* value, int32_t shortStatus = STATUS_READ_FAILED) {
  uint8_t bytes[4];
  if (hostFileRead(file, bytes, 4) != 4) return shortStatus;
  *value = loadS32(bytes);
  return STATUS_OK;
}

// Writes exactly count bytes; a short write gives STATUS_WRITE_FAILED.
inline int32_t writeExact(HostFile file, const void* buffer, int32_t count) {
  return hostFileWrite(file, buffer, count) == count ? STATUS_OK : STATUS_WRITE_FAILED;
}

inline int32_t writeU16(HostFile file, uint32_t value) {
  uint8_t bytes[2];
  storeU16(bytes, value);
  return writeExact(file, bytes, 2);
}

inline int32_t writeU32(HostFile file, uint32_t value) {
  uint8_t bytes[4];
  storeU32(bytes, value);
  return writeExact(file, bytes, 4);
}

inline int32_t currentPosition(HostFile file) { return hostFileSeek(file, 0, HOST_SEEK_CURRENT); }

}  // namespace psd
