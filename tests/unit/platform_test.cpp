// The platform layer on POSIX: the bounded string routines, the drive table
// and device names, the temporary directory and the exclusive private
// temporary files, and the record of the calls.
#include "platform/Platform.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformStrings.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/TestFiles.h"

namespace {

using platform::DWORD;
using platform::Handle;
using platform::UINT;
using platform::testing::Call;
using platform::testing::Drive;
using platform::testing::Function;
using psdtest::toU16;
using psdtest::toUtf8;

// Buffers are filled with this before a call, so a unit the routine left alone cannot be mistaken
// for a terminator or for text it wrote.
constexpr char16_t kSentinel = 0x7777;

// A directory path of exactly length characters (made of nested
// directories), below base.
std::string makeDirectoryOfLength(const std::string& base, size_t length) {
  // The base itself must not exist yet, while its parent must, because the first mkdir creates it.
  // Each round adds a separator and up to 100 characters, keeping single names well below common
  // file system limits. With a base of 30 and a length of 243 the path grows to 131, then 232, and
  // the last component takes the remaining 10 characters.
  std::string path = base;
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  // At least three characters must remain: a separator and a name of two. The check does not stop
  // the function, it only marks the test as failed.
  EXPECT_LT(path.size() + 2, length);
  while (path.size() < length) {
    const size_t left = length - path.size() - 1;  // after the separator
    const size_t component = left > 100 ? 100 : left;
    path += "/" + std::string(component, 'd');
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  }
  EXPECT_EQ(path.size(), length);
  return path;
}

// The drive table, the overrides, the forced results and the call record outlive a single test, so
// they are reset on both sides of each one. The string routine tests use none of that state and
// are plain TESTs.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::reset(); }
  void TearDown() override {
    // Counted before the reset, so that a test which leaves a handle open fails here.
    EXPECT_EQ(platform::testing::openHandleCount(), 0);
    platform::testing::reset();
  }
};

// ---------------------------------------------------------------------------
// wcscpy_s
// ---------------------------------------------------------------------------
TEST(WcscpyTest, CopiesWhatFitsAndRefusesWhatDoesNot) {
  // The size is in UTF-16 units and includes the terminator: "abc" needs 4. When the text does not
  // fit, the result is an empty string, not a shortened one.
  struct Case {
    size_t size;
    std::u16string source;
    int result;
    std::u16string expected;
  };
  const Case cases[] = {
      {8, u"abc", 0, u"abc"},   {4, u"abc", 0, u"abc"},  // exactly fits with its terminator
      {3, u"abc", ERANGE, u""}, {1, u"", 0, u""},       {1, u"a", ERANGE, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.source) + " into " + std::to_string(c.size));
    // The block holds exactly size units, so the address sanitizer can report a write past the
    // end.
    std::vector<char16_t> destination(c.size, kSentinel);
    EXPECT_EQ(platform::wcscpy_s(destination.data(), c.size, c.source.c_str()), c.result);
    EXPECT_EQ(std::u16string(destination.data()), c.expected);
  }
}

TEST(WcscpyTest, BadArgumentsAreRefused) {
  char16_t destination[4] = {u'x', u'y', 0, 0};
  EXPECT_EQ(platform::wcscpy_s(nullptr, 4, u"a"), EINVAL);
  EXPECT_EQ(platform::wcscpy_s(destination, 0, u"a"), EINVAL);
  EXPECT_EQ(destination[0], u'x');  // a size of 0 leaves it alone
  // A null source with a usable destination still empties the destination, whereas a size of 0
  // forbids touching it. The order matters: the check above needs the 'x' that this call wipes
  // out.
  EXPECT_EQ(platform::wcscpy_s(destination, 4, nullptr), EINVAL);
  EXPECT_EQ(destination[0], 0);
}

TEST(WcscpyTest, ReadsNoFurtherThanTheDestinationHolds) {
  // A source without a terminator in its first 4 units, in a block of exactly
  // 4 units: the address sanitizer reports any read past it.
  std::vector<char16_t> source(4, u's');
  char16_t destination[4];
  EXPECT_EQ(platform::wcscpy_s(destination, 4, source.data()), ERANGE);
  EXPECT_EQ(destination[0], 0);
}

