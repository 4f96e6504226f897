// What `load` writes: the rows of a destination bitmap as PNG or PAM, one row
// at a time as the module delivers them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/HostTypes.h"
#include "tools/psdfilter/PngWriter.h"

enum class ImageKind { Png, Pam };

// The layout of the rows: fixed by the destination's depth and, for 1, 4
// and 8 bits, by its palette, which the module sets before the first row.
struct RowFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 0;
  bool palette = false;   // 1, 4, 8 bits with a palette
  bool greyRamp = false;  // the palette is entry i = grey level i
  std::vector<PaletteEntry> entries;
  bool opaqueFourthByte = false;  // 32 bits of a file without a fourth channel
  bool widen = false;             // 8-bit samples written as 16-bit ones (v * 257, exact)

  void describe(const BitmapHandle& bitmap, const PaletteEntry* table);
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual bool begin(const RowFormat& format) = 0;
  virtual bool writeRow(const uint8_t* row) = 0;
  virtual bool finish() = 0;
  std::string error;
};

// A writer of the kind to file (which stays the caller's). PNG files are
// encoded as settings say; both kinds stop at settings.outputLimit bytes.
std::unique_ptr<RowWriter> makeRowWriter(ImageKind kind, FILE* file,
                                         const PngSettings& settings = PngSettings());
