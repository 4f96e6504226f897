// The parallel PNG encoder: every colour type and depth, odd widths, strips
// of every size, any number of threads. The output must be one valid zlib
// stream in chunks with correct CRCs, the same bytes whatever the thread
// count, decode to the rows given, and read the same in libpng, ImageMagick
// and Pillow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFiles.h"
#include "tools/psdfilter/png/ParallelPng.h"

namespace {

// Collects the encoded bytes; fails every write from the failAt-th byte on.
class MemorySink : public PngSink {
 public:
  // The default limit of SIZE_MAX is never reached, so a sink made without an argument accepts
  // everything.
  explicit MemorySink(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  bool write(const uint8_t* data, size_t size) override {
    // A write is taken whole or refused whole: with a limit of 60 and 50 bytes held, 10 more fit
    // and 11 add nothing. The sink doesn't remember a refusal, so a smaller write after it can
    // still succeed; keeping the failure is the writer's task.
    if (bytes.size() + size > failAt_) return false;
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::vector<uint8_t> bytes;

 private:
  size_t failAt_;
};

using Rows = std::vector<std::vector<uint8_t>>;

// Samples per pixel. Grey and Palette share the default of 1, since a palette pixel stores a
// single index.
int channels(PngColour c) {
  switch (c) {
    case PngColour::GreyAlpha:
      return 2;
    case PngColour::Rgb:
      return 3;
    case PngColour::Rgba:
      return 4;
    default:
      return 1;
  }
}

// Builds a valid image description without optional chunks; tests then change single fields. A
// palette gets all 2^depth entries, so that any index of that depth is in range.
PngImage imageOf(PngColour colour, int depth, uint32_t width, uint32_t height) {
  PngImage image;
  image.colour = colour;
  image.bitDepth = depth;
  image.width = width;
  image.height = height;
  if (colour == PngColour::Palette) {
    const size_t entries = size_t{1} << depth;
    for (size_t i = 0; i < entries; ++i) {
      // The casts keep the low byte, so red wraps: entry 7 gives 259, stored as 3. Green runs from
      // 255 down to 0 without repeating, so no two entries are equal and a wrongly decoded index
      // shows as a wrong colour.
      image.palette.push_back(PngPaletteEntry{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i),
                                              static_cast<uint8_t>(i * 11 + 5)});
    }
    // Alphas for the first entries only: the rest stay opaque.
    for (size_t i = 0; i < (entries + 1) / 2; ++i) image.paletteAlpha.push_back(static_cast<uint8_t>(i * 60));
  }
  return image;
}

// Rows with runs and noise (so that both run-length and string matching
// find something), every sample in range, the unused low bits of a sub-byte
// row's last byte zero.
Rows rowsFor(const PngImage& image, uint32_t seed) {
  // The standard fixes the sequence of mt19937, so the same image and seed give the same rows
  // again. The shared-pool test relies on this to rebuild its input instead of keeping it.
  std::mt19937 random(seed);
  const size_t bytes = static_cast<size_t>(pngRowBytes(image));
  Rows rows(image.height, std::vector<uint8_t>(bytes));
  for (uint32_t y = 0; y < image.height; ++y) {
    for (size_t i = 0; i < bytes; ++i) {
      // Three draws in four repeat the byte to the left. The first byte of a row has no left
      // neighbour and is always a fresh value.
      const bool run = (random() % 4) != 0 && i > 0;
      rows[y][i] = run ? rows[y][i - 1] : static_cast<uint8_t>(random());
    }
    // Tests compare packed rows byte by byte, so the padding bits need a known value. Example: 13
    // grey pixels at 4 bits are 52 bits, 52 % 8 is 4, and the mask 0xFF << 4 cut to a byte is
    // 0xF0, which keeps the last pixel and clears the four bits after it.
    const uint64_t bits = uint64_t{image.width} * channels(image.colour) * image.bitDepth;
    if (bits % 8 != 0) rows[y][bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
    if (image.colour == PngColour::Palette && image.bitDepth == 8) {
      // Brings each index below the palette size, which must not be zero. With the 256 entries of
      // imageOf the remainder changes nothing; it matters for a shorter palette.
      for (uint8_t& b : rows[y]) b = static_cast<uint8_t>(b % image.palette.size());
    }
  }
  return rows;
}

// Runs a whole image through a writer that has no shared pool and returns what reached the sink.
// The checks are EXPECT, because ASSERT cannot be used in a function that returns a value; after a
// failure the caller gets whatever bytes were written. The sink is declared before the writer and
// so outlives it.
std::vector<uint8_t> encode(const PngImage& image, const Rows& rows, const PngEncoding& encoding) {
  MemorySink sink;
  ParallelPngWriter writer(sink);
  EXPECT_EQ(writer.begin(image, encoding), PngStatus::Ok) << writer.error();
  for (const auto& row : rows) EXPECT_EQ(writer.writeRow(row.data()), PngStatus::Ok) << writer.error();
  EXPECT_EQ(writer.finish(), PngStatus::Ok) << writer.error();
  return sink.bytes;
}

uint32_t be32(const uint8_t* p) {
  // Each byte is widened before the shift: as an int, a first byte of 0x80 or more shifted by 24
  // would not fit. Bytes 00 00 01 2C give 300.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Walks the chunks (checking every CRC and the order IHDR ... IDAT ... IEND)
// and inflates the joined image data with zlib, which checks the Adler-32;
// returns the inflated bytes.
std::vector<uint8_t> inflatedData(const std::vector<uint8_t>& png) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_GE(png.size(), 8u);
  EXPECT_EQ(std::memcmp(png.data(), signature, 8), 0);
  std::vector<uint8_t> stream;
  std::vector<std::string> types;
  size_t at = 8;
  // A chunk takes at least 12 bytes: length, type and CRC of four bytes each, around data that may
  // be empty.
  while (at + 12 <= png.size()) {
    const uint32_t length = be32(&png[at]);
    // A length that runs past the end stops the walk before anything is read there. The check of
    // the end position after the loop then reports it.
    if (at + 12 + length > png.size()) break;
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // The CRC covers the type and the data but not the length field, hence length + 4 bytes from
    // the type on. For an empty IEND that is just the four type letters.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[at + 4], length + 4));
    EXPECT_EQ(crc, be32(&png[at + 8 + length])) << type << " at " << at;
    if (type == "IDAT") stream.insert(stream.end(), &png[at + 8], &png[at + 8] + length);
    // Neighbouring chunks of one type count once, so IHDR, PLTE, IDAT, IDAT, IEND is recorded as
    // four entries. The order checks below therefore hold for any number of IDAT chunks in a row.
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "bytes after the last whole chunk";
  EXPECT_GE(types.size(), 3u);
  // A failed EXPECT does not end the function, so this guard keeps size() - 2 from wrapping round
  // on a short list.
  if (types.size() >= 3) {
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types[types.size() - 2], "IDAT") << "image data in one run of chunks, last before IEND";
    EXPECT_EQ(types.back(), "IEND");
  }
  std::vector<uint8_t> out(1 << 16);
  // The zeroed structure makes zlib use its own allocation functions; inflateInit reads those
  // fields, so they must be set before the call.
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  size_t produced = 0;
  int result = Z_OK;
  // Inflates until zlib reports something other than Z_OK: Z_STREAM_END after the checksum
  // matched, or an error for damaged or cut data, which the check below the loop reports.
  while (result == Z_OK) {
    // The buffer doubles when full, from 65536 to 131072 bytes and so on. Resizing may move it,
    // which is why next_out is computed anew from the count of bytes produced in each round.
    if (produced == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    result = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
  }
  EXPECT_EQ(result, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the zlib stream";
  inflateEnd(&z);
  out.resize(produced);
  return out;
}

// Result of a libpng read. The start values mark a read that did not finish: ok is false and
// colour is -1, which is no PNG colour type.
struct Decoded {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  int depth = 0, colour = -1;
  Rows rows;  // as stored: packed, 16-bit samples most significant byte first
};

// libpng does not allow an error handler to return, so this one keeps the message in the Decoded
// given as error pointer and jumps back to the setjmp of the reading function.
void onPngError(png_structp png, png_const_charp message) {
  static_cast<Decoded*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}
// Replaces libpng's default handler, which would print warnings to standard error.
void onPngWarning(png_structp, png_const_charp) {}

// libpng, no transformations: the rows exactly as stored.
Decoded decodeStored(const std::vector<uint8_t>& png) {
  Decoded d;
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onPngError, onPngWarning);
  png_infop info = png_create_info_struct(read);
  // fmemopen takes a pointer to non-const memory, but a stream opened with "rb" does not write to
  // it, so the cast leaves the caller's bytes unchanged.
  FILE* in = fmemopen(const_cast<uint8_t*>(png.data()), png.size(), "rb");
  // Any libpng error below lands here. The three handles are set before setjmp and not changed
  // between it and a jump, so their values can be relied on for the cleanup.
  if (setjmp(png_jmpbuf(read))) {
    png_destroy_read_struct(&read, &info, nullptr);
    std::fclose(in);
    return d;
  }
  png_init_io(read, in);
  png_read_info(read, info);
  d.width = png_get_image_width(read, info);
  d.height = png_get_image_height(read, info);
  d.depth = png_get_bit_depth(read, info);
  d.colour = png_get_color_type(read, info);
  d.rows.assign(d.height, std::vector<uint8_t>(png_get_rowbytes(read, info)));
  for (auto& row : d.rows) png_read_row(read, row.data(), nullptr);
  // Reads on through the chunks after the image data up to IEND. Because ok is set after this
  // call, it means that the whole file was read and not just its rows.
  png_read_end(read, nullptr);
  png_destroy_read_struct(&read, &info, nullptr);
  std::fclose(in);
  d.ok = true;
  return d;
}

TEST(ParallelPng, EveryColourTypeDepthAndSmallWidthDecodesToItsRows) {
  const struct {
    PngColour colour;
    int depth;
  } types[] = {
      {PngColour::Grey, 1},       {PngColour::Grey, 2},    {PngColour::Grey, 4},    {PngColour::Grey, 8},
      {PngColour::Grey, 16},      {PngColour::Palette, 1}, {PngColour::Palette, 2}, {PngColour::Palette, 4},
      {PngColour::Palette, 8},    {PngColour::Rgb, 8},     {PngColour::Rgb, 16},    {PngColour::GreyAlpha, 8},
      {PngColour::GreyAlpha, 16}, {PngColour::Rgba, 8},    {PngColour::Rgba, 16},
  };
  for (const auto& type : types) {
    // Seventeen widths take sub-byte rows through every fill of the last byte and across byte
    // boundaries: at 1 bit, width 8 fills one byte, 9 starts a second, and 17 starts a third.
    for (uint32_t width = 1; width <= 17; ++width) {
      SCOPED_TRACE("colour " + std::to_string(static_cast<int>(type.colour)) + ", depth " +
                   std::to_string(type.depth) + ", width " + std::to_string(width));
      const PngImage image = imageOf(type.colour, type.depth, width, 7);
      const Rows rows = rowsFor(image, width * 31 + static_cast<uint32_t>(type.depth));
      PngEncoding serial;
      serial.threads = 1;
      serial.stripBytes = 1;  // one row per strip: the most joins
      const std::vector<uint8_t> one = encode(image, rows, serial);
      PngEncoding parallel = serial;
      parallel.threads = 4;
      const std::vector<uint8_t> four = encode(image, rows, parallel);
      EXPECT_EQ(one, four) << "the thread count changed the output";
      // Whole-image strips: a single segment, finished at once.
      PngEncoding whole = parallel;
      whole.stripBytes = size_t{1} << 20;
      // This result is not compared with the earlier ones: another strip size may give other
      // compressed bytes. What must agree is the decoded rows, checked below for both.
      const std::vector<uint8_t> single = encode(image, rows, whole);
      for (const auto* png : {&four, &single}) {
        const std::vector<uint8_t> data = inflatedData(*png);
        // Each stored row has one filter byte in front. For 16-bit RGB at width 17 a row is 102
        // bytes, so the seven rows inflate to 7 * 103 = 721.
        EXPECT_EQ(data.size(), image.height * (pngRowBytes(image) + 1));
        const Decoded d = decodeStored(*png);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, width);
        EXPECT_EQ(d.height, image.height);
        EXPECT_EQ(d.depth, type.depth);
        // Holds because the values of PngColour are the colour type numbers of the PNG format,
        // which libpng returns. Renumbering the enumeration would break this comparison.
        EXPECT_EQ(d.colour, static_cast<int>(type.colour));
        EXPECT_EQ(d.rows, rows);
      }
    }
  }
}

TEST(ParallelPng, EveryColourTypeAsOneRowAndAsOneColumn) {
  const struct {
    PngColour colour;
    int depth;
  } types[] = {
      {PngColour::Grey, 1},       {PngColour::Grey, 2},    {PngColour::Grey, 4},    {PngColour::Grey, 8},
      {PngColour::Grey, 16},      {PngColour::Palette, 1}, {PngColour::Palette, 2}, {PngColour::Palette, 4},
      {PngColour::Palette, 8},    {PngColour::Rgb, 8},     {PngColour::Rgb, 16},    {PngColour::GreyAlpha, 8},
      {PngColour::GreyAlpha, 16}, {PngColour::Rgba, 8},    {PngColour::Rgba, 16},
  };
  for (const auto& type : types) {
    // The two extreme shapes: a single row has no row above it to predict from, and in a single
    // column each row holds just one pixel. At 1 bit, 1001 pixels leave one pixel in the last
    // byte.
    for (const auto& shape : {std::make_pair(1001u, 1u), std::make_pair(1u, 1001u)}) {
      SCOPED_TRACE("colour " + std::to_string(static_cast<int>(type.colour)) + ", depth " +
                   std::to_string(type.depth) + ", " + std::to_string(shape.first) + " x " +
                   std::to_string(shape.second));
      const PngImage image = imageOf(type.colour, type.depth, shape.first, shape.second);
      const Rows rows = rowsFor(image, shape.first + static_cast<uint32_t>(type.depth));
      PngEncoding encoding;
      encoding.stripBytes = 8;  // the column: one row per strip
      encoding.threads = 1;
      const std::vector<uint8_t> serial = encode(image, rows, encoding);
      encoding.threads = 6;
      const std::vector<uint8_t> parallel = encode(image, rows, encoding);
      EXPECT_EQ(serial, parallel);
      // Called for its checks of chunks, CRCs and the zlib stream. The returned bytes are not
      // needed, as the rows are compared through libpng.
      inflatedData(parallel);
      const Decoded d = decodeStored(parallel);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.rows, rows);
    }
  }
}

TEST(ParallelPng, EveryLevelAndStrategyJoinsIntoOneStream) {
  // Levels that match strings take the previous strip's end as their
  // dictionary; run-length and stored strips do not.
  const PngImage image = imageOf(PngColour::Rgb, 8, 301, 64);
  const Rows rows = rowsFor(image, 5);
  for (int level = 0; level <= 9; ++level) {
    for (PngStrategy strategy : {PngStrategy::Auto, PngStrategy::RunLength, PngStrategy::StringMatch}) {
      for (PngFilter filter : {PngFilter::Auto, PngFilter::None}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", strategy " +
                     std::to_string(static_cast<int>(strategy)) + ", filter " +
                     std::to_string(static_cast<int>(filter)));
        PngEncoding encoding;
        encoding.compression = level;
        encoding.strategy = strategy;
        encoding.filter = filter;
        // A row is 301 * 3 = 903 bytes and a filter byte, so a strip of this size spans about
        // three rows and the 64 rows give many joins between strips.
        encoding.stripBytes = 3000;  // a few rows per strip
        encoding.threads = 1;
        const std::vector<uint8_t> serial = encode(image, rows, encoding);
        encoding.threads = 3;
        const std::vector<uint8_t> parallel = encode(image, rows, encoding);
        EXPECT_EQ(serial, parallel);
        inflatedData(parallel);
        const Decoded d = decodeStored(parallel);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rows, rows);
      }
    }
  }
}

