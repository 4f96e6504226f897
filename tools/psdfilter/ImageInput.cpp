// Image readers of `save`: PNG through libpng, JPEG through libjpeg, TIFF
// through libtiff, PNM and PAM by hand. Every size read from a file is
// checked before it sizes a buffer.
#include "tools/psdfilter/ImageInput.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hostkit/Hostkit.h"
#include "tools/psdfilter/JpegInput.h"
#include "tools/psdfilter/ResourceLimits.h"
#include "tools/psdfilter/TiffInput.h"

namespace {

constexpr int PALETTE_SIZE = 256;
// The tool holds the whole input image in memory; refuse absurd sizes.
constexpr uint64_t MAX_IMAGE_SAMPLES = uint64_t{1} << 31;

bool sizeAcceptable(uint64_t width, uint64_t height, uint64_t channels) {
  return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
         width * height <= MAX_IMAGE_SAMPLES / channels;
}

// The bytes from the stream's position to its end, or UINT64_MAX where the
// stream cannot tell.
uint64_t bytesLeft(FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return UINT64_MAX;
  const long end = std::ftell(file);
  if (std::fseek(file, here, SEEK_SET) != 0) return UINT64_MAX;
  return end >= here ? static_cast<uint64_t>(end - here) : 0;
}

// Before anything is allocated for the image: its pixels and the memory
// its samples take against the limits, and the data its header promises
// against the bytes the file holds (at most `ratio` image bytes per file
// byte).
bool checkImageSize(FILE* file, uint64_t width, uint64_t height, uint64_t heldBytes, uint64_t dataBytes,
                    uint64_t ratio, const char* format, std::string* error) {
  if (!withinImageLimits(width, height, heldBytes, error)) return false;
  const uint64_t left = bytesLeft(file);
  if (left != UINT64_MAX && dataBytes > saturatingProduct(left, ratio)) {
    *error = std::string(format) + " data ends early (the header promises " + std::to_string(width) + " x " +
             std::to_string(height) + " pixels; the file holds " + std::to_string(left) + " bytes of data)";
    return false;
  }
  return true;
}

// What deflate packs at best: a 258-byte match in about two bits.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

// ---------------------------------------------------------------------------
// PNG input (libpng). Everything the error jump may leave behind lives in
// this record, outside the frame that calls setjmp.
// ---------------------------------------------------------------------------
struct PngReader {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  std::vector<png_bytep> rows;
  Image* image = nullptr;
};

void onPngError(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
  reader->error = message;
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

bool readPngBody(PngReader* reader) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_structp png = reader->png;
  png_infop info = reader->info;
  Image* image = reader->image;
  png_init_io(png, reader->file);
  // Only the chunks the image needs are read: every other one is skipped
  // unread, since libpng allocates and clears a text or profile chunk's
  // buffer at the size its length field claims, data or not.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static const png_byte physicalSize[] = "pHYs";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, physicalSize, 1);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int colorType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const uint64_t storedChannels = png_get_channels(png, info);

  png_uint_32 resX = 0;
  png_uint_32 resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    // Pixels per metre to dots per inch, rounded.
    image->hasResolution = true;
    image->dpiX = static_cast<int32_t>(std::lround(resX * 0.0254));
    image->dpiY = static_cast<int32_t>(std::lround(resY * 0.0254));
  }

  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    image->indexed = true;
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count) != 0) {
      for (int i = 0; i < count && i < PALETTE_SIZE; ++i) {
        image->palette.push_back(Rgba{entries[i].red, entries[i].green, entries[i].blue, 255});
      }
    }
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    if (png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) != 0) {
      for (int i = 0; i < alphaCount && i < static_cast<int>(image->palette.size()); ++i) {
        image->palette[static_cast<size_t>(i)].a = alphas[i];
      }
    }
    if (bitDepth < 8) png_set_packing(png);
  } else {
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    if (bitDepth == 16) {
      png_set_strip_16(png);
      image->reducedFrom16 = true;
    }
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  if (!sizeAcceptable(width, height, static_cast<uint64_t>(channels))) {
    reader->error = "image too large";
    return false;
  }
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = image->indexed ? 1 : channels;
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes != static_cast<size_t>(width) * static_cast<size_t>(channels)) {
    reader->error = "unexpected PNG row layout";
    return false;
  }
  // The deflated rows as stored: a filter byte and the packed samples each.
  const uint64_t storedRow = (uint64_t{width} * static_cast<uint64_t>(bitDepth) * storedChannels + 7) / 8 + 1;
  std::string sizeError;
  if (!checkImageSize(reader->file, width, height, uint64_t{rowBytes} * height, storedRow * height,
                      DEFLATE_MAX_RATIO, "PNG", &sizeError)) {
    reader->error = sizeError;
    return false;
  }
  image->samples.assign(rowBytes * height, 0);
  reader->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) reader->rows[y] = &image->samples[rowBytes * y];
  png_read_image(png, reader->rows.data());
  png_read_end(png, nullptr);
  return true;
}

