// The stand-in host's file services: open flags and modes, names, positions,
// the cache's coherence against a plain in-memory model, the failed-seek
// state, injected faults and write failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::tempDir;
using psdtest::toU16;
using Bytes = std::vector<uint8_t>;

// The bytes of the string without a terminating zero, ready to compare with file contents.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The file's bytes as the system has them, read in blocks (the model test
// compares files of megabytes many times).
Bytes readWholeFile(const std::string& path) {
  // Reads through stdio and not through the host, so bytes still held in the host's cache are not
  // seen; most callers therefore close the handle first. A file that cannot be opened gives an
  // empty result, the same as an empty file, so tests for a missing file use exists().
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
  std::fclose(f);
  return out;
}

// The process id and a counter make the name unique among test processes and within one. Nothing
// is created. The counter is a plain static, so call this from one thread only; the threaded test
// collects its paths before it starts any thread.
std::string freshPath(const std::string& stem) {
  static int counter = 0;
  return tempDir() + "/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Passes flags and mode through unchanged, which lets the tests try combinations beyond the host's
// named constants.
HostFile openPath(const std::string& path, int32_t flags, int32_t mode) {
  const std::u16string name = toU16(path);
  return hostFileOpen(name.c_str(), flags, mode);
}

// Pseudo-random bytes (xorshift), distinct per seed.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // A xorshift state of 0 would stay 0 and yield only zero bytes. The + 1 keeps seed 0 usable; the
  // one seed to avoid is UINT32_MAX, where the sum wraps to 0.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// True for anything stat can reach, directories included.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Clears call counts and armed faults around each test, since they belong to the host and not to a
// handle. The check for leftovers runs after the body, so a test has to close every handle it
// opened.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override {
    hostkit::resetFaults();
    psdtest::expectNothingLeft("after the test");
  }
};

// ---------------------------------------------------------------------------
// Flags and modes
// ---------------------------------------------------------------------------
struct OpenCase {
  const char* what;
  int32_t flags;
  int32_t mode;
  bool existing;  // the file holds "0123456789" before the open
  // Whether the open returns a handle; the fields below it matter only if it does.
  bool opens;
  // The old content is gone after the open, so a read finds nothing even on a readable handle.
  bool emptied;
  // Whether the handle may read at all. Bytes are expected only if the file also existed and was
  // not emptied.
  bool reads;
  bool writes;
  const char* contentAfter;  // after writing "XY" at position 0 (when it writes)
  int permissions;           // of a created file under umask 027; -1: not created here
};

// Writing "XY" at position 0 tells the outcomes apart: "XY23456789" means the old bytes were kept,
// "XY" that the file was emptied or new, and "0123456789XY" that the append flag overrode the
// seek. Under umask 027, permissions 0666 become 0640 and 0444 become 0440, so 0640 marks a mode
// with the write bit 0x80 and 0440 one without it.
const OpenCase kOpenCases[] = {
    {"read existing", 0, 256, true, true, false, true, false, "0123456789", -1},
    {"read missing", 0, 256, false, false, false, false, false, "", -1},
    {"binary bit alone reads", 0x8000, 256, true, true, false, true, false, "0123456789", -1},
    {"temporary copy over a longer file", 0x8302, 0x80, true, true, true, true, true, "XY", -1},
    {"temporary copy new", 0x8302, 0x80, false, true, false, true, true, "XY", 0640},
    {"output over a longer file is emptied", 258, 128, true, true, true, true, true, "XY", -1},
    {"output new", 258, 128, false, true, false, true, true, "XY", 0640},
    {"read-write existing keeps bytes", 2, 0, true, true, false, true, true, "XY23456789", -1},
    {"read-write missing", 2, 0, false, false, false, false, false, "", -1},
    {"create with read mode is read-only on disk", 0x102, 0x100, false, true, false, true, true, "XY", 0440},
    {"create with mode 0 is read-only on disk", 0x102, 0, false, true, false, true, true, "XY", 0440},
    {"create with read and write mode", 0x102, 0x180, false, true, false, true, true, "XY", 0640},
    {"truncate on a read-only open empties nothing", 0x200, 256, true, true, false, true, false, "0123456789",
     -1},
    {"create on a read-only open empties nothing", 0x100, 0x80, true, true, false, true, false, "0123456789",
     -1},
    {"exclusive create of an existing file", 0x502, 0x80, true, false, false, false, false, "0123456789", -1},
    {"exclusive create of a new file", 0x502, 0x80, false, true, false, true, true, "XY", 0640},
    {"write-only keeps bytes and refuses reads", 1, 0, true, true, false, false, true, "XY23456789", -1},
    {"append writes at the end", 0x000A, 0, true, true, false, true, true, "0123456789XY", -1},
    {"access bits 3 are invalid", 3, 0x80, true, false, false, false, false, "0123456789", -1},
};

TEST_F(HostFiles, FlagsAndModesMapToPosix) {
  // The umask belongs to the whole process, so it is put back at the end of the test. The value
  // 027 removes different bits for group and others, which shows that it was really applied.
  const mode_t saved = ::umask(027);
  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.what);
    const std::string path = freshPath("flags");
    if (c.existing) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs("0123456789", f);
      std::fclose(f);
    }
    const HostFile h = openPath(path, c.flags, c.mode);
    EXPECT_EQ(h >= 0, c.opens);
    if (h >= 0) {
      uint8_t buffer[4] = {};
      // In all other cases the read returns 0, whether the handle refuses reads or the file simply
      // has no bytes.
      const int32_t expectRead = c.reads && c.existing && !c.emptied ? 4 : 0;
      EXPECT_EQ(hostFileRead(h, buffer, 4), expectRead);
      if (expectRead == 4) {
        EXPECT_EQ(std::memcmp(buffer, "0123", 4), 0);
      }
      // Takes the position back to the start after the read, so that the write lands on the old
      // bytes.
      EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_SET), 0);
      // Tried on read-only handles as well, where it must move nothing.
      EXPECT_EQ(hostFileWrite(h, "XY", 2), c.writes ? 2 : 0);
      EXPECT_EQ(hostFileClose(h), 0);
    }
    // A refused open is checked too: an existing file must keep its bytes, and a missing one must
    // not have been created.
    if (c.existing || c.opens) {
      EXPECT_EQ(readWholeFile(path), text(c.contentAfter));
    } else {
      EXPECT_FALSE(exists(path));
    }
    if (c.permissions >= 0) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file type bits, leaving the permissions and the set-id and sticky bits.
      EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.permissions);
    }
  }
  ::umask(saved);
}

