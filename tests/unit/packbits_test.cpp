// PackBits: the packet format in both directions, the reading and writing of
// packed rows through table and data cursors in both layouts (composite data:
// all tables, then all channels' rows; layer channel data: one table and its
// rows), bad input and every failure path.
#include "Common/Format/PackBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Format/PackedRowWriter.h"
#include "Common/Support/Sizes.h"
#include "hostkit/Hostkit.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/ReferencePackBits.h"
#include "tests/support/TestFiles.h"

namespace {

using Row = std::vector<uint8_t>;
using hostkit::Service;

// "41 41 FE" -> bytes.
Row hex(const std::string& text) {
  Row out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

Row repeat(uint8_t value, size_t count) { return Row(count, value); }

// first, first + 1, ... (count bytes).
Row sequence(uint8_t first, size_t count) {
  Row out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

Row concat(std::initializer_list<Row> parts) {
  Row out;
  for (const Row& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string show(const Row& bytes) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < bytes.size() && i < 48; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
    out += cell;
  }
  if (bytes.size() > 48) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

Row pack(const Row& row) {
  Row packed(2 * row.size() + 1);
  const int32_t n = psd::packBitsPack(row.data(), static_cast<int32_t>(row.size()), packed.data());
  EXPECT_GE(n, 0);
  packed.resize(static_cast<size_t>(std::max(n, 0)));
  return packed;
}

Row expand(const Row& packed, size_t expected) {
  Row out(expected, 0xEE);
  psd::packBitsExpand(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                      static_cast<uint32_t>(expected), 1);
  return out;
}

// What the reference expander delivers, stored into out at base + k * step.
void referenceExpand(const Row& packed, Row& out, int64_t base, uint32_t expected, int64_t step) {
  const Row samples = psdtest::expandedSamples(packed.data(), packed.size(), expected);
  for (size_t k = 0; k < samples.size(); ++k)
    out[static_cast<size_t>(base + static_cast<int64_t>(k) * step)] = samples[k];
}

// Walks the packets of a packed row: false when a header is one the packer
// must never emit or a packet runs past the end.
bool onlyAllowedHeaders(const Row& packed, std::string* why) {
  size_t i = 0;
  while (i < packed.size()) {
    const uint8_t h = packed[i];
    if (h == 0x7F || h == 0x80 || h == 0x81 || h == 0xFF) {
      *why = "header " + std::to_string(h) + " at " + std::to_string(i);
      return false;
    }
    i += h < 0x80 ? h + 2u : 2u;
  }
  if (i != packed.size()) *why = "last packet runs past the end";
  return i == packed.size();
}

// ---------------------------------------------------------------------------
// The packet format
// ---------------------------------------------------------------------------

struct WorkedExample {
  const char* name;
  Row row;
  Row packed;
};

std::vector<WorkedExample> workedExamples() {
  return {
      {"one byte", hex("41"), hex("00 41")},
      {"a pair stays literal", hex("41 41"), hex("01 41 41")},
      {"three make a run", hex("41 41 41"), hex("FE 41")},
      {"run then literal", hex("41 41 41 42"), hex("FE 41 00 42")},
      {"literal run literal", hex("41 42 42 42 43"), hex("00 41 FE 42 00 43")},
      {"pairs inside a literal", hex("41 41 42 42 43 43"), hex("05 41 41 42 42 43 43")},
      {"literal and two runs", hex("41 42 43 43 43 44 44 44 44"), hex("01 41 42 FE 43 FD 44")},
      {"127 copies", repeat(0x41, 127), hex("82 41")},
      {"128 copies", repeat(0x41, 128), hex("82 41 00 41")},
      {"129 copies", repeat(0x41, 129), hex("82 41 01 41 41")},
      {"130 copies", repeat(0x41, 130), hex("82 41 FE 41")},
      {"200 distinct bytes", sequence(0x00, 200),
       concat({hex("7E"), sequence(0x00, 127), hex("48"), sequence(0x7F, 73)})},
  };
}

TEST(PackBits, WorkedExamplesInBothDirections) {
  for (const WorkedExample& example : workedExamples()) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(pack(example.row), example.packed) << show(pack(example.row));
    EXPECT_EQ(expand(example.packed, example.row.size()), example.row);
    EXPECT_EQ(psdtest::packRow(example.row), example.packed) << "the slow reference disagrees";
  }
}

TEST(PackBits, EmptyRowPacksToNothing) {
  uint8_t packed[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const uint8_t row[1] = {0x41};
  EXPECT_EQ(psd::packBitsPack(row, 0, packed), 0);
  EXPECT_EQ(psd::packBitsPack(row, -5, packed), 0);
  EXPECT_EQ(packed[0], 0xEE);
}

struct ExpandCase {
  const char* name;
  Row packed;
  uint32_t expected;
  int32_t step;
  size_t bufferSize;  // filled with EE before the call
  Row result;         // the whole buffer afterwards
};

TEST(PackBits, ExpandEdgeCases) {
  const Row ee = repeat(0xEE, 1);
  const std::vector<ExpandCase> cases = {
      {"0x80 is a run of 129", hex("80 41"), 129, 1, 130, concat({repeat(0x41, 129), ee})},
      {"0x80 then more packets", hex("80 41 00 42"), 130, 1, 130, concat({repeat(0x41, 129), hex("42")})},
      {"0xFF is a run of 2", hex("FF 41 00 42"), 3, 1, 3, hex("41 41 42")},
      {"0x7F is a literal of 128", concat({hex("7F"), sequence(0, 128)}), 128, 1, 128, sequence(0, 128)},
      {"run cut at the row's end", hex("FD 41"), 3, 1, 4, hex("41 41 41 EE")},
      {"literal cut at the row's end", hex("02 41 42 43"), 2, 1, 3, hex("41 42 EE")},
      {"bytes behind the last packet ignored", hex("00 41 FE 42"), 1, 1, 2, hex("41 EE")},
      {"step 3 leaves the bytes between", hex("FE 41 01 42 43"), 5, 3, 15,
       hex("41 EE EE 41 EE EE 41 EE EE 42 EE EE 43 EE EE")},
      {"expected 0 stores nothing", hex("FE 41"), 0, 1, 2, hex("EE EE")},
      {"no packed bytes: all zero", Row{}, 3, 1, 4, hex("00 00 00 EE")},
      {"short literal: rest zero", hex("03 41 42"), 5, 1, 6, hex("41 42 00 00 00 EE")},
      {"run header without its byte", hex("00 41 FD"), 4, 1, 5, hex("41 00 00 00 EE")},
      {"short data with step 2", hex("00 41"), 3, 2, 6, hex("41 EE 00 EE 00 EE")},
      {"step 7", hex("FF 41 00 42"), 3, 7, 16, hex("41 EE EE EE EE EE EE 41 EE EE EE EE EE EE 42 EE")},
      {"step 9 (any step)", hex("FF 41"), 2, 9, 11, hex("41 EE EE EE EE EE EE EE EE 41 EE")},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.name);
    Row buffer(c.bufferSize, 0xEE);
    psd::packBitsExpand(c.packed.data(), static_cast<uint32_t>(c.packed.size()), buffer.data(), c.expected,
                        c.step);
    EXPECT_EQ(buffer, c.result) << show(buffer);
  }
}

// A reused row buffer never shows the previous row's bytes where the next
// row's packed bytes end early (long enough to take the wide-move path).
TEST(PackBits, ShortRowAfterFullRowLeavesNoOldBytes) {
  Row buffer(600);
  const Row full =
      concat({hex("80 11"), hex("80 22"), hex("80 33"), hex("80 44"), hex("AD 55")});  // AD: 84 copies
  psd::packBitsExpand(full.data(), static_cast<uint32_t>(full.size()), buffer.data(), 600, 1);
  ASSERT_EQ(buffer, concat({repeat(0x11, 129), repeat(0x22, 129), repeat(0x33, 129), repeat(0x44, 129),
                            repeat(0x55, 84)}));
  const Row shortRow = concat({hex("80 66"), hex("7F"), sequence(0, 100)});  // literal cut by the end
  psd::packBitsExpand(shortRow.data(), static_cast<uint32_t>(shortRow.size()), buffer.data(), 600, 1);
  EXPECT_EQ(buffer, concat({repeat(0x66, 129), sequence(0, 100), repeat(0, 371)}));
}

// Rows of six kinds: noise (literals), long runs around 127, two symbols
// (pairs and triples everywhere), short runs, literal stretches and runs in
// turns, and a smooth gradient.
Row makeRow(int kind, size_t length, std::mt19937& random) {
  Row row(length);
  if (kind == 0) {  // noise: literals
    for (uint8_t& b : row) b = static_cast<uint8_t>(random());
  } else if (kind == 1) {  // long runs of every length around 127
    for (size_t p = 0; p < length;) {
      const size_t run = 1 + random() % 400;
      const uint8_t v = static_cast<uint8_t>(random());
      for (size_t k = 0; k < run && p < length; ++k) row[p++] = v;
    }
  } else if (kind == 2) {  // two symbols: pairs and triples everywhere
    for (uint8_t& b : row) b = static_cast<uint8_t>(random() % 2);
  } else if (kind == 3) {  // short runs of 1 to 5
    for (size_t p = 0; p < length;) {
      const size_t run = 1 + random() % 5;
      const uint8_t v = static_cast<uint8_t>(random() % 4);
      for (size_t k = 0; k < run && p < length; ++k) row[p++] = v;
    }
  } else if (kind == 4) {  // literal stretches and runs in turns
    for (size_t p = 0; p < length;) {
      const bool run = random() % 2 == 0;
      const size_t n = 1 + random() % 300;
      const uint8_t v = static_cast<uint8_t>(random());
      for (size_t k = 0; k < n && p < length; ++k) row[p++] = run ? v : static_cast<uint8_t>(random());
    }
  } else {  // a smooth gradient: slow steps make pairs and short runs
    for (size_t p = 0; p < length; ++p) row[p] = static_cast<uint8_t>((p * 3) / 7 + random() % 2);
  }
  return row;
}

// Random packed bytes (any header, any length) and packed rows cut anywhere,
// any expected count and steps from -3 to 12: the expander stores exactly
// what the rule says, and not one byte outside the samples.
TEST(PackBits, ExpandMatchesTheRuleOnRandomBytes) {
  std::mt19937 random(20240611);
  const int32_t steps[] = {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 12};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const int32_t step = steps[iteration % (sizeof steps / sizeof steps[0])];
    Row packed;
    uint32_t expected;
    if (iteration % 3 == 0) {
      // A packed row of every packet size, cut anywhere, for about as many
      // samples as it holds.
      const Row row = makeRow(iteration / 3 % 6, random() % 3000, random);
      packed = pack(row);
      packed.resize(packed.size() - random() % (packed.size() / 8 + 1));
      expected = static_cast<uint32_t>(
          std::max<int64_t>(0, static_cast<int64_t>(row.size()) - 32 + static_cast<int64_t>(random() % 64)));
    } else {
      packed.resize(random() % (iteration % 10 == 1 ? 5000 : 300));
      for (uint8_t& b : packed) b = static_cast<uint8_t>(random());
      expected = random() % (iteration % 10 == 1 ? 9000 : 400);
    }
    const size_t span =
        expected == 0 ? 0 : static_cast<size_t>(expected - 1) * static_cast<size_t>(std::abs(step)) + 1;
    const size_t guard = 16;
    Row actual(span + 2 * guard);
    for (uint8_t& b : actual) b = static_cast<uint8_t>(random());
    Row wanted = actual;
    const int64_t base = static_cast<int64_t>(guard) + (step < 0 ? static_cast<int64_t>(span) - 1 : 0);
    referenceExpand(packed, wanted, base, expected, step);
    const Row exact(packed);  // a copy holds exactly its bytes: a read past them shows
    psd::packBitsExpand(exact.data(), static_cast<uint32_t>(exact.size()), actual.data() + base, expected,
                        step);
    ASSERT_EQ(actual, wanted) << "iteration " << iteration << " step " << step << " expected " << expected
                              << " packed " << packed.size();
  }
}

// Long packets (runs of 127 to 129, literals of 121 to 128) ending the row at
// every sample count from 1 to 400 and every step from 1 to 9, written into
// a buffer of exactly the samples' span: the packet that completes the row is
// cut exactly, whatever the moves the expander makes on the way.
TEST(PackBits, LongPacketsEndRowsExactly) {
  const Row sequences[] = {
      concat({hex("80 11"), hex("7F"), sequence(0x20, 128), hex("82 12"), hex("78"), sequence(0x40, 121),
              hex("80 13"), hex("7F"), sequence(0x60, 128), hex("FE 14"), hex("00 15")}),
      concat({hex("02 01 02 03"), hex("7F"), sequence(0x80, 128), hex("80 16"), hex("7F"), sequence(0, 128),
              hex("81 17")}),
      concat({hex("FE 18 FE 19"), hex("80 1A"), hex("80 1B"), hex("7F"), sequence(0x10, 128)}),
      concat({hex("80 1C"), hex("80 1D"), hex("78"), sequence(0x30, 121)}),
  };
  for (const Row& bytes : sequences) {
    const Row packed(bytes);  // a copy holds exactly its bytes: a read past them shows
    for (int32_t step = 1; step <= 9; ++step) {
      for (uint32_t expected = 1; expected <= 400; ++expected) {
        const size_t span = static_cast<size_t>(expected - 1) * static_cast<size_t>(step) + 1;
        Row actual(span, 0xEE);
        Row wanted(span, 0xEE);
        referenceExpand(packed, wanted, 0, expected, step);
        psd::packBitsExpand(packed.data(), static_cast<uint32_t>(packed.size()), actual.data(), expected,
                            step);
        ASSERT_EQ(actual, wanted) << "step " << step << " expected " << expected;
      }
    }
  }
}

// Rows of lengths 0 to 32,511 made of runs, literals and mixtures: the packer
// gives exactly the reference's bytes, within the bound, with allowed headers
// only, and the expander gives the row back.
TEST(PackBits, PackRoundTripsAndMatchesTheRule) {
  std::mt19937 random(7);
  std::vector<size_t> lengths = {0,   1,   2,   3,   7,   8,   9,   10,   11,   126,   127,  128,
                                 129, 130, 253, 254, 255, 256, 381, 1000, 6000, 32510, 32511};
  for (int i = 0; i < 400; ++i) lengths.push_back(random() % 32512);
  for (size_t index = 0; index < lengths.size(); ++index) {
    const size_t length = lengths[index];
    const int kind = static_cast<int>(index % 6);
    const Row row = makeRow(kind, length, random);
    SCOPED_TRACE("row " + std::to_string(index) + " kind " + std::to_string(kind) + " length " +
                 std::to_string(length));
    const Row packed = pack(row);
    ASSERT_EQ(packed, psdtest::packRow(row));
    ASSERT_LE(packed.size(), length + (length + 126) / 127);
    std::string why;
    ASSERT_TRUE(onlyAllowedHeaders(packed, &why)) << why;
    ASSERT_EQ(expand(packed, length), row);
  }
}

// The longest row the writer takes, with no two equal neighbours, packs to
// exactly 32,767 bytes: the largest 16-bit signed byte count.
TEST(PackBits, LongestRowFitsSixteenBits) {
  Row row(psd::MAX_PACKED_ROW_LENGTH);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i % 2);
  EXPECT_EQ(pack(row).size(), 32767u);
  row.push_back(static_cast<uint8_t>(row.size() % 2));
  EXPECT_EQ(pack(row).size(), 32768u);
}

// ---------------------------------------------------------------------------
// Reading packed rows from files
// ---------------------------------------------------------------------------

class PackedFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    closeFile();
    hostkit::resetFaults();
    psdtest::expectNothingLeft("after the test");
  }

  void openForReading(const psdtest::Bytes& bytes) {
    path_ = psdtest::writeTempFile(bytes.data(), "packbits");
    file_ = psdtest::openForReading(path_);
    ASSERT_NE(file_, INVALID_HOST_FILE);
  }

  void openForWriting() {
    path_ = psdtest::writeTempFile({}, "packed-out");
    const std::u16string name = psdtest::toU16(path_);
    file_ = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
    ASSERT_NE(file_, INVALID_HOST_FILE);
  }

  void writeRaw(const Row& bytes) {
    ASSERT_EQ(hostFileWrite(file_, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }

  Row closeAndRead() {
    closeFile();
    return psdtest::readWholeFile(path_);
  }

  void closeFile() {
    if (file_ != INVALID_HOST_FILE) hostFileClose(file_);
    file_ = INVALID_HOST_FILE;
  }

  std::string path_;
  HostFile file_ = INVALID_HOST_FILE;
};

// Composite layout: three channels of two rows, the three tables first, then
// channel 0's rows, channel 1's and channel 2's; the pixel rows are built by
// taking the channels in turns into bytes 0, 1 and 2 of each pixel.
TEST_F(PackedFileTest, CompositeLayoutReadsChannelsInTurns) {
  psdtest::Bytes file;
  file.raw(hex("AA AA AA AA AA"));                    // T = 5: the section start lies behind other bytes
  file.u16(2).u16(5);                                 // channel 0's counts
  file.u16(5).u16(2);                                 // channel 1's
  file.u16(2).u16(2);                                 // channel 2's
  file.raw(hex("FD 10")).raw(hex("03 11 12 13 14"));  // channel 0 at 17
  file.raw(hex("01 20 21 FE 22")).raw(hex("FD 23"));  // channel 1 at 24 (row 0 cut to 4)
  file.raw(hex("80 30")).raw(hex("00 31"));           // channel 2 at 31 (row 1 ends early)
  openForReading(file);

  psd::PackedCursors cursors[3] = {{5, 17}, {9, 24}, {13, 31}};
  uint8_t packedBuffer[8];
  Row pixels(12, 0xEE);
  const Row wanted[2] = {hex("10 20 30 10 21 30 10 22 30 10 22 30"),
                         hex("11 23 31 12 23 00 13 23 00 14 23 00")};
  for (int row = 0; row < 2; ++row) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(
          psd::readPackedRow(file_, &cursors[c], packedBuffer, sizeof packedBuffer, pixels.data() + c, 4, 3),
          STATUS_OK)
          << "row " << row << " channel " << c;
      EXPECT_EQ(hostkit::liveBlockCount(), 0u);
    }
    EXPECT_EQ(pixels, wanted[row]) << "row " << row << ": " << show(pixels);
  }
  const int32_t tableEnds[3] = {9, 13, 17};
  const int32_t dataEnds[3] = {24, 31, 35};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(cursors[c].table, tableEnds[c]) << c;
    EXPECT_EQ(cursors[c].data, dataEnds[c]) << c;
  }
}

