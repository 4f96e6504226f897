// Writing one packed row through a table cursor and a data cursor.
#pragma once

#include <cstdint>

#include "Common/Psd/PackBits.h"
#include "host/HostKernel.h"

namespace psd {

// Packs length bytes (at most 32,511: else STATUS_ROW_TOO_LONG before
// anything is written), writes them at the data cursor and the byte count at
// the table cursor, and adds the packed length to both totals. On return the
// file stands behind the byte count.
int32_t writePackedRow(HostFile file, const uint8_t* row, int32_t length, PackedCursors* cursors,
                       int32_t* sectionTotal, int32_t* channelTotal);

}  // namespace psd