TEST_F(HostFiles, CreatedFileFollowsTheUmask) {
  // With no bits masked the file shows the full permissions the host asks for, 0666.
  const mode_t saved = ::umask(0);
  const std::string path = freshPath("umask");
  const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(hostFileClose(h), 0);
  ::umask(saved);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(HostFiles, NamesAreConvertedFromUtf16) {
  // "café-<U+1F600>": a two-byte and a four-byte UTF-8 sequence.
  const std::string dir = tempDir();
  // In UTF-16 the last character before the extension is the surrogate pair D83D DE00. The host
  // has to join the two halves before encoding; converting each on its own would give six bytes
  // instead of four.
  const std::u16string name = toU16(dir) + u"/caf\u00e9-\U0001F600.bin";
  const HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(hostFileWrite(h, "ok", 2), 2);
  EXPECT_EQ(hostFileClose(h), 0);
  // The name is spelled out in UTF-8 bytes here, so the check does not depend on the test's own
  // conversion.
  EXPECT_EQ(readWholeFile(dir + "/caf\xc3\xa9-\xf0\x9f\x98\x80.bin"), text("ok"));
}

TEST_F(HostFiles, BadNamesFailToOpen) {
  const std::u16string dir = toU16(tempDir());
  // These strings are named variables because the table below stores only pointers into them,
  // which must stay valid through the loop.
  const std::u16string unpairedHigh = dir + u"/a" + char16_t(0xD800) + u"b";
  const std::u16string unpairedLow = dir + u"/a" + char16_t(0xDC00);
  const std::u16string highAtEnd = dir + u"/a" + char16_t(0xDBFF);
  const struct {
    const char* what;
    const char16_t* name;
  } cases[] = {
      {"null", nullptr},
      {"empty", u""},
      {"unpaired high surrogate", unpairedHigh.c_str()},
      {"unpaired low surrogate", unpairedLow.c_str()},
      {"high surrogate at the end", highAtEnd.c_str()},
      {"a directory", dir.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each name is tried with the output flags and with those for an existing file, since a host
    // could reject it on one path and accept it on the other.
    EXPECT_EQ(hostFileOpen(c.name, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE), -1);
    EXPECT_EQ(hostFileOpen(c.name, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE), -1);
  }
}

TEST_F(HostFiles, HandlesAreSmallAndReused) {
  const std::string a = psdtest::writeTempFile(text("a"));
  const HostFile h0 = psdtest::openForReading(a);
  const HostFile h1 = psdtest::openForReading(a);
  ASSERT_GE(h0, 0);
  ASSERT_GE(h1, 0);
  EXPECT_NE(h0, h1);
  EXPECT_LT(h0, 16);
  EXPECT_LT(h1, 16);
  EXPECT_EQ(hostkit::openFileCount(), 2);
  EXPECT_EQ(hostFileClose(h0), 0);
  EXPECT_EQ(hostkit::openFileCount(), 1);
  // The handle h0 was closed while h1 stayed open, so the new open must fill the gap. Its result
  // is not stored; the close on the next line reaches it through the equal value h0.
  EXPECT_EQ(psdtest::openForReading(a), h0);  // the lowest free handle again
  EXPECT_EQ(hostFileClose(h0), 0);
  EXPECT_EQ(hostFileClose(h1), 0);
}

// Transfers on a bad handle report 0 bytes, while seek and close report -1. No file may be opened
// between the first close and the loop: handle numbers are reused, and the closed one could become
// valid again.
TEST_F(HostFiles, InvalidAndClosedHandlesFailHarmlessly) {
  const std::string path = psdtest::writeTempFile(text("abc"));
  const HostFile closed = psdtest::openForReading(path);
  ASSERT_GE(closed, 0);
  EXPECT_EQ(hostFileClose(closed), 0);
  // Covers a negative handle, one that was valid a moment ago, larger numbers that were never
  // opened here, and both ends of the int32_t range.
  for (const HostFile h : {-1, closed, 2047, 2048, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(h);
    uint8_t buffer[4];
    EXPECT_EQ(hostFileRead(h, buffer, 4), 0);
    EXPECT_EQ(hostFileWrite(h, "abcd", 4), 0);
    EXPECT_EQ(hostFileWriteAlt(h, "abcd", 4), 0);
    EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_SET), -1);
    EXPECT_EQ(hostFileClose(h), -1);
  }
  EXPECT_EQ(readWholeFile(path), text("abc"));
}

// ---------------------------------------------------------------------------
// Positions and end of file
// ---------------------------------------------------------------------------
TEST_F(HostFiles, ReadsAndWritesAtAndAfterTheEnd) {
  const std::string path = psdtest::writeTempFile(text("0123456789"));
  const HostFile h = openPath(path, 2, 0);
  ASSERT_GE(h, 0);
  uint8_t buffer[8] = {};
  // The file has 10 bytes. Asking for 5 at position 8 gives the 2 that are left; seeking to 20 is
  // allowed and the read there gives 0; a count of 0 or less moves nothing.
  const struct {
    int32_t seekTo;
    int32_t ask;
    int32_t expect;
    const char* bytes;
  } reads[] = {
      {8, 5, 2, "89"}, {10, 1, 0, ""}, {20, 4, 0, ""}, {0, 0, 0, ""}, {3, -5, 0, ""}, {6, 4, 4, "6789"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.seekTo);
    EXPECT_EQ(hostFileSeek(h, r.seekTo, HOST_SEEK_SET), r.seekTo);
    EXPECT_EQ(hostFileRead(h, buffer, r.ask), r.expect);
    EXPECT_EQ(Bytes(buffer, buffer + r.expect), text(r.bytes));
    // A relative seek by 0 reports the position, which must have moved by the bytes delivered and
    // not by the bytes asked for.
    EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_CURRENT), r.seekTo + r.expect);
  }
  // A write past the end leaves zeros between; the end moves with it.
  EXPECT_EQ(hostFileSeek(h, 14, HOST_SEEK_SET), 14);
  // The file ends at 10 and the write starts at 14, so bytes 10 to 13 become zeros and the new end
  // is 16.
  EXPECT_EQ(hostFileWrite(h, "AB", 2), 2);
  EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_END), 16);
  EXPECT_EQ(hostFileSeek(h, -7, HOST_SEEK_END), 9);
  // Position 9 is 7 bytes before the end, so a request for 8 comes back one short: the last digit,
  // the four zeros and the two letters.
  EXPECT_EQ(hostFileRead(h, buffer, 8), 7);
  EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{'9', 0, 0, 0, 0, 'A', 'B'}));
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_EQ(readWholeFile(path),
            (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0, 'A', 'B'}));
}