// Expected 0 still reads the count and the packed bytes and moves both
// cursors; nothing is stored.
TEST_F(PackedFileTest, ExpectedZeroStillMovesBothCursors) {
  psdtest::Bytes file;
  file.u16(3).raw(hex("01 41 42"));
  openForReading(file);
  psd::PackedCursors cursors{0, 2};
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint8_t output[2] = {0xEE, 0xEE};
  hostkit::resetFaults();
  EXPECT_EQ(psd::readPackedRow(file_, &cursors, buffer, sizeof buffer, output, 0, 1), STATUS_OK);
  EXPECT_EQ(hostkit::callCount(Service::Read), 2u);
  EXPECT_EQ(cursors.table, 2);
  EXPECT_EQ(cursors.data, 5);
  EXPECT_EQ(Row(buffer, buffer + 3), hex("01 41 42"));
  EXPECT_EQ(Row(output, output + 2), hex("EE EE"));
}

struct ReadFailureCase {
  const char* name;
  Row fileBytes;
  psd::PackedCursors start;
  uint32_t bufferSize;
  int32_t status;
  psd::PackedCursors end;
  uint64_t reads;  // calls of hostFileRead made
};

// Every way a row cannot be read: the status, where the cursors stand, and
// that the packed bytes were not read where they must not be.
TEST_F(PackedFileTest, ReadFailures) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::vector<ReadFailureCase> cases = {
      {"count cut short", hex("00"), {0, 2}, 16, STATUS_READ_FAILED, {0, 2}, 1},
      {"count behind the end", hex("00 02 41 41"), {4, 2}, 16, STATUS_READ_FAILED, {4, 2}, 1},
      {"packed bytes cut short", hex("00 05 FE 41 00"), {0, 2}, 16, STATUS_READ_FAILED, {2, 2}, 2},
      {"count larger than the buffer",
       hex("00 05 03 41 42 43 44"),
       {0, 2},
       4,
       STATUS_PACKED_ROW_TOO_LONG,
       {2, 2},
       1},
      {"largest count, small buffer",
       hex("FF FF 00 41"),
       {0, 2},
       65534,
       STATUS_PACKED_ROW_TOO_LONG,
       {2, 2},
       1},
      {"table cursor would pass the limit",
       hex("00 02 FE 41"),
       {kMax - 1, 2},
       16,
       STATUS_READ_FAILED,
       {kMax - 1, 2},
       0},
      {"data cursor would pass the limit",
       hex("00 02 FE 41"),
       {0, kMax - 1},
       16,
       STATUS_READ_FAILED,
       {2, kMax - 1},
       1},
      {"negative table cursor", hex("00 02 FE 41"), {-2, 2}, 16, STATUS_READ_FAILED, {-2, 2}, 1},
  };
  for (const ReadFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    psdtest::Bytes bytes;
    bytes.raw(c.fileBytes);
    openForReading(bytes);
    psd::PackedCursors cursors = c.start;
    Row buffer(c.bufferSize + 1, 0xEE);
    uint8_t output[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    hostkit::resetFaults();
    EXPECT_EQ(psd::readPackedRow(file_, &cursors, buffer.data(), c.bufferSize, output, 4, 1), c.status);
    EXPECT_EQ(hostkit::callCount(Service::Read), c.reads);
    EXPECT_EQ(cursors.table, c.end.table);
    EXPECT_EQ(cursors.data, c.end.data);
    if (c.status == STATUS_PACKED_ROW_TOO_LONG) {
      EXPECT_EQ(buffer, Row(c.bufferSize + 1, 0xEE)) << "the buffer was written";
    }
    EXPECT_EQ(Row(output, output + 4), hex("EE EE EE EE")) << "a failed row stores nothing";
    closeFile();
    psdtest::expectNothingLeft(c.name);
  }
}