TEST(ParallelPng, OneRowOneColumnAndMoreThreadsThanRows) {
  const struct {
    uint32_t width, height;
    int threads;
    size_t stripBytes;
  } cases[] = {
      {5000, 1, 8, 256 * 1024},  // one row: one strip, however many threads
      {1, 5000, 8, 16},          // one column: thousands of one-row strips
      {1, 5000, 8, 256 * 1024},  // one column in one strip
      {40, 3, 16, 1},            // more threads than rows
      {40, 3, 0, 1},             // the default: one per hardware thread
      {7, 600, 100000, 1},       // far more threads than are ever started
      {7, 600, 4, SIZE_MAX},     // a strip size beyond any image
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                 std::to_string(c.threads) + " threads");
    const PngImage image = imageOf(PngColour::Rgba, 8, c.width, c.height);
    const Rows rows = rowsFor(image, c.width + c.height);
    PngEncoding encoding;
    encoding.threads = c.threads;
    // The sizes run from 1 to SIZE_MAX. A calculation that added to the largest before dividing
    // would wrap round to a tiny strip, or to none.
    encoding.stripBytes = c.stripBytes;
    const std::vector<uint8_t> png = encode(image, rows, encoding);
    inflatedData(png);
    const Decoded d = decodeStored(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rows, rows);
    // Strip size stays as it was, since the promise of equal bytes is about the number of threads
    // and not about the size of the strips.
    encoding.threads = 1;
    EXPECT_EQ(encode(image, rows, encoding), png);
  }
}