TEST_F(HostFiles, FailedSeekFailsReadsAndWritesUntilASeekSucceeds) {
  const std::string path = psdtest::writeTempFile(text("0123456789"));
  const HostFile h = openPath(path, 2, 0);
  ASSERT_GE(h, 0);
  // Each seek starts from position 4 in a file of 10 bytes: -11 from the end is position -1, and
  // INT32_MAX from the current position is 4 past the limit. The last two fail for their origin
  // alone.
  const struct {
    const char* what;
    int32_t offset;
    int32_t origin;
  } failing[] = {
      {"before the start", -1, HOST_SEEK_SET},
      {"before the start from the end", -11, HOST_SEEK_END},
      {"past INT32_MAX", INT32_MAX, HOST_SEEK_CURRENT},
      {"unknown origin", 0, 3},
      {"negative origin", 0, -1},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.what);
    // Sets a known position, which also ends any failed state left from the previous round.
    ASSERT_EQ(hostFileSeek(h, 4, HOST_SEEK_SET), 4);
    EXPECT_EQ(hostFileSeek(h, f.offset, f.origin), -1);
    uint8_t buffer[2];
    EXPECT_EQ(hostFileRead(h, buffer, 2), 0);
    EXPECT_EQ(hostFileWrite(h, "zz", 2), 0);
    EXPECT_EQ(hostFileWriteAlt(h, "zz", 2), 0);
    // A second failing seek keeps the state; a successful one (even relative)
    // ends it, from the position before the failure.
    EXPECT_EQ(hostFileSeek(h, -100, HOST_SEEK_CURRENT), -1);
    EXPECT_EQ(hostFileRead(h, buffer, 2), 0);
    // Returning 4 shows that neither failed seek nor the refused transfers moved the position.
    EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_CURRENT), 4);
    EXPECT_EQ(hostFileRead(h, buffer, 2), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), text("45"));
  }
  EXPECT_EQ(hostFileClose(h), 0);
  // None of the refused writes may have reached the file.
  EXPECT_EQ(readWholeFile(path), text("0123456789"));
}

TEST_F(HostFiles, PositionsStopAtInt32Max) {
  const std::string path = freshPath("limit");
  const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  // The largest position a seek can report is still a valid one.
  EXPECT_EQ(hostFileSeek(h, INT32_MAX, HOST_SEEK_SET), INT32_MAX);
  EXPECT_EQ(hostFileWrite(h, "x", 1), 0);  // nothing can be written at the limit
  EXPECT_EQ(hostFileSeek(h, 1, HOST_SEEK_CURRENT), -1);
  // Neither the far seek nor the refused write made the file longer.
  EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_END), 0);
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_TRUE(readWholeFile(path).empty());
}

// ---------------------------------------------------------------------------
// Coherence: a random mix of seeks, reads and writes of every size on several
// handles (two of them on one file, one read-only) against a plain model.
// ---------------------------------------------------------------------------
struct ModelHandle {
  // Index into the paths and into the model contents. Handles with the same index share one file,
  // so each must see what the others wrote.
  int file;
  // Kept because the handle is closed and opened again during the run.
  int32_t flags;
  bool readable;
  bool writable;
  HostFile handle = -1;
  // In 64 bits, so that a position plus an offset can be compared with INT32_MAX without
  // overflowing.
  int64_t position = 0;
  // Mirrors the host's state after a failed seek: no transfer moves anything until a seek
  // succeeds.
  bool failed = false;
};

// Mixes tiny, medium and large transfers. The default case can return 0, so empty requests occur
// too. The largest result is 65536 + 199999 = 265535, which must stay below the 300000 bytes of
// the model's read buffer and the 600000 of its source data.
int32_t pickSize(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 4;
    case 3:
      return 1 + static_cast<int32_t>(rng() % 200);
    case 4:
      return 1 + static_cast<int32_t>(rng() % 70000);  // crosses window edges
    case 5:
      return 65536;
    case 6:
      return 65536 + static_cast<int32_t>(rng() % 200000);  // direct transfers
    default:
      return static_cast<int32_t>(rng() % 3);
  }
}