// A count equal to the buffer's size is read.
TEST_F(PackedFileTest, CountEqualToBufferIsRead) {
  psdtest::Bytes file;
  file.u16(3).raw(hex("01 41 42"));
  openForReading(file);
  psd::PackedCursors cursors{0, 2};
  uint8_t buffer[3];
  uint8_t output[2];
  EXPECT_EQ(psd::readPackedRow(file_, &cursors, buffer, 3, output, 2, 1), STATUS_OK);
  EXPECT_EQ(Row(output, output + 2), hex("41 42"));
}

// Every read and every seek of a clean call, failed in turn: each gives
// STATUS_READ_FAILED, and the sweep fires as many faults as the clean call
// made calls.
TEST_F(PackedFileTest, ReadFaultSweep) {
  psdtest::Bytes file;
  file.u16(2).raw(hex("FE 41"));
  openForReading(file);
  uint8_t buffer[4];
  uint8_t output[3];
  for (Service service : {Service::Read, Service::Seek}) {
    hostkit::resetFaults();
    psd::PackedCursors clean{0, 2};
    ASSERT_EQ(psd::readPackedRow(file_, &clean, buffer, sizeof buffer, output, 3, 1), STATUS_OK);
    const uint64_t calls = hostkit::callCount(service);
    ASSERT_EQ(calls, 2u) << hostkit::serviceName(service);
    uint64_t fired = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(hostkit::serviceName(service)) + " call " + std::to_string(n));
      hostkit::resetFaults();
      hostkit::failNthCall(service, n);
      psd::PackedCursors cursors{0, 2};
      EXPECT_EQ(psd::readPackedRow(file_, &cursors, buffer, sizeof buffer, output, 3, 1), STATUS_READ_FAILED);
      fired += hostkit::faultsFired();
      EXPECT_EQ(hostkit::liveBlockCount(), 0u);
    }
    EXPECT_EQ(fired, calls);
  }
}

