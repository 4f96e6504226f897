// readJpeg: libjpeg decodes to grey or RGB; CMYK (as Adobe applications
// store it, inverted) is composed to RGB here. The error exit jumps back to
// a frame that holds nothing needing destruction. A header's size is not
// proof of its data: the samples grow band by band as rows are decoded, a
// file whose data ends before its last row is refused (libjpeg would make
// up the rest), and libjpeg's own buffers are held to the memory limit.
#include "tools/psdfilter/JpegInput.h"

#include "tools/psdfilter/ResourceLimits.h"

#if defined(PSD_HAVE_JPEG)
#include <jpeglib.h>
// jerror.h after jpeglib.h, which it needs.
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t MAX_IMAGE_SAMPLES = uint64_t{1} << 31;

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings are ignored (damaged data that libjpeg repairs), except data
// that ends before the image does (the file, or a scan at a marker): libjpeg
// would make up everything after it.
void onJpegMessage(j_common_ptr info, int level) {
  const int code = info->err->msg_code;
  if (level == -1 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) onJpegError(info);
}

// Holds samples for at least `rows` rows of an image of `height`: the
// first band `firstBand` rows, each later one as tall as all before it.
void growSamples(std::vector<uint8_t>* samples, size_t rowBytes, size_t rows, size_t height,
                 size_t firstBand) {
  const size_t held = samples->size() / rowBytes;
  if (held >= rows) return;
  const size_t next = std::min(height, std::max(rows, held + std::max(held, firstBand)));
  samples->reserve(rowBytes * next);  // exactly: no room beyond the image
  samples->resize(rowBytes * next);
}

// Everything the jump may leave behind lives here, outside decode's frame.
struct JpegState {
  jpeg_decompress_struct info;
  JpegErrors errors;
  std::vector<uint8_t> row;
  Image* image = nullptr;
  std::string error;
};

bool decode(JpegState* s, FILE* file) {
  if (setjmp(s->errors.jump)) {
    s->error = s->errors.message;
    return false;
  }
  jpeg_create_decompress(&s->info);
  // Whole-image buffers (progressive and multi-scan files) within the
  // memory limit: past it libjpeg refuses, having no backing store.
  s->info.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(resourceLimits().memory, LONG_MAX));
  jpeg_stdio_src(&s->info, file);
  jpeg_read_header(&s->info, TRUE);
  const bool cmyk = s->info.jpeg_color_space == JCS_CMYK || s->info.jpeg_color_space == JCS_YCCK;
  const bool grey = s->info.jpeg_color_space == JCS_GRAYSCALE;
  s->info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  // The size against the limits before libjpeg sets up its buffers.
  const uint64_t width = s->info.image_width;
  const uint64_t height = s->info.image_height;
  const uint64_t channels = grey ? 1 : 3;
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      width * height > MAX_IMAGE_SAMPLES / 4) {
    s->error = "image too large";
    return false;
  }
  if (!withinImageLimits(width, height, width * height * channels, &s->error)) return false;
  jpeg_start_decompress(&s->info);
  if (s->info.output_width != width || s->info.output_height != height) {
    s->error = "unexpected output size";
    return false;
  }
  Image* image = s->image;
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = static_cast<int>(channels);
  if (s->info.density_unit == 1 || s->info.density_unit == 2) {
    const double perInch = s->info.density_unit == 1 ? 1.0 : 2.54;
    image->hasResolution = s->info.X_density > 0 && s->info.Y_density > 0;
    image->dpiX = static_cast<int32_t>(s->info.X_density * perInch + 0.5);
    image->dpiY = static_cast<int32_t>(s->info.Y_density * perInch + 0.5);
  }
  const size_t rowBytes = static_cast<size_t>(width * channels);
  const size_t firstBand = std::max<size_t>(1, (size_t{1} << 20) / static_cast<size_t>(width));
  s->row.resize(static_cast<size_t>(width) * static_cast<size_t>(s->info.output_components));
  // Adobe's CMYK JPEGs hold the inks inverted (255 = no ink).
  const bool inverted = s->info.saw_Adobe_marker != 0;
  while (s->info.output_scanline < s->info.output_height) {
    const size_t y = s->info.output_scanline;
    JSAMPROW rows[1] = {s->row.data()};
    jpeg_read_scanlines(&s->info, rows, 1);
    growSamples(&image->samples, rowBytes, y + 1, static_cast<size_t>(height), firstBand);
    uint8_t* out = &image->samples[y * rowBytes];
    if (!cmyk) {
      std::copy(s->row.begin(), s->row.end(), out);
      continue;
    }
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* p = &s->row[4 * x];
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? p[c] : 255u - p[c];
        out[3 * x + static_cast<size_t>(c)] = static_cast<uint8_t>((ink * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&s->info);
  return true;
}

}  // namespace

bool readJpeg(FILE* file, Image* image, std::string* error) {
  JpegState state;
  state.image = image;
  state.info.err = jpeg_std_error(&state.errors.manager);
  state.errors.manager.error_exit = onJpegError;
  state.errors.manager.emit_message = onJpegMessage;
  const bool ok = decode(&state, file);
  jpeg_destroy_decompress(&state.info);
  if (!ok) *error = "cannot read JPEG: " + state.error;
  return ok;
}

#else

bool readJpeg(FILE*, Image*, std::string* error) {
  *error = "JPEG input was not built in (libjpeg missing)";
  return false;
}

#endif