// Runs the same random operations on the host and on plain byte vectors and compares every result.
// All choices come from one generator, so the seed and step shown with a failure are enough to
// find it again.
void runModel(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // An empty file, a small one of fewer than two 64 KiB windows, and one larger than a megabyte.
  const size_t initialSizes[] = {0, 100000, 1500000};
  std::vector<std::string> paths;
  std::vector<Bytes> model;
  for (size_t i = 0; i < 3; ++i) {
    model.push_back(pattern(initialSizes[i], seed * 7 + static_cast<uint32_t>(i)));
    paths.push_back(psdtest::writeTempFile(model.back(), "model"));
  }
  // File 0 has two writable handles, file 1 a writable and a read-only one, and file 2 a single
  // one.
  std::vector<ModelHandle> handles = {
      {0, 2, true, true}, {0, 2, true, true}, {1, 2, true, true}, {1, 0, true, false}, {2, 2, true, true},
  };
  for (auto& m : handles) {
    m.handle = openPath(paths[m.file], m.flags, 0);
    ASSERT_GE(m.handle, 0);
  }
  // Written data: slices of one random source at random offsets.
  const Bytes source = pattern(600000, seed + 99);
  Bytes buffer(300000);
  for (int step = 0; step < 12000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The handle and the file content are references, so the updates below are seen by later steps
    // and, for the content, by every handle on the same file.
    ModelHandle& m = handles[rng() % handles.size()];
    Bytes& content = model[m.file];
    const int64_t size = static_cast<int64_t>(content.size());
    // Splits the steps into about 30% seeks, 35% reads, 34% writes and 1% reopens.
    const uint32_t op = rng() % 100;
    if (op < 30) {
      const int32_t origin = static_cast<int32_t>(rng() % 3);
      int64_t offset;
      switch (rng() % 6) {
        case 0:
          offset = static_cast<int64_t>(rng() % 3000000);
          break;
        case 1:
          // Lands from 8 bytes before to 7 bytes after a multiple of 65536, so that small
          // transfers straddle window edges. For multiple 0 the offset can be negative, which from
          // the start of the file is a failing seek.
          offset = static_cast<int64_t>(rng() % 48) * 65536 - 8 + static_cast<int64_t>(rng() % 16);
          break;
        case 2:
          offset = -static_cast<int64_t>(rng() % 300);
          break;
        case 3:
          offset = static_cast<int64_t>(rng() % 400);
          break;
        case 4:
          offset = size - static_cast<int64_t>(rng() % 300);
          break;
        default:
          // The extremes test the host's range check: INT32_MIN fails from every origin here, and
          // INT32_MAX succeeds only when it is added to 0.
          offset = (rng() % 2) ? INT32_MAX : INT32_MIN;
          break;
      }
      // Origins 0, 1 and 2 count from the start, the current position and the end.
      const int64_t base = origin == 0 ? 0 : origin == 1 ? m.position : size;
      const int64_t target = base + offset;
      const int32_t got = hostFileSeek(m.handle, static_cast<int32_t>(offset), origin);
      if (target < 0 || target > INT32_MAX) {
        ASSERT_EQ(got, -1);
        // The position is left as it was, because a later relative seek starts from there.
        m.failed = true;
      } else {
        ASSERT_EQ(got, target);
        m.position = target;
        m.failed = false;
      }
    } else if (op < 65) {
      const int32_t ask = pickSize(rng);
      // Removes the bytes of earlier reads, so that old data left in the buffer cannot pass for a
      // correct result.
      std::fill(buffer.begin(), buffer.begin() + ask, 0xEE);
      const int32_t got = hostFileRead(m.handle, buffer.data(), ask);
      int64_t expect = 0;
      // Zero at or past the end, on a handle that cannot read and after a failed seek; otherwise
      // what is asked for, cut at the end of the file.
      if (!m.failed && m.readable && m.position < size) expect = std::min<int64_t>(ask, size - m.position);
      ASSERT_EQ(got, expect);
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, content.begin() + m.position));
      m.position += got;
    } else if (op < 99) {
      const int32_t ask = pickSize(rng);
      // Keep the files within a few megabytes.
      if (m.position + ask > 4000000) continue;
      // The random start leaves at least ask bytes of the source after it.
      const uint8_t* data = source.data() + rng() % (source.size() - static_cast<size_t>(ask));
      const int32_t got =
          (rng() % 2) ? hostFileWrite(m.handle, data, ask) : hostFileWriteAlt(m.handle, data, ask);
      const int32_t expect = (!m.failed && m.writable) ? ask : 0;
      ASSERT_EQ(got, expect);
      // A write of 0 bytes must not lengthen the file, even if the position is past its end.
      if (got > 0) {
        // Growing the vector with zeros models the gap left by a write that starts beyond the end.
        if (content.size() < static_cast<size_t>(m.position + got))
          content.resize(static_cast<size_t>(m.position + got), 0);
        std::copy(data, data + got, content.begin() + m.position);
        m.position += got;
      }
    } else {
      // Close and reopen: a writable handle's close puts the file's bytes on
      // disk; sometimes the reopen empties the file under the other handles.
      ASSERT_EQ(hostFileClose(m.handle), 0);
      // The comparison covers the whole file and so also what another handle on it has written.
      // For that reason a writable handle's close has to write back all cached bytes of the file,
      // not only its own.
      if (m.writable) {
        ASSERT_EQ(readWholeFile(paths[m.file]), content);
      }
      // One writable reopen in three empties the file. Other handles keep their positions, which
      // may then lie past the new end.
      const bool empty = m.writable && rng() % 3 == 0;
      m.handle = openPath(paths[m.file], empty ? HOST_OPEN_OUTPUT_FLAGS : m.flags, 0);
      ASSERT_GE(m.handle, 0);
      if (empty) content.clear();
      m.position = 0;
      m.failed = false;
    }
  }
  // Everything is closed before the files are compared, so nothing remains in the cache.
  for (auto& m : handles) ASSERT_EQ(hostFileClose(m.handle), 0);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(readWholeFile(paths[i]), model[i]) << paths[i];
}

TEST_F(HostFiles, RandomMixMatchesAPlainModel) {
  // The seeds are fixed, so each test run repeats the same steps.
  for (uint32_t seed : {1u, 2u, 3u, 20240u}) runModel(seed);
}

// The module's pattern with more streams than the cache has windows: 20
// streams, each rewriting and then reading back its own region row by row,
// with the streams taken in turns. Served partly by windows and partly
// directly; every byte must still come back as written.
TEST_F(HostFiles, ManyInterleavedStreamsStayCoherent) {
  constexpr int kStreams = 20;
  constexpr int64_t kRegion = 300000;
  // Holds the expected bytes of the whole file, 6,000,000 of them; each write below is copied into
  // it.
  Bytes content = pattern(kStreams * kRegion, 77);
  const std::string path = psdtest::writeTempFile(content);
  const HostFile h = openPath(path, HOST_OPEN_READ_WRITE, 0);
  ASSERT_GE(h, 0);
  const Bytes source = pattern(1000, 78);
  int64_t writeCursor[kStreams];
  int64_t readCursor[kStreams];
  // Both cursors of a stream start at its own region, and the bounds below keep them inside it, so
  // streams never touch each other's bytes.
  for (int s = 0; s < kStreams; ++s) writeCursor[s] = readCursor[s] = s * kRegion;
  uint8_t row[200];
  for (int r = 0; r < 2500; ++r) {
    for (int s = 0; s < kStreams; ++s) {
      SCOPED_TRACE("row " + std::to_string(r) + " stream " + std::to_string(s));
      // Between 20 and 169 bytes, varying with row and stream so that rows do not line up with
      // window edges. The upper end has to stay below the 200 bytes of the row buffer. At an
      // average of about 95 bytes, 2500 rows cover some 236,000 of a region's 300,000.
      const int32_t n = 20 + (r * 7 + s * 13) % 150;
      // Writes run ahead of the reads of the same stream by a few rows.
      if (writeCursor[s] + n <= (s + 1) * kRegion) {
        // Starts at 799 at most, so even the longest row of 169 bytes ends within the 1000 source
        // bytes.
        const uint8_t* data = source.data() + (r + s) % 800;
        ASSERT_EQ(hostFileSeek(h, static_cast<int32_t>(writeCursor[s]), HOST_SEEK_SET), writeCursor[s]);
        ASSERT_EQ(hostFileWrite(h, data, n), n);
        std::copy(data, data + n, content.begin() + writeCursor[s]);
        writeCursor[s] += n;
      }
      // Reading starts three rows late with the same sequence of lengths, so the read cursor stays
      // behind the write cursor and each read meets bytes rewritten shortly before.
      if (r >= 3 && readCursor[s] + n <= (s + 1) * kRegion) {
        ASSERT_EQ(hostFileSeek(h, static_cast<int32_t>(readCursor[s]), HOST_SEEK_SET), readCursor[s]);
        ASSERT_EQ(hostFileRead(h, row, n), n);
        ASSERT_TRUE(std::equal(row, row + n, content.begin() + readCursor[s]));
        readCursor[s] += n;
      }
    }
  }
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_EQ(readWholeFile(path), content);
}

