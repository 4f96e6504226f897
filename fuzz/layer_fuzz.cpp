// libFuzzer target: fltLoad of one layer chosen by the input's last bytes. The body is
// psdfuzz::runLayerTarget (fuzz/Targets.cpp), which the replay test also runs;
// any broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdfuzz::enforce("layer_fuzz", psdfuzz::runLayerTarget(data, size));
  return 0;
}
