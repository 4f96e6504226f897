#include "tools/psdfilter/png/ParallelPng.h"

#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// ---------------------------------------------------------------------------
// Sinks
// ---------------------------------------------------------------------------
bool FilePngSink::write(const uint8_t* data, size_t size) {
  return std::fwrite(data, 1, size, file_) == size;
}

bool FilePngSink::flush() { return std::fflush(file_) == 0 && std::ferror(file_) == 0; }

bool DescriptorPngSink::write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(descriptor_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

const char* pngStatusText(PngStatus status) {
  switch (status) {
    case PngStatus::Ok:
      return "no error";
    case PngStatus::InvalidImage:
      return "not a valid PNG image description";
    case PngStatus::InvalidEncoding:
      return "invalid PNG encoding settings";
    case PngStatus::NotStarted:
      return "the PNG writer was not started";
    case PngStatus::TooManyRows:
      return "more rows than the image's height";
    case PngStatus::MissingRows:
      return "the image ended before its last row";
    case PngStatus::OutOfMemory:
      return "out of memory";
    case PngStatus::CompressionFailed:
      return "deflate failed";
    case PngStatus::WriteFailed:
      return "cannot write the image";
  }
  return "unknown PNG status";
}

namespace {

// One row's filtered bytes are capped so that a strip's deflated form always
// fits one chunk (chunk data is limited to 2^31 - 1 bytes).
constexpr uint64_t MAX_ROW_BYTES = uint64_t{1} << 30;
constexpr uint32_t MAX_DIMENSION = 0x7FFFFFFFu;
// Strips beyond this many filtered bytes (unless a single row is longer)
// gain nothing in ratio and would let a strip's chunk outgrow its length
// field.
constexpr uint64_t MAX_STRIP_BYTES = uint64_t{64} << 20;
// More threads than this only cost memory (two strips each).
constexpr int MAX_THREADS = 256;
constexpr size_t WINDOW_BYTES = 32768;
// Bytes around a strip's deflated data: length and type before, room for
// the zlib trailer and the CRC after.
constexpr size_t CHUNK_HEAD = 8;
constexpr size_t CHUNK_TAIL = 8;

int channelsOf(PngColour colour) {
  switch (colour) {
    case PngColour::Grey:
    case PngColour::Palette:
      return 1;
    case PngColour::GreyAlpha:
      return 2;
    case PngColour::Rgb:
      return 3;
    case PngColour::Rgba:
      return 4;
  }
  return 0;
}

bool depthAllowed(PngColour colour, int depth) {
  switch (colour) {
    case PngColour::Grey:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case PngColour::Palette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case PngColour::GreyAlpha:
    case PngColour::Rgb:
    case PngColour::Rgba:
      return depth == 8 || depth == 16;
  }
  return false;
}

void putU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// zlib's checksums take lengths as uInt: long buffers go in pieces.
uint32_t crcOf(uint32_t crc, const uint8_t* data, size_t size) {
  uLong value = crc;
  while (size > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    value = crc32(value, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<uint32_t>(value);
}

uint32_t adlerOf(const uint8_t* data, size_t size) {
  uLong value = adler32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    value = adler32(value, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<uint32_t>(value);
}

// The two zlib header bytes: deflate with a 32 KiB window, the level class
// as a hint, and the check bits that make the pair a multiple of 31.
void zlibHeader(int level, uint8_t out[2]) {
  const unsigned cmf = 0x78;
  unsigned levelClass = 2;
  if (level <= 1) {
    levelClass = 0;
  } else if (level <= 5) {
    levelClass = 1;
  } else if (level >= 7) {
    levelClass = 3;
  }
  unsigned flg = levelClass << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  out[0] = static_cast<uint8_t>(cmf);
  out[1] = static_cast<uint8_t>(flg);
}

// A strip: filtered rows in, one IDAT chunk out.
struct Strip {
  std::vector<uint8_t> input;  // rows, each behind its filter byte
  size_t inputSize = 0;
  bool filterPending = false;       // the rows still hold raw samples: the worker applies "sub" first
  std::vector<uint8_t> dictionary;  // the end of the previous strip's filtered rows
  size_t dictionarySize = 0;
  std::vector<uint8_t> chunk;  // CHUNK_HEAD, data, room for CHUNK_TAIL
  size_t dataSize = 0;
  uint32_t adler = 1;  // of the input
  uint32_t crc = 0;    // of the chunk type and data so far
  bool first = false;
  bool last = false;
  enum class Stage { Free, Filling, Queued, Done, Failed } stage = Stage::Free;
  PngStatus failure = PngStatus::Ok;
  std::string detail;
};

// One deflate stream, reset for every strip.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  bool start(int level, int strategy) {
    level_ = level;
    strategy_ = strategy;
    std::memset(&stream_, 0, sizeof stream_);
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
    return ready_;
  }

  // Ready for level and strategy: a stream made for other settings (a pool
  // thread serving writers of several settings) is made anew.
  bool ensure(int level, int strategy) {
    if (ready_ && level == level_ && strategy == strategy_) return true;
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
    return start(level, strategy);
  }

  // Deflates the strip's input into its chunk; false with the strip's
  // failure set on error.
  bool run(Strip& strip) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return refuse(strip, "cannot start deflate");
    if (strip.dictionarySize > 0 && deflateSetDictionary(&stream_, strip.dictionary.data(),
                                                         static_cast<uInt>(strip.dictionarySize)) != Z_OK) {
      return refuse(strip, "cannot set the deflate dictionary");
    }
    // Room for the whole strip in one go: the bound of a finished stream,
    // plus an empty stored block for the sync flush.
    const size_t bound = deflateBound(&stream_, static_cast<uLong>(strip.inputSize)) + 16;
    size_t used = CHUNK_HEAD;
    if (strip.chunk.size() < CHUNK_HEAD + 2 + bound + CHUNK_TAIL)
      strip.chunk.resize(CHUNK_HEAD + 2 + bound + CHUNK_TAIL);
    std::memcpy(strip.chunk.data() + 4, "IDAT", 4);
    if (strip.first) {
      zlibHeader(level_, strip.chunk.data() + used);
      used += 2;
    }
    const int flush = strip.last ? Z_FINISH : Z_SYNC_FLUSH;
    const uint8_t* in = strip.input.data();
    size_t inLeft = strip.inputSize;
    for (;;) {
      const uInt inPiece = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
      stream_.next_in = const_cast<Bytef*>(in);
      stream_.avail_in = inPiece;
      const bool lastPiece = inPiece == inLeft;
      for (;;) {
        if (strip.chunk.size() - CHUNK_TAIL - used < 64) strip.chunk.resize(strip.chunk.size() * 2);
        const size_t room = std::min<size_t>(strip.chunk.size() - CHUNK_TAIL - used, 1u << 30);
        stream_.next_out = strip.chunk.data() + used;
        stream_.avail_out = static_cast<uInt>(room);
        const int result = deflate(&stream_, lastPiece ? flush : Z_NO_FLUSH);
        used += room - stream_.avail_out;
        if (result == Z_STREAM_ERROR) return refuse(strip, "deflate failed");
        if (result == Z_STREAM_END) break;
        // Done with this piece once deflate stopped short of filling the
        // output (a sync flush is complete only then).
        if (stream_.avail_out != 0 && stream_.avail_in == 0) break;
      }
      in += inPiece;
      inLeft -= inPiece;
      if (inLeft == 0) break;
    }
    strip.dataSize = used - CHUNK_HEAD;
    strip.adler = adlerOf(strip.input.data(), strip.inputSize);
    strip.crc = crcOf(0, strip.chunk.data() + 4, 4 + strip.dataSize);
    return true;
  }

 private:
  static bool refuse(Strip& strip, const char* what) {
    strip.failure = PngStatus::CompressionFailed;
    strip.detail = what;
    return false;
  }

  z_stream stream_;
  bool ready_ = false;
  int level_ = 1;
  int strategy_ = Z_DEFAULT_STRATEGY;
};

// What a pool thread runs a strip for: the writer that queued it.
class StripOwner {
 public:
  virtual void deflateStrip(Strip* strip, Deflater* deflater) = 0;

 protected:
  ~StripOwner() = default;
};

struct PoolTask {
  StripOwner* owner;
  Strip* strip;
};

// Applies the "sub" filter to a row in place. It runs from the end of the
// row, so each difference reads samples that are not yet replaced.
void subFilterInPlace(uint8_t* row, size_t size, size_t distance) {
  size_t i = size;
#if defined(__SSE2__)
  while (i >= distance + 16) {
    i -= 16;
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - distance));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_sub_epi8(here, before));
  }
