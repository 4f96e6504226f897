// libFuzzer target: the command-line tool's PNM and PAM reader, as `psdfilter save`
// reads its images. Inputs of other formats are left out of the corpus. The
// body is psdfuzz::runImageReaderTarget (fuzz/ImageReaderTarget.cpp); any
// broken invariant aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/ImageReaderTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (psdfuzz::imageFormatOf(data, size) != psdfuzz::ImageFormat::Netpbm) return -1;
  psdfuzz::enforce("pnm_fuzz", psdfuzz::runImageReaderTarget(data, size));
  return 0;
}
