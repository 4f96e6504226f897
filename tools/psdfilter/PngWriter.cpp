// PngWriter through libpng. Every libpng call sits in a function whose frame
// holds nothing that needs destroying, so its error jump leaves nothing
// behind.
#include "tools/psdfilter/PngWriter.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

struct PngWriter::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  std::string error;

  ~State() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

namespace {

void onError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  // A failed write of the file itself says why in errno.
  *error = std::strcmp(message, "Write Error") == 0 && errno != 0 ? std::strerror(errno) : message;
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

int colourTypeOf(PngColour colour) {
  switch (colour) {
    case PngColour::Grey:
      return PNG_COLOR_TYPE_GRAY;
    case PngColour::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PngColour::RgbAlpha:
      return PNG_COLOR_TYPE_RGB_ALPHA;
    case PngColour::Palette:
      return PNG_COLOR_TYPE_PALETTE;
  }
  return PNG_COLOR_TYPE_RGB;
}

bool writeHeader(png_structp png, png_infop info, FILE* file, const PngLayout& layout,
                 const std::vector<png_color>& palette) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // Fast deflate. Colour and grey rows take the "sub" filter and run-length
  // deflate: on photographic images about nine times faster than libpng's
  // defaults (level 6, adaptive filters) for files about 4 % larger, since
  // string matching finds little in filtered photographic rows. Palette and
  // sub-byte rows compress best unfiltered, with string matching at the
  // fastest level.
  png_set_compression_level(png, 1);
  if (layout.colour == PngColour::Palette || layout.bitDepth < 8) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  } else {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_strategy(png, Z_RLE);
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width), static_cast<png_uint_32>(layout.height),
               layout.bitDepth, colourTypeOf(layout.colour), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (layout.colour == PngColour::Palette) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  png_write_info(png, info);
  return true;
}

bool writeOneRow(png_structp png, const uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

PngWriter::PngWriter() : state_(std::make_unique<State>()) {}
PngWriter::~PngWriter() = default;

bool PngWriter::open(FILE* file, const PngLayout& layout) {
  State& s = *state_;
  s.file = file;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.error, onError, onWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.png == nullptr || s.info == nullptr) {
    s.error = "cannot start the PNG writer: out of memory";
    return false;
  }
  std::vector<png_color> palette;
  for (const PngColourEntry& e : layout.palette) palette.push_back(png_color{e.red, e.green, e.blue});
  errno = 0;
  return writeHeader(s.png, s.info, file, layout, palette);
}

bool PngWriter::writeRow(const uint8_t* row) {
  errno = 0;
  return writeOneRow(state_->png, row);
}

bool PngWriter::finish() {
  errno = 0;
  if (!writeEnd(state_->png)) return false;
  if (std::fflush(state_->file) != 0) {
    state_->error = std::strerror(errno);
    return false;
  }
  return true;
}

const std::string& PngWriter::error() const { return state_->error; }
