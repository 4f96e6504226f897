// libFuzzer target: fltLoad of the composite image through the temporary
// copy (relative, removable-drive, failed-query and network names) or the
// host's in-memory file, as a byte of the input chooses. The body is
// psdfuzz::runCopyTarget (fuzz/Targets.cpp), which the replay test also runs;
// any broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdfuzz::enforce("copy_fuzz", psdfuzz::runCopyTarget(data, size));
  return 0;
}