// ---------------------------------------------------------------------------
// Writing packed rows
// ---------------------------------------------------------------------------

// Layer channel layout: compression word, a reserved table of H counts, the
// rows behind it; each row adds its packed length to the totals. The bytes
// are the packets worked out by hand.
TEST_F(PackedFileTest, LayerChannelLayoutWritten) {
  openForWriting();
  writeRaw(hex("00 01 00 00 00 00 00 00"));  // compression 1, table of 3 reserved
  psd::PackedCursors cursors{2, 8};
  int32_t sectionTotal = 100;
  int32_t channelTotal = 8;
  const Row rows[3] = {hex("41 41 41 41"), hex("41 42 43 44"), hex("41 41 42 42")};
  for (const Row& row : rows) {
    ASSERT_EQ(psd::writePackedRow(file_, row.data(), 4, &cursors, &sectionTotal, &channelTotal), STATUS_OK);
    EXPECT_EQ(hostkit::liveBlockCount(), 0u);
    EXPECT_EQ(hostFileSeek(file_, 0, HOST_SEEK_CURRENT), cursors.table) << "the file stands behind the count";
  }
  EXPECT_EQ(cursors.table, 8);
  EXPECT_EQ(cursors.data, 8 + 2 + 5 + 5);
  EXPECT_EQ(sectionTotal, 100 + 12);
  EXPECT_EQ(channelTotal, 8 + 12);
  EXPECT_EQ(closeAndRead(), hex("00 01 00 02 00 05 00 05 FD 41 03 41 42 43 44 03 41 41 42 42"));
}

