// Loading a PSD file's composite or one of its layers into an interleaved
// sample buffer, through the filter module and the stand-in host: what the
// gdk-pixbuf loader and the Python module share.
//
// Depths: the module's answer from fltInfo decides. 1- and 8-bit files come as
// 8-bit samples (palettes and bitmap files resolved: one grey channel when every
// palette entry is grey, else three), RGB with a fourth channel as four
// channels, 16-bit grey and RGB as 16-bit samples (one or three channels; the
// fourth channel of 16-bit RGB is dropped, as the module delivers 48 bits at
// most), CMYK and Lab as RGB. Layers always come as 8-bit RGBA, the alpha
// channel the layer's transparency (255 when it has none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/FilterRecords.h"

namespace psdhost {

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t bytesPerSample = 1;    // 1 or 2 (native byte order)
  std::vector<uint8_t> samples;  // height rows of width * channels samples
  int32_t xResolution = 0;       // dots per inch, 0 when the file has none
  int32_t yResolution = 0;
};

struct LayerSettings {
  int32_t left = 0;
  int32_t top = 0;
  int32_t opacity = 255;
  int32_t clipping = 0;
  std::string blend;  // the four-character key
  std::string name;   // UTF-8
  bool loaded = false;  // false for an empty layer: no picture, no settings
};

// UTF-8 to the module's UTF-16; false when the text is not valid UTF-8.
bool utf8ToUtf16(const std::string& text, std::u16string* out);
std::string utf16ToUtf8(const char16_t* text, size_t maxUnits);

// fltInfo on a file opened through the host services; layer -1 for the
// composite. 1 or a status (STATUS_OPEN_FAILED when the file cannot be opened).
int32_t probe(const std::u16string& name, int32_t layer, FileInfo* info, LayerInfo* layerInfo);

// How the composite will come: the depth asked of the module and the shape
// of the samples. For palette files (depth 1 or 8) the channel count is known
// only after the load (1 when the palette is grey).
struct CompositePlan {
  FileInfo info{};
  int32_t depth = 0;
  int32_t channels = 0;
  int32_t bytesPerSample = 1;
  bool palette = false;
  size_t bytes = 0;  // of the samples, when not a palette file
};
int32_t planComposite(const std::u16string& name, CompositePlan* plan);

// The composite image. name must be absolute (else the module copies the
// file). With destination (plan.bytes, not for palette files) the samples go
// there and picture->samples stays empty.
int32_t loadComposite(const std::u16string& name, const CompositePlan& plan, Picture* picture,
                      uint8_t* destination);
int32_t loadComposite(const std::u16string& name, Picture* picture);

// Layer index as 8-bit RGBA, with its settings.
int32_t loadLayer(const std::u16string& name, int32_t index, Picture* picture, LayerSettings* settings);

}  // namespace psdhost
