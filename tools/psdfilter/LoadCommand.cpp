// psdfilter load [--bpp B] [--layer N] [--alpha ALPHA] FILE OUT: loads the
// composite image (or one layer) through the module and writes it as PNG
// (.png), PAM (.pam) or PAM on standard output (-), row by row as the module
// delivers the rows: the whole image is never held.
#include <png.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

enum class OutputKind { Png, Pam, PamOnStdout };

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char a = s[s.size() - n + i];
    const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    if (lower != suffix[i]) return false;
  }
  return true;
}

bool outputKindOf(const std::string& path, OutputKind* kind) {
  if (path == "-") {
    *kind = OutputKind::PamOnStdout;
  } else if (endsWith(path, ".png")) {
    *kind = OutputKind::Png;
  } else if (endsWith(path, ".pam")) {
    *kind = OutputKind::Pam;
  } else {
    return false;
  }
  return true;
}

// The depths a destination can have.
bool isDestinationDepth(int32_t bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32 || bpp == 48;
}

// Without --bpp: the depth fltInfo reports when the module can deliver it,
// 48 for 64 (16-bit colour with a fourth channel); 0 for any other.
int32_t defaultDepth(int32_t reported) {
  switch (reported) {
    case 1:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
      return reported;
    case 64:
      return 48;
    default:
      return 0;
  }
}

// Index x of a 1-, 4- or 8-bit row (most significant bits first).
uint32_t indexAt(const uint8_t* row, int32_t x, int32_t bpp) {
  switch (bpp) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4:
      return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15u;
    default:
      return row[x];
  }
}

// What the rows of a destination become: their layout is fixed by its depth
// and, for 1, 4 and 8 bits, by its palette, which the module has set before
// the first row arrives.
struct RowFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 0;
  bool palette = false;   // 1, 4, 8 bits with a palette
  bool greyRamp = false;  // the palette is entry i = grey level i
  std::vector<PaletteEntry> entries;
  bool opaqueFourthByte = false;  // 32 bits of a file without a fourth channel

  void describe(const BitmapHandle& bitmap, const PaletteEntry* table) {
    width = bitmap.width;
    height = bitmap.height;
    bpp = bitmap.bitsPerPixel;
    palette = bpp <= 8 && table != nullptr;
    entries.clear();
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
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual bool begin(const RowFormat& format) = 0;
  virtual bool writeRow(const uint8_t* row) = 0;
  virtual bool finish() = 0;
  std::string error;
};

// ---------------------------------------------------------------------------
// PNG through libpng, one row at a time
// ---------------------------------------------------------------------------
class PngWriter : public RowWriter {
 public:
  explicit PngWriter(FILE* file) : file_(file) {}
  ~PngWriter() override {
    if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
  }