// Composite layout written channel after channel (two channels of two rows,
// tables reserved for both), then read back pixel row by pixel row.
TEST_F(PackedFileTest, CompositeLayoutWrittenAndReadBack) {
  openForWriting();
  writeRaw(hex("00 01 00 00 00 00 00 00 00 00"));  // compression 1, 2 x 2 counts
  const int32_t t = 2;
  const Row channels[2][2] = {{hex("10 10 10"), hex("11 12 13")}, {hex("20 20 21"), hex("22 22 22")}};
  psd::PackedCursors cursors{t, t + 8};
  for (int c = 0; c < 2; ++c) {
    cursors.table = t + 4 * c;  // the data cursor runs on from the previous channel
    for (int row = 0; row < 2; ++row) {
      ASSERT_EQ(psd::writePackedRow(file_, channels[c][row].data(), 3, &cursors, nullptr, nullptr),
                STATUS_OK);
    }
  }
  const Row written = closeAndRead();
  EXPECT_EQ(written, hex("00 01 00 02 00 04 00 04 00 02 FE 10 02 11 12 13 02 20 20 21 FE 22"));

  psdtest::Bytes bytes;
  bytes.raw(written);
  openForReading(bytes);
  psd::PackedCursors readers[2] = {{t, t + 8}, {t + 4, t + 8 + 6}};
  uint8_t buffer[16];
  for (int row = 0; row < 2; ++row) {
    Row pixels(6, 0xEE);
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(psd::readPackedRow(file_, &readers[c], buffer, sizeof buffer, pixels.data() + c, 3, 2),
                STATUS_OK);
    }
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(pixels[2 * x], channels[0][row][x]);
      EXPECT_EQ(pixels[2 * x + 1], channels[1][row][x]);
    }
  }
}