TEST_F(HostFiles, HandlesOnOneFileSeeEachOtherAndAnEmptyingOpen) {
  const std::string path = freshPath("shared");
  const HostFile writer = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(hostFileWrite(writer, "hello world", 11), 11);
  // Opened while the writer still has its handle: the 11 bytes read next were never closed to disk
  // and must be visible all the same.
  const HostFile reader = psdtest::openForReading(path);
  ASSERT_GE(reader, 0);
  char buffer[16] = {};
  EXPECT_EQ(hostFileRead(reader, buffer, 16), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
  // A third open that empties the file: both other handles see it empty, and
  // what the first wrote before is not written back over it later.
  const HostFile again = openPath(path, HOST_OPEN_TEMP_FLAGS, HOST_OPEN_TEMP_MODE);
  ASSERT_GE(again, 0);
  // The end is 0 for the handles opened earlier too, so the length belongs to the file and not to
  // a handle.
  EXPECT_EQ(hostFileSeek(reader, 0, HOST_SEEK_END), 0);
  EXPECT_EQ(hostFileSeek(writer, 0, HOST_SEEK_END), 0);
  EXPECT_EQ(hostFileWrite(again, "new", 3), 3);
  // The writer closes first, with its old text already discarded; the file must still hold only
  // what came after the emptying.
  EXPECT_EQ(hostFileClose(writer), 0);
  EXPECT_EQ(hostFileClose(again), 0);
  EXPECT_EQ(readWholeFile(path), text("new"));
  // The reader has outlived both other handles and must now find the 3 new bytes.
  EXPECT_EQ(hostFileSeek(reader, 0, HOST_SEEK_SET), 0);
  EXPECT_EQ(hostFileRead(reader, buffer, 16), 3);
  EXPECT_EQ(hostFileClose(reader), 0);
}

// ---------------------------------------------------------------------------
// Write failures. A device is written straight through; a regular file's
// cached bytes that cannot be written back (here: beyond the process's file
// size limit) fail the close and every later transfer.
// ---------------------------------------------------------------------------
TEST_F(HostFiles, DeviceWritesGoStraightThroughAndFailAtOnce) {
  // On Linux every write to this device fails with "no space left", which gives a real failure
  // without filling a disk.
  const HostFile h = openPath("/dev/full", HOST_OPEN_READ_WRITE, 0);
  ASSERT_GE(h, 0);
  // Returning 0 at once shows that the write was not merely cached, which for a regular file would
  // have looked like success.
  EXPECT_EQ(hostFileWrite(h, "abc", 3), 0);
  EXPECT_EQ(hostFileWrite(h, "abc", 3), 0);
  const Bytes big(1 << 20, 1);
  EXPECT_EQ(hostFileWrite(h, big.data(), static_cast<int32_t>(big.size())), 0);
  // The close reports the failed writes even though nothing is left to write.
  EXPECT_EQ(hostFileClose(h), -1);
}

// Lowers the file size limit of the process for the scope; writes beyond it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The limit and the signal handler apply to the whole process, so keep the scope to the few
  // calls that need them; other files written meanwhile are limited as well.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Comes before the limit is lowered, because the default action of SIGXFSZ ends the process.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = saved_;
    // Lowers only the soft limit. The hard limit stays, so the destructor may raise the soft one
    // again without special rights.
    lower.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the signal stays ignored until the old limit is back.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  // Tests assert this first, since without the limit their writes would simply succeed.
  bool active() const { return active_; }

 private:
  struct rlimit saved_;
  void (*oldHandler_)(int);
  bool active_ = false;
};

TEST_F(HostFiles, WriteBackFailureAtCloseIsReported) {
  const std::string path = freshPath("limit-close");
  const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  const Bytes row(300, 0x5A);
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.active());
    // The write fits into the cache and reports success although the file may not grow that far;
    // the failure can only appear when the bytes are written back.
    EXPECT_EQ(hostFileWrite(h, row.data(), 300), 300);  // cached
    EXPECT_EQ(hostFileClose(h), -1);                    // only 100 bytes reach the file
  }
  // Read after the limit has been lifted. The part below the limit was written and stays.
  EXPECT_EQ(readWholeFile(path).size(), 100u);
}

TEST_F(HostFiles, FailedWriteBackFailsEveryLaterTransfer) {
  const std::string path = freshPath("limit-evict");
  const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  // Small rows go through the cache; 2000 of them reach the limit of 200000 bytes, and the loop's
  // 40000 would make 4 MB, far more than the cache holds.
  const Bytes row(100, 0x5A);
  int firstShort = -1;
  {
    FileSizeLimit limit(200000);
    ASSERT_TRUE(limit.active());
    for (int i = 0; i < 40000 && firstShort < 0; ++i) {
      if (hostFileWrite(h, row.data(), 100) != 100) firstShort = i;
    }
  }
  // Reserving space does not count against the size limit, so the first
  // failure is the write-back of an evicted window, some windows past the
  // limit (the cache holds a megabyte or so); from then on nothing moves,
  // also after the limit is gone.
  ASSERT_GT(firstShort, 2000);
  // Had the loop run to its end without a short write, firstShort would still be -1 and the
  // assertion above would have stopped the test.
  EXPECT_LT(firstShort, 40000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hostFileWrite(h, row.data(), 100), 0);
  // A seek moves no data, so it still succeeds; the read after it does not, because the failure
  // belongs to the file's transfers and not to the position.
  EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_SET), 0);
  uint8_t buffer[4];
  EXPECT_EQ(hostFileRead(h, buffer, 4), 0);
  EXPECT_EQ(hostFileClose(h), -1);
}

TEST_F(HostFiles, FailedDirectWriteIsShortAndSticky) {
  const std::string path = freshPath("limit-direct");
  const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  // A megabyte in one call is a direct transfer, so the failure shows in the write's own result
  // and not later at the close.
  const Bytes big(1 << 20, 1);
  {
    FileSizeLimit limit(300000);
    ASSERT_TRUE(limit.active());
    // The part that fitted is reported, exactly up to the limit.
    EXPECT_EQ(hostFileWrite(h, big.data(), static_cast<int32_t>(big.size())), 300000);
  }
  // The limit is gone by now, so only the remembered failure can refuse this byte.
  EXPECT_EQ(hostFileWrite(h, "x", 1), 0);
  EXPECT_EQ(hostFileClose(h), -1);
  EXPECT_EQ(readWholeFile(path).size(), 300000u);
}

