// The calls that the fault and callback sweeps drive: each entry point on
// small files that reach its main paths (in place and through the copy,
// packed and raw data, palette, colour conversion, layers with transparency,
// saves at every depth with layers).
#pragma once

#include <string>
#include <vector>

#include "tests/sweeps/SweepSupport.h"

namespace sweep {

// Lets the table below name corpus files without their directory.
inline std::string corpus(const std::string& name) { return psdtest::corpusPath(name); }

// Builds the whole table anew on each call. Every entry pairs a distinct name with the entry point
// and the scenario to run on it, so a new case needs a name of its own.
inline std::vector<NamedScenario> scenarios() {
  using psdfuzz::Entry;
  // The fixtures differ in the depths they combine: here both are 24, with two layers.
  SaveFixture rgbLayers;
  rgbLayers.bitsPerPixel = 24;
  rgbLayers.sourceBits = 24;
  rgbLayers.layers = {{1, 1, 4, 3, 32, true, u"one"}, {-2, 0, 3, 6, 24, false, u""}};
  // Both depths are 8, and this is the one fixture that sets withPalette.
  SaveFixture indexed;
  indexed.bitsPerPixel = 8;
  indexed.sourceBits = 8;
  indexed.withPalette = true;
  indexed.layers = {{0, 2, 5, 2, 8, true, u"idx"}};
  // The only fixture whose two depths differ, 1 against 24. A width of 13 is no multiple of 8: at
  // one bit per pixel a row fills one byte and five bits of the next, so the partly used last byte
  // is exercised.
  SaveFixture twoColour;
  twoColour.bitsPerPixel = 1;
  twoColour.sourceBits = 24;
  twoColour.width = 13;
  // The numbers of a load entry have to fit its corpus file, such as 4, 4 for the 4x4 files and 5,
  // 5 for 32bit5x5.psd, so change them together with the file. The last number is -1 except in the
  // info and load entries named for a layer, which pass 0 or 1. Only load_copy_path adds
  // Naming::Relative.
  return {
      {"info_layer_selected", Entry::Info, infoScenario(corpus("1layer.psd"), 0)},
      {"info_raw_rgb", Entry::Info, infoScenario(corpus("colormodes-4x4_8bit_rgb.psd"), -1)},
      {"load_packed_rgb", Entry::Load, loadScenario(corpus("1layer.psd"), 101, 55, 24, -1)},
      {"load_indexed", Entry::Load, loadScenario(corpus("colormodes-4x4_8bit_index_color.psd"), 4, 4, 8, -1)},
      {"load_cmyk", Entry::Load, loadScenario(corpus("colormodes-4x4_8bit_cmyk.psd"), 4, 4, 24, -1)},
      {"load_lab16", Entry::Load, loadScenario(corpus("colormodes-4x4_16bit_lab.psd"), 4, 4, 24, -1)},
      {"load_bitmap", Entry::Load, loadScenario(corpus("colormodes-4x4_1bit_bitmap.psd"), 4, 4, 1, -1)},
      {"load_grey16", Entry::Load, loadScenario(corpus("colormodes-4x4_16bit_grayscale.psd"), 4, 4, 16, -1)},
      {"load_copy_path", Entry::Load,
       loadScenario(corpus("colormodes-4x4_8bit_grayscale.psd"), 4, 4, 8, -1, Naming::Relative)},
      {"load_layer_rgb_alpha", Entry::Load, loadScenario(corpus("transparentbg-gimp.psd"), 40, 40, 32, 0)},
      {"load_layer_cmyk", Entry::Load, loadScenario(corpus("colormodes-4x4_8bit_cmyk.psd"), 4, 4, 24, 1)},
      {"load_layer_grey", Entry::Load, loadScenario(corpus("colormodes-4x4_8bit_grayscale.psd"), 4, 4, 8, 1)},
      {"load_layer_lr16", Entry::Load, loadScenario(corpus("colormodes-4x4_16bit_rgb.psd"), 4, 4, 24, 1)},
      {"load_layer_lr32", Entry::Load, loadScenario(corpus("32bit5x5.psd"), 5, 5, 24, 1)},
      {"load_layer_lab", Entry::Load, loadScenario(corpus("colormodes-4x4_8bit_lab.psd"), 4, 4, 24, 1)},
      {"save_rgb_layers", Entry::Save, saveScenario(rgbLayers)},
      {"save_indexed_layer", Entry::Save, saveScenario(indexed)},
      {"save_two_colour", Entry::Save, saveScenario(twoColour)},
  };
}

}  // namespace sweep
