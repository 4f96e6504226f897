// Writing one packed row through a table cursor and a data cursor.
#pragma once

#include <cstdint>

#include "Common/Format/PackBits.h"
#include "host/HostKernel.h"

namespace psd {

// Packs one row (at most 32,511 bytes, else STATUS_ROW_TOO_LONG), writes it
// at the cursors with writePackedBytes and adds the packed length to both
// totals (either may be null). The caller seeks back to the data cursor
// before it writes anything else.
int32_t writePackedRow(HostFile file, const uint8_t* row, int32_t length, PackedCursors* cursors,
                       int32_t* sectionTotal, int32_t* channelTotal);

// The step both writers share: packedLength packed bytes at the data cursor,
// their count at the table cursor; each cursor moves on once its write is
// begun (the data cursor only after a full write). The caller has
// checked that the cursors stay valid file positions. STATUS_OK or
// STATUS_WRITE_FAILED (a short write).
int32_t writePackedBytes(HostFile file, const uint8_t* packed, int32_t packedLength, PackedCursors* cursors);

}  // namespace psd
