// libFuzzer target: fltLoad of the composite image at a destination the input's last bytes choose. The body
// is psdfuzz::runLoadTarget (fuzz/Targets.cpp), which the replay test also runs; any broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdfuzz::enforce("load_fuzz", psdfuzz::runLoadTarget(data, size));
  return 0;
}