TEST_F(HostFiles, ReservedSpaceIsGivenBackAtClose) {
  const std::string path = freshPath("reserve");
  const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(hostFileWrite(h, "abc", 3), 3);
  EXPECT_EQ(hostFileClose(h), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The size and the allocated blocks are checked separately: space reserved for a window takes up
  // blocks without changing the file's length. Blocks in st_blocks are units of 512 bytes.
  EXPECT_EQ(st.st_size, 3);
  // A few blocks at most for three bytes, not the window's 64 KiB.
  EXPECT_LT(st.st_blocks * 512, 64 * 1024);
}

TEST_F(HostFiles, OutputToADeviceWithoutLength) {
  // Emptying applies to regular files only: /dev/null opens for output.
  const HostFile h = openPath("/dev/null", HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  // 3 MiB in a single call covers large transfers; the 30000 small writes that follow add
  // 3,000,000 bytes, again more than a cache of about a megabyte could hold back.
  const Bytes big(3 << 20, 7);
  EXPECT_EQ(hostFileWrite(h, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(hostFileWrite(h, big.data(), 100), 100);
  EXPECT_EQ(hostFileClose(h), 0);
}

// ---------------------------------------------------------------------------
// Injected faults fire on exactly the Nth call of their service.
// ---------------------------------------------------------------------------
TEST_F(HostFiles, ReadFaultMovesOneByteFewerOfTheRightBytes) {
  const Bytes content = pattern(64, 5);
  const std::string path = psdtest::writeTempFile(content);
  // Places the fault on the first, a middle and the last of the five reads.
  for (uint64_t n : {1u, 3u, 5u}) {
    SCOPED_TRACE(n);
    const HostFile h = psdtest::openForReading(path);
    ASSERT_GE(h, 0);
    // Clears the counts after the open, so that call n is counted from the first read below; it
    // has to come before the fault is armed, as it would remove it.
    hostkit::resetFaults();
    hostkit::failNthCall(hostkit::Service::Read, n);
    int64_t position = 0;
    for (uint64_t call = 1; call <= 5; ++call) {
      uint8_t buffer[8];
      const int32_t got = hostFileRead(h, buffer, 8);
      ASSERT_EQ(got, call == n ? 7 : 8) << call;
      // The byte a faulted read leaves out must be the first byte of the next one. With n = 3 the
      // reads start at 0, 8, 16, 23 and 31.
      EXPECT_TRUE(std::equal(buffer, buffer + got, content.begin() + position)) << call;
      position += got;
    }
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Read), 5u);
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    // Five reads of 8 less the missing byte make 39, the same for every n.
    EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_CURRENT), position);
    EXPECT_EQ(hostFileClose(h), 0);
  }
  // A faulted read of one byte moves none.
  const HostFile h = psdtest::openForReading(path);
  hostkit::resetFaults();
  hostkit::failNthCall(hostkit::Service::Read, 1);
  uint8_t one;
  EXPECT_EQ(hostFileRead(h, &one, 1), 0);
  EXPECT_EQ(hostFileRead(h, &one, 1), 1);
  EXPECT_EQ(one, content[0]);
  EXPECT_EQ(hostFileClose(h), 0);
}

TEST_F(HostFiles, WriteFaultMovesOneByteFewerAndWriteAltCountsAsWrite) {
  // Odd calls use the plain write and even calls the alternative one, so the faults at 2 and 4 can
  // only fire if both share one count.
  for (uint64_t n : {1u, 2u, 4u}) {
    SCOPED_TRACE(n);
    const std::string path = freshPath("writefault");
    const HostFile h = openPath(path, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
    ASSERT_GE(h, 0);
    hostkit::resetFaults();
    hostkit::failNthCall(hostkit::Service::Write, n);
    std::string expect;
    const char* words[] = {"abcd", "efgh", "ijkl", "mnop"};
    for (uint64_t call = 1; call <= 4; ++call) {
      const int32_t got =
          call % 2 ? hostFileWrite(h, words[call - 1], 4) : hostFileWriteAlt(h, words[call - 1], 4);
      ASSERT_EQ(got, call == n ? 3 : 4) << call;
      // Only the bytes reported as written are expected, and the next word follows directly. With
      // n = 2 the file becomes "abcdefgijklmnop".
      expect.append(words[call - 1], static_cast<size_t>(got));
    }
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Write), 4u);
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    // An injected short write is no real write-back failure, so it does not carry over to the
    // close.
    EXPECT_EQ(hostFileClose(h), 0);
    EXPECT_EQ(readWholeFile(path), text(expect));
  }
}

TEST_F(HostFiles, SeekFaultFailsAndEntersTheFailedState) {
  const std::string path = psdtest::writeTempFile(text("0123456789"));
  for (uint64_t n : {1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    const HostFile h = psdtest::openForReading(path);
    ASSERT_GE(h, 0);
    hostkit::resetFaults();
    hostkit::failNthCall(hostkit::Service::Seek, n);
    for (uint64_t call = 1; call <= 3; ++call) {
      // The targets are 2, 4 and 6. Each byte of the file is the digit of its own position, so a
      // read shows where the seek went.
      const int32_t target = static_cast<int32_t>(call * 2);
      const int32_t got = hostFileSeek(h, target, HOST_SEEK_SET);
      uint8_t buffer[2] = {};
      // The read after the faulted seek must give nothing, as after a genuine failure, and the
      // next absolute seek ends that state.
      const int32_t read = hostFileRead(h, buffer, 2);
      if (call == n) {
        EXPECT_EQ(got, -1);
        EXPECT_EQ(read, 0);
      } else {
        EXPECT_EQ(got, target);
        ASSERT_EQ(read, 2);
        EXPECT_EQ(buffer[0], '0' + target);
      }
    }
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Seek), 3u);
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    EXPECT_EQ(hostFileClose(h), 0);
  }
}

