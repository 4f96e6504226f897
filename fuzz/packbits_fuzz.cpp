// libFuzzer target for the PackBits expander and, on the same bytes, the
// packer's round trip. Input: byte 0 picks the step (1 to 7), bytes 1-2 the
// expected sample count (big-endian, reduced to what the packed bytes could
// yield and a little more), the rest are the packed bytes. The body is
// psdfuzz::runPackBitsTarget (fuzz/PackBitsTarget.cpp), which the replay test
// also runs on the seed corpus; any broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdfuzz::enforce("packbits_fuzz", psdfuzz::runPackBitsTarget(data, size));
  return 0;
}
