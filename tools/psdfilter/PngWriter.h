// The tool's PNG writer: open, one row at a time, finish. Rows are handed
// over in PNG's own layout (samples of 16 bits most significant byte first,
// sub-byte samples packed most significant bits first). Behind it the
// parallel encoder filters and deflates strips of rows on several threads;
// the pixels do not depend on the thread count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/psdfilter/png/ParallelPng.h"

struct PngLayout {
  int32_t width = 0;
  int32_t height = 0;
  int bitDepth = 8;  // 1, 2, 4, 8 or 16 as the colour type allows
  PngColour colour = PngColour::Rgb;
  std::vector<PngPaletteEntry> palette;  // PngColour::Palette only
};

// How the rows are encoded, as the user chose.
struct PngSettings {
  int compression = 1;  // deflate level 0-9
  int threads = 0;      // 0: one per hardware thread
  // Deflating threads shared with other writers (then threads is not used);
  // the caller keeps it alive until every writer using it is done.
  PngWorkerPool* pool = nullptr;
  // The most bytes the file may take; past it the writer fails with a
  // message naming the limit.
  uint64_t outputLimit = UINT64_MAX;
};

class PngWriter {
 public:
  PngWriter();
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the header to file, which stays the caller's.
  bool open(FILE* file, const PngLayout& layout, const PngSettings& settings = PngSettings());
  bool writeRow(const uint8_t* row);
  // Writes the end of the image and flushes the file.
  bool finish();
  // What went wrong, once a call returned false.
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
