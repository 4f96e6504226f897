// PNG and PAM row writers for `load`. PNG keeps a palette as a palette (a
// grey ramp becomes a grey image); PAM carries colours resolved.
#include "tools/psdfilter/ImageOutput.h"

#include <cerrno>
#include <cstring>

#include "tools/psdfilter/ResourceLimits.h"

// Derives the palette facts both writers branch on. A null table or a depth above 8 bits means no
// palette; otherwise the table must hold 1 << bpp entries (2, 16 or 256), which are copied, so it
// need not outlive the call. greyRamp holds only if entry i is exactly (i, i, i): a 4-bit table
// stepping 0, 17, 34 up to 255 is not a ramp and stays a palette.
void RowFormat::describe(const BitmapHandle& bitmap, const PaletteEntry* table) {
  width = bitmap.width;
  height = bitmap.height;
  bpp = bitmap.bitsPerPixel;
  palette = bpp <= 8 && table != nullptr;
  entries.clear();
  greyRamp = false;
  if (palette) {
    const int32_t count = 1 << bpp;
    entries.assign(table, table + count);
    greyRamp = true;
    for (int32_t i = 0; i < count; ++i) {
      const PaletteEntry& e = entries[static_cast<size_t>(i)];
      if (e.red != i || e.green != i || e.blue != i) greyRamp = false;
    }
  }
}

namespace {

// Index x of a 1-, 4- or 8-bit row (most significant bits first).
uint32_t indexAt(const uint8_t* row, int32_t x, int32_t bpp) {
  // At 1 bit, x = 10 reads bit 5 of byte 1; at 4 bits, an even x takes the high half of its byte
  // and an odd x the low half.
  switch (bpp) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4:
      return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15u;
    default:
      return row[x];
  }
}

// Samples per pixel of a delivered row at 8 or 24 bits.
size_t samplesPerPixel(int32_t bpp) { return bpp == 24 ? 3 : 1; }

// 8-bit samples as 16-bit ones, most significant byte first: v * 257.
void widenSamples(const uint8_t* in, size_t count, uint8_t* out) {
  // Writing the byte twice multiplies by 257, so 128 becomes 32896 and 255 becomes 65535, the full
  // 16-bit range. The buffers must not overlap: out[1] would overwrite in[1] before it is read.
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = in[i];
  }
}

// Maps the row format to a PNG layout in begin, then passes each row to png_, through scratch_
// when its bytes must change. begin has to come first, since it opens png_ and sizes scratch_.
class PngRowWriter : public RowWriter {
 public:
  PngRowWriter(FILE* file, const PngSettings& settings) : file_(file), settings_(settings) {}

  bool begin(const RowFormat& format) override {
    format_ = format;
    PngLayout layout;
    layout.width = format.width;
    layout.height = format.height;
    switch (format.bpp) {
      case 1:
      case 4:
      case 8:
        // With an identity ramp the index already is the grey level, so dropping the palette
        // changes no pixel.
        if (format.bpp == 8 && (!format.palette || format.greyRamp)) {
          layout.colour = PngColour::Grey;
          layout.bitDepth = format.widen ? 16 : 8;
        } else if (format.palette) {
          // Ramps of 1 and 4 bits keep their palette too: PNG stretches low-depth grey to the full
          // range, so index 1 of a 1-bit image would turn white instead of (1, 1, 1).
          layout.colour = PngColour::Palette;
          layout.bitDepth = format.bpp;
          for (const PaletteEntry& e : format.entries) layout.palette.push_back({e.red, e.green, e.blue});
        } else {
          layout.colour = PngColour::Grey;
          layout.bitDepth = format.bpp;
        }
        break;
      case 16:
        layout.colour = PngColour::Grey;
        layout.bitDepth = 16;
        break;
      case 24:
        layout.colour = PngColour::Rgb;
        layout.bitDepth = format.widen ? 16 : 8;
        break;
      case 32:
        layout.colour = PngColour::Rgba;
        break;
      default:  // 48
        layout.colour = PngColour::Rgb;
        layout.bitDepth = 16;
        break;
    }
    // writeRow takes a non-empty scratch_ without widen as the sign that the fourth byte must be
    // replaced, so it is sized only in these two cases.
    if (format.widen) {
      scratch_.resize(static_cast<size_t>(format.width) * samplesPerPixel(format.bpp) * 2);
    } else if (format.bpp == 32 && format.opaqueFourthByte) {
      scratch_.resize(static_cast<size_t>(format.width) * 4);
    }
    if (!png_.open(file_, layout, settings_)) return fail();
    return true;
  }

  bool writeRow(const uint8_t* row) override {
    const uint8_t* out = row;
    if (format_.widen) {
      // Half of scratch_ is the sample count: a 24-bit row 100 pixels wide has 600 bytes here for
      // 300 samples.
      widenSamples(row, scratch_.size() / 2, scratch_.data());
      out = scratch_.data();
    } else if (!scratch_.empty()) {
      // The row holds 0 where the file has no fourth channel: opaque instead.
      std::memcpy(scratch_.data(), row, scratch_.size());
      for (size_t i = 3; i < scratch_.size(); i += 4) scratch_[i] = 255;
      out = scratch_.data();
    }
    return png_.writeRow(out) || fail();
  }