TEST_F(HostFiles, OpenFaultFailsTheNthOpen) {
  const std::string path = psdtest::writeTempFile(text("x"));
  // No reset is needed first, because the fixture cleared the counts before the test began.
  hostkit::failNthCall(hostkit::Service::Open, 2);
  std::vector<HostFile> opened;
  for (int call = 1; call <= 3; ++call) {
    const HostFile h = psdtest::openForReading(path);
    // Only the second open fails; the third shows that the fault fires once and does not stay
    // armed.
    EXPECT_EQ(h >= 0, call != 2) << call;
    if (h >= 0) opened.push_back(h);
  }
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Open), 3u);
  EXPECT_EQ(hostkit::faultsFired(), 1u);
  EXPECT_EQ(hostkit::openFileCount(), 2);
  for (HostFile h : opened) EXPECT_EQ(hostFileClose(h), 0);
}

TEST_F(HostFiles, ResetClearsCountersAndArmedFaults) {
  const std::string path = psdtest::writeTempFile(text("abc"));
  // Armed for the second read but reset after the first. The two reads after the reset would reach
  // that count again if the fault were still there.
  hostkit::failNthCall(hostkit::Service::Read, 2);
  const HostFile h = psdtest::openForReading(path);
  uint8_t b;
  EXPECT_EQ(hostFileRead(h, &b, 1), 1);
  hostkit::resetFaults();
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Read), 0u);
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Open), 0u);
  // The handle opened before the reset still works and keeps its position: only counts and faults
  // are cleared.
  EXPECT_EQ(hostFileRead(h, &b, 1), 1);  // call 1 after the reset
  EXPECT_EQ(hostFileRead(h, &b, 1), 1);  // call 2: the fault was cleared
  EXPECT_EQ(hostkit::faultsFired(), 0u);
  EXPECT_EQ(hostFileClose(h), 0);
}