// A row of length 0 writes no data bytes and a count of 0.
TEST_F(PackedFileTest, EmptyRowWritesCountZero) {
  openForWriting();
  writeRaw(hex("EE EE EE EE"));
  psd::PackedCursors cursors{1, 3};
  int32_t sectionTotal = 7;
  int32_t channelTotal = 9;
  const uint8_t row[1] = {0x41};
  ASSERT_EQ(psd::writePackedRow(file_, row, 0, &cursors, &sectionTotal, &channelTotal), STATUS_OK);
  EXPECT_EQ(cursors.table, 3);
  EXPECT_EQ(cursors.data, 3);
  EXPECT_EQ(sectionTotal, 7);
  EXPECT_EQ(channelTotal, 9);
  EXPECT_EQ(closeAndRead(), hex("EE 00 00 EE"));
}

// The longest accepted row, with no two equal neighbours, writes the count
// 7F FF; one byte more is refused before anything is allocated or written.
TEST_F(PackedFileTest, RowLengthLimit) {
  openForWriting();
  writeRaw(hex("00 00"));
  Row row(psd::MAX_PACKED_ROW_LENGTH + 1);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i % 2);
  psd::PackedCursors cursors{0, 2};
  int32_t sectionTotal = 0;
  int32_t channelTotal = 0;

  hostkit::resetFaults();
  EXPECT_EQ(psd::writePackedRow(file_, row.data(), psd::MAX_PACKED_ROW_LENGTH + 1, &cursors, &sectionTotal,
                                &channelTotal),
            STATUS_ROW_TOO_LONG);
  EXPECT_EQ(hostkit::callCount(Service::Alloc), 0u);
  EXPECT_EQ(hostkit::callCount(Service::Write), 0u);
  EXPECT_EQ(hostkit::callCount(Service::Seek), 0u);
  EXPECT_EQ(psd::writePackedRow(file_, row.data(), -1, &cursors, &sectionTotal, &channelTotal),
            STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostkit::callCount(Service::Write), 0u);
  EXPECT_EQ(cursors.table, 0);
  EXPECT_EQ(cursors.data, 2);

  ASSERT_EQ(psd::writePackedRow(file_, row.data(), psd::MAX_PACKED_ROW_LENGTH, &cursors, &sectionTotal,
                                &channelTotal),
            STATUS_OK);
  EXPECT_EQ(sectionTotal, 32767);
  EXPECT_EQ(cursors.data, 2 + 32767);
  const Row written = closeAndRead();
  ASSERT_EQ(written.size(), 2u + 32767u);
  EXPECT_EQ(written[0], 0x7F);
  EXPECT_EQ(written[1], 0xFF);
}