  bool begin(const RowFormat& format) override {
    format_ = format;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::onError, &PngWriter::onWarning);
    if (png_ == nullptr) return fail("cannot start the PNG writer");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return fail("cannot start the PNG writer");
    int colorType = PNG_COLOR_TYPE_GRAY;
    int bitDepth = 8;
    switch (format.bpp) {
      case 1:
      case 4:
      case 8:
        colorType = format.palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY;
        bitDepth = format.bpp;
        break;
      case 16:
        colorType = PNG_COLOR_TYPE_GRAY;
        bitDepth = 16;
        break;
      case 24:
        colorType = PNG_COLOR_TYPE_RGB;
        break;
      case 32:
        colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        break;
      default:
        colorType = PNG_COLOR_TYPE_RGB;
        bitDepth = 16;
        break;  // 48
    }
    std::vector<png_color> colors;
    for (const PaletteEntry& e : format.entries) colors.push_back(png_color{e.red, e.green, e.blue});
    if (format.bpp == 32 && format.opaqueFourthByte) scratch_.resize(static_cast<size_t>(format.width) * 4);
    if (!setUp(colorType, bitDepth, colors)) return false;
    return true;
  }

  bool writeRow(const uint8_t* row) override {
    const uint8_t* out = row;
    if (!scratch_.empty()) {
      // The row holds 0 where the file has no fourth channel: opaque instead.
      std::memcpy(scratch_.data(), row, scratch_.size());
      for (size_t i = 3; i < scratch_.size(); i += 4) scratch_[i] = 255;
      out = scratch_.data();
    }
    return write(out);
  }

  bool finish() override { return end(); }

 private:
  static void onError(png_structp png, png_const_charp message) {
    auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
    self->error = std::string("PNG: ") + message;
    std::longjmp(png_jmpbuf(png), 1);
  }
  static void onWarning(png_structp, png_const_charp) {}

  bool fail(const std::string& message) {
    error = message;
    return false;
  }

  // Each libpng call sits in a function whose frame holds nothing that needs
  // destroying, so the error jump leaves nothing behind.
  bool setUp(int colorType, int bitDepth, const std::vector<png_color>& colors) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_init_io(png_, file_);
    // Fast deflate. Colour and grey rows take the "sub" filter and
    // run-length deflate: on photographic images about nine times faster
    // than libpng's defaults (level 6, adaptive filters) for files about 4 %
    // larger, since string matching finds little in filtered photographic
    // rows. Palette and sub-byte rows compress best unfiltered, with string
    // matching at the fastest level.
    png_set_compression_level(png_, 1);
    if (colorType == PNG_COLOR_TYPE_PALETTE || bitDepth < 8) {
      png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    } else {
      png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
      png_set_compression_strategy(png_, Z_RLE);
    }
    png_set_IHDR(png_, info_, static_cast<png_uint_32>(format_.width),
                 static_cast<png_uint_32>(format_.height), bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_PLTE(png_, info_, colors.data(), static_cast<int>(colors.size()));
    }
    png_write_info(png_, info_);
    return true;
  }

  bool write(const uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, row);
    return true;
  }

  bool end() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_end(png_, nullptr);
    return true;
  }

  FILE* file_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  RowFormat format_;
  std::vector<uint8_t> scratch_;
};

// ---------------------------------------------------------------------------
// PAM: colours resolved, one row at a time
// ---------------------------------------------------------------------------
class PamWriter : public RowWriter {
 public:
  explicit PamWriter(FILE* file) : file_(file) {}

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
      default:
        depth = 3;
        maxval = 65535;
        tupleType = "RGB";
        break;  // 48
    }
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    out_.resize(static_cast<size_t>(format.width) * static_cast<size_t>(depth) * sampleBytes);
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
        // Grey levels as they stand; palette entries looked up without
        // unpacking bits.
        if (!format_.palette || format_.greyRamp) {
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
            const PaletteEntry& e = format_.entries[index];
            out[3 * x] = e.red;
            out[3 * x + 1] = e.green;
            out[3 * x + 2] = e.blue;
          }
        }
        break;
      case 32:
        if (format_.opaqueFourthByte) {
          std::memcpy(out, row, out_.size());
          for (size_t i = 3; i < out_.size(); i += 4) out[i] = 255;
        } else {
          written = row;
        }
        break;
      default:  // 16, 24, 48: the samples as delivered, most significant byte first
        written = row;
        break;
    }
    if (std::fwrite(written, 1, out_.size(), file_) != out_.size()) return fail();
    return true;
  }

  bool finish() override { return std::fflush(file_) == 0 || fail(); }

 private:
  bool fail() {
    error = std::strerror(errno);
    return false;
  }

  FILE* file_;
  RowFormat format_;
  std::vector<uint8_t> out_;
};

