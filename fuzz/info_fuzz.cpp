// libFuzzer target: fltInfo, with and without a selected layer. The body is
// psdfuzz::runInfoTarget (fuzz/Targets.cpp), which the replay test also runs;
// any broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdfuzz::enforce("info_fuzz", psdfuzz::runInfoTarget(data, size));
  return 0;
}
