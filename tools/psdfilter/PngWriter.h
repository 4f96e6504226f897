// The tool's PNG writer: open, one row at a time, finish. Rows are handed
// over in PNG's own layout (samples of 16 bits most significant byte first,
// sub-byte samples packed most significant bits first), so the encoder
// behind this interface can change without touching its callers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum class PngColour { Grey, Rgb, RgbAlpha, Palette };

struct PngColourEntry {
  uint8_t red, green, blue;
};

struct PngLayout {
  int32_t width = 0;
  int32_t height = 0;
  int bitDepth = 8;  // 1, 2, 4, 8 or 16 as the colour type allows
  PngColour colour = PngColour::Rgb;
  std::vector<PngColourEntry> palette;  // PngColour::Palette only
};

class PngWriter {
 public:
  PngWriter();
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the header to file, which stays the caller's.
  bool open(FILE* file, const PngLayout& layout);
  bool writeRow(const uint8_t* row);
  // Writes the end of the image and flushes the file.
  bool finish();
  // What went wrong, once a call returned false.
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
