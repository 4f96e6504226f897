/*
 * Reads the same bytes twice through readImage, once with a bitmap it may fill and once without,
 * and describes any difference between the two outcomes. The input first goes into a file, because
 * the reader takes a path. Accepted images are checked for consistent sizes and then compared,
 * through the bitmap's pixels if the direct read went there and field by field otherwise. Last,
 * the bitmap is released and remaining resources are counted. The path is fixed for the process
 * and each input overwrites the file, so runs must not overlap.
 */
#include "fuzz/ImageReaderTarget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzInvariants.h"
#include "fuzz/Targets.h"
#include "hostkit/Hostkit.h"
#include "tools/psdfilter/ImageInput.h"
#include "tools/psdfilter/ResourceLimits.h"

namespace psdfuzz {
namespace {

// The length is passed in because the TIFF prefixes contain a zero byte, where strlen would stop
// early. Testing the size first keeps memcmp inside a short input.
bool startsWith(const uint8_t* data, size_t size, const char* prefix, size_t length) {
  return size >= length && std::memcmp(data, prefix, length) == 0;
}

bool isSpace(uint8_t c) { return c == '\n' || c == ' ' || c == '\r' || c == '\t'; }

// The bytes as the file the tool reads (a file of the fuzz work directory).
const std::string& writeImageFile(const uint8_t* data, size_t size) {
  static const std::string path = workDirectory() + "/input-image";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // An empty input skips fwrite and leaves an empty file. fclose is part of the test because
  // buffered bytes may only fail to reach the disk there.
  if (f == nullptr || (size != 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror("psdfuzz: writing the image");
    std::abort();
  }
  return path;
}

// The limits every command starts from, lowered to 2 Mi pixels and 1 GiB
// of memory: fax-coded TIFF and JPEG files describe millions of pixels in a
// few hundred bytes, and at the default limits one input would take
// seconds under the sanitizers. 2 Mi pixels still take the readers past
// their first band of rows (about 1 Mi pixels).
void applyToolLimits() {
  // The initialiser of a static runs once per process, so later inputs reuse the limits already
  // set. A refusal aborts, since the reads would otherwise run under limits other than these.
  static const bool applied = [] {
    std::string error;
    LimitOptions options;
    options.pixels = "2M";
    options.memory = "1G";
    if (!applyResourceLimits(options, &error)) {
      std::fprintf(stderr, "psdfuzz: %s\n", error.c_str());
      std::abort();
    }
    return true;
  }();
  (void)applied;
}

std::string sizeText(const Image& image) {
  return std::to_string(image.width) + " x " + std::to_string(image.height) + " x " +
         std::to_string(image.channels);
}

// What must hold of an image a reader accepted.
std::string checkImage(const Image& image, const BitmapHandle& bitmap) {
  // Must come before the casts below: a negative side would turn into a huge unsigned number.
  if (image.width <= 0 || image.height <= 0) return "an image of " + sizeText(image) + " was accepted";
  const uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  if (pixels > resourceLimits().pixels) return "an image of " + sizeText(image) + " passed the pixel limit";
  // Pixels live in one place only, either the bitmap or samples. Asking for the last row also
  // catches a handle that has the right sizes but no row to give.
  if (image.inBitmap) {
    if (!image.samples.empty()) return "samples beside the bitmap the image went into";
    if (bitmap.width != image.width || bitmap.height != image.height || bitmap.bitsPerPixel != 24 ||
        hostkit::bitmapRow(&bitmap, image.height - 1) == nullptr)
      return "the bitmap the image went into is not " + sizeText(image) + " at 24 bits";
    return "";
  }
  if (image.channels < 1 || image.channels > 4 || (image.indexed && image.channels != 1))
    return "an image of " + sizeText(image) + (image.indexed ? " (indexed)" : "");
  if (image.indexed && image.palette.size() > 256)
    return "a palette of " + std::to_string(image.palette.size()) + " entries";
  // One sample per channel and pixel: 3 x 2 with 4 channels needs 24, and an indexed 3 x 2 image
  // needs 6.
  if (image.samples.size() != pixels * static_cast<uint64_t>(image.channels))
    return std::to_string(image.samples.size()) + " samples in an image of " + sizeText(image);
  return "";
}

// inBitmap is not compared, as compareReads calls this only when neither image went into a bitmap.
bool sameImage(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.indexed != b.indexed ||
      a.hasResolution != b.hasResolution || a.dpiX != b.dpiX || a.dpiY != b.dpiY ||
      a.reducedFrom16 != b.reducedFrom16 || a.samples != b.samples || a.palette.size() != b.palette.size())
    return false;
  for (size_t i = 0; i < a.palette.size(); ++i) {
    const Rgba& p = a.palette[i];
    const Rgba& q = b.palette[i];
    if (p.r != q.r || p.g != q.g || p.b != q.b || p.a != q.a) return false;
  }
  return true;
}

// The bitmap read directly holds the colours of the samples read the other
// way.
bool bitmapHoldsImage(const BitmapHandle& bitmap, const Image& image) {
  // The sizes are matched first, so the loops below stay within the bitmap's rows.
  if (image.inBitmap || image.width != bitmap.width || image.height != bitmap.height) return false;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = hostkit::bitmapRow(&bitmap, y);
    for (int32_t x = 0; x < image.width; ++x) {
      const Rgba p = image.pixel(x, y);
      // Three bytes per pixel in the order red, green, blue, so x = 5 starts at byte 15.
      // checkImage has already confirmed the 24 bits.
      const uint8_t* q = row + 3 * static_cast<size_t>(x);
      // A 24-bit row has no room for alpha, so an image with any pixel that is not opaque counts
      // as a mismatch if it was read into the bitmap.
      if (p.r != q[0] || p.g != q[1] || p.b != q[2] || p.a != 255) return false;
    }
  }
  return true;
}

std::string compareReads(bool directOk, const std::string& directError, const Image& direct,
                         const BitmapHandle& bitmap, bool samplesOk, const std::string& samplesError,
                         const Image& samples) {
  // The messages must agree as well as the outcomes, so error text left by only one of two
  // successful reads is reported too.
  if (directOk != samplesOk || directError != samplesError)
    return "the reads with and without a bitmap disagree: '" + directError + "' and '" + samplesError + "'";
  // Both reads refused with the same message by now, so looking at one of them is enough.
  if (!directOk) return directError.empty() ? "a refusal without a message" : "";
  std::string problem = checkImage(direct, bitmap);
  if (problem.empty()) problem = checkImage(samples, BitmapHandle{});
  if (!problem.empty()) return problem;
  if (samples.inBitmap) return "the read without a bitmap says it filled one";
  // The reader may decline the bitmap and return samples instead; then the two images must match
  // in full, resolution and palette included.
  if (direct.inBitmap ? !bitmapHoldsImage(bitmap, samples) : !sameImage(direct, samples))
    return "the reads with and without a bitmap give different images of " + sizeText(samples);
  return "";
}

}  // namespace