  bool finish() override { return png_.finish() || fail(); }

 private:
  bool fail() {
    error = png_.error();
    return false;
  }

  FILE* file_;
  PngSettings settings_;
  PngWriter png_;
  RowFormat format_;
  std::vector<uint8_t> scratch_;
};

// Writes the text header in begin and then one block of samples per row, looking palette colours
// up because the file has no palette.
class PamRowWriter : public RowWriter {
 public:
  PamRowWriter(FILE* file, uint64_t limit) : file_(file), limit_(limit) {}

  bool begin(const RowFormat& format) override {
    format_ = format;
    int depth = 1;
    int maxval = 255;
    const char* tupleType = "GRAYSCALE";
    switch (format.bpp) {
      case 1:
      case 4:
      case 8:
        if (format.palette && !format.greyRamp) {
          depth = 3;
          tupleType = "RGB";
        } else if (!format.palette) {
          // Without a palette the indices are grey levels of their own depth, so maxval is 1 or 15
          // below 8 bits. A ramp keeps 255, as its indices are levels on the 8-bit scale.
          maxval = (1 << format.bpp) - 1;
        }
        break;
      case 16:
        maxval = 65535;
        break;
      case 24:
        depth = 3;
        tupleType = "RGB";
        break;
      case 32:
        depth = 4;
        tupleType = "RGB_ALPHA";
        break;
      default:  // 48
        depth = 3;
        maxval = 65535;
        tupleType = "RGB";
        break;
    }
    if (format.widen) maxval = 65535;
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t rowBytes =
        static_cast<uint64_t>(format.width) * static_cast<uint64_t>(depth) * sampleBytes;
    // A PAM file's size is known before its first byte.
    if (saturatingProduct(rowBytes, static_cast<uint64_t>(format.height)) > limit_) {
      error = outputLimitMessage(limit_);
      return false;
    }
    // Sized to one file row even when rows are passed through uncopied, because writeRow takes the
    // number of bytes to write from out_.size().
    out_.resize(static_cast<size_t>(rowBytes));
    if (std::fprintf(file_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                     format.width, format.height, depth, maxval, tupleType) < 0) {
      return fail();
    }
    return true;
  }

  bool writeRow(const uint8_t* row) override {
    const int32_t width = format_.width;
    uint8_t* out = out_.data();
    // The row as delivered where it is already what the file holds.
    const uint8_t* written = out;
    switch (format_.bpp) {
      case 8:
        if (format_.widen) {
          widenSamples(row, static_cast<size_t>(width), out);
        } else if (!format_.palette || format_.greyRamp) {
          written = row;
        } else {
          const PaletteEntry* entries = format_.entries.data();
          for (int32_t x = 0; x < width; ++x) {
            const PaletteEntry& e = entries[row[x]];
            out[3 * x] = e.red;
            out[3 * x + 1] = e.green;
            out[3 * x + 2] = e.blue;
          }
        }
        break;
      case 1:
      case 4:
        for (int32_t x = 0; x < width; ++x) {
          const uint32_t index = indexAt(row, x, format_.bpp);
          if (!format_.palette || format_.greyRamp) {
            out[x] = static_cast<uint8_t>(index);
          } else {
            // indexAt masks to the depth, so the index stays below the 1 << bpp entries that
            // describe copied.
            const PaletteEntry& e = format_.entries[index];
            out[3 * x] = e.red;
            out[3 * x + 1] = e.green;
            out[3 * x + 2] = e.blue;
          }
        }
        break;
      case 24:
        if (format_.widen) {
          widenSamples(row, static_cast<size_t>(width) * 3, out);
        } else {
          written = row;
        }
        break;
      case 32:
        if (format_.opaqueFourthByte) {
          // The caller's row is const, so the alpha bytes are set in a copy.
          std::memcpy(out, row, out_.size());
          for (size_t i = 3; i < out_.size(); i += 4) out[i] = 255;
        } else {
          written = row;
        }
        break;
      default:  // 16, 48: the samples as delivered, most significant byte first
        written = row;
        break;
    }
    if (std::fwrite(written, 1, out_.size(), file_) != out_.size()) return fail();
    return true;
  }

  // Buffered bytes may fail to reach the file only now, so success is not known before this flush.
  // The stream stays open.
  bool finish() override { return std::fflush(file_) == 0 || fail(); }

 private:
  bool fail() {
    // errno must be read before another library call can change it.
    error = std::strerror(errno);
    return false;
  }

  FILE* file_;
  uint64_t limit_;
  RowFormat format_;
  std::vector<uint8_t> out_;
};

}  // namespace

// Any kind other than Png gets the PAM writer, which uses only outputLimit from the settings. The
// writer keeps the file pointer, so the stream must stay open until finish has returned.
std::unique_ptr<RowWriter> makeRowWriter(ImageKind kind, FILE* file, const PngSettings& settings) {
  if (kind == ImageKind::Png) return std::make_unique<PngRowWriter>(file, settings);
  return std::make_unique<PamRowWriter>(file, settings.outputLimit);
}