bool readPng(FILE* file, Image* image, std::string* error) {
  PngReader reader;
  reader.file = file;
  reader.image = image;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, onPngError, onPngWarning);
  if (reader.png == nullptr) {
    *error = "out of memory";
    return false;
  }
  reader.info = png_create_info_struct(reader.png);
  bool ok = reader.info != nullptr && readPngBody(&reader);
  png_destroy_read_struct(&reader.png, reader.info != nullptr ? &reader.info : nullptr, nullptr);
  if (!ok) *error = reader.error.empty() ? "cannot read PNG" : "cannot read PNG: " + reader.error;
  return ok;
}

// ---------------------------------------------------------------------------
// PAM input (P7): WIDTH, HEIGHT, DEPTH 1 to 4, MAXVAL up to 65535.
// ---------------------------------------------------------------------------
bool readPamToken(FILE* file, std::string* token) {
  token->clear();
  int c = std::fgetc(file);
  while (c != EOF) {
    if (c == '#') {
      while (c != EOF && c != '\n') c = std::fgetc(file);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      c = std::fgetc(file);
    } else {
      break;
    }
  }
  while (c != EOF && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
    token->push_back(static_cast<char>(c));
    if (token->size() > 64) return false;
    c = std::fgetc(file);
  }
  // The single whitespace byte behind ENDHDR is consumed here, as the
  // format wants.
  return !token->empty();
}