TEST(ParallelPng, LittleEndianSamplesAreStoredMostSignificantByteFirst) {
  PngImage image = imageOf(PngColour::Rgb, 16, 9, 4);
  const Rows rows = rowsFor(image, 77);
  // Set after the rows were made, so the same bytes are now declared to be least significant byte
  // first: a pair 34 12 means 0x1234 and must be stored as 12 34. The expected rows are therefore
  // the input with each pair swapped.
  image.littleEndianSamples = true;
  PngEncoding encoding;
  encoding.threads = 2;
  encoding.stripBytes = 1;
  const Decoded d = decodeStored(encode(image, rows, encoding));
  ASSERT_TRUE(d.ok) << d.error;
  Rows swapped = rows;
  for (auto& row : swapped) {
    for (size_t i = 0; i + 1 < row.size(); i += 2) std::swap(row[i], row[i + 1]);
  }
  EXPECT_EQ(d.rows, swapped);
}

TEST(ParallelPng, DensityAndTransparencyChunks) {
  PngImage image = imageOf(PngColour::Rgb, 16, 3, 2);
  image.hasDensity = true;
  // The two densities differ so that swapped axes would show. The third value selects the metre as
  // unit, as the check of the unit below confirms.
  image.density = PngPixelDensity{11811, 5906, true};
  image.hasTransparentColour = true;
  // Three different samples reveal swapped channels, and they reveal swapped bytes too: 1 would
  // come back as 256. 65535 is the largest 16-bit sample.
  image.transparentColour[0] = 1;
  image.transparentColour[1] = 65535;
  image.transparentColour[2] = 300;
  const std::vector<uint8_t> png = encode(image, rowsFor(image, 1), PngEncoding());
  Decoded d;
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onPngError, onPngWarning);
  png_infop info = png_create_info_struct(read);
  FILE* in = fmemopen(const_cast<uint8_t*>(png.data()), png.size(), "rb");
  png_uint_32 x = 0, y = 0;
  // These start values differ from the expected ones, so a read that stops early also fails the
  // comparisons at the end.
  int unit = -1;
  png_color_16 key{};
  // An error jumps to the else branch, and both paths then go on to the one cleanup below.
  if (setjmp(png_jmpbuf(read)) == 0) {
    png_init_io(read, in);
    png_read_info(read, info);
    EXPECT_EQ(png_get_pHYs(read, info, &x, &y, &unit), PNG_INFO_pHYs);
    png_color_16p stored = nullptr;
    int keys = 0;
    // The key of an RGB image comes through the colour pointer. The first pointer argument would
    // receive palette alphas, which this image does not have.
    EXPECT_EQ(png_get_tRNS(read, info, nullptr, &keys, &stored), PNG_INFO_tRNS);
    if (stored != nullptr) key = *stored;  // it lives in the read structures
  } else {
    ADD_FAILURE() << d.error;
  }
  png_destroy_read_struct(&read, &info, nullptr);
  std::fclose(in);
  EXPECT_EQ(x, 11811u);
  EXPECT_EQ(y, 5906u);
  EXPECT_EQ(unit, PNG_RESOLUTION_METER);
  EXPECT_EQ(key.red, 1);
  EXPECT_EQ(key.green, 65535);
  EXPECT_EQ(key.blue, 300);
}