ImageFormat imageFormatOf(const uint8_t* data, size_t size) {
  if (startsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  // The whitespace after the digit is required, so bytes such as "P5x" are not taken for Netpbm.
  if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && isSpace(data[2]))
    return ImageFormat::Netpbm;
  if (startsWith(data, size, "\xff\xd8\xff", 3)) return ImageFormat::Jpeg;
  // The two TIFF byte orders: "II" is little-endian and "MM" big-endian, which is why the 42 ('*')
  // changes place with the zero.
  if (startsWith(data, size, "II*\0", 4) || startsWith(data, size, "MM\0*", 4)) return ImageFormat::Tiff;
  return ImageFormat::Unknown;
}

std::string runImageReaderTarget(const uint8_t* data, size_t size) {
  applyToolLimits();
  const std::string& path = writeImageFile(data, size);
  BitmapHandle bitmap{};
  Image direct;
  std::string directError;
  const bool directOk = readImage(path, &direct, &directError, &bitmap);
  Image samples;
  std::string samplesError;
  const bool samplesOk = readImage(path, &samples, &samplesError);
  std::string problems =
      compareReads(directOk, directError, direct, bitmap, samplesOk, samplesError, samples);
  // The comparison above still reads the bitmap's pixels, and the counts below would include them,
  // so it is released exactly between the two.
  hostkit::disposeBitmap(&bitmap);
  const std::string left = leftovers();
  if (!left.empty()) problems += (problems.empty() ? "" : "; ") + left;
  if (hostkit::bitmapBytesInUse() != 0)
    problems += (problems.empty() ? "" : "; ") + std::to_string(hostkit::bitmapBytesInUse()) +
                " bytes of bitmaps left behind";
  return problems;
}

}  // namespace psdfuzz
