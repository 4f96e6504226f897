// readTiff: libtiff reads from the stream through client callbacks (so that
// standard input in memory works as a file does) and delivers the first
// image as 8-bit samples (grey or RGB, with alpha where the file has
// extra samples), top row first, decoded in bands of rows.
#include "tools/psdfilter/TiffInput.h"

#include "tools/psdfilter/ResourceLimits.h"

#if defined(PSD_HAVE_TIFF)
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t MAX_IMAGE_SAMPLES = uint64_t{1} << 31;

thread_local std::string lastTiffError;

void onTiffError(const char*, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  lastTiffError = text;
}

void onTiffWarning(const char*, const char*, va_list) {}

FILE* streamOf(thandle_t handle) { return static_cast<FILE*>(handle); }

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<size_t>(size), streamOf(handle)));
}
tmsize_t writeBytes(thandle_t, void*, tmsize_t) { return 0; }
toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
  if (offset > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
  if (fseeko(streamOf(handle), static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(streamOf(handle)));
}
int closeNothing(thandle_t) { return 0; }
toff_t sizeOf(thandle_t handle) {
  FILE* file = streamOf(handle);
  const off_t here = ftello(file);
  fseeko(file, 0, SEEK_END);
  const off_t end = ftello(file);
  fseeko(file, here, SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

}  // namespace

bool readTiff(FILE* file, Image* image, std::string* error) {
  TIFFSetErrorHandler(onTiffError);
  TIFFSetWarningHandler(onTiffWarning);
  lastTiffError.clear();
  TIFF* tiff = TIFFClientOpen("input", "rm", file, readBytes, writeBytes, seekTo, closeNothing, sizeOf,
                              mapNothing, unmapNothing);
  if (tiff == nullptr) {
    *error = "cannot read TIFF: " + (lastTiffError.empty() ? std::string("not a TIFF file") : lastTiffError);
    return false;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samplesPerPixel = 1;
  uint16_t bitsPerSample = 1;
  uint16_t extraCount = 0;
  const uint16_t* extraTypes = nullptr;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  uint16_t photometric = PHOTOMETRIC_RGB;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      uint64_t{width} * height > MAX_IMAGE_SAMPLES / 4) {
    TIFFClose(tiff);
    *error = "cannot read TIFF: bad or too large size";
    return false;
  }
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    samplesPerPixel - extraCount == 1;
  const bool alpha = extraCount > 0;
  // libtiff's RGBA interface delivers colours premultiplied by alpha,
  // unassociated alpha included.
  const bool associated = alpha;
  const size_t channels = (grey ? 1u : 3u) + (alpha ? 1u : 0u);
  // Bands of rows: the first about 2^20 pixels, each later one as tall as
  // all before it, so that a header's size is held only as its data is
  // decoded. The largest band is at most half the image.
  const uint32_t firstBand = std::max<uint32_t>(1, (uint32_t{1} << 20) / width);
  const uint32_t largestBand = std::min(height, std::max(firstBand, height / 2 + 1));
  // libtiff's own buffer for one strip or tile (one per plane for separate
  // planes) comes from the header's sample count and strip height, which a
  // small file can set to tens of gigabytes: it counts against the limit.
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  const uint64_t codecBlock = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  const uint64_t codecBytes =
      planar == PLANARCONFIG_SEPARATE ? saturatingProduct(codecBlock, samplesPerPixel) : codecBlock;
  std::string limitError;
  // The samples, the decoded pixels of the largest band and libtiff's buffer.
  if (!withinImageLimits(
          width, height,
          saturatingSum(uint64_t{width} * height * channels + uint64_t{width} * largestBand * 4, codecBytes),
          &limitError)) {
    TIFFClose(tiff);
    *error = "cannot read TIFF: " + limitError;
    return false;
  }
  char message[1024] = "";
  TIFFRGBAImage rgba;
  if (TIFFRGBAImageOK(tiff, message) == 0 || TIFFRGBAImageBegin(&rgba, tiff, 0, message) == 0) {
    TIFFClose(tiff);
    *error = std::string("cannot read TIFF: ") + (message[0] != '\0'      ? message
                                                  : lastTiffError.empty() ? "unsupported layout"
                                                                          : lastTiffError.c_str());
    return false;
  }
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  // libtiff turns each band upside down (in itself) for a file stored
  // bottom row first.
  const bool bottomFirst =
      rgba.orientation == ORIENTATION_BOTLEFT || rgba.orientation == ORIENTATION_BOTRIGHT ||
      rgba.orientation == ORIENTATION_LEFTBOT || rgba.orientation == ORIENTATION_RIGHTBOT;
  const size_t rowSamples = size_t{width} * channels;
  std::vector<uint32_t> pixels;
  std::vector<uint8_t>& samples = image->samples;
  samples.clear();
  bool ok = true;
  for (uint32_t done = 0; ok && done < height;) {
    const uint32_t rows = std::min(height - done, std::max(firstBand, done));
    pixels.resize(size_t{width} * rows);
    rgba.row_offset = static_cast<int>(done);
    rgba.col_offset = 0;
    if (TIFFRGBAImageGet(&rgba, pixels.data(), width, rows) == 0) {
      ok = false;
      break;
    }
    // The band's rows in the file's order after those before it.
    samples.reserve(samples.size() + rowSamples * rows);
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t* in = &pixels[size_t{width} * (bottomFirst ? rows - 1 - r : r)];
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t p = in[x];
        const uint8_t a = static_cast<uint8_t>(TIFFGetA(p));
        // The image holds colours as they are without alpha.
        const auto straight = [associated, a](uint32_t c) {
          if (!associated || a == 255) return static_cast<uint8_t>(c);
          if (a == 0) return uint8_t{0};
          const uint32_t v = (c * 255 + a / 2u) / a;
          return static_cast<uint8_t>(v > 255 ? 255 : v);
        };
        samples.push_back(straight(TIFFGetR(p)));
        if (!grey) {
          samples.push_back(straight(TIFFGetG(p)));
          samples.push_back(straight(TIFFGetB(p)));
        }
        if (alpha) samples.push_back(a);
      }
    }
    done += rows;
  }
  TIFFRGBAImageEnd(&rgba);
  if (!ok) {
    TIFFClose(tiff);
    samples.clear();
    samples.shrink_to_fit();
    *error =
        "cannot read TIFF: " + (lastTiffError.empty() ? std::string("unsupported layout") : lastTiffError);
    return false;
  }
  if (bottomFirst) {
    for (size_t top = 0, bottom = height - 1u; top < bottom; ++top, --bottom)
      std::swap_ranges(samples.begin() + static_cast<std::ptrdiff_t>(top * rowSamples),
                       samples.begin() + static_cast<std::ptrdiff_t>((top + 1) * rowSamples),
                       samples.begin() + static_cast<std::ptrdiff_t>(bottom * rowSamples));
  }
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = static_cast<int>(channels);
  image->reducedFrom16 = bitsPerSample > 8;
  float resolutionX = 0;
  float resolutionY = 0;
  uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolutionX) != 0 &&
      TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resolutionY) != 0 && resolutionX > 0 && resolutionY > 0 &&
      resolutionX < 1e6f && resolutionY < 1e6f) {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) {
      const float perInch = unit == RESUNIT_INCH ? 1.0f : 2.54f;
      image->hasResolution = true;
      image->dpiX = static_cast<int32_t>(resolutionX * perInch + 0.5f);
      image->dpiY = static_cast<int32_t>(resolutionY * perInch + 0.5f);
    }
  }
  TIFFClose(tiff);
  return true;
}

#else

bool readTiff(FILE*, Image*, std::string* error) {
  *error = "TIFF input was not built in (libtiff missing)";
  return false;
}

#endif
