// ZipChannelDecoder against streams zlib makes in the test: the rows of ZIP
// and ZIP-with-prediction channels at every depth, streams that inflate past
// their rows, stop short, are cut by their stored length or are corrupt,
// failing reads and allocations; zlib's memory through the host with the
// caller's tag, all of it given back on every exit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Support/ZipChannel.h"
#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

using psd::ZipChannelDecoder;
using psd::ZipChannelShape;
using psd::ZipSpanInput;
using Bytes = std::vector<uint8_t>;

const char16_t* const TAG = u"Common/Layer";

uint32_t rowBytesOf(const ZipChannelShape& shape) { return (shape.depth * shape.columns + 7) / 8; }

// Rows of samples that differ by row and column, big-endian at 16 and 32 bits
// (at 32 bits: floats, some negative, some above 1).
std::vector<Bytes> sampleRows(const ZipChannelShape& shape) {
  std::vector<Bytes> rows;
  for (uint32_t r = 0; r < shape.rows; ++r) {
    Bytes row(rowBytesOf(shape));
    for (uint32_t x = 0; x < shape.columns; ++x) {
      if (shape.depth == 8) {
        row[x] = static_cast<uint8_t>(r * 37 + x * x * 11 + 200);
      } else if (shape.depth == 16) {
        const uint32_t v = (r * 4099 + x * 30011 + 65000) & 0xFFFF;
        row[2 * x] = static_cast<uint8_t>(v >> 8);
        row[2 * x + 1] = static_cast<uint8_t>(v);
      } else if (shape.depth == 32) {
        const float f = static_cast<float>(r) * 0.37f - static_cast<float>(x) * 0.11f + 0.5f;
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int b = 0; b < 4; ++b)
          row[4 * x + static_cast<uint32_t>(b)] = static_cast<uint8_t>(bits >> (24 - 8 * b));
      } else {
        row[x / 8] = static_cast<uint8_t>(row[x / 8] | (((r + x) % 3 == 0) << (7 - x % 8)));
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// A row as a predicting writer stores it: 8 bits, each byte minus the one
// before; 16 bits, each big-endian sample minus the one before; 32 bits, the
// bytes regrouped by significance (all first bytes, then all second bytes,
// ...) and then each byte minus the one before.
Bytes predicted(const Bytes& row, const ZipChannelShape& shape) {
  Bytes out = row;
  const uint32_t w = shape.columns;
  if (shape.depth == 8) {
    for (uint32_t i = w; i-- > 1;) out[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
  } else if (shape.depth == 16) {
    for (uint32_t i = w; i-- > 1;) {
      const uint32_t v =
          ((uint32_t{row[2 * i]} << 8) | row[2 * i + 1]) - ((uint32_t{row[2 * i - 2]} << 8) | row[2 * i - 1]);
      out[2 * i] = static_cast<uint8_t>(v >> 8);
      out[2 * i + 1] = static_cast<uint8_t>(v);
    }
  } else if (shape.depth == 32) {
    Bytes planes(row.size());
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t b = 0; b < 4; ++b) planes[b * w + x] = row[4 * x + b];
    out[0] = planes[0];
    for (size_t i = 1; i < planes.size(); ++i) out[i] = static_cast<uint8_t>(planes[i] - planes[i - 1]);
  }
  return out;
}

Bytes deflated(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// The stream of a channel of `rows` as a writer stores it.
Bytes channelStream(const std::vector<Bytes>& rows, const ZipChannelShape& shape) {
  Bytes raw;
  for (const Bytes& row : rows) {
    const Bytes stored = shape.prediction ? predicted(row, shape) : row;
    raw.insert(raw.end(), stored.begin(), stored.end());
  }
  return deflated(raw);
}

struct Decoded {
  int32_t begin = 0;
  std::vector<int32_t> statuses;  // nextRow's, up to and including the first failure
  std::vector<Bytes> rows;        // the rows delivered with STATUS_OK
  uint32_t rowsDecoded = 0;
};

// Decodes every row of a channel, stopping at the first failure.
Decoded decode(const ZipChannelShape& shape, const Bytes& stream, uint64_t storedLength) {
  Decoded d;
  ZipSpanInput input{stream.data(), stream.size(), 0};
  ZipChannelDecoder decoder(TAG);
  d.begin = decoder.begin(shape, storedLength, &ZipSpanInput::read, &input);
  if (d.begin != STATUS_OK) return d;
  Bytes row(decoder.rowBytes());
  for (uint32_t r = 0; r < shape.rows; ++r) {
    const int32_t status = decoder.nextRow(row.data());
    d.statuses.push_back(status);
    if (status != STATUS_OK) break;
    d.rows.push_back(row);
  }
  d.rowsDecoded = decoder.rowsDecoded();
  EXPECT_NE(decoder.nextRow(row.data()), STATUS_OK) << "a row after the last one or after a failure";
  return d;
}

class ZipChannel : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override {
    hostkit::resetFaults();
    psdtest::expectNothingLeft("after the decoder");
  }
};

TEST_F(ZipChannel, DecodesEveryRowAtEveryDepthWithAndWithoutPrediction) {
  const ZipChannelShape shapes[] = {
      {5, 13, 1, false}, {7, 1, 8, false},   {7, 19, 8, false},    {7, 19, 8, true},
      {3, 1, 8, true},   {6, 17, 16, false}, {6, 17, 16, true},    {4, 11, 32, false},
      {4, 11, 32, true}, {2, 1, 32, true},   {300, 257, 16, true},  // a stream longer than one input piece
  };
  for (const ZipChannelShape& shape : shapes) {
    SCOPED_TRACE("depth " + std::to_string(shape.depth) + (shape.prediction ? " predicted " : " plain ") +
                 std::to_string(shape.rows) + "x" + std::to_string(shape.columns));
    const std::vector<Bytes> rows = sampleRows(shape);
    const Bytes stream = channelStream(rows, shape);
    const Decoded d = decode(shape, stream, stream.size());
    ASSERT_EQ(d.begin, STATUS_OK);
    EXPECT_EQ(d.rowsDecoded, shape.rows);
    EXPECT_EQ(d.rows, rows);
  }
}

TEST_F(ZipChannel, PredictionUndoesLiteralDifferences) {
  // 16 bits: 0x00FF, then +0x0001 (carry into the high byte), then
  // +0xFFFF (wraps to 0x00FF). 32 bits, two samples 0x3F800000 (1.0f) and
  // 0x40000000 (2.0f): planes 3F 40 | 80 00 | 00 00 | 00 00 as differences.
  struct Case {
    ZipChannelShape shape;
    Bytes stored, expected;
  };
  const Case cases[] = {
      {{1, 4, 8, true}, {10, 5, 0xFF, 2}, {10, 15, 14, 16}},
      {{1, 3, 16, true}, {0x00, 0xFF, 0x00, 0x01, 0xFF, 0xFF}, {0x00, 0xFF, 0x01, 0x00, 0x00, 0xFF}},
      {{1, 2, 32, true},
       {0x3F, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00},
       {0x3F, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.shape.depth));
    const Bytes stream = deflated(c.stored);
    const Decoded d = decode(c.shape, stream, stream.size());
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0], c.expected);
  }
}

TEST_F(ZipChannel, StreamsThatDoNotHoldExactlyTheRowsAreBadData) {
  const ZipChannelShape shape{6, 9, 16, true};
  const std::vector<Bytes> rows = sampleRows(shape);
  const Bytes good = channelStream(rows, shape);

  // One row more than the channel has, one row fewer, one byte fewer.
  ZipChannelShape longer = shape;
  longer.rows += 1;
  const Bytes pastRows = channelStream(sampleRows(longer), shape);
  const std::vector<Bytes> fewer(rows.begin(), rows.end() - 1);
  const Bytes shortRows = channelStream(fewer, shape);
  Bytes raw;
  for (const Bytes& row : rows) {
    const Bytes p = predicted(row, shape);
    raw.insert(raw.end(), p.begin(), p.end());
  }
  raw.pop_back();
  const Bytes shortByte = deflated(raw);
  Bytes corrupt = good;
  for (size_t i = 2; i < corrupt.size() - 4; i += 3) corrupt[i] ^= 0x5A;
  Bytes badChecksum = good;
  badChecksum.back() ^= 1;

  struct Case {
    const char* what;
    Bytes stream;
    uint64_t storedLength;
    uint32_t goodRows;  // rows delivered before the failure
  };
  const Case cases[] = {
      {"inflates past its rows", pastRows, pastRows.size(), shape.rows - 1},
      {"stops a row short", shortRows, shortRows.size(), shape.rows - 1},
      {"stops a byte short", shortByte, shortByte.size(), shape.rows - 1},
      {"cut by its stored length", good, good.size() / 2, 0},
      {"stored length 0", good, 0, 0},
      {"wrong checksum", badChecksum, badChecksum.size(), shape.rows - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(shape, c.stream, c.storedLength);
    ASSERT_EQ(d.begin, STATUS_OK);
    ASSERT_FALSE(d.statuses.empty());
    EXPECT_EQ(d.statuses.back(), STATUS_BAD_FORMAT);
    EXPECT_EQ(d.rowsDecoded, d.rows.size());
    if (std::string(c.what) == "cut by its stored length") {
      EXPECT_LT(d.rowsDecoded, shape.rows);
    } else {
      EXPECT_EQ(d.rowsDecoded, c.goodRows);
    }
    for (size_t r = 0; r < d.rows.size(); ++r) EXPECT_EQ(d.rows[r], rows[r]) << "row " << r;
    psdtest::expectNothingLeft(c.what);
  }

  // Corrupt data: bad data at some row, and no row after it.
  const Decoded d = decode(shape, corrupt, corrupt.size());
  ASSERT_FALSE(d.statuses.empty());
  EXPECT_EQ(d.statuses.back(), STATUS_BAD_FORMAT);
  EXPECT_LT(d.rowsDecoded, shape.rows);
}

// skipRows(n) leaves the decoder where n calls of nextRow leave it: after a
// skip the next rows are the channel's own, the end of the stream is still
// checked with the last row, and a skip past the end fails. Channels of zero
// columns are skipped without a step of the stream per row: three billion
// empty rows go by at once.
TEST_F(ZipChannel, SkippedRowsAreThoseNextRowWouldHaveDecoded) {
  const ZipChannelShape shape{9, 5, 8, true};
  const std::vector<Bytes> rows = sampleRows(shape);
  const Bytes stream = channelStream(rows, shape);
  for (uint64_t skip = 0; skip <= shape.rows; ++skip) {
    SCOPED_TRACE(skip);
    ZipSpanInput input{stream.data(), stream.size(), 0};
    ZipChannelDecoder decoder(TAG);
    ASSERT_EQ(decoder.begin(shape, stream.size(), &ZipSpanInput::read, &input), STATUS_OK);
    Bytes row(decoder.rowBytes());
    ASSERT_EQ(decoder.skipRows(skip, row.data()), STATUS_OK);
    for (uint64_t r = skip; r < shape.rows; ++r) {
      ASSERT_EQ(decoder.nextRow(row.data()), STATUS_OK);
      EXPECT_EQ(row, rows[r]);
    }
    EXPECT_EQ(decoder.nextRow(row.data()), STATUS_FAILURE);
  }
  {
    ZipSpanInput input{stream.data(), stream.size(), 0};
    ZipChannelDecoder decoder(TAG);
    ASSERT_EQ(decoder.begin(shape, stream.size(), &ZipSpanInput::read, &input), STATUS_OK);
    Bytes row(decoder.rowBytes());
    EXPECT_EQ(decoder.skipRows(shape.rows + 1, row.data()), STATUS_FAILURE);
    EXPECT_EQ(decoder.rowsDecoded(), shape.rows);
  }

  const ZipChannelShape empty{3000000000u, 0, 8, false};
  const Bytes none = deflated(Bytes());
  const Bytes longer = deflated(Bytes(1, 7));  // one byte more than empty rows hold
  struct Case {
    const char* what;
    const Bytes* stream;
    uint64_t skip;
    int32_t status;
    uint32_t decoded;
  };
  const Case cases[] = {
      {"all but the last", &none, empty.rows - 1, STATUS_OK, empty.rows - 1},
      {"all, the end checked", &none, empty.rows, STATUS_OK, empty.rows},
      {"one past the end", &none, uint64_t{empty.rows} + 1, STATUS_FAILURE, empty.rows},
      {"a stream that does not end with the rows", &longer, empty.rows, STATUS_BAD_FORMAT, empty.rows - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipSpanInput input{c.stream->data(), c.stream->size(), 0};
    ZipChannelDecoder decoder(TAG);
    ASSERT_EQ(decoder.begin(empty, c.stream->size(), &ZipSpanInput::read, &input), STATUS_OK);
    uint8_t row[1] = {};
    EXPECT_EQ(decoder.skipRows(c.skip, row), c.status);
    EXPECT_EQ(decoder.rowsDecoded(), c.decoded);
  }
}

TEST_F(ZipChannel, BytesAfterTheStreamWithinItsStoredLengthAreIgnored) {
  // Some writers pad a channel's data; the stream itself ends at its rows.
  const ZipChannelShape shape{3, 5, 8, false};
  const std::vector<Bytes> rows = sampleRows(shape);
  Bytes stream = channelStream(rows, shape);
  stream.push_back(0);
  const Decoded d = decode(shape, stream, stream.size());
  EXPECT_EQ(d.rows, rows);
}

TEST_F(ZipChannel, ReadsNothingBeyondTheStoredLength) {
  struct Counting {
    ZipSpanInput span;
    uint64_t asked = 0;
    static int32_t read(void* context, uint8_t* into, uint32_t count) {
      auto* self = static_cast<Counting*>(context);
      self->asked += count;
      return ZipSpanInput::read(&self->span, into, count);
    }
  };
  const ZipChannelShape shape{200, 300, 8, true};
  const Bytes stream = channelStream(sampleRows(shape), shape);
  Bytes file = stream;
  file.resize(stream.size() + 1000, 0xEE);  // what follows the channel in a file
  for (const uint64_t stored : {uint64_t{stream.size()}, uint64_t{stream.size() / 3}}) {
    Counting input{{file.data(), file.size(), 0}};
    ZipChannelDecoder decoder(TAG);
    ASSERT_EQ(decoder.begin(shape, stored, &Counting::read, &input), STATUS_OK);
    Bytes row(decoder.rowBytes());
    while (decoder.nextRow(row.data()) == STATUS_OK) {
    }
    EXPECT_LE(input.asked, stored);
  }
}

TEST_F(ZipChannel, ReadFailuresArePassedOn) {
  const ZipChannelShape shape{2, 4, 8, false};
  const Bytes stream = channelStream(sampleRows(shape), shape);
  ZipChannelDecoder decoder(TAG);
  auto failing = [](void*, uint8_t*, uint32_t) -> int32_t { return STATUS_READ_FAILED; };
  ASSERT_EQ(decoder.begin(shape, stream.size(), failing, nullptr), STATUS_OK);
  Bytes row(decoder.rowBytes());
  EXPECT_EQ(decoder.nextRow(row.data()), STATUS_READ_FAILED);
  EXPECT_EQ(decoder.rowsDecoded(), 0u);
}

TEST_F(ZipChannel, RefusesShapesItCannotDecode) {
  const Bytes stream = deflated(Bytes(8, 0));
  for (const ZipChannelShape& shape :
       {ZipChannelShape{1, 8, 1, true}, ZipChannelShape{1, 8, 24, false}, ZipChannelShape{1, 8, 0, false}}) {
    ZipSpanInput input{stream.data(), stream.size(), 0};
    ZipChannelDecoder decoder(TAG);
    EXPECT_EQ(decoder.begin(shape, stream.size(), &ZipSpanInput::read, &input), STATUS_BAD_COMPRESSION)
        << "depth " << shape.depth;
  }
  // A row of more than 4 GiB cannot be planned.
  ZipSpanInput input{stream.data(), stream.size(), 0};
  ZipChannelDecoder decoder(TAG);
  EXPECT_EQ(decoder.begin({1, 0xFFFFFFFFu, 32, false}, stream.size(), &ZipSpanInput::read, &input),
            STATUS_BAD_FORMAT);
}

TEST_F(ZipChannel, ZlibMemoryComesFromTheHostWithTheCallersTagAndIsGivenBackOnEveryExit) {
  const ZipChannelShape shape{40, 64, 32, true};
  const std::vector<Bytes> rows = sampleRows(shape);
  const Bytes stream = channelStream(rows, shape);
  {
    // Mid-stream: the decoder's and zlib's blocks are live, all with the tag;
    // leaving the scope before the last row gives them all back.
    ZipSpanInput input{stream.data(), stream.size(), 0};
    ZipChannelDecoder decoder(TAG);
    ASSERT_EQ(decoder.begin(shape, stream.size(), &ZipSpanInput::read, &input), STATUS_OK);
    Bytes row(decoder.rowBytes());
    ASSERT_EQ(decoder.nextRow(row.data()), STATUS_OK);
    const std::vector<hostkit::LiveBlock> live = hostkit::liveBlocks();
    // The input, the row scratch, the z_stream, zlib's state and its window.
    EXPECT_GE(live.size(), 5u);
    for (const hostkit::LiveBlock& block : live) EXPECT_EQ(block.tag, std::u16string(TAG));
  }
  psdtest::expectNothingLeft("after leaving mid-stream");

  // Every allocation failing in turn: no memory reported, nothing left.
  hostkit::resetFaults();
  (void)decode(shape, stream, stream.size());
  const uint64_t allocations = hostkit::callCount(hostkit::Service::Alloc);
  ASSERT_GE(allocations, 5u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    hostkit::resetFaults();
    hostkit::failNthCall(hostkit::Service::Alloc, n);
    const Decoded d = decode(shape, stream, stream.size());
    const int32_t status = d.begin != STATUS_OK ? d.begin : d.statuses.back();
    EXPECT_EQ(status, STATUS_NO_MEMORY);
    psdtest::expectNothingLeft("after a failed allocation");
  }
}

}  // namespace
