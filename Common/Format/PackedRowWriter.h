// Writing one packed row through a table cursor and a data cursor.
#pragma once

#include <cstdint>

#include "Common/Format/PackBits.h"
#include "host/HostKernel.h"

namespace psd {

// Packs length bytes (at most 32,511: else STATUS_ROW_TOO_LONG before
// anything is written), writes them at the data cursor and the byte count at
// the table cursor, and adds the packed length to the data cursor and both
// totals (either total may be null). On return the file stands behind the
// byte count; the caller seeks back to the data cursor before it writes
// anything else. The packing buffer (2 * length bytes, at least 1; tag
// Common/Layer) is freed on every path.
// Results:
// - STATUS_OK;
// - STATUS_BAD_PARAMETER: a negative length; STATUS_ROW_TOO_LONG: a length
//   above 32,511 (both before anything is allocated or written);
// - STATUS_NO_MEMORY: the packing buffer cannot be allocated;
// - STATUS_WRITE_FAILED: a short write of the packed bytes or of the byte
//   count, or a cursor or total that would pass INT32_MAX (refused before
//   anything is written).
int32_t writePackedRow(HostFile file, const uint8_t* row, int32_t length, PackedCursors* cursors,
                       int32_t* sectionTotal, int32_t* channelTotal);

// The step both writers share: packedLength packed bytes at the data cursor,
// their count at the table cursor; each cursor moves on once its write is
// begun (the data cursor only after a full write). The caller has
// checked that the cursors stay valid file positions. STATUS_OK or
// STATUS_WRITE_FAILED (a short write).
int32_t writePackedBytes(HostFile file, const uint8_t* packed, int32_t packedLength, PackedCursors* cursors);

}  // namespace psd