#endif
  while (i > distance) {
    --i;
    row[i] = static_cast<uint8_t>(row[i] - row[i - distance]);
  }
}

// Filters every row of a strip that was handed on unfiltered.
void filterStrip(Strip& strip, size_t rowBytes, size_t distance) {
  const size_t filtered = rowBytes + 1;
  for (size_t at = 0; at + filtered <= strip.inputSize; at += filtered) {
    strip.input[at] = 1;
    subFilterInPlace(strip.input.data() + at + 1, rowBytes, distance);
  }
  strip.filterPending = false;
}

// Writes a deflated strip as its IDAT chunk; the last one also carries the
// zlib trailer (the Adler-32 of all rows).
bool writeStrip(PngSink& sink, Strip& strip, uint32_t* adler) {
  uint8_t* chunk = strip.chunk.data();
  size_t dataSize = strip.dataSize;
  uint32_t crc = strip.crc;
  *adler = strip.first ? strip.adler
                       : static_cast<uint32_t>(
                             adler32_combine(*adler, strip.adler, static_cast<z_off_t>(strip.inputSize)));
  if (strip.last) {
    uint8_t* trailer = chunk + CHUNK_HEAD + dataSize;
    putU32(trailer, *adler);
    crc = crcOf(crc, trailer, 4);
    dataSize += 4;
  }
  putU32(chunk, static_cast<uint32_t>(dataSize));
  putU32(chunk + CHUNK_HEAD + dataSize, crc);
  return sink.write(chunk, CHUNK_HEAD + dataSize + 4);
}

}  // namespace

