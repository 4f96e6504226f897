#include "Common/Support/ZipChannel.h"

#include <zlib.h>

#include <cstring>

namespace psd {

namespace {

voidpf hostZAlloc(voidpf opaque, uInt items, uInt size) {
  return hostAlloc(items, size, __LINE__, static_cast<const char16_t*>(opaque));
}

void hostZFree(voidpf opaque, voidpf block) {
  hostFree(block, __LINE__, static_cast<const char16_t*>(opaque));
}

z_stream* zs(void* stream) { return static_cast<z_stream*>(stream); }

}  // namespace

int32_t ZipSpanInput::read(void* context, uint8_t* into, uint32_t count) {
  ZipSpanInput* input = static_cast<ZipSpanInput*>(context);
  if (input->at > input->length || count > input->length - input->at) return STATUS_READ_FAILED;
  std::memcpy(into, input->bytes + input->at, count);
  input->at += count;
  return STATUS_OK;
}

ZipChannelDecoder::ZipChannelDecoder(const char16_t* tag) : tag_(tag), input_(tag), scratch_(tag) {}

ZipChannelDecoder::~ZipChannelDecoder() { end(); }

void ZipChannelDecoder::end() {
  if (stream_ == nullptr) return;
  if (initialised_) inflateEnd(zs(stream_));
  initialised_ = false;
  hostFree(stream_, __LINE__, tag_);
  stream_ = nullptr;
}

int32_t ZipChannelDecoder::begin(const ZipChannelShape& shape, uint64_t storedLength, ZipReadFunction read,
                                 void* context) {
  end();
  input_.release(__LINE__);
  scratch_.release(__LINE__);
  streamEnded_ = false;
  failed_ = true;  // until the decoder is ready
  rowsDecoded_ = 0;
  shape_ = shape;
  if (shape.depth != 1 && shape.depth != 8 && shape.depth != 16 && shape.depth != 32)
    return STATUS_BAD_COMPRESSION;
  if (shape.prediction && shape.depth == 1) return STATUS_BAD_COMPRESSION;
  const uint64_t bytes = (uint64_t{shape.depth} * shape.columns + 7) / 8;
  if (bytes > UINT32_MAX) return STATUS_BAD_FORMAT;
  rowBytes_ = static_cast<uint32_t>(bytes);
  inputLeft_ = storedLength;
  read_ = read;
  context_ = context;

  const uint32_t chunk = storedLength < INPUT_CHUNK ? static_cast<uint32_t>(storedLength) : INPUT_CHUNK;
  if (chunk > 0 && !input_.allocate(chunk, __LINE__)) return STATUS_NO_MEMORY;
  if (shape.prediction && shape.depth == 32 && rowBytes_ > 0 && !scratch_.allocate(rowBytes_, __LINE__))
    return STATUS_NO_MEMORY;
  stream_ = hostAlloc(1, static_cast<uint32_t>(sizeof(z_stream)), __LINE__, tag_);
  if (stream_ == nullptr) return STATUS_NO_MEMORY;
  z_stream* z = zs(stream_);
  std::memset(z, 0, sizeof *z);
  z->zalloc = hostZAlloc;
  z->zfree = hostZFree;
  z->opaque = const_cast<char16_t*>(tag_);
  const int result = inflateInit(z);
  if (result != Z_OK) return result == Z_MEM_ERROR ? STATUS_NO_MEMORY : STATUS_FAILURE;
  initialised_ = true;
  failed_ = false;
  return STATUS_OK;
}

// Reads the next piece of the stored stream into the input buffer.
int32_t ZipChannelDecoder::fill() {
  z_stream* z = zs(stream_);
  if (inputLeft_ == 0) return STATUS_BAD_FORMAT;  // the stream stops short
  const uint32_t count = inputLeft_ < INPUT_CHUNK ? static_cast<uint32_t>(inputLeft_) : INPUT_CHUNK;
  const int32_t status = read_(context_, input_.get(), count);
  if (status != STATUS_OK) return status;
  inputLeft_ -= count;
  z->next_in = input_.get();
  z->avail_in = count;
  return STATUS_OK;
}

// One call of inflate; more input is read when zlib can make no progress
// without it (output it still holds comes first, so input is read only then).
int32_t ZipChannelDecoder::step() {
  z_stream* z = zs(stream_);
  const int result = inflate(z, Z_NO_FLUSH);
  if (result == Z_STREAM_END) {
    streamEnded_ = true;
    return STATUS_OK;
  }
  if (result == Z_OK) return STATUS_OK;
  if (result == Z_MEM_ERROR) return STATUS_NO_MEMORY;
  if (result == Z_BUF_ERROR && z->avail_in == 0) return fill();
  return STATUS_BAD_FORMAT;  // corrupt data or a preset dictionary
}

// Inflates exactly count bytes into out.
int32_t ZipChannelDecoder::inflateInto(uint8_t* out, uint32_t count) {
  z_stream* z = zs(stream_);
  z->next_out = out;
  z->avail_out = count;
  while (z->avail_out > 0) {
    if (streamEnded_) return STATUS_BAD_FORMAT;  // ended before the rows were whole
    const int32_t status = step();
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

// After the last row: the stream must end without another byte of output.
int32_t ZipChannelDecoder::expectEnd() {
  z_stream* z = zs(stream_);
  uint8_t extra = 0;
  while (!streamEnded_) {
    z->next_out = &extra;
    z->avail_out = 1;
    const int32_t status = step();
    if (z->avail_out == 0) return STATUS_BAD_FORMAT;  // it inflates past its rows
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

// Turns a row of differences back into samples. 8 bits: byte deltas; 16 bits:
// big-endian 16-bit deltas; 32 bits: byte deltas over the whole row, whose
// bytes are stored as planes (every sample's first byte, then every second
// byte, ...) and are put back sample by sample into row.
void ZipChannelDecoder::undoPrediction(uint8_t* row) {
  const uint32_t columns = shape_.columns;
  if (shape_.depth == 8) {
    for (uint32_t i = 1; i < columns; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
  } else if (shape_.depth == 16) {
    for (uint32_t i = 1; i < columns; ++i) {
      const uint32_t previous = (uint32_t{row[2 * i - 2]} << 8) | row[2 * i - 1];
      const uint32_t value = ((uint32_t{row[2 * i]} << 8) | row[2 * i + 1]) + previous;
      row[2 * i] = static_cast<uint8_t>(value >> 8);
      row[2 * i + 1] = static_cast<uint8_t>(value);
    }
  } else if (shape_.depth == 32) {
    uint8_t* planes = scratch_.get();
    for (uint32_t i = 1; i < rowBytes_; ++i) planes[i] = static_cast<uint8_t>(planes[i] + planes[i - 1]);
    for (uint32_t x = 0; x < columns; ++x) {
      for (uint32_t b = 0; b < 4; ++b) row[4 * x + b] = planes[b * columns + x];
    }
  }
}

int32_t ZipChannelDecoder::nextRow(uint8_t* row) {
  if (failed_ || rowsDecoded_ >= shape_.rows) return STATUS_FAILURE;
  const bool shuffled = shape_.prediction && shape_.depth == 32;
  int32_t status = inflateInto(shuffled ? scratch_.get() : row, rowBytes_);
  if (status == STATUS_OK && rowsDecoded_ + 1 == shape_.rows) status = expectEnd();
  if (status != STATUS_OK) {
    failed_ = true;
    end();
    return status;
  }
  if (shape_.prediction) undoPrediction(row);
  ++rowsDecoded_;
  if (rowsDecoded_ == shape_.rows) end();
  return STATUS_OK;
}

int32_t ZipChannelDecoder::skipRows(uint64_t count, uint8_t* row) {
  if (rowBytes_ == 0 && !failed_ && rowsDecoded_ < shape_.rows) {
    // Empty rows before the channel's last one consume nothing; the last
    // goes through nextRow, which checks that the stream ends there.
    const uint64_t beforeLast = shape_.rows - rowsDecoded_ - 1;
    const uint64_t passed = count < beforeLast ? count : beforeLast;
    rowsDecoded_ += static_cast<uint32_t>(passed);
    count -= passed;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t status = nextRow(row);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace psd
