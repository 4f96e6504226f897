// The version info resource among the image resources.
#include "Common/Compose/MergedDataInfo.h"

#include <cstring>

#include "Common/Format/FormatConstants.h"

namespace psd {
namespace {

// The colour-mode data length stands behind the 26 header bytes.
constexpr int64_t COLOR_MODE_LENGTH_OFFSET = FILE_HEADER_BYTES - LENGTH_FIELD_BYTES;
// Version info data: a 4-byte version, then hasRealMergedData.
constexpr uint32_t VERSION_INFO_FLAG_OFFSET = 4;

}  // namespace

int32_t readMergedDataInfo(BoundedReader* reader, MergedDataInfo* info) {
  info->hasRealMergedData = true;
  info->layerSection = 0;
  int32_t status = reader->seekTo(COLOR_MODE_LENGTH_OFFSET);
  uint32_t length = 0;
  if (status == STATUS_OK) status = reader->readU32(&length);
  if (status == STATUS_OK) status = reader->skip(length);
  uint32_t resourcesLength = 0;
  if (status == STATUS_OK) status = reader->readU32(&resourcesLength);
  if (status != STATUS_OK) return status;
  const int64_t resourcesEnd = reader->position() + resourcesLength;
  info->layerSection = resourcesEnd;
  // Resource: signature, id, a name padded to an even length, a data length
  // and the data padded to an even length. An entry that is not a resource
  // or runs past the resources ends the walk; a failed read ends the load.
  while (reader->position() + 12 <= resourcesEnd) {
    uint8_t signature[4];
    uint16_t id = 0;
    uint8_t nameLength = 0;
    status = reader->read(signature, 4);
    if (status != STATUS_OK) return status;
    if (std::memcmp(signature, RESOURCE_SIGNATURE, 4) != 0) break;
    status = reader->readU16(&id);
    if (status == STATUS_OK) status = reader->read(&nameLength, 1);
    // The length byte and the name together are padded to an even size.
    if (status == STATUS_OK) status = reader->skip(nameLength % 2 == 0 ? nameLength + 1 : nameLength);
    uint32_t size = 0;
    if (status == STATUS_OK) status = reader->readU32(&size);
    if (status != STATUS_OK) return status;
    const int64_t data = reader->position();
    const int64_t next = data + size + (size % 2);
    if (next > resourcesEnd) break;
    if (id == RESOURCE_ID_VERSION_INFO && size > VERSION_INFO_FLAG_OFFSET) {
      uint8_t flag = 1;
      status = reader->skip(VERSION_INFO_FLAG_OFFSET);
      if (status == STATUS_OK) status = reader->read(&flag, 1);
      if (status != STATUS_OK) return status;
      info->hasRealMergedData = flag != 0;
      break;
    }
    status = reader->seekTo(next);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace psd