// ---------------------------------------------------------------------------
// wcsncat_s
// ---------------------------------------------------------------------------
TEST(WcsncatTest, AppendsAtMostCountCharacters) {
  // The size covers the whole destination, including the text already in it, while count limits
  // the units taken from the source. A plain ERANGE empties the destination, so the initial text
  // is lost too.
  struct Case {
    std::u16string initial;
    size_t size;
    std::u16string source;
    size_t count;
    int result;
    std::u16string expected;
  };
  // In a size of 4, "ab" and the terminator leave 4 - 2 - 1 = 1 unit. Appending "cd" with a count
  // of 2 is therefore refused, while TRUNCATE keeps the "c" and reports TRUNCATED. The last three
  // rows cut a drive out of a path and build device names from the "\\.\" prefix.
  const Case cases[] = {
      {u"ab", 8, u"cd", 2, 0, u"abcd"},
      {u"ab", 8, u"cdef", 2, 0, u"abcd"},  // count cuts the source
      {u"ab", 8, u"c", 5, 0, u"abc"},      // the terminator comes first
      {u"ab", 8, u"cd", 0, 0, u"ab"},
      {u"ab", 5, u"cd", 2, 0, u"abcd"},  // exactly fits
      {u"ab", 4, u"cd", 2, ERANGE, u""},
      {u"ab", 4, u"cd", platform::TRUNCATE, platform::TRUNCATED, u"abc"},
      {u"ab", 5, u"cd", platform::TRUNCATE, 0, u"abcd"},
      {u"", 16, u"C:\\x.psd", 2, 0, u"C:"},
      {u"\\\\.\\", 16, u"a", 2, 0, u"\\\\.\\a"},
      {u"\\\\.\\", 16, u"", 2, 0, u"\\\\.\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.initial) + " + " + toUtf8(c.source) + " in " + std::to_string(c.size));
    std::vector<char16_t> destination(c.size, kSentinel);
    std::copy(c.initial.begin(), c.initial.end(), destination.begin());
    // The sentinel fill has no terminator, and a destination without one is refused with EINVAL,
    // so it has to be placed by hand.
    destination[c.initial.size()] = 0;
    EXPECT_EQ(platform::wcsncat_s(destination.data(), c.size, c.source.c_str(), c.count), c.result);
    EXPECT_EQ(std::u16string(destination.data()), c.expected);
  }
}

TEST(WcsncatTest, BadArgumentsAreRefused) {
  char16_t unterminated[3] = {u'x', u'x', u'x'};
  // With no terminator within the 3 units there is no end to append to. The call fails and clears
  // the first unit, which leaves a valid empty string.
  EXPECT_EQ(platform::wcsncat_s(unterminated, 3, u"a", 1), EINVAL);
  EXPECT_EQ(unterminated[0], 0);

  char16_t destination[4] = {u'a', 0, 0, 0};
  // A count of 0 means the source is not needed, so a null one is accepted and the text stays.
  // With a count of 1 the same null is an error and the text is cleared.
  EXPECT_EQ(platform::wcsncat_s(destination, 4, nullptr, 0), 0);
  EXPECT_EQ(std::u16string(destination), u"a");
  EXPECT_EQ(platform::wcsncat_s(destination, 4, nullptr, 1), EINVAL);
  EXPECT_EQ(destination[0], 0);

  // Null, size 0 and count 0 together are a request to do nothing, and succeed. Once either the
  // size or the count is nonzero, as below, a null destination is refused.
  EXPECT_EQ(platform::wcsncat_s(nullptr, 0, u"a", 0), 0);
  EXPECT_EQ(platform::wcsncat_s(nullptr, 4, u"a", 1), EINVAL);
  EXPECT_EQ(platform::wcsncat_s(destination, 0, u"a", 1), EINVAL);
}

TEST(WcsncatTest, ReadsNoMoreThanCountSourceCharacters) {
  // Two characters and no terminator, in a block of exactly two.
  std::vector<char16_t> source = {u'C', u':'};
  // The prefix takes 4 units and the initializer zeroes the rest, so the append starts at index 4.
  char16_t destination[16] = u"\\\\.\\";
  EXPECT_EQ(platform::wcsncat_s(destination, 16, source.data(), 2), 0);
  EXPECT_EQ(std::u16string(destination), u"\\\\.\\C:");
}

// ---------------------------------------------------------------------------
// wcstombs_s
// ---------------------------------------------------------------------------
TEST(WcstombsTest, ConvertsUnitsUpTo0xFFAndRefusesOthers) {
  constexpr size_t T = platform::TRUNCATE;
  // The converted count includes the terminator, so "abc" gives 4, and it is 0 after a refusal.
  // Truncation still counts what was written: "abc" in 3 bytes leaves "ab" and reports 3.
  struct Case {
    std::u16string source;
    size_t size;
    size_t count;
    int result;
    std::string expected;
    size_t converted;
  };
  // Units up to 0xFF become the single byte of the same value, so U+00E9 gives 0xE9 and not the
  // two bytes of UTF-8. 0x100 is the first unit refused, and both halves of a surrogate pair lie
  // above it.
  const Case cases[] = {
      {u"abc", 8, 8, 0, "abc", 4},
      {u"abc", 8, T, 0, "abc", 4},
      {u"abc", 4, 3, 0, "abc", 4},  // exactly fits
      {u"abc", 3, 3, ERANGE, "", 0},
      {u"abc", 3, T, platform::TRUNCATED, "ab", 3},
      {u"abcdef", 8, 3, 0, "abc", 4},  // count cuts the text
      {u"", 4, 4, 0, "", 1},
      {u"\u00e9t\u00e9\u00ff", 8, 8, 0, "\xe9t\xe9\xff", 5},
      {u"a\u0100b", 8, 8, EILSEQ, "", 0},
      {u"\u20ac", 8, 8, EILSEQ, "", 0},
      {u"a\U0001F600", 8, 8, EILSEQ, "", 0},  // a surrogate pair
      {u"ab\u0100", 8, 2, 0, "ab", 3},        // beyond count nothing is looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.source) + " into " + std::to_string(c.size) + "/" + std::to_string(c.count));
    std::vector<char> destination(c.size, 'Z');
    // A starting value that no row expects shows whether the routine stored its count, including
    // the 0 it must store on a refusal.
    size_t converted = 99;
    EXPECT_EQ(platform::wcstombs_s(&converted, destination.data(), c.size, c.source.c_str(), c.count),
              c.result);
    EXPECT_EQ(std::string(destination.data()), c.expected);
    EXPECT_EQ(converted, c.converted);
  }
}

TEST(WcstombsTest, ALongLayerNameIsCutToItsField) {
  // A zero-filled 255-byte field converting at most 254 bytes: the text is
  // cut at 254 bytes, terminated, and nothing past the terminator is written.
  const std::u16string name(300, u'n');
  std::vector<char> field(255, 0);
  size_t converted = 0;
  // The count of 254 stops the copy before the size does: 254 bytes and the terminator fill the
  // 255 exactly, so this is a success and not a truncation.
  EXPECT_EQ(platform::wcstombs_s(&converted, field.data(), 255, name.c_str(), 254), 0);
  EXPECT_EQ(converted, 255u);
  EXPECT_EQ(std::string(field.data()), std::string(254, 'n'));

  // The field is filled with 'Z' this time, so that padding after the terminator would show. A
  // caller that wants zeros behind a short name has to clear the field beforehand.
  std::vector<char> short_field(255, 'Z');
  EXPECT_EQ(platform::wcstombs_s(&converted, short_field.data(), 255, u"ab", 254), 0);
  EXPECT_EQ(short_field[2], 0);
  EXPECT_EQ(short_field[3], 'Z');
}

TEST(WcstombsTest, MeasuresAndRefusesBadArguments) {
  size_t converted = 0;
  // A null destination with a size of 0 asks for the needed size: 4 characters and the terminator
  // make 5, although count is 2. Measuring also examines the units, so one above 0xFF fails in the
  // next call.
  EXPECT_EQ(platform::wcstombs_s(&converted, nullptr, 0, u"abcd", 2), 0);
  EXPECT_EQ(converted, 5u);  // the whole text with its terminator, whatever count says
  EXPECT_EQ(platform::wcstombs_s(&converted, nullptr, 0, u"a\u0100", 2), EILSEQ);
  EXPECT_EQ(converted, 0u);

  char destination[4] = {'x', 'x', 'x', 'x'};
  // A null destination is a measuring request only when the size is 0 as well; with a size of 4 it
  // is an error.
  EXPECT_EQ(platform::wcstombs_s(&converted, nullptr, 4, u"a", 1), EINVAL);
  EXPECT_EQ(platform::wcstombs_s(&converted, destination, 0, u"a", 1), EINVAL);
  EXPECT_EQ(destination[0], 'x');
  EXPECT_EQ(platform::wcstombs_s(&converted, destination, 4, nullptr, 1), EINVAL);
  EXPECT_EQ(destination[0], 0);
  // The pointer for the converted count is optional, and the conversion works without it.
  EXPECT_EQ(platform::wcstombs_s(nullptr, destination, 4, u"ab", 4), 0);
  EXPECT_EQ(std::string(destination), "ab");
}

// ---------------------------------------------------------------------------
// sprintf_s
// ---------------------------------------------------------------------------
TEST(SprintfTest, FormatsTheDefaultLayerNames) {
  struct Case {
    int index;
    const char* expected;
  };
  // The width of 3 is a minimum: shorter numbers are padded with spaces on the left and 1234
  // simply makes the name longer. The returned length leaves out the terminator.
  const Case cases[] = {
      {0, "ZARN  0"}, {1, "ZARN  1"}, {12, "ZARN 12"}, {123, "ZARN123"}, {1234, "ZARN1234"}};
  for (const Case& c : cases) {
    char buffer[255];
    // With no zero left in the buffer, a missing terminator would make the comparison fail.
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(platform::sprintf_s(buffer, sizeof buffer, "ZARN%3d", c.index),
              static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(SprintfTest, OutputThatDoesNotFitIsRefused) {
  char buffer[8];
  EXPECT_EQ(platform::sprintf_s(buffer, 8, "ZARN%3d", 123), 7);  // 7 characters and the terminator
  EXPECT_STREQ(buffer, "ZARN123");
  // "ZARN1234" is 8 characters and needs 9 bytes. Standard snprintf would keep the first 7 and
  // return 8; here the result is -1 and the buffer is emptied.
  EXPECT_EQ(platform::sprintf_s(buffer, 8, "ZARN%3d", 1234), -1);
  EXPECT_STREQ(buffer, "");

  buffer[0] = 'x';
  // A size of 0 gives no permission to write, so the 'x' stays. The null format below comes with a
  // real size, and there the buffer is emptied.
  EXPECT_EQ(platform::sprintf_s(buffer, 0, "a"), -1);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(platform::sprintf_s(nullptr, 8, "a"), -1);
  EXPECT_EQ(platform::sprintf_s(buffer, 8, nullptr), -1);
  EXPECT_EQ(buffer[0], 0);
}

// ---------------------------------------------------------------------------
// Device names and the drive geometry query
// ---------------------------------------------------------------------------
constexpr int kNoAnswer = -1;  // opens, but the geometry query fails

TEST_F(PlatformTest, DeviceNamesOpenAsTheDriveTableAndFileSystemSay) {
  // Letters are stored and looked up without regard to case: 'r' is set here and opened as "R:",
  // and 'C' is also opened as "c:". A fixed drive answers with media type 12 and a removable one
  // with 11, while F is given its number directly.
  platform::testing::setDrive(u'C', Drive::Fixed);
  platform::testing::setDrive(u'r', Drive::Removable);
  platform::testing::setDrive(u'X', Drive::CannotOpen);
  platform::testing::setDrive(u'Q', Drive::QueryFails);
  platform::testing::setDriveMediaType(u'F', 2);
  struct Case {
    std::u16string device;
    bool opens;
    int mediaType;
  };
  // After the prefix a name needs exactly two characters: a letter and a colon, or a slash and one
  // more character, as cut from the start of an absolute path. The slash form does not need an
  // entry in the table and answers like a fixed drive. One character, or more than two, is
  // refused.
  const Case cases[] = {
      {u"\\\\.\\C:", true, 12},
      {u"\\\\.\\c:", true, 12},
      {u"\\\\.\\R:", true, 11},
      {u"\\\\.\\F:", true, 2},
      {u"\\\\.\\Q:", true, kNoAnswer},
      {u"\\\\.\\X:", false, 0},
      {u"\\\\.\\D:", false, 0},  // not in the table
      {u"\\\\.\\/h", true, 12},  // an absolute POSIX path: the local file system
      {u"\\\\.\\//", true, 12},
      {u"\\\\.\\/", false, 0},
      {u"\\\\.\\/ho", false, 0},
      {u"\\\\.\\\\\\", false, 0},  // from a network path
      {u"\\\\.\\x.", false, 0},    // from a relative name
      {u"\\\\.\\C:\\x", false, 0},
      {u"\\\\.\\1:", false, 0},
      {u"\\\\.\\", false, 0},
      {u"C:", false, 0},
      {u"/h", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.device));
    const Handle handle = platform::CreateFileW(c.device.c_str(), 0, 3, nullptr, 3, 0, nullptr);
    // Fatal on a mismatch, because the queries and closes below make sense only for a handle in
    // the expected state.
    ASSERT_EQ(handle != platform::invalidHandle(), c.opens);
    if (!c.opens) continue;
    EXPECT_NE(handle, nullptr);
    // Exactly 1, since each round closes its handle before the next begins.
    EXPECT_EQ(platform::testing::openHandleCount(), 1);
    platform::DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    const platform::BOOL answered = platform::DeviceIoControl(handle, 0x70000, nullptr, 0, &geometry,
                                                              sizeof geometry, &returned, nullptr);
    if (c.mediaType == kNoAnswer) {
      EXPECT_FALSE(answered);
      EXPECT_EQ(returned, 0u);
    } else {
      EXPECT_TRUE(answered);
      // 24 is also the smallest answer size accepted; TheGeometryQueryRefusesBadRequests shows 23
      // being refused.
      EXPECT_EQ(returned, 24u);
      EXPECT_EQ(geometry.MediaType, c.mediaType);
    }
    EXPECT_TRUE(platform::CloseHandle(handle));
    // The failed second close must not lower the count again, or TearDown would not find 0.
    EXPECT_FALSE(platform::CloseHandle(handle));  // already closed
  }
}

TEST_F(PlatformTest, TheDriveTableIsEmptyUntilFilled) {
  // Nothing is set here, so the test depends on the reset in SetUp having removed the drives of
  // earlier tests.
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const std::u16string device = std::u16string(u"\\\\.\\") + letter + u":";
    EXPECT_EQ(platform::CreateFileW(device.c_str(), 0, 3, nullptr, 3, 0, nullptr), platform::invalidHandle());
  }
}

TEST_F(PlatformTest, DevicesCanOnlyBeOpenedAsExisting) {
  // The drive is present and opens with a disposition of 3 elsewhere, so a refusal here can come
  // only from the disposition. The slash form has to follow the same rule.
  platform::testing::setDrive(u'C', Drive::Fixed);
  for (DWORD disposition : {1u, 2u, 4u, 5u}) {  // create new, create always, open always, truncate
    EXPECT_EQ(platform::CreateFileW(u"\\\\.\\C:", 0, 3, nullptr, disposition, 0, nullptr),
              platform::invalidHandle());
    EXPECT_EQ(platform::CreateFileW(u"\\\\.\\/h", 0, 3, nullptr, disposition, 0, nullptr),
              platform::invalidHandle());
  }
}

TEST_F(PlatformTest, TheGeometryQueryRefusesBadRequests) {
  platform::testing::setDrive(u'C', Drive::Fixed);
  const Handle handle = platform::CreateFileW(u"\\\\.\\C:", 0, 3, nullptr, 3, 0, nullptr);
  ASSERT_NE(handle, platform::invalidHandle());
  // Each row spoils one part of a request that would otherwise succeed, so a failure points at the
  // check concerned. The size is what the call is told; the real buffer has 32 bytes, which makes
  // a stray write land where the loop below sees it.
  struct Case {
    const char* what;
    Handle device;
    DWORD code;
    bool answerBuffer;
    DWORD size;
    bool counter;
  };
  const Case cases[] = {
      {"another request", handle, 0x70004, true, 24, true},
      {"no answer buffer", handle, 0x70000, false, 24, true},
      {"answer too small", handle, 0x70000, true, 23, true},
      {"no byte count", handle, 0x70000, true, 24, false},
      {"not a device", reinterpret_cast<Handle>(static_cast<uintptr_t>(0x42)), 0x70000, true, 24, true},
      {"invalid handle", platform::invalidHandle(), 0x70000, true, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t answer[32] = {};
    DWORD returned = 0;
    EXPECT_FALSE(platform::DeviceIoControl(c.device, c.code, nullptr, 0, c.answerBuffer ? answer : nullptr,
                                           c.size, c.counter ? &returned : nullptr, nullptr));
    EXPECT_EQ(returned, 0u);
    for (uint8_t b : answer) EXPECT_EQ(b, 0);
  }
  // The refused requests must not have closed or damaged the handle, so this close still succeeds.
  EXPECT_TRUE(platform::CloseHandle(handle));
}

// ---------------------------------------------------------------------------
// The temporary directory
// ---------------------------------------------------------------------------
class EnvironmentGuard {
 public:
  // Unset and empty are different states of the variable, so had_ is kept apart from the text. The
  // text is copied because a later setenv can invalidate the pointer from getenv.
  EnvironmentGuard() {
    const char* value = std::getenv("TMPDIR");
    had_ = value != nullptr;
    if (had_) saved_ = value;
  }
  // Runs when the test leaves its scope, also after a failed assertion, so later tests see the
  // original environment.
  ~EnvironmentGuard() {
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Returns the path, or "<0>" when the call gives 0, so that a failure cannot pass for an empty
// path. The result is used as an index, so it must not exceed length; a test that forces a larger
// result has to call GetTempPathW itself.
std::u16string tempPath(DWORD length = 260) {
  std::vector<char16_t> buffer(length + 1, kSentinel);
  const DWORD result = platform::GetTempPathW(length, buffer.data());
  if (result == 0) return u"<0>";
  EXPECT_EQ(buffer[result], 0);
  return std::u16string(buffer.data(), result);
}

TEST_F(PlatformTest, TheTemporaryDirectoryEndsWithASeparator) {
  EnvironmentGuard guard;
  const std::string directory = psdtest::makePrivateDirectory("platform");
  struct Case {
    bool set;  // false: TMPDIR unset
    std::string environment;
    std::string overrideDirectory;
    std::string expected;
  };
  // The override wins over TMPDIR, and TMPDIR over "/tmp/". An empty string counts as absent for
  // both, which is why the first four rows can pass an empty override. A separator is added only
  // where the name lacks one.
  const Case cases[] = {
      {false, "", "", "/tmp/"},
      {true, "", "", "/tmp/"},
      {true, directory, "", directory + "/"},
      {true, directory + "/", "", directory + "/"},
      {true, "/elsewhere", directory, directory + "/"},
      {true, "/elsewhere", "/a/", "/a/"},
      {true, "/elsewhere", "/t\xc3\xa9mp", "/t\xc3\xa9mp/"},  // é
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.set) {
      setenv("TMPDIR", c.environment.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    platform::testing::setTempDirectory(c.overrideDirectory);
    EXPECT_EQ(tempPath(), toU16(c.expected));
  }
}

TEST_F(PlatformTest, ATemporaryDirectoryThatDoesNotFitGivesZero) {
  platform::testing::setTempDirectory("/abc");  // "/abc/": 5 characters
  // The length counts the terminator, so 5 characters need 6 units, while the returned value is 5.
  EXPECT_EQ(tempPath(6), u"/abc/");
  EXPECT_EQ(tempPath(5), u"<0>");  // no room for the terminator
  std::vector<char16_t> buffer(8, kSentinel);
  // Called directly because tempPath hides its buffer, and here the point is that a refused call
  // writes nothing.
  EXPECT_EQ(platform::GetTempPathW(5, buffer.data()), 0u);
  EXPECT_EQ(buffer[0], kSentinel);
  EXPECT_EQ(platform::GetTempPathW(260, nullptr), 0u);

  // 259 characters with the separator fit 260; 260 do not.
  platform::testing::setTempDirectory("/" + std::string(257, 'd'));
  // A slash, 257 letters and the added separator make 259, and the terminator brings it to 260.
  // One more letter needs 261 and gives 0.
  EXPECT_EQ(tempPath().size(), 259u);
  platform::testing::setTempDirectory("/" + std::string(258, 'd'));
  EXPECT_EQ(tempPath(), u"<0>");

  platform::testing::setTempDirectory("/bad\xff");  // not UTF-8
  EXPECT_EQ(tempPath(), u"<0>");
}

TEST_F(PlatformTest, ForcedTemporaryDirectoryResults) {
  platform::testing::setTempDirectory("/abc");
  EXPECT_EQ(tempPath(), u"/abc/");
  // 0 stands for a failure and 300 is more than the 260 units offered. Callers can thus be tested
  // against a result they must not use as an index into their buffer.
  for (DWORD forced : {0u, 300u}) {
    platform::testing::forceTempPathResult(forced);
    std::vector<char16_t> buffer(260, kSentinel);
    EXPECT_EQ(platform::GetTempPathW(260, buffer.data()), forced);
    EXPECT_EQ(buffer[0], kSentinel);  // nothing written
  }
}

// ---------------------------------------------------------------------------
// Temporary file names
// ---------------------------------------------------------------------------
struct TempName {
  // 0 means failure; otherwise it is the number the name was made from.
  UINT result;
  std::u16string name;
};

// Calls GetTempFileNameW with a buffer of 260 units and checks what holds for every outcome: a
// terminated name on success, an untouched buffer on failure. The tests below then look only at
// the number, the name and the directory.
TempName tempFileName(const std::u16string& directory, const char16_t* prefix, UINT unique) {
  std::vector<char16_t> buffer(260, kSentinel);
  TempName made{platform::GetTempFileNameW(directory.c_str(), prefix, unique, buffer.data()), u""};
  if (made.result != 0) {
    const auto end = std::find(buffer.begin(), buffer.end(), 0);
    EXPECT_NE(end, buffer.end());
    made.name.assign(buffer.begin(), end);
  } else {
    EXPECT_EQ(buffer[0], kSentinel);  // nothing written on failure
  }
  return made;
}

// Matches how the number appears in a file name: upper case and without leading zeros, so 0xABC
// gives "ABC".
std::string hexUpper(UINT value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

TEST_F(PlatformTest, MakesANewEmptyPrivateFile) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  // A strict umask could hide a wrong mode: 0666 under a umask of 077 also ends up as 0600. The
  // umask belongs to the whole process, so it is put back before the first assertion that can
  // leave the test.
  const mode_t saved = umask(0);  // the mode must not depend on the umask
  const TempName made = tempFileName(toU16(directory + "/"), u"PSD", 0);
  umask(saved);
  ASSERT_NE(made.result, 0u);
  EXPECT_EQ(toUtf8(made.name), directory + "/PSD" + hexUpper(made.result) + ".tmp");
  EXPECT_TRUE(std::regex_match(toUtf8(made.name), std::regex(".*/PSD[0-9A-F]+\\.tmp")));
  struct stat st;
  ASSERT_EQ(stat(toUtf8(made.name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask of 07777 includes the set-user, set-group and sticky bits, so those must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(PlatformTest, EveryCallMakesAnotherFile) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  std::vector<std::u16string> names;
  for (int i = 0; i < 20; ++i) {
    const TempName made = tempFileName(toU16(directory), u"PSD", 0);  // no trailing separator
    ASSERT_NE(made.result, 0u);
    // rfind with a start of 0 looks only at the beginning, so this checks that a separator was
    // inserted between the directory and the prefix.
    EXPECT_EQ(toUtf8(made.name).rfind(directory + "/PSD", 0), 0u);
    EXPECT_EQ(std::find(names.begin(), names.end(), made.name), names.end());
    names.push_back(made.name);
  }
  EXPECT_EQ(psdtest::filesIn(directory).size(), 20u);
}

TEST_F(PlatformTest, ACollisionIsRetriedWithAnotherNumberAndTheOldFileKept) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  const std::string existing = directory + "/PSD1234.tmp";
  { std::ofstream(existing) << "keep me"; }
  // The first number leads to the name that already exists, the second to a free one. The file has
  // to be created exclusively: opening the existing one would return 0x1234 and could destroy its
  // content.
  platform::testing::setTempNameCandidates({0x1234, 0xABC});
  const TempName made = tempFileName(toU16(directory + "/"), u"PSD", 0);
  EXPECT_EQ(made.result, 0xABCu);
  EXPECT_EQ(toUtf8(made.name), directory + "/PSDABC.tmp");
  std::ifstream in(existing);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_EQ(psdtest::filesIn(directory).size(), 2u);
}

TEST_F(PlatformTest, TheFirstThreeCharactersOfThePrefixAreUsed) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  struct Case {
    const char16_t* prefix;
    std::string expected;
  };
  const Case cases[] = {{u"PSD", "PSD"}, {u"ABCDEF", "ABC"}, {u"x", "x"}, {u"", ""}, {nullptr, ""}};
  // The number goes up each round because the empty and the null prefix give names of the same
  // form. With one number for both, the second would collide with the file of the first.
  UINT number = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    platform::testing::setTempNameCandidates({number});
    const TempName made = tempFileName(toU16(directory + "/"), c.prefix, 0);
    EXPECT_EQ(made.result, number);
    EXPECT_EQ(toUtf8(made.name), directory + "/" + c.expected + hexUpper(number) + ".tmp");
    ++number;
  }
}

TEST_F(PlatformTest, AGivenUniqueNumberOnlyMakesTheName) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  // A nonzero number skips the creation and the search for a free name. The result is the full
  // 0x12345 although the name holds only 2345, so the name cannot be rebuilt from the result here.
  const TempName made = tempFileName(toU16(directory + "/"), u"PSD", 0x12345);
  EXPECT_EQ(made.result, 0x12345u);
  EXPECT_EQ(toUtf8(made.name), directory + "/PSD2345.tmp");  // the low 16 bits
  EXPECT_TRUE(psdtest::filesIn(directory).empty());
}

TEST_F(PlatformTest, ANameThatDoesNotFitMakesNoFile) {
  // With an eight-digit number the name adds 16 characters to the directory:
  // "/PSD" + 8 digits + ".tmp". 259 characters fit the 260 of the buffer.
  const std::string base = psdtest::makePrivateDirectory("platform");
  // 243 + 16 = 259 characters leave one unit for the terminator. The other directory has 244,
  // which makes 260 characters and needs 261 units.
  const std::string fits = makeDirectoryOfLength(base + "/a", 259 - 16);
  const std::string tooLong = makeDirectoryOfLength(base + "/b", 260 - 16);
  platform::testing::setTempNameCandidates({0x10000000});
  const TempName made = tempFileName(toU16(fits), u"PSD", 0);
  EXPECT_EQ(made.result, 0x10000000u);
  EXPECT_EQ(made.name.size(), 259u);
  EXPECT_EQ(psdtest::filesIn(fits).size(), 1u);

  platform::testing::setTempNameCandidates({0x10000000});
  EXPECT_EQ(tempFileName(toU16(tooLong), u"PSD", 0).result, 0u);
  // The length has to be checked before the file is created, or a failed call would leave a file
  // whose name the caller never learns.
  EXPECT_TRUE(psdtest::filesIn(tooLong).empty());
}

TEST_F(PlatformTest, FailuresMakeNothing) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  // A missing directory is an error and is not created on the way.
  EXPECT_EQ(tempFileName(toU16(directory + "/missing/"), u"PSD", 0).result, 0u);
  EXPECT_EQ(tempFileName(u"", u"PSD", 0).result, 0u);
  EXPECT_EQ(tempFileName(toU16(directory), u"a/b", 0).result, 0u);  // a prefix cannot name a subdirectory
  char16_t buffer[260];
  EXPECT_EQ(platform::GetTempFileNameW(nullptr, u"PSD", 0, buffer), 0u);
  EXPECT_EQ(platform::GetTempFileNameW(toU16(directory).c_str(), u"PSD", 0, nullptr), 0u);
  platform::testing::failTempFileName(true);
  EXPECT_EQ(tempFileName(toU16(directory), u"PSD", 0).result, 0u);
  // Covers the failures above as a group: none of them may leave a file behind.
  EXPECT_TRUE(psdtest::filesIn(directory).empty());
  platform::testing::failTempFileName(false);
  // Success in the same directory shows that the switch caused the last failure and that it can be
  // turned off again.
  EXPECT_NE(tempFileName(toU16(directory), u"PSD", 0).result, 0u);
}

TEST_F(PlatformTest, ConcurrentCallsMakeDistinctFiles) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  const std::u16string wide = toU16(directory + "/");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  // Sized before the threads start and not resized afterwards, so each thread can append to its
  // own list without a lock.
  std::vector<std::vector<std::u16string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char16_t name[260];
        // A failed call is just left out of the list, and shows up below as a total under 100.
        if (platform::GetTempFileNameW(wide.c_str(), u"PSD", 0, name) != 0) made[t].push_back(name);
      }
    });
  }
  // The lists may be read only after every thread has finished.
  for (std::thread& thread : threads) thread.join();
  std::set<std::u16string> names;
  for (const auto& list : made) names.insert(list.begin(), list.end());
  // The set drops duplicates, so 4 * 25 = 100 entries mean that no name was given out twice. The
  // count of files confirms that each name has its own file.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(psdtest::filesIn(directory).size(), static_cast<size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------