TEST_F(HostFiles, ServiceNamesAreDistinct) {
  std::vector<std::string> names;
  // Count_ is used as the number of services, so a service added before it is covered without a
  // change here.
  for (int i = 0; i < static_cast<int>(hostkit::Service::Count_); ++i) {
    names.push_back(hostkit::serviceName(static_cast<hostkit::Service>(i)));
  }
  EXPECT_EQ(names[0], "Alloc");
  EXPECT_EQ(names[static_cast<int>(hostkit::Service::Seek)], "Seek");
  // Sorting brings equal names together, which std::unique needs because it removes only
  // neighbouring duplicates.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// ---------------------------------------------------------------------------
// Threads: each works its own file while others read one shared file.
// ---------------------------------------------------------------------------
TEST_F(HostFiles, ThreadsWorkTheirFilesAtOnce) {
  const Bytes shared = pattern(300000, 9);
  const std::string sharedPath = psdtest::writeTempFile(shared);
  std::vector<std::string> paths;
  // The names are made here and not in the threads, because freshPath's counter is not
  // synchronised.
  for (int t = 0; t < 8; ++t) paths.push_back(freshPath("thread"));
  // One counter per thread, read only after the joins, so the threads never write to the same
  // element.
  std::vector<int> errors(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const Bytes mine = pattern(200000, 100 + static_cast<uint32_t>(t));
      const HostFile out = openPath(paths[t], HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
      const HostFile in = psdtest::openForReading(sharedPath);
      if (out < 0 || in < 0) {
        ++errors[t];
        return;
      }
      for (size_t at = 0; at < mine.size(); at += 100) {
        if (hostFileWrite(out, mine.data() + at, 100) != 100) ++errors[t];
        uint8_t row[100];
        // Spreads the reads over the shared file, at different places for each thread. The modulus
        // keeps the start 100 bytes clear of the end, so every read can be full.
        const int32_t from =
            static_cast<int32_t>((at * 7 + static_cast<size_t>(t) * 1000) % (shared.size() - 100));
        if (hostFileSeek(in, from, HOST_SEEK_SET) != from || hostFileRead(in, row, 100) != 100 ||
            !std::equal(row, row + 100, shared.begin() + from)) {
          ++errors[t];
        }
      }
      // The output has to be closed before the comparison on the next line, which reads the file
      // past the host's cache.
      if (hostFileClose(out) != 0 || hostFileClose(in) != 0) ++errors[t];
      if (readWholeFile(paths[t]) != mine) ++errors[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
}

TEST_F(HostFiles, ThreadsWriteOneFileThroughTheirOwnHandles) {
  // Each thread opens, fills its own region row by row and closes, three
  // times over; the handles meet in one shared cache.
  constexpr int kThreads = 8;
  // Not a multiple of 65536, so neighbouring regions share a window at their border. Two threads
  // then change different bytes of the same window, and neither may lose the other's.
  constexpr size_t kRegion = 150000;
  const std::string path = psdtest::writeTempFile(Bytes(kThreads * kRegion, 0));
  std::vector<int> errors(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Each round writes different bytes, so data left from an earlier round cannot pass for
        // the current one.
        const Bytes mine = pattern(kRegion, static_cast<uint32_t>(t * 10 + round));
        const HostFile h = openPath(path, HOST_OPEN_READ_WRITE, 0);
        if (h < 0) {
          ++errors[t];
          continue;
        }
        const int32_t base = static_cast<int32_t>(t * kRegion);
        for (size_t at = 0; at < kRegion; at += 150) {
          if (hostFileSeek(h, base + static_cast<int32_t>(at), HOST_SEEK_SET) !=
                  base + static_cast<int32_t>(at) ||
              hostFileWrite(h, mine.data() + at, 150) != 150) {
            ++errors[t];
          }
        }
        uint8_t back[150];
        // Reads the start of the region back through the same handle while other threads are still
        // writing theirs.
        if (hostFileSeek(h, base, HOST_SEEK_SET) != base || hostFileRead(h, back, 150) != 150 ||
            !std::equal(back, back + 150, mine.begin())) {
          ++errors[t];
        }
        if (hostFileClose(h) != 0) ++errors[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
  Bytes expect;
  for (int t = 0; t < kThreads; ++t) {
    // Round 2 was the last to write, so its seed decides the final content.
    const Bytes last = pattern(kRegion, static_cast<uint32_t>(t * 10 + 2));
    expect.insert(expect.end(), last.begin(), last.end());
  }
  EXPECT_EQ(readWholeFile(path), expect);
}

TEST_F(HostFiles, ThreadsReadOneFileAtOnceWhileAWriterJoins) {
  // Large reads of one file on several threads run outside the file's lock;
  // a writable open in the middle replaces the shared read-only descriptor
  // while those reads are in flight, and every read still gets its bytes.
  constexpr int kReaders = 6;
  constexpr size_t kRegion = 256 * 1024;
  constexpr size_t kRead = 100 * 1024;
  // One region for each reader and one more at the end for the writer, so the readers' bytes never
  // change and can be compared exactly.
  const Bytes content = pattern(kReaders * kRegion + kRegion, 77);
  const std::string path = psdtest::writeTempFile(content);
  std::vector<int> errors(kReaders + 1, 0);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      const HostFile h = openPath(path, 0, 0);  // read-only
      // Counted before the check for failure, so that the writer does not wait forever for a
      // reader whose open failed.
      opened.fetch_add(1);
      if (h < 0) {
        ++errors[t];
        return;
      }
      Bytes got(kRead);
      for (int round = 0; round < 200; ++round) {
        // Moves the start by 4099 bytes a round and wraps it so that the whole read stays in the
        // thread's own region. The wrap is at 262144 - 102400 = 159744, so round 39 starts at
        // 159861 - 159744 = 117.
        const size_t at = t * kRegion + (static_cast<size_t>(round) * 4099) % (kRegion - kRead);
        if (hostFileSeek(h, static_cast<int32_t>(at), HOST_SEEK_SET) != static_cast<int32_t>(at) ||
            hostFileRead(h, got.data(), static_cast<int32_t>(kRead)) != static_cast<int32_t>(kRead) ||
            !std::equal(got.begin(), got.end(), content.begin() + static_cast<std::ptrdiff_t>(at))) {
          ++errors[t];
        }
      }
      if (hostFileClose(h) != 0) ++errors[t];
    });
  }
  threads.emplace_back([&] {
    while (opened.load() < kReaders) std::this_thread::yield();
    // Writes only past the readers' regions.
    const HostFile h = openPath(path, HOST_OPEN_READ_WRITE, 0);
    const Bytes tail = pattern(kRegion, 78);
    const int32_t base = static_cast<int32_t>(kReaders * kRegion);
    if (h < 0 || hostFileSeek(h, base, HOST_SEEK_SET) != base ||
        hostFileWrite(h, tail.data(), static_cast<int32_t>(tail.size())) !=
            static_cast<int32_t>(tail.size()) ||
        hostFileClose(h) != 0) {
      ++errors[kReaders];
    }
  });
  for (auto& th : threads) th.join();
  for (int t = 0; t <= kReaders; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
  // Expects the readers' regions unchanged and the writer's bytes after them.
  Bytes expect(content.begin(), content.begin() + kReaders * kRegion);
  const Bytes tail = pattern(kRegion, 78);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(readWholeFile(path), expect);
}

TEST_F(HostFiles, ThreadsReadingShortPiecesSeeEveryWriteOfAnotherHandle) {
  // Threads read one file in short pieces (the cache's windows, loaded
  // outside the file's lock) while another handle rewrites it: each byte
  // read is the old or the new one, and once the writer is done no read
  // finds an old byte, however a window load raced a write.
  constexpr int kReaders = 4;
  constexpr size_t kSize = 1024 * 1024;
  constexpr size_t kPiece = 1000;
  // The two patterns stand for the state before and after the rewriting; a byte that matches
  // neither was never in the file.
  const Bytes before = pattern(kSize, 90);
  const Bytes after = pattern(kSize, 91);
  // The race is a matter of timing: the rounds give it many chances.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = psdtest::writeTempFile(before);
    // Tells the readers that all writes have returned. It is set before the writer closes its
    // handle, so they must find the new bytes without the help of that close.
    std::atomic<bool> written{false};
    std::atomic<int> opened{0};
    std::vector<int> errors(kReaders + 1, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        const HostFile h = openPath(path, 0, 0);  // read-only
        opened.fetch_add(1);
        if (h < 0) {
          ++errors[t];
          return;
        }
        // Each thread has its own generator with its own seed, so the readers take different
        // places and share no state.
        std::mt19937 rng(static_cast<uint32_t>(t + 1));
        Bytes got(kPiece);
        // True only if the seek and the full read both worked; the bytes are left in got.
        auto readAt = [&](size_t at) {
          return hostFileSeek(h, static_cast<int32_t>(at), HOST_SEEK_SET) == static_cast<int32_t>(at) &&
                 hostFileRead(h, got.data(), static_cast<int32_t>(kPiece)) == static_cast<int32_t>(kPiece);
        };
        while (!written.load()) {
          // Within the half written straight to the file: its 8 windows all
          // stay cached, so a stale one would still be there at the end.
          const size_t at = kSize / 2 + rng() % (kSize / 2 - kPiece);
          if (!readAt(at)) {
            ++errors[t];
            continue;
          }
          // Compared byte by byte, because a piece read during a write may hold old and new bytes
          // side by side.
          for (size_t i = 0; i < kPiece; ++i) {
            if (got[i] != before[at + i] && got[i] != after[at + i]) ++errors[t];
          }
        }
        // From here on only new bytes count. The sweep takes 1000 bytes out of every 7000 and so
        // touches both halves of the file.
        for (size_t at = 0; at + kPiece <= kSize; at += 7 * kPiece) {
          if (!readAt(at) ||
              !std::equal(got.begin(), got.end(), after.begin() + static_cast<std::ptrdiff_t>(at)))
            ++errors[t];
        }
        if (hostFileClose(h) != 0) ++errors[t];
      });
    }
    threads.emplace_back([&] {
      while (opened.load() < kReaders) std::this_thread::yield();
      const HostFile h = openPath(path, HOST_OPEN_READ_WRITE, 0);
      if (h < 0) {
        ++errors[kReaders];
        // Set on failure too; otherwise the readers would loop without end and the joins would
        // never return.
        written = true;
        return;
      }
      // Short writes (into the cache's windows) in the first half, long ones
      // (straight to the file) in the second.
      for (size_t at = 0; at < kSize;) {
        // The last short write starts at 524000 and runs a little past the middle at 524288; from
        // 525000 on the pieces are 102400 bytes long, and the last is cut at the end of the file.
        const size_t step = at < kSize / 2 ? kPiece : 100 * 1024;
        const int32_t n = static_cast<int32_t>(std::min(step, kSize - at));
        if (hostFileSeek(h, static_cast<int32_t>(at), HOST_SEEK_SET) != static_cast<int32_t>(at) ||
            hostFileWrite(h, after.data() + at, n) != n) {
          ++errors[kReaders];
        }
        // Advances after a failed write as well, so an error is counted once and the loop still
        // ends.
        at += static_cast<size_t>(n);
      }
      written = true;
      if (hostFileClose(h) != 0) ++errors[kReaders];
    });
    for (auto& th : threads) th.join();
    for (int t = 0; t <= kReaders; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
    // Compared after the joins, when every handle on the file has been closed.
    EXPECT_EQ(readWholeFile(path), after);
  }
}

}  // namespace
