// The layer and mask section of a saved file.
#pragma once

#include <cstdint>

#include "host/FilterRecords.h"

namespace psd {

// Writes the section for the request's bitmap list and LayerInfo records:
// 4 zero bytes when the layer count is 0 or there is no list, otherwise one
// record per bitmap and every layer's channel data. The file stands where
// the section begins; on STATUS_OK it stands behind the section's last byte.
// Results:
// - STATUS_OK;
// - STATUS_BAD_PARAMETER: the layer count differs from the list's, the
//   request's bits per pixel are not 8, 24 or 32, there is no LayerInfo
//   array, a bitmap has a negative size, an alpha bitmap that owns storage
//   differs from its layer in size or is neither 8- nor 1-bit (all before
//   anything is written); in an 8-bit document, a layer bitmap that is not
//   8-bit (when its channel data is due); a plane whose size after
//   orientation is not the record's;
// - STATUS_TOO_MANY_LAYERS: more than 32,767 layers; STATUS_ROW_TOO_LONG: a
//   layer row longer than 32,511 bytes; STATUS_IMAGE_TOO_LARGE: a layer edge
//   beyond INT32_MAX, or a section that could pass the 32-bit file range
//   (all before anything is written);
// - STATUS_SEEK_FAILED: the section's position cannot be known;
// - STATUS_NO_MEMORY, STATUS_WRITE_FAILED;
// - STATUS_FAILURE: a plane row came back short;
// - the status of a failing bitmap-list, split, copy, plane, orientation or
//   packed-row call, unchanged.
int32_t writeLayerSection(SaveRequest* request, HostFile file);

// Every check of writeLayerSection that comes before its first byte, for a
// section that will begin at file position start, without a file: the same
// statuses, so that a save can refuse the request before it creates its
// output. STATUS_OK where writeLayerSection would begin writing.
int32_t checkLayerSection(SaveRequest* request, int32_t start);

}  // namespace psd