uint64_t pngRowBytes(const PngImage& image) {
  if (!depthAllowed(image.colour, image.bitDepth)) return 0;
  const uint64_t bits = uint64_t{image.width} * static_cast<uint64_t>(channelsOf(image.colour)) *
                        static_cast<uint64_t>(image.bitDepth);
  return (bits + 7) / 8;
}

// ---------------------------------------------------------------------------
// The shared pool
// ---------------------------------------------------------------------------
struct PngWorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable work;  // a task was queued, or stop
  std::deque<PoolTask> queue;
  bool stop = false;
  std::vector<std::thread> threads;

  // Each thread keeps one deflate stream, made for the settings of the
  // strips it meets.
  void loop() {
    Deflater deflater;
    for (;;) {
      PoolTask task{};
      {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        task = queue.front();
        queue.pop_front();
      }
      task.owner->deflateStrip(task.strip, &deflater);
    }
  }

  bool submit(const PoolTask& task) {
    try {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(task);
    } catch (const std::bad_alloc&) {
      return false;
    }
    work.notify_one();
    return true;
  }

  // Takes back the owner's strips that no thread has started; their count.
  size_t withdraw(const StripOwner* owner) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto kept = std::remove_if(queue.begin(), queue.end(),
                                     [owner](const PoolTask& task) { return task.owner == owner; });
    const size_t taken = static_cast<size_t>(queue.end() - kept);
    queue.erase(kept, queue.end());
    return taken;
  }
};