// Every pixel as 16-bit RGBA, samples scaled to the full range (v × 65535 /
// (2^depth − 1), exact for every PNG depth), palette and transparency
// applied: what a reader that expands everything must see.
std::vector<uint16_t> expectedRgba(const PngImage& image, const Rows& rows) {
  std::vector<uint16_t> out;
  const int n = channels(image.colour);
  const uint32_t maxValue = (1u << image.bitDepth) - 1;
  for (const auto& row : rows) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t s[4] = {0, 0, 0, 0};
      for (int c = 0; c < n; ++c) {
        const uint64_t index = uint64_t{x} * n + c;
        if (image.bitDepth == 16) {
          s[c] = (uint32_t{row[index * 2]} << 8) | row[index * 2 + 1];
        } else {
          const uint64_t bit = index * image.bitDepth;
          // Samples are packed from the high bits down. Example at 2 bits: sample 5 starts at bit
          // 10, which is byte 1 with a shift of 8 - 2 - 2 = 4; if that byte is 0xB4, the shift
          // gives 0x0B and the mask 3 leaves 3.
          s[c] = (row[bit / 8] >> (8 - image.bitDepth - bit % 8)) & maxValue;
        }
      }
      // The division leaves no remainder at PNG's depths: 65535, 21845, 4369, 257 and 1 for 1, 2,
      // 4, 8 and 16 bits. The largest sample thus becomes exactly 65535.
      const uint32_t scale = 65535 / maxValue;
      uint32_t rgba[4] = {0, 0, 0, 0};  // every colour type sets all four below
      switch (image.colour) {
        case PngColour::Palette: {
          // The index is used unscaled and must lie inside the palette, which rowsFor provides.
          // Palette colours are 8-bit at any index depth, hence the fixed factor: 0xAB * 257 is
          // 0xABAB.
          const PngPaletteEntry& e = image.palette[s[0]];
          rgba[0] = e.red * 257u;
          rgba[1] = e.green * 257u;
          rgba[2] = e.blue * 257u;
          // An index past the end of the alpha list is opaque, as the PNG format lays down for a
          // shortened tRNS chunk.
          rgba[3] = s[0] < image.paletteAlpha.size() ? image.paletteAlpha[s[0]] * 257u : 65535u;
          break;
        }
        case PngColour::Grey:
          rgba[0] = rgba[1] = rgba[2] = s[0] * scale;
          // The key is compared with the raw sample, before scaling, because a PNG stores it at
          // the depth of the image.
          rgba[3] = image.hasTransparentColour && s[0] == image.transparentColour[0] ? 0 : 65535;
          break;
        case PngColour::GreyAlpha:
          rgba[0] = rgba[1] = rgba[2] = s[0] * scale;
          rgba[3] = s[1] * scale;
          break;
        case PngColour::Rgb:
          for (int c = 0; c < 3; ++c) rgba[c] = s[c] * scale;
          rgba[3] = image.hasTransparentColour && s[0] == image.transparentColour[0] &&
                            s[1] == image.transparentColour[1] && s[2] == image.transparentColour[2]
                        ? 0
                        : 65535;
          break;
        case PngColour::Rgba:
          for (int c = 0; c < 4; ++c) rgba[c] = s[c] * scale;
          break;
      }
      for (uint32_t v : rgba) out.push_back(static_cast<uint16_t>(v));
    }
  }
  return out;
}