// Cursors and totals that would pass INT32_MAX are refused before anything
// is written.
TEST_F(PackedFileTest, WriteRefusesPositionsPastTheLimit) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    psd::PackedCursors cursors;
    int32_t sectionTotal;
    int32_t channelTotal;
  };
  const Case cases[] = {
      {"table cursor", {kMax - 1, 2}, 0, 0},
      {"data cursor", {0, kMax - 1}, 0, 0},
      {"section total", {0, 2}, kMax - 1, 0},
      {"channel total", {0, 2}, 0, kMax - 1},
  };
  openForWriting();
  const Row row = hex("41 41 41");  // packs to 2 bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psd::PackedCursors cursors = c.cursors;
    int32_t sectionTotal = c.sectionTotal;
    int32_t channelTotal = c.channelTotal;
    hostkit::resetFaults();
    EXPECT_EQ(psd::writePackedRow(file_, row.data(), 3, &cursors, &sectionTotal, &channelTotal),
              STATUS_WRITE_FAILED);
    EXPECT_EQ(hostkit::callCount(Service::Write), 0u);
    EXPECT_EQ(hostkit::liveBlockCount(), 0u);
    EXPECT_EQ(cursors.table, c.cursors.table);
    EXPECT_EQ(cursors.data, c.cursors.data);
    EXPECT_EQ(sectionTotal, c.sectionTotal);
    EXPECT_EQ(channelTotal, c.channelTotal);
  }
  EXPECT_EQ(closeAndRead().size(), 0u) << "nothing written at the refused positions";
}