PngWorkerPool::PngWorkerPool(int threads) : shared_(std::make_unique<Shared>()) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, MAX_THREADS);
  Shared* shared = shared_.get();
  try {
    for (int i = 0; i < threads; ++i) shared->threads.emplace_back([shared] { shared->loop(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

PngWorkerPool::~PngWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->work.notify_all();
  for (std::thread& t : shared_->threads) t.join();
}

int PngWorkerPool::threads() const { return static_cast<int>(shared_->threads.size()); }

// ---------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------
struct ParallelPngWriter::State final : StripOwner {
  PngImage image;
  PngSink* sink = nullptr;
  uint64_t rowBytes = 0;  // without the filter byte
  size_t pixelBytes = 1;  // the distance of the "sub" filter
  bool subFilter = false;
  bool dictionaries = false;     // strategies that match strings gain from the previous strip's end
  bool filterOnWorkers = false;  // "sub" applied by the worker that deflates the strip
  int level = 1;
  int zlibStrategy = Z_DEFAULT_STRATEGY;
  uint32_t stripRows = 1;
  uint32_t rowsTaken = 0;
  uint32_t rowsInStrip = 0;
  PngStatus status = PngStatus::Ok;  // the calling thread's view
  std::string error;

  // Strips in flight, used in ring order: strip n lives in slot n % count.
  std::vector<Strip> slots;
  uint64_t stripsFilled = 0;   // strips handed on (changed under the mutex once there are workers)
  uint64_t stripsWritten = 0;  // strips written to the sink (likewise)
  Strip* filling = nullptr;
  uint32_t adler = 1;  // of every strip written so far; only the strip writer touches it

  // Threads: the calling thread fills strips; the workers filter and
  // deflate them, and whichever worker finds the oldest strip done writes
  // the strips in order, so the calling thread never waits on the sink.
  // With no workers the calling thread deflates and writes too. The
  // workers are the writer's own threads or a shared pool's.
  bool parallel = false;
  int threadCount = 1;
  std::vector<std::thread> workers;
  PngWorkerPool::Shared* pool = nullptr;
  uint64_t pooled = 0;  // strips queued on the pool or deflating there (under the mutex)
  Deflater inlineDeflater;
  std::mutex mutex;
  std::condition_variable work;      // a strip was queued, or stop
  std::condition_variable finished;  // a strip was written, or the workers failed
  std::deque<Strip*> queue;
  bool stop = false;
  bool writing = false;                    // a worker is writing strips to the sink
  PngStatus workerStatus = PngStatus::Ok;  // the first failure on a worker
  std::string workerDetail;

  PngStatus fail(PngStatus s, const std::string& detail) {
    if (status == PngStatus::Ok) {
      status = s;
      error = detail.empty() ? pngStatusText(s) : std::string(pngStatusText(s)) + ": " + detail;
    }
    return status;
  }

  void failOnWorker(PngStatus s, const std::string& detail) {
    if (workerStatus != PngStatus::Ok) return;
    workerStatus = s;
    workerDetail = detail;
  }

  void workerLoop(Deflater* deflater) {
    for (;;) {
      Strip* strip = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        strip = queue.front();
        queue.pop_front();
      }
      deflateStrip(strip, deflater);
    }
  }

  // On a worker: filters and deflates the strip, then writes whatever is
  // next in order. The last touch of the writer is under its lock, so that
  // once the pool count drops to zero the writer may go.
  void deflateStrip(Strip* strip, Deflater* deflater) override {
    bool ok = false;
    try {
      if (strip->filterPending) filterStrip(*strip, static_cast<size_t>(rowBytes), pixelBytes);
      ok = deflater->ensure(level, zlibStrategy) && deflater->run(*strip);
      if (!ok && strip->failure == PngStatus::Ok) {
        strip->failure = PngStatus::CompressionFailed;
        strip->detail = "cannot start deflate";
      }
    } catch (const std::bad_alloc&) {
      strip->failure = PngStatus::OutOfMemory;
    }
    std::unique_lock<std::mutex> lock(mutex);
    strip->stage = ok ? Strip::Stage::Done : Strip::Stage::Failed;
    writeInOrder(lock);
    if (pool != nullptr) --pooled;
    finished.notify_all();
  }

  // With the lock held: unless another worker is at it, writes the oldest
  // strips for as long as they are deflated, releasing the lock while the
  // sink writes. True when a strip was written or a failure recorded.
  bool writeInOrder(std::unique_lock<std::mutex>& lock) {
    if (writing) return false;
    writing = true;
    bool changed = false;
    while (workerStatus == PngStatus::Ok) {
      Strip& oldest = slots[stripsWritten % slots.size()];
      if (oldest.stage == Strip::Stage::Failed) {
        failOnWorker(oldest.failure, oldest.detail);
        changed = true;
        break;
      }
      if (oldest.stage != Strip::Stage::Done) break;
      lock.unlock();
      const bool ok = writeStrip(*sink, oldest, &adler);
      lock.lock();
      changed = true;
      if (!ok) {
        failOnWorker(PngStatus::WriteFailed, std::string());
        break;
      }
      oldest.stage = Strip::Stage::Free;
      ++stripsWritten;
    }
    writing = false;
    return changed;
  }

  // Waits until the workers have written all but `inFlight` of the strips
  // handed on; a failure on a worker becomes the writer's.
  PngStatus awaitWritten(uint64_t inFlight) {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this, inFlight] {
      return stripsFilled - stripsWritten <= inFlight || workerStatus != PngStatus::Ok;
    });
    if (workerStatus != PngStatus::Ok) return fail(workerStatus, workerDetail);
    return PngStatus::Ok;
  }

  // No workers: writes the oldest strip, deflated on the calling thread.
  PngStatus writeOldest() {
    Strip& oldest = slots[stripsWritten % slots.size()];
    if (oldest.stage == Strip::Stage::Failed) return fail(oldest.failure, oldest.detail);
    if (!writeStrip(*sink, oldest, &adler)) return fail(PngStatus::WriteFailed, std::string());
    oldest.stage = Strip::Stage::Free;
    ++stripsWritten;
    return PngStatus::Ok;
  }

  // Ends the threads; strips still queued (an abandoned or failed image)
  // are dropped, not deflated.
  void stopWorkers() {
    if (pool != nullptr) {
      // Strips still queued are dropped; those on a pool thread are waited for.
      const size_t withdrawn = pool->withdraw(this);
      std::unique_lock<std::mutex> lock(mutex);
      pooled -= withdrawn;
      finished.wait(lock, [this] { return pooled == 0; });
      pool = nullptr;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      queue.clear();
    }
    work.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }
};

