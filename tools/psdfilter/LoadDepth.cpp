// The depth table of `load`, by colour mode and the file's depth.
#include "tools/psdfilter/LoadDepth.h"

namespace {

constexpr int MODE_BITMAP = 0;
constexpr int MODE_GRAYSCALE = 1;
constexpr int MODE_INDEXED = 2;
constexpr int MODE_RGB = 3;
constexpr int MODE_CMYK = 4;
constexpr int MODE_DUOTONE = 8;
constexpr int MODE_MULTICHANNEL = 7;
constexpr int MODE_LAB = 9;

DepthChoice as(int32_t depth) { return DepthChoice{depth, depth, false}; }
DepthChoice widened(int32_t from) { return DepthChoice{from * 2, from, true}; }

}  // namespace

std::vector<DepthChoice> depthChoices(const PsdHeader& header, int32_t reported) {
  const int depth = header.depth;
  switch (header.colorMode) {
    case MODE_BITMAP:
      if (depth == 1 && reported == 1) return {as(1)};
      return {};
    case MODE_GRAYSCALE:
    case MODE_DUOTONE:
    case MODE_MULTICHANNEL:
      // Multichannel: the first channel as grey; 32-bit float at 16 bits.
      if (depth == 8) return {as(8), widened(8)};
      if (depth == 16 || (depth == 32 && header.colorMode != MODE_MULTICHANNEL)) return {as(16)};
      return {};
    case MODE_INDEXED:
      // A palette of 8-bit indices; further channels are not part of it.
      if (depth == 8) return {as(8)};
      return {};
    case MODE_RGB:
      // 24 and 32 deliver the colours either way (32 with the fourth
      // channel, opaque where the file has none).
      if (depth == 8 && reported == 24) return {as(24), as(32), widened(24)};
      if (depth == 8 && reported == 32) return {as(32), as(24), widened(24)};
      // 16-bit colour, without its fourth channel.
      // 16-bit colour (and 32-bit float, delivered at 16 bits), without
      // its fourth channel.
      if ((depth == 16 || depth == 32) && (reported == 48 || reported == 64)) return {as(48)};
      return {};
    case MODE_CMYK:
    case MODE_LAB:
      // Converted to 8-bit RGB by the module.
      if ((depth == 8 || depth == 16) && reported == 24) return {as(24), widened(24)};
      if ((depth == 8 || depth == 16) && reported == 32 && header.colorMode == MODE_LAB) return {as(32)};
      return {};
    default:
      return {};
  }
}

std::string depthList(const std::vector<DepthChoice>& choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += std::to_string(choices[i].output);
  }
  return text;
}