// The alpha bitmap of a layer load: 8-bit grey, written whole after the load.
bool writeAlpha(const BitmapHandle& alpha, const std::string& path, std::string* error) {
  OutputKind kind;
  if (!outputKindOf(path, &kind)) return false;
  FILE* file = kind == OutputKind::PamOnStdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::unique_ptr<RowWriter> writer;
  if (kind == OutputKind::Png) {
    writer.reset(new PngWriter(file));
  } else {
    writer.reset(new PamWriter(file));
  }
  RowFormat format;
  format.width = alpha.width;
  format.height = alpha.height;
  format.bpp = 8;
  bool ok = writer->begin(format);
  for (int32_t y = 0; ok && y < alpha.height; ++y) {
    const uint8_t* row = hostkit::bitmapRow(&alpha, y);
    ok = row != nullptr && writer->writeRow(row);
  }
  ok = ok && writer->finish();
  if (!ok) *error = writer->error.empty() ? "cannot write the transparency image" : writer->error;
  if (file != stdout && std::fclose(file) != 0 && ok) {
    *error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

// A text of our own where the shared table speaks of layers only.
int reportLoadStatus(const std::string& file, int32_t status, bool layer) {
  if (status == STATUS_BAD_COMPRESSION && !layer) {
    std::fprintf(stderr,
                 "psdfilter: %s: unsupported compression of the image data (only raw and PackBits are read) "
                 "(status %d)\n",
                 file.c_str(), static_cast<int>(status));
    return EXIT_FAILURE_STATUS;
  }
  return reportStatus(file, status);
}

}  // namespace

int runLoad(int argc, char** argv) {
  CLI::App app{"Loads the composite image (or one layer) of a PSD file into a PNG or PAM file."};
  app.name("psdfilter load");
  int32_t bpp = 0;
  int32_t layerIndex = 0;
  std::string alphaPath;
  std::string file;
  std::string output;
  bool quiet = false;
  CLI::Option* bppOption = app.add_option("--bpp", bpp,
                                          "bits per pixel of the destination: 1, 4, 8, 16, 24, 32 or 48 "
                                          "(default: what the file reports; 48 for 64)");
  CLI::Option* layerOption =
      app.add_option("--layer", layerIndex, "load layer N (from 0) instead of the composite");
  app.add_option("--alpha", alphaPath,
                 "with --layer: also write the layer's transparency as 8-bit grey (.png, .pam)");
  app.add_flag("--quiet,-q", quiet, "no progress bar");
  app.add_option("FILE", file, "the PSD file")->required();
  app.add_option("OUT", output, "the output: NAME.png, NAME.pam, or - for PAM on standard output")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? EXIT_SUCCESS_STATUS : EXIT_USAGE_STATUS;
  }

  OutputKind kind;
  if (!outputKindOf(output, &kind)) {
    std::fprintf(stderr, "psdfilter load: OUT must end in .png or .pam, or be - (PAM on standard output)\n");
    return EXIT_USAGE_STATUS;
  }
  const bool layerAsked = layerOption->count() > 0;
  OutputKind alphaKind;
  if (!alphaPath.empty() && (!layerAsked || !outputKindOf(alphaPath, &alphaKind))) {
    std::fprintf(stderr, "psdfilter load: --alpha needs --layer and a name ending in .png or .pam, or -\n");
    return EXIT_USAGE_STATUS;
  }
  if (bppOption->count() > 0 && !isDestinationDepth(bpp)) {
    std::fprintf(stderr, "psdfilter load: --bpp must be 1, 4, 8, 16, 24, 32 or 48\n");
    return EXIT_USAGE_STATUS;
  }

  // fltInfo first: fltLoad checks nothing of the file.
  FileInfo info{};
  LayerInfo layer{};
  layer.structSize = LAYER_INFO_SIZE;
  BitmapHandle alpha{};
  if (!alphaPath.empty()) layer.alphaBitmap = &alpha;
  LoadRequest options{};
  options.layerIndex = layerIndex;
  options.layerInfo = &layer;
  int32_t status = probeFile(file, &info, layerAsked ? &options : nullptr);
  if (status != STATUS_OK) return reportStatus(file, status);

  if (bppOption->count() == 0) {
    bpp = defaultDepth(info.bitsPerPixel);
    if (bpp == 0) {
      return reportError(file, "cannot load " + std::to_string(info.bitsPerPixel) +
                                   " bits per pixel (files with 32-bit channels are not supported)");
    }
  }
  if (info.width <= 0 || info.height <= 0) {
    return reportError(file, "the image is empty (" + std::to_string(info.width) + " x " +
                                 std::to_string(info.height) + " pixels): nothing to write");
  }

  FILE* out = kind == OutputKind::PamOnStdout ? stdout : std::fopen(output.c_str(), "wb");
  if (out == nullptr)
    return reportError(output, std::string("cannot create the file: ") + std::strerror(errno));
  std::unique_ptr<RowWriter> writer;
  if (kind == OutputKind::Png) {
    writer.reset(new PngWriter(out));
  } else {
    writer.reset(new PamWriter(out));
  }

  hostkit::LoadSession session(info.width, info.height, bpp);
  ProgressBar progress(layerAsked ? "loading layer" : "loading", info.height, quiet);
  RowFormat format;
  int32_t nextRow = 0;
  bool writeFailed = false;
  std::string problem;
  session.setSink([&](const BitmapHandle& bitmap, const uint8_t* row, int32_t index, int32_t) -> int32_t {
    if (index != nextRow) {
      problem = "the module delivered row " + std::to_string(index) + " where row " +
                std::to_string(nextRow) + " was due";
      return STATUS_FAILURE;
    }
    if (index == 0) {
      format.describe(bitmap, hostkit::bitmapPalette(&bitmap));
      format.opaqueFourthByte = bpp == 32 && info.bitsPerPixel < 32;
      if (!writer->begin(format)) {
        writeFailed = true;
        return STATUS_FAILURE;
      }
    }
    if (!writer->writeRow(row)) {
      writeFailed = true;
      return STATUS_FAILURE;
    }
    ++nextRow;
    progress.update(nextRow);
    return STATUS_OK;
  });

  const std::u16string name = absoluteName(file);
  status = session.run(filterModule().load, name.c_str(), layerIndex, layerAsked ? &layer : nullptr);

  bool ok = status == STATUS_OK && !writeFailed && problem.empty();
  if (ok && nextRow != info.height) {
    problem =
        "the module delivered " + std::to_string(nextRow) + " of " + std::to_string(info.height) + " rows";
    ok = false;
  }
  if (ok && !writer->finish()) {
    writeFailed = true;
    ok = false;
  }
  std::string writeError = writer->error;
  writer.reset();
  if (out != stdout && std::fclose(out) != 0 && ok) {
    writeError = std::strerror(errno);
    writeFailed = true;
    ok = false;
  }

  int result = EXIT_SUCCESS_STATUS;
  if (writeFailed) {
    result = reportError(output, "cannot write the image" + (writeError.empty() ? "" : ": " + writeError));
  } else if (!problem.empty()) {
    result = reportError(file, problem);
  } else if (status != STATUS_OK) {
    result = reportLoadStatus(file, status, layerAsked);
  }
  if (result != EXIT_SUCCESS_STATUS) {
    // No half-written image is left behind.
    if (kind != OutputKind::PamOnStdout) std::remove(output.c_str());
    hostkit::disposeBitmap(&alpha);
    return result;
  }

  if (!alphaPath.empty()) {
    if (hostkit::bitmapRow(&alpha, 0) == nullptr) {
      std::fprintf(stderr, "psdfilter: %s: layer %d has no transparency channel; %s not written\n",
                   file.c_str(), static_cast<int>(layerIndex), alphaPath.c_str());
    } else {
      std::string error;
      if (!writeAlpha(alpha, alphaPath, &error)) {
        hostkit::disposeBitmap(&alpha);
        return reportError(alphaPath, "cannot write the transparency image: " + error);
      }
    }
  }
  hostkit::disposeBitmap(&alpha);
  return EXIT_SUCCESS_STATUS;
}