bool parseCount(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// rgbTarget, when not null: an RGB image with 8-bit samples is read row by
// row straight into it as a new 24-bit bitmap (image->inBitmap), which saves
// a copy of the whole image.
bool readPam(FILE* file, Image* image, BitmapHandle* rgbTarget, std::string* error) {
  std::string token;
  if (!readPamToken(file, &token) || token != "P7") {
    *error = "not a PAM file";
    return false;
  }
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 0;
  uint64_t maxval = 0;
  for (;;) {
    if (!readPamToken(file, &token)) {
      *error = "bad PAM header";
      return false;
    }
    if (token == "ENDHDR") break;
    std::string value;
    if (token == "TUPLTYPE") {
      if (!readPamToken(file, &value)) {
        *error = "bad PAM header";
        return false;
      }
      continue;
    }
    uint64_t* field = token == "WIDTH"    ? &width
                      : token == "HEIGHT" ? &height
                      : token == "DEPTH"  ? &depth
                      : token == "MAXVAL" ? &maxval
                                          : nullptr;
    if (field == nullptr || !readPamToken(file, &value) || !parseCount(value, INT32_MAX, field)) {
      *error = "bad PAM header";
      return false;
    }
  }
  if (depth < 1 || depth > 4 || maxval < 1 || maxval > 65535) {
    *error = "unsupported PAM (DEPTH 1 to 4, MAXVAL 1 to 65535)";
    return false;
  }
  if (!sizeAcceptable(width, height, depth)) {
    *error = "bad or too large PAM size";
    return false;
  }
  const size_t count = static_cast<size_t>(width * height * depth);
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  if (!checkImageSize(file, width, height, count, uint64_t{count} * sampleBytes, 1, "PAM", error))
    return false;
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = static_cast<int>(depth);
  image->reducedFrom16 = maxval > 255;
  // Where the bitmap cannot be made, the samples are read as usual and the
  // caller's own attempt reports the status.
  if (maxval == 255 && depth == 3 && rgbTarget != nullptr &&
      hostkit::createBitmap(rgbTarget, image->width, image->height, 24) == STATUS_OK) {
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    for (int32_t y = 0; y < image->height; ++y) {
      if (std::fread(hostkit::bitmapRow(rgbTarget, y), 1, rowBytes, file) != rowBytes) {
        *error = "PAM data ends early";
        return false;
      }
    }
    image->inBitmap = true;
    return true;
  }
  if (maxval == 255) {
    // The samples are already what the image holds: read in place, without
    // a second copy of the image or a per-sample division.
    image->samples.resize(count);
    if (std::fread(image->samples.data(), 1, count, file) != count) {
      *error = "PAM data ends early";
      return false;
    }
    return true;
  }
  std::vector<uint8_t> raw(count * sampleBytes);
  if (std::fread(raw.data(), 1, raw.size(), file) != raw.size()) {
    *error = "PAM data ends early";
    return false;
  }
  image->samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t v = sampleBytes == 2 ? (uint64_t{raw[2 * i]} << 8 | raw[2 * i + 1]) : raw[i];
    const uint64_t clamped = v > maxval ? maxval : v;
    image->samples[i] = static_cast<uint8_t>((clamped * 255 + maxval / 2) / maxval);
  }
  return true;
}

// ---------------------------------------------------------------------------
// PNM (P1 to P6): bitmap, grey and RGB, as text or binary samples.
// ---------------------------------------------------------------------------
bool readPnm(FILE* file, Image* image, BitmapHandle* rgbTarget, std::string* error) {
  std::string token;
  if (!readPamToken(file, &token) || token.size() != 2 || token[0] != 'P' || token[1] < '1' ||
      token[1] > '6') {
    *error = "not a PNM file";
    return false;
  }
  const int kind = token[1] - '0';
  const bool bitmap = kind == 1 || kind == 4;
  const bool text = kind <= 3;
  const uint64_t channels = kind == 3 || kind == 6 ? 3 : 1;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t maxval = 1;
  if (!readPamToken(file, &token) || !parseCount(token, INT32_MAX, &width) || !readPamToken(file, &token) ||
      !parseCount(token, INT32_MAX, &height) ||
      (!bitmap && (!readPamToken(file, &token) || !parseCount(token, 65535, &maxval) || maxval == 0))) {
    *error = "bad PNM header";
    return false;
  }
  if (!sizeAcceptable(width, height, channels)) {
    *error = "bad or too large PNM size";
    return false;
  }
  const size_t count = static_cast<size_t>(width * height * channels);
  // Text samples take a byte each at least; bitmap rows a bit a pixel.
  const uint64_t dataBytes = text     ? count
                             : bitmap ? (width + 7) / 8 * height
                                      : uint64_t{count} * (maxval > 255 ? 2 : 1);
  if (!checkImageSize(file, width, height, count, dataBytes, 1, "PNM", error)) return false;
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = static_cast<int>(channels);
  image->reducedFrom16 = maxval > 255;
  if (kind == 6 && maxval == 255 && rgbTarget != nullptr &&
      hostkit::createBitmap(rgbTarget, image->width, image->height, 24) == STATUS_OK) {
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    for (int32_t y = 0; y < image->height; ++y) {
      if (std::fread(hostkit::bitmapRow(rgbTarget, y), 1, rowBytes, file) != rowBytes) {
        *error = "PNM data ends early";
        return false;
      }
    }
    image->inBitmap = true;
    return true;
  }
  image->samples.resize(count);
  const auto scaled = [maxval](uint64_t v) {
    const uint64_t clamped = v > maxval ? maxval : v;
    return static_cast<uint8_t>((clamped * 255 + maxval / 2) / maxval);
  };
  if (text) {
    for (size_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      // P1 may run its digits together.
      int c = std::fgetc(file);
      while (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#') {
        if (c == '#') {
          while (c != EOF && c != '\n') c = std::fgetc(file);
        }
        c = std::fgetc(file);
      }
      if (c < '0' || c > '9') {
        *error = "PNM data ends early";
        return false;
      }
      if (bitmap) {
        v = static_cast<uint64_t>(c - '0');
      } else {
        while (c >= '0' && c <= '9' && v <= 65535) {
          v = v * 10 + static_cast<uint64_t>(c - '0');
          c = std::fgetc(file);
        }
      }
      image->samples[i] = bitmap ? (v != 0 ? 0 : 255) : scaled(v);
    }
    return true;
  }
  if (bitmap) {
    // Rows of bits, most significant first, padded to a byte; 1 is black.
    const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    std::vector<uint8_t> row(rowBytes);
    for (uint64_t y = 0; y < height; ++y) {
      if (std::fread(row.data(), 1, rowBytes, file) != rowBytes) {
        *error = "PNM data ends early";
        return false;
      }
      for (uint64_t x = 0; x < width; ++x) {
        const bool black = ((row[x >> 3] >> (7 - (x & 7))) & 1) != 0;
        image->samples[static_cast<size_t>(y * width + x)] = black ? 0 : 255;
      }
    }
    return true;
  }
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  if (sampleBytes == 1 && maxval == 255) {
    if (std::fread(image->samples.data(), 1, count, file) != count) {
      *error = "PNM data ends early";
      return false;
    }
    return true;
  }
  std::vector<uint8_t> raw(count * sampleBytes);
  if (std::fread(raw.data(), 1, raw.size(), file) != raw.size()) {
    *error = "PNM data ends early";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    image->samples[i] = scaled(sampleBytes == 2 ? (uint64_t{raw[2 * i]} << 8 | raw[2 * i + 1]) : raw[i]);
  }
  return true;
}