// Every allocation, write and seek of a clean call, failed in turn: the
// allocation gives STATUS_NO_MEMORY, the others STATUS_WRITE_FAILED, and the
// packing buffer is freed every time.
TEST_F(PackedFileTest, WriteFaultSweep) {
  openForWriting();
  writeRaw(hex("00 00"));
  const Row row = hex("41 41 41 42");
  for (Service service : {Service::Alloc, Service::Write, Service::Seek}) {
    hostkit::resetFaults();
    psd::PackedCursors clean{0, 2};
    ASSERT_EQ(psd::writePackedRow(file_, row.data(), 4, &clean, nullptr, nullptr), STATUS_OK);
    const uint64_t calls = hostkit::callCount(service);
    ASSERT_EQ(calls, service == Service::Alloc ? 1u : 2u) << hostkit::serviceName(service);
    uint64_t fired = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(hostkit::serviceName(service)) + " call " + std::to_string(n));
      hostkit::resetFaults();
      hostkit::failNthCall(service, n);
      psd::PackedCursors cursors{0, 2};
      int32_t sectionTotal = 0;
      int32_t channelTotal = 0;
      const int32_t status =
          psd::writePackedRow(file_, row.data(), 4, &cursors, &sectionTotal, &channelTotal);
      EXPECT_EQ(status, service == Service::Alloc ? STATUS_NO_MEMORY : STATUS_WRITE_FAILED);
      fired += hostkit::faultsFired();
      EXPECT_EQ(hostkit::liveBlockCount(), 0u) << "the packing buffer was not freed";
      // The data write failed: nothing was counted. The count's write failed:
      // the row's bytes are counted and the table cursor has moved on.
      const bool dataWritten = service != Service::Alloc && n == 2;
      EXPECT_EQ(sectionTotal, dataWritten ? 4 : 0);
      EXPECT_EQ(channelTotal, dataWritten ? 4 : 0);
      EXPECT_EQ(cursors.data, dataWritten ? 6 : 2);
      EXPECT_EQ(cursors.table, dataWritten ? 2 : 0);
    }
    EXPECT_EQ(fired, calls);
  }
}

}  // namespace
