// libFuzzer target: fltSave of an image the input describes, then loading back what it wrote. The body is
// psdfuzz::runSaveTarget (fuzz/Targets.cpp), which the replay test also runs;
// any broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdfuzz::enforce("save_fuzz", psdfuzz::runSaveTarget(data, size));
  return 0;
}