// libpng with every expansion: palette and low depths to 8 bits, then
// everything to 16-bit RGBA.
std::vector<uint16_t> libpngRgba(const std::vector<uint8_t>& png) {
  Decoded d;
  std::vector<uint16_t> out;
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onPngError, onPngWarning);
  png_infop info = png_create_info_struct(read);
  FILE* in = fmemopen(const_cast<uint8_t*>(png.data()), png.size(), "rb");
  if (setjmp(png_jmpbuf(read)) == 0) {
    png_init_io(read, in);
    png_read_info(read, info);
    png_set_expand(read);
    png_set_expand_16(read);
    png_set_gray_to_rgb(read);
    // Adds an opaque alpha where the image has none. Alpha of its own, or made from a transparency
    // chunk by png_set_expand, is kept.
    png_set_add_alpha(read, 0xFFFF, PNG_FILLER_AFTER);
    // Must follow the requests above and come before png_get_rowbytes, which from then on gives
    // the size of the expanded row. Otherwise the buffer would be sized for the stored row and be
    // too small.
    png_read_update_info(read, info);
    const uint32_t width = png_get_image_width(read, info);
    const uint32_t height = png_get_image_height(read, info);
    EXPECT_EQ(png_get_rowbytes(read, info), width * 8u);
    std::vector<uint8_t> row(png_get_rowbytes(read, info));
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(read, row.data(), nullptr);
      for (size_t i = 0; i + 1 < row.size(); i += 2)
        out.push_back(static_cast<uint16_t>((row[i] << 8) | row[i + 1]));
    }
    png_read_end(read, nullptr);
  } else {
    ADD_FAILURE() << "libpng: " << d.error;
  }
  png_destroy_read_struct(&read, &info, nullptr);
  std::fclose(in);
  return out;
}

