/*
 * Judges three header numbers, each on its own: combinations are not examined, so bitmap mode with
 * a depth of 32 passes.
 */
#include "Common/Support/HeaderSanity.h"

namespace psd {

bool isKnownColorMode(uint32_t colorMode) {
  switch (colorMode) {
    case 0:  // bitmap
    case 1:  // grayscale
    case 2:  // indexed
    case 3:  // RGB
    case 4:  // CMYK
    case 7:  // multichannel
    case 8:  // duotone
    case 9:  // Lab
      return true;
    // Modes 5 and 6 end here, as does everything above 9.
    default:
      return false;
  }
}

bool headerFieldsAreSane(uint32_t channels, uint32_t depth, uint32_t colorMode) {
  const bool channelsFit = channels >= MIN_CHANNELS && channels <= MAX_CHANNELS;
  const bool depthKnown = depth == 1 || depth == 8 || depth == 16 || depth == 32;
  return channelsFit && depthKnown && isKnownColorMode(colorMode);
}

}  // namespace psd
