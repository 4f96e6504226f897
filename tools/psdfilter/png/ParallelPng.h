// A streaming PNG encoder that deflates on several threads.
//
// Rows arrive one at a time in image order and are copied into strips of a
// few hundred KiB; each strip is filtered and deflated on a worker thread as
// a raw deflate segment that ends on a byte boundary (a sync flush; the last
// strip finishes the stream), so the segments, written in order behind one
// zlib header and followed by the Adler-32 of all rows (combined from the
// strips' own), form one valid zlib stream. Each strip becomes one IDAT
// chunk, written to the sink by the worker that finds it next in order, so
// the thread that delivers the rows does nothing but copy them. At most a
// fixed number of strips is in flight, so memory depends on the thread count
// and the row length, never on the image's height.
//
// With one thread the strips are deflated on the calling thread, in the same
// way: the output is byte for byte the same as with any number of threads.
//
// Writers that run at once (one image per layer of a file) can share one
// PngWorkerPool instead of each starting threads of its own: the strips of
// every writer then queue for the same threads, one per core between them,
// and the output is the same as ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Where the encoded bytes go.
class PngSink {
 public:
  virtual ~PngSink() = default;
  // Writes all of the bytes; false on any failure.
  virtual bool write(const uint8_t* data, size_t size) = 0;
  // Pushes out anything buffered; false on failure.
  virtual bool flush() { return true; }
};

// A stdio stream (not closed by the sink).
class FilePngSink : public PngSink {
 public:
  explicit FilePngSink(FILE* file) : file_(file) {}
  bool write(const uint8_t* data, size_t size) override;
  bool flush() override;

 private:
  FILE* file_;
};

// A file descriptor (not closed by the sink); interrupted and partial writes
// are continued.
class DescriptorPngSink : public PngSink {
 public:
  explicit DescriptorPngSink(int descriptor) : descriptor_(descriptor) {}
  bool write(const uint8_t* data, size_t size) override;

 private:
  int descriptor_;
};

// The colour types of the PNG header, with their header values.
enum class PngColour : uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };

struct PngPaletteEntry {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

// Pixel density (pHYs): pixels per unit on each axis; the unit is the metre,
// or unknown (then only the aspect ratio is meant).
struct PngPixelDensity {
  uint32_t x = 0;
  uint32_t y = 0;
  bool perMetre = true;
};

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PngColour colour = PngColour::Rgb;
  int bitDepth = 8;  // 1, 2, 4, 8 or 16, as the colour type allows
  // Palette: 1 to 2^bitDepth (at most 256) entries. Only for Palette.
  std::vector<PngPaletteEntry> palette;
  // Palette: the alpha of the first entries (at most one per entry).
  std::vector<uint8_t> paletteAlpha;
  // Grey and RGB: the one sample value (grey) or colour (RGB) that is fully
  // transparent, each sample below 2^bitDepth.
  bool hasTransparentColour = false;
  uint16_t transparentColour[3] = {0, 0, 0};
  bool hasDensity = false;
  PngPixelDensity density;
  // Rows hold 16-bit samples least significant byte first (PNG's own order,
  // and the default, is most significant byte first).
  bool littleEndianSamples = false;
};

// How rows are filtered before deflate.
enum class PngFilter : uint8_t {
  Auto,  // "sub" for rows of whole bytes per sample, none for palette and sub-byte rows
  None,
  Sub,
};

// The deflate strategy.
enum class PngStrategy : uint8_t {
  Auto,         // run-length at level 1 on "sub"-filtered rows, string matching otherwise
  RunLength,    // matches at distance one only: fast, and near the size of level 1 on filtered photos
  StringMatch,  // zlib's default strategy
};

struct PngEncoding {
  int compression = 1;  // deflate level 0 (stored) to 9 (smallest)
  int threads = 0;      // 0: one per hardware thread; at most 256, and no more than strips
  PngFilter filter = PngFilter::Auto;
  PngStrategy strategy = PngStrategy::Auto;
  size_t stripBytes = 256 * 1024;  // filtered bytes per strip (at least one row, at most 64 MiB)
};

enum class PngStatus {
  Ok,
  InvalidImage,     // the header, palette or transparency is not a valid PNG's
  InvalidEncoding,  // compression outside 0-9, negative threads or a zero strip size
  NotStarted,       // writeRow or finish before a successful begin
  TooManyRows,      // more rows than the height
  MissingRows,      // finish before the last row
  OutOfMemory,
  CompressionFailed,  // zlib refused
  WriteFailed,        // the sink refused
};

// A short text for a status.
const char* pngStatusText(PngStatus status);

// The bytes of one row as writeRow takes them (packed as PNG packs them,
// without the filter byte); 0 when the image's colour type and depth do not
// go together.
uint64_t pngRowBytes(const PngImage& image);

class ParallelPngWriter;

// Deflating threads shared by several writers, which take the next strip of
// whichever writer queued first. Every writer that uses the pool finishes or
// is destroyed before the pool is.
class PngWorkerPool {
 public:
  // 0: one per hardware thread; at most 256. A thread that cannot be started
  // leaves the work to the others (with none, writers deflate on their own
  // calling threads).
  explicit PngWorkerPool(int threads);
  ~PngWorkerPool();
  PngWorkerPool(const PngWorkerPool&) = delete;
  PngWorkerPool& operator=(const PngWorkerPool&) = delete;

  // The threads actually running.
  int threads() const;

 private:
  friend class ParallelPngWriter;
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

class ParallelPngWriter {
 public:
  // With a pool, the strips are deflated on the pool's threads (the
  // encoding's thread count is then not used); without, begin starts the
  // writer's own threads.
  explicit ParallelPngWriter(PngSink& sink, PngWorkerPool* pool = nullptr);
  ~ParallelPngWriter();
  ParallelPngWriter(const ParallelPngWriter&) = delete;
  ParallelPngWriter& operator=(const ParallelPngWriter&) = delete;

  // Checks the image and the settings, writes the signature and the chunks
  // before the image data and starts the threads.
  PngStatus begin(const PngImage& image, const PngEncoding& encoding = PngEncoding());
  // Takes the next row (pngRowBytes(image) bytes); the row may be reused as
  // soon as the call returns. Once a call fails, every later one returns the
  // same status.
  PngStatus writeRow(const uint8_t* row);
  // Waits for the last strips, writes them and the end chunk, flushes the
  // sink and stops the threads.
  PngStatus finish();

  // The first failure, with detail where there is any (empty when none).
  const std::string& error() const;
  // The threads actually deflating (after begin): 1 means the calling thread.
  int threads() const;

 private:
  struct State;
  PngSink& sink_;
  PngWorkerPool* pool_;
  std::unique_ptr<State> state_;
};