ParallelPngWriter::ParallelPngWriter(PngSink& sink, PngWorkerPool* pool) : sink_(sink), pool_(pool) {}

ParallelPngWriter::~ParallelPngWriter() {
  if (state_) state_->stopWorkers();
}

const std::string& ParallelPngWriter::error() const {
  static const std::string none;
  return state_ ? state_->error : none;
}

int ParallelPngWriter::threads() const {
  if (!state_) return 0;
  return state_->parallel ? state_->threadCount : 1;
}

namespace {

// Why the image cannot be written as described, or empty.
std::string imageProblem(const PngImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) {
    return "width and height must be 1 to 2^31 - 1";
  }
  if (!depthAllowed(image.colour, image.bitDepth)) return "the colour type does not allow this bit depth";
  if (pngRowBytes(image) + 1 > MAX_ROW_BYTES) return "rows too long";
  if (image.colour == PngColour::Palette) {
    if (image.palette.empty() || image.palette.size() > (size_t{1} << image.bitDepth)) {
      return "a palette needs 1 to 2^depth entries";
    }
    if (image.paletteAlpha.size() > image.palette.size()) return "more palette alphas than entries";
    if (image.hasTransparentColour) return "a palette image takes palette alphas, not a transparent colour";
  } else {
    if (!image.palette.empty() || !image.paletteAlpha.empty())
      return "a palette only goes with palette images";
  }
  if (image.hasTransparentColour) {
    if (image.colour == PngColour::GreyAlpha || image.colour == PngColour::Rgba) {
      return "an image with alpha takes no transparent colour";
    }
    const int samples = image.colour == PngColour::Grey ? 1 : 3;
    for (int i = 0; i < samples; ++i) {
      if (image.bitDepth < 16 && image.transparentColour[i] >= (1u << image.bitDepth)) {
        return "transparent colour out of the depth's range";
      }
    }
  }
  if (image.hasDensity && (image.density.x == 0 || image.density.y == 0 || image.density.x > MAX_DIMENSION ||
                           image.density.y > MAX_DIMENSION)) {
    return "pixel density must be 1 to 2^31 - 1";
  }
  return std::string();
}

void appendChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  const size_t at = out.size();
  out.resize(at + 12 + size);
  putU32(out.data() + at, static_cast<uint32_t>(size));
  std::memcpy(out.data() + at + 4, type, 4);
  if (size > 0) std::memcpy(out.data() + at + 8, data, size);
  putU32(out.data() + at + 8 + size, crcOf(0, out.data() + at + 4, 4 + size));
}

// The signature and every chunk before the image data.
std::vector<uint8_t> headChunks(const PngImage& image) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> out(signature, signature + 8);
  uint8_t header[13];
  putU32(header, image.width);
  putU32(header + 4, image.height);
  header[8] = static_cast<uint8_t>(image.bitDepth);
  header[9] = static_cast<uint8_t>(image.colour);
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering, one filter type per row
  header[12] = 0;  // not interlaced
  appendChunk(out, "IHDR", header, sizeof header);
  if (image.hasDensity) {
    uint8_t density[9];
    putU32(density, image.density.x);
    putU32(density + 4, image.density.y);
    density[8] = image.density.perMetre ? 1 : 0;
    appendChunk(out, "pHYs", density, sizeof density);
  }
  if (image.colour == PngColour::Palette) {
    std::vector<uint8_t> entries;
    for (const PngPaletteEntry& e : image.palette) {
      entries.push_back(e.red);
      entries.push_back(e.green);
      entries.push_back(e.blue);
    }
    appendChunk(out, "PLTE", entries.data(), entries.size());
    if (!image.paletteAlpha.empty()) {
      appendChunk(out, "tRNS", image.paletteAlpha.data(), image.paletteAlpha.size());
    }
  } else if (image.hasTransparentColour) {
    uint8_t key[6];
    const int samples = image.colour == PngColour::Grey ? 1 : 3;
    for (int i = 0; i < samples; ++i) {
      key[2 * i] = static_cast<uint8_t>(image.transparentColour[i] >> 8);
      key[2 * i + 1] = static_cast<uint8_t>(image.transparentColour[i]);
    }
    appendChunk(out, "tRNS", key, static_cast<size_t>(samples) * 2);
  }
  return out;
}

}  // namespace