// The record of the calls
// ---------------------------------------------------------------------------
TEST_F(PlatformTest, EveryCallIsRecordedWithItsArguments) {
  const std::string directory = psdtest::makePrivateDirectory("platform");
  platform::testing::setDrive(u'C', Drive::Removable);
  platform::testing::setTempDirectory(directory);
  // Its value does not matter: the record keeps whether the pointer was null, and this supplies
  // one that is not.
  int security = 0;
  // The access of 5 and the flags of 0x80 differ from the other arguments, so a record that mixed
  // them up would be noticed.
  const Handle handle = platform::CreateFileW(u"\\\\.\\C:", 5, 3, &security, 3, 0x80, nullptr);
  platform::DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  uint8_t in[4] = {};
  platform::DeviceIoControl(handle, 0x70000, in, 4, &geometry, 24, &returned, nullptr);
  platform::CloseHandle(handle);
  char16_t path[260];
  platform::GetTempPathW(200, path);
  char16_t name[260];
  const UINT number = platform::GetTempFileNameW(path, u"PSD", 0, name);

  const std::vector<Call> calls = platform::testing::calls();
  // Fatal, because the checks below index the five entries. Setting up the drive and the directory
  // must not add entries of its own.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].function, Function::CreateFile);
  EXPECT_EQ(calls[0].name, u"\\\\.\\C:");
  EXPECT_EQ(calls[0].desiredAccess, 5u);
  EXPECT_EQ(calls[0].shareMode, 3u);
  EXPECT_FALSE(calls[0].securityAttributesNull);
  EXPECT_EQ(calls[0].creationDisposition, 3u);
  EXPECT_EQ(calls[0].flagsAndAttributes, 0x80u);
  EXPECT_TRUE(calls[0].templateFileNull);
  EXPECT_EQ(calls[0].handle, handle);
  // The result is 1 for a successful open; the handle itself is recorded in its own field.
  EXPECT_EQ(calls[0].result, 1u);

  EXPECT_EQ(calls[1].function, Function::DeviceIoControl);
  EXPECT_EQ(calls[1].handle, handle);
  EXPECT_EQ(calls[1].ioControlCode, 0x70000u);
  EXPECT_FALSE(calls[1].inBufferNull);
  EXPECT_EQ(calls[1].inBufferSize, 4u);
  EXPECT_FALSE(calls[1].outBufferNull);
  EXPECT_EQ(calls[1].outBufferSize, 24u);
  EXPECT_FALSE(calls[1].bytesReturnedNull);
  EXPECT_TRUE(calls[1].overlappedNull);
  EXPECT_EQ(calls[1].result, 1u);

  EXPECT_EQ(calls[2].function, Function::CloseHandle);
  EXPECT_EQ(calls[2].handle, handle);
  EXPECT_EQ(calls[2].result, 1u);

  EXPECT_EQ(calls[3].function, Function::GetTempPath);
  EXPECT_EQ(calls[3].bufferLength, 200u);
  // The length of the directory and the added separator, without the terminator.
  EXPECT_EQ(calls[3].result, directory.size() + 1);

  EXPECT_EQ(calls[4].function, Function::GetTempFileName);
  // The path written by GetTempPathW was passed straight on, so it appears here with its
  // separator.
  EXPECT_EQ(calls[4].name, toU16(directory + "/"));
  EXPECT_EQ(calls[4].prefix, u"PSD");
  EXPECT_FALSE(calls[4].prefixNull);
  EXPECT_EQ(calls[4].unique, 0u);
  EXPECT_EQ(calls[4].result, number);

  EXPECT_EQ(platform::testing::calls(Function::CloseHandle).size(), 1u);
  platform::testing::reset();
  EXPECT_TRUE(platform::testing::calls().empty());
}

}  // namespace