// Standard input in memory, as a stream that can be read twice.
struct StandardInput {
  std::vector<char> bytes;
  FILE* open(std::string* error) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    if (std::ferror(stdin)) {
      *error = std::strerror(errno);
      return nullptr;
    }
    if (bytes.empty()) {
      *error = "standard input is empty";
      return nullptr;
    }
    FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) *error = std::strerror(errno);
    return file;
  }
};

bool isSpace(unsigned char c) { return c == '\n' || c == ' ' || c == '\r' || c == '\t'; }

}  // namespace

bool readImage(const std::string& path, Image* image, std::string* error, BitmapHandle* rgbTarget) {
  StandardInput standardInput;
  FILE* file = path == "-" ? standardInput.open(error) : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (path != "-") *error = std::strerror(errno);
    return false;
  }
  unsigned char signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, file);
  std::rewind(file);
  bool ok = false;
  if (got == sizeof signature && png_sig_cmp(signature, 0, sizeof signature) == 0) {
    ok = readPng(file, image, error);
  } else if (got >= 3 && signature[0] == 'P' && signature[1] == '7' && isSpace(signature[2])) {
    ok = readPam(file, image, rgbTarget, error);
  } else if (got >= 3 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '6' &&
             isSpace(signature[2])) {
    ok = readPnm(file, image, rgbTarget, error);
  } else if (got >= 3 && signature[0] == 0xFF && signature[1] == 0xD8 && signature[2] == 0xFF) {
    ok = readJpeg(file, image, error);
  } else if (got >= 4 &&
             ((signature[0] == 'I' && signature[1] == 'I' && signature[2] == 42 && signature[3] == 0) ||
              (signature[0] == 'M' && signature[1] == 'M' && signature[2] == 0 && signature[3] == 42))) {
    ok = readTiff(file, image, error);
  } else {
    *error = "not an image of a known format (PNG, JPEG, TIFF, PNM or PAM)";
  }
  std::fclose(file);
  return ok;
}
