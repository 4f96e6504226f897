// PngWriter through the parallel encoder, writing to a stdio stream that
// counts the bytes against the output limit.
#include "tools/psdfilter/PngWriter.h"

#include <cerrno>
#include <cstring>

#include "tools/psdfilter/ResourceLimits.h"

namespace {

// A stdio stream with a byte budget; a failed write keeps the system's
// reason.
class LimitedFileSink : public PngSink {
 public:
  LimitedFileSink(FILE* file, uint64_t limit) : file_(file), limit_(limit) {}

  bool write(const uint8_t* data, size_t size) override {
    // written_ never exceeds limit_, so the subtraction can't wrap, while written_ + size could.
    // With a limit of 100 and 90 written, 20 bytes are refused whole, since 20 > 10.
    if (size > limit_ - written_) {
      error_ = outputLimitMessage(limit_);
      return false;
    }
    // Cleared first so that a leftover errno from an earlier call isn't reported as this write's
    // reason.
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size) {
      error_ = errno != 0 ? std::strerror(errno) : "write failed";
      return false;
    }
    written_ += size;
    return true;
  }

  bool flush() override {
    errno = 0;
    if (std::fflush(file_) != 0) {
      error_ = errno != 0 ? std::strerror(errno) : "write failed";
      return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  FILE* file_;
  uint64_t limit_;
  uint64_t written_ = 0;
  std::string error_;
};

}  // namespace

// sink is declared before writer, so it is destroyed after it: the writer is constructed on a
// reference to the sink.
struct PngWriter::State {
  std::unique_ptr<LimitedFileSink> sink;
  std::unique_ptr<ParallelPngWriter> writer;
  std::string error;

  // Turns each encoder status into the bool the public methods return and keeps the message for
  // error().
  bool check(PngStatus status) {
    if (status == PngStatus::Ok) return true;
    // The sink's own reason says more than "cannot write the image".
    if (status == PngStatus::WriteFailed && sink != nullptr && !sink->error().empty()) {
      error = sink->error();
    } else {
      error = writer != nullptr && !writer->error().empty() ? writer->error() : pngStatusText(status);
    }
    return false;
  }
};

PngWriter::PngWriter() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
PngWriter::~PngWriter() = default;

bool PngWriter::open(FILE* file, const PngLayout& layout, const PngSettings& settings) {
  State& s = *state_;
  s.sink = std::make_unique<LimitedFileSink>(file, settings.outputLimit);
  s.writer = std::make_unique<ParallelPngWriter>(*s.sink, settings.pool);
  PngImage image;
  // A negative size becomes 0 and not a huge unsigned number: -1 would convert to 4294967295.
  image.width = static_cast<uint32_t>(layout.width > 0 ? layout.width : 0);
  image.height = static_cast<uint32_t>(layout.height > 0 ? layout.height : 0);
  image.colour = layout.colour;
  image.bitDepth = layout.bitDepth;
  image.palette = layout.palette;
  PngEncoding encoding;
  encoding.compression = settings.compression;
  encoding.threads = settings.threads;
  return s.check(s.writer->begin(image, encoding));
}

bool PngWriter::writeRow(const uint8_t* row) {
  State& s = *state_;
  // Without open() there is no encoder, so the call fails with a message instead of following a
  // null pointer.
  if (s.writer == nullptr) return s.check(PngStatus::NotStarted);
  return s.check(s.writer->writeRow(row));
}

bool PngWriter::finish() {
  State& s = *state_;
  if (s.writer == nullptr) return s.check(PngStatus::NotStarted);
  return s.check(s.writer->finish());
}

const std::string& PngWriter::error() const { return state_->error; }