PngStatus ParallelPngWriter::begin(const PngImage& image, const PngEncoding& encoding) {
  if (state_) state_->stopWorkers();
  state_.reset();
  try {
    state_ = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    return PngStatus::OutOfMemory;
  }
  State& s = *state_;
  const std::string problem = imageProblem(image);
  if (!problem.empty()) return s.fail(PngStatus::InvalidImage, problem);
  if (encoding.compression < 0 || encoding.compression > 9 || encoding.threads < 0 ||
      encoding.stripBytes == 0) {
    return s.fail(PngStatus::InvalidEncoding, std::string());
  }
  s.image = image;
  s.sink = &sink_;
  s.rowBytes = pngRowBytes(image);
  s.pixelBytes = std::max<size_t>(1, static_cast<size_t>(channelsOf(image.colour) * image.bitDepth / 8));
  const bool wholeBytes = image.colour != PngColour::Palette && image.bitDepth >= 8;
  s.subFilter = encoding.filter == PngFilter::Sub || (encoding.filter == PngFilter::Auto && wholeBytes);
  s.level = encoding.compression;
  bool runLength = encoding.strategy == PngStrategy::RunLength;
  if (encoding.strategy == PngStrategy::Auto) runLength = s.level == 1 && s.subFilter;
  s.zlibStrategy = runLength ? Z_RLE : Z_DEFAULT_STRATEGY;
  s.dictionaries = !runLength && s.level > 0;

  const uint64_t filteredRow = s.rowBytes + 1;
  const uint64_t stripBytes = std::min<uint64_t>(encoding.stripBytes, MAX_STRIP_BYTES);
  s.stripRows = static_cast<uint32_t>(
      std::min<uint64_t>(image.height, std::max<uint64_t>(1, stripBytes / filteredRow)));
  const uint64_t strips = (uint64_t{image.height} + s.stripRows - 1) / s.stripRows;

  int threads = pool_ != nullptr ? pool_->threads() : encoding.threads;
  if (pool_ == nullptr && threads == 0)
    threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads =
      static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::min(threads, MAX_THREADS)), strips));
  try {
    // Two strips per thread: one deflating, one filling or waiting to be
    // written, so the workers rarely wait for the calling thread.
    const size_t slotCount = threads > 1 ? static_cast<size_t>(threads) * 2 : 1;
    s.slots.resize(slotCount);
    const std::vector<uint8_t> head = headChunks(image);
    if (!sink_.write(head.data(), head.size())) return s.fail(PngStatus::WriteFailed, std::string());
  } catch (const std::bad_alloc&) {
    return s.fail(PngStatus::OutOfMemory, std::string());
  }
  if (threads <= 1) {
    if (!s.inlineDeflater.start(s.level, s.zlibStrategy))
      return s.fail(PngStatus::CompressionFailed, "deflateInit2");
    return PngStatus::Ok;
  }
  if (pool_ != nullptr) {
    s.pool = pool_->shared_.get();
    s.parallel = true;
    s.threadCount = threads;
    s.filterOnWorkers = s.subFilter && !s.dictionaries;
    return PngStatus::Ok;
  }
  // Each worker owns its deflate stream; a thread that cannot be started
  // leaves the work to the others (or to the calling thread).
  try {
    for (int i = 0; i < threads; ++i) {
      auto deflater = std::make_shared<Deflater>();
      if (!deflater->start(s.level, s.zlibStrategy)) break;
      s.workers.emplace_back([&s, deflater] { s.workerLoop(deflater.get()); });
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (s.workers.empty()) {
    s.slots.resize(1);
    if (!s.inlineDeflater.start(s.level, s.zlibStrategy))
      return s.fail(PngStatus::CompressionFailed, "deflateInit2");
  }
  // A strip that takes the previous strip's end as its dictionary needs it
  // filtered when it is handed on, so then the calling thread filters.
  s.parallel = !s.workers.empty();
  s.threadCount = s.parallel ? static_cast<int>(s.workers.size()) : 1;
  s.filterOnWorkers = s.parallel && s.subFilter && !s.dictionaries;
  return PngStatus::Ok;
}

PngStatus ParallelPngWriter::writeRow(const uint8_t* row) {
  if (!state_) return PngStatus::NotStarted;
  State& s = *state_;
  if (s.status != PngStatus::Ok) return s.status;
  if (s.rowsTaken == s.image.height) return s.fail(PngStatus::TooManyRows, std::string());

  // Wait until the write of the strip that last used this slot.
  const uint64_t filteredRow = s.rowBytes + 1;
  if (s.filling == nullptr) {
    const size_t count = s.slots.size();
    if (s.parallel) {
      if (s.awaitWritten(count - 1) != PngStatus::Ok) return s.status;
    } else {
      while (s.stripsFilled - s.stripsWritten >= count) {
        if (s.writeOldest() != PngStatus::Ok) return s.status;
      }
    }
    Strip& next = s.slots[s.stripsFilled % count];
    const uint32_t rows = std::min(s.stripRows, s.image.height - s.rowsTaken);
    try {
      const size_t need = static_cast<size_t>(rows * filteredRow);
      if (next.input.size() < need) next.input.resize(need);
    } catch (const std::bad_alloc&) {
      return s.fail(PngStatus::OutOfMemory, std::string());
    }
    next.first = s.stripsFilled == 0;
    next.last = s.rowsTaken + rows == s.image.height;
    // With workers a slot's stage changes only under the mutex: Free until
    // the strip is queued.
    if (!s.parallel) next.stage = Strip::Stage::Filling;
    next.failure = PngStatus::Ok;
    next.detail.clear();
    next.dictionarySize = 0;
    if (s.dictionaries && !next.first) {
      // The previous strip's rows are still in its slot (with a single slot,
      // this one: written, but not yet overwritten).
      const Strip& previous = s.slots[(s.stripsFilled - 1) % count];
      const size_t take = std::min(previous.inputSize, WINDOW_BYTES);
      try {
        next.dictionary.resize(WINDOW_BYTES);
      } catch (const std::bad_alloc&) {
        return s.fail(PngStatus::OutOfMemory, std::string());
      }
      std::memcpy(next.dictionary.data(), previous.input.data() + previous.inputSize - take, take);
      next.dictionarySize = take;
    }
    next.inputSize = 0;
    s.filling = &next;
    s.rowsInStrip = 0;
  }

  Strip& strip = *s.filling;
  uint8_t* out = strip.input.data() + strip.inputSize;
  const size_t rowBytes = static_cast<size_t>(s.rowBytes);
  if (s.image.littleEndianSamples && s.image.bitDepth == 16) {
    for (size_t i = 0; i + 1 < rowBytes; i += 2) {
      out[1 + i] = row[i + 1];
      out[1 + i + 1] = row[i];
    }
  } else {
    std::memcpy(out + 1, row, rowBytes);
  }
  out[0] = s.subFilter ? 1 : 0;
  if (s.subFilter && !s.filterOnWorkers) subFilterInPlace(out + 1, rowBytes, s.pixelBytes);
  strip.filterPending = s.filterOnWorkers;
  strip.inputSize += static_cast<size_t>(filteredRow);
  ++s.rowsTaken;
  ++s.rowsInStrip;
  if (s.rowsInStrip < s.stripRows && s.rowsTaken < s.image.height) return PngStatus::Ok;

  // The strip is full: deflate it (on a worker, or here).
  s.filling = nullptr;
  if (!s.parallel) {
    ++s.stripsFilled;
    bool ok = false;
    try {
      ok = s.inlineDeflater.run(strip);
    } catch (const std::bad_alloc&) {
      return s.fail(PngStatus::OutOfMemory, std::string());
    }
    if (!ok) return s.fail(strip.failure, strip.detail);
    strip.stage = Strip::Stage::Done;
    return PngStatus::Ok;
  }
  if (s.pool != nullptr) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.stripsFilled;
      strip.stage = Strip::Stage::Queued;
      ++s.pooled;
    }
    if (s.pool->submit(PoolTask{&s, &strip})) return PngStatus::Ok;
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.pooled;
    strip.stage = Strip::Stage::Failed;
    strip.failure = PngStatus::OutOfMemory;
    return s.fail(PngStatus::OutOfMemory, std::string());
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.stripsFilled;
    strip.stage = Strip::Stage::Queued;
    s.queue.push_back(&strip);
  }
  s.work.notify_one();
  return PngStatus::Ok;
}

PngStatus ParallelPngWriter::finish() {
  if (!state_) return PngStatus::NotStarted;
  State& s = *state_;
  if (s.status == PngStatus::Ok && s.rowsTaken < s.image.height)
    s.fail(PngStatus::MissingRows, std::string());
  if (s.parallel) {
    if (s.status == PngStatus::Ok) s.awaitWritten(0);
  } else {
    while (s.status == PngStatus::Ok && s.stripsWritten < s.stripsFilled) s.writeOldest();
  }
  if (s.status == PngStatus::Ok) {
    static const uint8_t end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (!sink_.write(end, sizeof end) || !sink_.flush()) s.fail(PngStatus::WriteFailed, std::string());
  }
  s.stopWorkers();
  return s.status;
}