// Returns a shell command's standard output and expects exit status 0. Callers do their own
// quoting. If the pipe cannot be opened the result is empty, and the caller's comparison fails.
std::vector<uint8_t> commandOutput(const std::string& command) {
  std::vector<uint8_t> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(ParallelPng, LibpngImageMagickAndPillowReadTheSamePixels) {
  struct Case {
    PngColour colour;
    int depth;
    bool transparentColour;
  };
  const Case cases[] = {
      {PngColour::Grey, 1, false},       {PngColour::Grey, 4, true},     {PngColour::Grey, 8, true},
      {PngColour::Grey, 16, false},      {PngColour::Palette, 1, false}, {PngColour::Palette, 2, false},
      {PngColour::Palette, 4, false},    {PngColour::Palette, 8, false}, {PngColour::GreyAlpha, 8, false},
      {PngColour::GreyAlpha, 16, false}, {PngColour::Rgb, 8, true},      {PngColour::Rgb, 16, false},
      {PngColour::Rgba, 8, false},       {PngColour::Rgba, 16, false},
  };
  const std::string dir = psdtest::makePrivateDirectory("parallel-png");
  for (const Case& c : cases) {
    const std::string name =
        "colour " + std::to_string(static_cast<int>(c.colour)) + ", depth " + std::to_string(c.depth);
    SCOPED_TRACE(name);
    PngImage image = imageOf(c.colour, c.depth, 13, 40);
    const Rows rows = rowsFor(image, static_cast<uint32_t>(c.depth) * 7 + static_cast<uint32_t>(c.colour));
    if (c.transparentColour) {
      // The first pixel's colour: at least one pixel turns transparent.
      image.hasTransparentColour = true;
      // Only the colour of the first pixel is used here, so it does not matter that the key is not
      // filled in yet: the key affects alpha alone.
      const std::vector<uint16_t> first = expectedRgba(image, {rows[0]});
      const uint32_t maxValue = (1u << c.depth) - 1;
      // Dividing by the scale undoes the widening: a 4-bit grey of 9 became 39321, and 39321 /
      // 4369 is 9 again. Grey yields the same value for all three elements.
      for (int i = 0; i < 3; ++i)
        image.transparentColour[i] = static_cast<uint16_t>(first[i] / (65535 / maxValue));
    }
    PngEncoding encoding;
    encoding.threads = 4;
    encoding.stripBytes = 50;
    const std::vector<uint8_t> png = encode(image, rows, encoding);
    // Colour and depth together name each case once, so no case overwrites the file of another.
    const std::string path =
        dir + "/case-" + std::to_string(static_cast<int>(c.colour)) + "-" + std::to_string(c.depth) + ".png";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(png.data(), 1, png.size(), out);
    std::fclose(out);

    const std::vector<uint16_t> expected = expectedRgba(image, rows);
    EXPECT_EQ(libpngRgba(png), expected) << "libpng";

    // ImageMagick: 16-bit RGBA, most significant byte first.
    const std::vector<uint8_t> magick = commandOutput("convert '" + path + "' -depth 16 -endian MSB rgba:-");
    std::vector<uint16_t> magick16;
    for (size_t i = 0; i + 1 < magick.size(); i += 2)
      magick16.push_back(static_cast<uint16_t>((magick[i] << 8) | magick[i + 1]));
    EXPECT_EQ(magick16, expected) << "ImageMagick";

    // Pillow: 8-bit RGBA (it reduces 16-bit colour to its high bytes);
    // 16-bit grey it keeps whole, as 32-bit integers.
    std::vector<uint8_t> expected8;
    // The high byte is the exact 8-bit value for depths up to 8, because the sample was widened by
    // repetition: 0xABAB gives 0xAB, and a 4-bit 9 is 0x9999 and gives 0x99.
    for (uint16_t v : expected) expected8.push_back(static_cast<uint8_t>(v >> 8));
    if (c.depth == 16 && (c.colour == PngColour::Grey)) {
      const std::vector<uint8_t> pillow = commandOutput(
          "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
          "sys.stdout.buffer.write(im.convert(\"I\").tobytes(\"raw\", \"I;16B\"))' '" +
          path + "'");
      std::vector<uint16_t> grey;
      // Takes the first of each four values. Grey fills red, green and blue alike, and the 16-bit
      // grey case has no transparent colour, so nothing is lost by leaving out the rest.
      for (size_t i = 0; i < expected.size(); i += 4) grey.push_back(expected[i]);
      std::vector<uint16_t> got;
      for (size_t i = 0; i + 1 < pillow.size(); i += 2)
        got.push_back(static_cast<uint16_t>((pillow[i] << 8) | pillow[i + 1]));
      EXPECT_EQ(got, grey) << "Pillow";
    } else {
      std::vector<uint8_t> pillow = commandOutput(
          "/usr/bin/python3 -c 'import sys; from PIL import Image; "
          "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' '" +
          path + "'");
      if (c.colour == PngColour::Grey && c.depth < 8 && c.transparentColour) {
        // Pillow (9.4) makes no pixel transparent through the key of a grey
        // image below 8 bits, where libpng and ImageMagick do: its colours
        // must still match.
        ASSERT_EQ(pillow.size(), expected8.size());
        // Overwrites the alpha bytes at 3, 7, 11 and so on with the expected ones, leaving the
        // colours to be compared. The size check before it keeps both indexes in range.
        for (size_t i = 3; i < pillow.size(); i += 4) pillow[i] = expected8[i];
      }
      EXPECT_EQ(pillow, expected8) << "Pillow";
    }
  }
}

TEST(ParallelPng, AFailingSinkGivesAFailedStatus) {
  const PngImage image = imageOf(PngColour::Rgb, 8, 200, 300);
  const Rows rows = rowsFor(image, 9);
  PngEncoding encoding;
  encoding.stripBytes = 2000;
  // Measured once with the default thread count, yet valid for both counts below, since the
  // encoded size does not depend on threads.
  const size_t whole = encode(image, rows, encoding).size();
  for (int threads : {1, 4}) {
    // In the signature, in the first IDAT, in the middle, in the end chunk.
    for (size_t failAt : {size_t{0}, size_t{60}, whole / 2, whole - 6}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, failing at byte " + std::to_string(failAt));
      MemorySink sink(failAt);
      ParallelPngWriter writer(sink);
      encoding.threads = threads;
      PngStatus status = writer.begin(image, encoding);
      for (const auto& row : rows) {
        // A failure may surface late, because strips can still be in work when writeRow returns.
        // The loop may thus end early or run through with Ok; both are accepted.
        if (status != PngStatus::Ok) break;
        status = writer.writeRow(row.data());
      }
      // Called even if begin failed, as it does when the first byte is refused. Whatever the rows
      // reported, finish must give the failure.
      const PngStatus end = writer.finish();
      EXPECT_EQ(end, PngStatus::WriteFailed);
      EXPECT_TRUE(status == PngStatus::Ok || status == PngStatus::WriteFailed);
      EXPECT_FALSE(writer.error().empty());
      EXPECT_LE(sink.bytes.size(), failAt);
      // Later rows keep the failure.
      EXPECT_EQ(writer.writeRow(rows[0].data()), PngStatus::WriteFailed);
    }
  }
  // A full device, through a file descriptor.
  const int full = open("/dev/full", O_WRONLY);
  // Where the system has no such device, this part is skipped.
  if (full >= 0) {
    DescriptorPngSink sink(full);
    ParallelPngWriter writer(sink);
    encoding.threads = 4;
    PngStatus status = writer.begin(image, encoding);
    for (size_t y = 0; y < rows.size() && status == PngStatus::Ok; ++y)
      status = writer.writeRow(rows[y].data());
    EXPECT_EQ(writer.finish(), PngStatus::WriteFailed);
    close(full);
  }
}

TEST(ParallelPng, RefusesWhatPngCannotHoldAndWrongRowCounts) {
  struct Case {
    const char* what;
    PngImage image;
  };
  std::vector<Case> cases;
  // Starts from a small image built by imageOf and lets the callback make it unacceptable. The
  // generic parameter lets each case pass its own lambda.
  auto add = [&cases](const char* what, PngColour colour, int depth, auto change) {
    PngImage image = imageOf(colour, depth, 4, 4);
    change(image);
    cases.push_back(Case{what, image});
  };
  // Starts as grey because imageOf would build 65536 palette entries for a palette of this depth.
  add("palette at 16 bits", PngColour::Grey, 16, [](PngImage& i) { i.colour = PngColour::Palette; });
  add("RGB at 4 bits", PngColour::Rgb, 8, [](PngImage& i) { i.bitDepth = 4; });
  add("grey alpha at 1 bit", PngColour::GreyAlpha, 8, [](PngImage& i) { i.bitDepth = 1; });
  add("depth 3", PngColour::Grey, 8, [](PngImage& i) { i.bitDepth = 3; });
  add("zero width", PngColour::Rgb, 8, [](PngImage& i) { i.width = 0; });
  add("zero height", PngColour::Rgb, 8, [](PngImage& i) { i.height = 0; });
  // One more than the largest width PNG allows, 2^31 - 1.
  add("width 2^31", PngColour::Grey, 8, [](PngImage& i) { i.width = 0x80000000u; });
  // This width is legal in PNG, but at 8 bytes a pixel a row would take almost 16 GiB, so the
  // encoder's own limit on row size refuses it.
  add("rows over 1 GiB", PngColour::Rgba, 16, [](PngImage& i) { i.width = 0x7FFFFFFFu; });
  add("empty palette", PngColour::Palette, 4, [](PngImage& i) {
    i.palette.clear();
    i.paletteAlpha.clear();
  });
  // Two bits can address four entries, so a fifth could never be used.
  add("5 entries at 2 bits", PngColour::Palette, 2, [](PngImage& i) { i.palette.resize(5); });
  add("more alphas than entries", PngColour::Palette, 2, [](PngImage& i) { i.paletteAlpha.resize(5); });
  add("palette on RGB", PngColour::Rgb, 8, [](PngImage& i) { i.palette.resize(3); });
  add("grey key out of range", PngColour::Grey, 4, [](PngImage& i) {
    i.hasTransparentColour = true;
    // Four-bit samples end at 15, so 16 is the first key that no pixel could match.
    i.transparentColour[0] = 16;
  });
  add("key with alpha", PngColour::Rgba, 8, [](PngImage& i) { i.hasTransparentColour = true; });
  add("zero density", PngColour::Rgb, 8, [](PngImage& i) {
    i.hasDensity = true;
    // Zero on one axis is enough for a refusal.
    i.density = {0, 1, true};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    ParallelPngWriter writer(sink);
    EXPECT_EQ(writer.begin(c.image), PngStatus::InvalidImage);
    // The image is checked before the signature goes out, so a refused image leaves the sink
    // untouched.
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_FALSE(writer.error().empty());
  }
  const PngImage image = imageOf(PngColour::Grey, 8, 4, 2);
  const std::vector<uint8_t> row(4, 7);
  // Each entry changes one field of an acceptable setting: compression below 0 and above 9, a
  // negative thread count (0 is valid and means the default), and a strip size of 0.
  for (const auto& bad : {PngEncoding{-1, 0, PngFilter::Auto, PngStrategy::Auto, 1},
                          PngEncoding{10, 0, PngFilter::Auto, PngStrategy::Auto, 1},
                          PngEncoding{1, -2, PngFilter::Auto, PngStrategy::Auto, 1},
                          PngEncoding{1, 0, PngFilter::Auto, PngStrategy::Auto, 0}}) {
    MemorySink sink;
    ParallelPngWriter writer(sink);
    EXPECT_EQ(writer.begin(image, bad), PngStatus::InvalidEncoding);
  }
  {
    MemorySink sink;
    ParallelPngWriter writer(sink);
    EXPECT_EQ(writer.writeRow(row.data()), PngStatus::NotStarted);
    EXPECT_EQ(writer.finish(), PngStatus::NotStarted);
  }
  // Row counting must give the same statuses whether strips are encoded on the calling thread or
  // on others.
  for (int threads : {1, 2}) {
    PngEncoding encoding;
    encoding.threads = threads;
    encoding.stripBytes = 1;
    MemorySink sink;
    ParallelPngWriter writer(sink);
    ASSERT_EQ(writer.begin(image, encoding), PngStatus::Ok);
    EXPECT_EQ(writer.writeRow(row.data()), PngStatus::Ok);
    EXPECT_EQ(writer.finish(), PngStatus::MissingRows);
    // A writer can begin again after a failed finish, and the earlier MissingRows is forgotten.
    // The sink is not emptied in between, which does no harm as only statuses are checked here.
    ASSERT_EQ(writer.begin(image, encoding), PngStatus::Ok);
    EXPECT_EQ(writer.writeRow(row.data()), PngStatus::Ok);
    EXPECT_EQ(writer.writeRow(row.data()), PngStatus::Ok);
    // The image is two rows high, so the third is refused, and finish repeats that status instead
    // of reporting success.
    EXPECT_EQ(writer.writeRow(row.data()), PngStatus::TooManyRows);
    EXPECT_EQ(writer.finish(), PngStatus::TooManyRows);
  }
}

TEST(ParallelPng, AbandonedWriterStopsItsThreads) {
  // Destroyed mid-image with strips queued: the threads end, nothing leaks
  // (checked by the sanitizer build).
  const PngImage image = imageOf(PngColour::Rgba, 8, 500, 400);
  const Rows rows = rowsFor(image, 3);
  MemorySink sink;
  {
    // The inner scope destroys the writer while the sink still exists. When the sink is read
    // afterwards, no encoding thread can still be writing to it.
    ParallelPngWriter writer(sink);
    PngEncoding encoding;
    encoding.threads = 8;
    encoding.stripBytes = 1;
    ASSERT_EQ(writer.begin(image, encoding), PngStatus::Ok);
    for (size_t y = 0; y < rows.size() / 2; ++y) ASSERT_EQ(writer.writeRow(rows[y].data()), PngStatus::Ok);
  }
  // More than the 8-byte signature arrived, so the writer had really started its output before it
  // was dropped.
  EXPECT_GT(sink.bytes.size(), 8u);
}

TEST(ParallelPng, WritersSharingAPoolGiveTheBytesOfSerialWriters) {
  // Images of different shapes and settings (run-length at level 1, string
  // matching with dictionaries at level 6, stored at 0) encoded at once on
  // one pool of three threads, some writers abandoned or failing half way:
  // every finished image is the one-thread encoder's byte for byte, and the
  // pool serves writers after the others have gone.
  struct Job {
    PngColour colour;
    int depth;
    uint32_t width;
    uint32_t height;
    int compression;
  };
  const Job jobs[] = {{PngColour::Rgba, 8, 301, 257, 1},    {PngColour::Rgb, 16, 97, 120, 6},
                      {PngColour::Grey, 1, 33, 400, 1},     {PngColour::Palette, 4, 50, 90, 9},
                      {PngColour::GreyAlpha, 8, 1, 700, 0}, {PngColour::Rgb, 8, 640, 64, 1}};
  // Declared outside the rounds and before all writers, so it outlives them. The second round
  // shows that abandoned and failed writers of the first left it usable.
  PngWorkerPool pool(3);
  ASSERT_EQ(pool.threads(), 3);
  for (int round = 0; round < 2; ++round) {
    // Sized in advance: each thread assigns its own element and the outer vector never grows, so
    // no lock is needed.
    std::vector<std::vector<uint8_t>> pooled(std::size(jobs));
    std::vector<std::thread> writers;
    for (size_t j = 0; j < std::size(jobs); ++j) {
      // The index is captured by value because the loop changes it while threads run; the rest is
      // shared by reference and stays alive until the joins. A failed ASSERT leaves just this
      // lambda, so its element stays empty and the comparison below fails too.
      writers.emplace_back([&, j] {
        const Job& job = jobs[j];
        const PngImage image = imageOf(job.colour, job.depth, job.width, job.height);
        const Rows rows = rowsFor(image, static_cast<uint32_t>(j + 1));
        PngEncoding encoding;
        encoding.compression = job.compression;
        encoding.stripBytes = 1500;
        MemorySink sink;
        ParallelPngWriter writer(sink, &pool);
        ASSERT_EQ(writer.begin(image, encoding), PngStatus::Ok);
        EXPECT_GE(writer.threads(), 2);  // on the pool, not the calling thread
        for (const auto& row : rows) ASSERT_EQ(writer.writeRow(row.data()), PngStatus::Ok);
        ASSERT_EQ(writer.finish(), PngStatus::Ok) << writer.error();
        pooled[j] = sink.bytes;
      });
    }
    // Beside them: a writer dropped with strips queued, and one whose sink fails.
    writers.emplace_back([&] {
      const PngImage image = imageOf(PngColour::Rgba, 8, 500, 400);
      const Rows rows = rowsFor(image, 77);
      MemorySink sink;
      PngEncoding encoding;
      encoding.stripBytes = 1;
      ParallelPngWriter writer(sink, &pool);
      ASSERT_EQ(writer.begin(image, encoding), PngStatus::Ok);
      for (size_t y = 0; y < rows.size() / 2; ++y) ASSERT_EQ(writer.writeRow(rows[y].data()), PngStatus::Ok);
    });
    writers.emplace_back([&] {
      const PngImage image = imageOf(PngColour::Rgb, 8, 200, 300);
      const Rows rows = rowsFor(image, 78);
      MemorySink sink(5000);
      PngEncoding encoding;
      encoding.stripBytes = 2000;
      ParallelPngWriter writer(sink, &pool);
      PngStatus status = writer.begin(image, encoding);
      for (size_t y = 0; y < rows.size() && status == PngStatus::Ok; ++y)
        status = writer.writeRow(rows[y].data());
      EXPECT_EQ(writer.finish(), PngStatus::WriteFailed);
      EXPECT_LE(sink.bytes.size(), 5000u);
    });
    // All threads must have ended before the results are read and before the variables they refer
    // to go out of scope.
    for (std::thread& t : writers) t.join();
    for (size_t j = 0; j < std::size(jobs); ++j) {
      const Job& job = jobs[j];
      const PngImage image = imageOf(job.colour, job.depth, job.width, job.height);
      PngEncoding serial;
      serial.compression = job.compression;
      serial.stripBytes = 1500;
      serial.threads = 1;
      // Rebuilds the rows from the same seed, j + 1, and uses the same compression and strip size,
      // so that the pool is the one difference between the two encodings.
      EXPECT_EQ(pooled[j], encode(image, rowsFor(image, static_cast<uint32_t>(j + 1)), serial))
          << "round " << round << ", image " << j;
    }
  }
}

}  // namespace
