// Writing one packed row: the packed bytes at the data cursor, the byte
// count at the table cursor.
#include "Common/Format/PackedRowWriter.h"

#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"

namespace psd {

int32_t writePackedRow(HostFile file, const uint8_t* row, int32_t length, PackedCursors* cursors,
                       int32_t* sectionTotal, int32_t* channelTotal) {
  if (length < 0) return STATUS_BAD_PARAMETER;
  // A longer row could pack to 32,768 bytes or more, which the 16-bit byte
  // count cannot hold: refuse it rather than write a corrupt row.
  if (length > MAX_PACKED_ROW_LENGTH) return STATUS_ROW_TOO_LONG;

  // At least one byte, so that an empty row never depends on how the host
  // answers a request for zero bytes.
  HostBlock<uint8_t> buffer(TAG_LAYER);
  const uint32_t bufferSize = length == 0 ? 1 : 2 * static_cast<uint32_t>(length);
  if (!buffer.allocate(bufferSize, __LINE__)) return STATUS_NO_MEMORY;
  const int32_t packedLength = packBitsPack(row, length, buffer.get());

  // Every position and total must stay a valid int32_t: check them all before
  // anything is written, so a refused row leaves the file as it was.
  if (cursors->table > MAX_FILE_POSITION - 2 ||
      static_cast<int64_t>(cursors->data) + packedLength > MAX_FILE_POSITION ||
      (sectionTotal != nullptr && static_cast<int64_t>(*sectionTotal) + packedLength > MAX_FILE_POSITION) ||
      (channelTotal != nullptr && static_cast<int64_t>(*channelTotal) + packedLength > MAX_FILE_POSITION)) {
    buffer.release(__LINE__);
    return STATUS_WRITE_FAILED;
  }

  // The totals count the packed bytes once they are in the file, also when
  // the byte count that follows them fails.
  const int32_t dataBefore = cursors->data;
  const int32_t status = writePackedBytes(file, buffer.get(), packedLength, cursors);
  buffer.release(__LINE__);
  if (cursors->data != dataBefore) {
    if (channelTotal != nullptr) *channelTotal += packedLength;
    if (sectionTotal != nullptr) *sectionTotal += packedLength;
  }
  return status;
}

int32_t writePackedBytes(HostFile file, const uint8_t* packed, int32_t packedLength, PackedCursors* cursors) {
  hostFileSeek(file, cursors->data, HOST_SEEK_SET);
  int32_t status = writeExact(file, packed, packedLength);
  if (status != STATUS_OK) return status;
  cursors->data += packedLength;
  hostFileSeek(file, cursors->table, HOST_SEEK_SET);
  cursors->table += 2;
  return writeU16(file, static_cast<uint32_t>(packedLength));
}

}  // namespace psd
