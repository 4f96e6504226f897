// How a load reaches its input: in place on a fixed disk, otherwise through a
// private temporary copy; every failure of the copy frees and closes
// everything. The platform's test double stands in for the drives and
// records the arguments the module passes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Common/Psd/InputAccess.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "platform/Platform.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using hostkit::Service;
using platform::testing::Call;
using platform::testing::Drive;
using platform::testing::Function;
using psdtest::toU16;
using psdtest::toUtf8;

// Truncates a file that already exists, so an input written again holds just these bytes. A fatal
// assertion leaves only this helper; the calling test goes on.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A header followed by a pattern that is long enough to cross the host's
// buffering windows: a copy that drops, repeats or reorders bytes shows.
std::vector<uint8_t> inputBytes(size_t size = 70001) {
  // The header fields come to 4 + 2 + 6 + 2 + 4 + 4 + 2 + 2 = 26 bytes, so a size below 26 still
  // gives the whole header.
  psdtest::Bytes bytes;
  bytes.text("8BPS").u16(1).zeros(6).u16(3).u32(1).u32(1).u16(8).u16(3);
  // The bound is the total size, header included: the default 70001 leaves 69975 pattern bytes.
  // Successive i give 0, 989, 1979 and so on before the value is handed to u8, so neighbouring
  // bytes differ and a shifted copy does not match.
  for (size_t i = 0; bytes.size() < size; ++i) bytes.u8(static_cast<uint32_t>((i * 7919u) >> 3));
  return bytes.data();
}

// Everything the handle reads from its start.
std::vector<uint8_t> readAll(HostFile file) {
  std::vector<uint8_t> bytes;
  // A failed seek gives an empty vector, which then shows as a mismatch against a non-empty input.
  if (hostFileSeek(file, 0, HOST_SEEK_SET) != 0) return bytes;
  uint8_t chunk[4096];
  for (;;) {
    const int32_t got = hostFileRead(file, chunk, sizeof chunk);
    // Zero and negative results both end the loop, so a read that fails midway shows as a shorter
    // vector, not as an error of its own.
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

// Gives each test its own directory tree with inputs and temporary files kept apart, so a file
// found in temp_ was made by the code under test. The working directory, the platform double and
// the fault counters are process-wide state, which is why they are set up before and put back
// after each test.
class InputAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test left in the double and in the fault counters. The temporary
    // directory is set after this reset, and tests that reset again before a copy set it again
    // too.
    platform::testing::reset();
    hostkit::resetFaults();
    root_ = psdtest::makePrivateDirectory("input");
    temp_ = root_ + "/tmp";
    inputs_ = root_ + "/in";
    ASSERT_EQ(mkdir(temp_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inputs_.c_str(), 0700), 0);
    platform::testing::setTempDirectory(temp_);
    // Relative, drive-letter and network names are names in the current
    // directory on POSIX: make it the private input directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    savedDirectory_ = cwd;
    // Must come after getcwd above, since TearDown returns to the saved directory.
    ASSERT_EQ(chdir(inputs_.c_str()), 0);
  }

  void TearDown() override {
    // Expectations, not assertions, so that the resets below run even when a check fails.
    EXPECT_EQ(chdir(savedDirectory_.c_str()), 0);
    // Read before the double is reset, so that it counts what the test itself left open.
    EXPECT_EQ(platform::testing::openHandleCount(), 0);
    hostkit::resetFaults();
    platform::testing::reset();
  }

  // The full POSIX path of a name handed to the module.
  std::string pathOf(const std::u16string& name) const {
    // On POSIX a backslash or colon is an ordinary character: "C:\x.psd" becomes one file of that
    // name inside inputs_. Only a leading slash makes a name absolute here.
    const std::string text = toUtf8(name);
    return text[0] == '/' ? text : inputs_ + "/" + text;
  }

  std::string root_;
  std::string temp_;
  std::string inputs_;
  std::string savedDirectory_;
};

// ---------------------------------------------------------------------------
// Each outcome: in place or through a copy
// ---------------------------------------------------------------------------
struct Outcome {
  // One row of the table: the name asked for, how the double answers for its drive, and what must
  // follow from that. When mediaType is zero or more, the test sets only the media type and drive
  // is not used.
  const char* what;
  std::u16string name;  // "@" stands for the private input directory
  char16_t letter;      // 0: no drive in the table
  Drive drive;
  int32_t mediaType;  // with Drive::Removable: answered by the query (-1: RemovableMedia)
  // True when the handle must belong to a temporary copy, false when it must belong to the input
  // itself.
  bool copied;
  std::u16string device;  // the device name the module builds ("@" as above)
};

TEST_F(InputAccessTest, EachOutcomeReadsTheInputInPlaceOrFromAPrivateCopy) {
  // The device name is the prefix plus the first two characters of the name, whatever they are:
  // for an input directory under /tmp that is "/t", not a drive letter.
  const std::u16string absolute = toU16(inputs_) + u"/abs.psd";
  const std::u16string absoluteDevice = std::u16string(u"\\\\.\\") + absolute.substr(0, 2);
  const Outcome outcomes[] = {
      {"fixed drive letter", u"C:\\x.psd", u'C', Drive::Fixed, -1, false, u"\\\\.\\C:"},
      {"absolute POSIX path", absolute, 0, Drive::Fixed, -1, false, absoluteDevice},
      {"removable drive letter", u"R:\\x.psd", u'R', Drive::Removable, -1, true, u"\\\\.\\R:"},
      {"lower-case drive letter", u"r:\\x.psd", u'R', Drive::Removable, -1, true, u"\\\\.\\r:"},
      {"unknown media type", u"F:\\x.psd", u'F', Drive::Removable, 0, true, u"\\\\.\\F:"},
      {"network path", u"\\\\server\\x.psd", 0, Drive::Fixed, -1, true, u"\\\\.\\\\\\"},
      {"relative name", u"x.psd", 0, Drive::Fixed, -1, true, u"\\\\.\\x."},
      {"drive cannot be opened", u"X:\\x.psd", u'X', Drive::CannotOpen, -1, true, u"\\\\.\\X:"},
      {"drive query fails", u"Q:\\x.psd", u'Q', Drive::QueryFails, -1, true, u"\\\\.\\Q:"},
      {"drive not in the table", u"D:\\x.psd", 0, Drive::Fixed, -1, true, u"\\\\.\\D:"},
  };
  const std::vector<uint8_t> input = inputBytes();
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.what);
    // Clears the recorded calls, so that the counts below belong to this row alone.
    platform::testing::reset();
    platform::testing::setTempDirectory(temp_);
    // A row with letter 0 leaves the drive table without an entry; "D:\x.psd" uses this to ask for
    // a drive the double does not know.
    if (o.letter != 0) {
      if (o.mediaType >= 0) {
        platform::testing::setDriveMediaType(o.letter, o.mediaType);
      } else {
        platform::testing::setDrive(o.letter, o.drive);
      }
    }
    const std::string inputPath = pathOf(o.name);
    writeFile(inputPath, input);

    // A separate string, so that a write through the pointer would show against o.name below.
    const std::u16string requested = o.name;
    HostFile file = INVALID_HOST_FILE;
    // With a mask of 0 a file created with mode 0666 keeps 0666, so the later check for 0600 tests
    // the mode the module asks for. The mask is process-wide and is restored before the first
    // assertion that could leave the test.
    const mode_t savedMask = umask(0);  // the copy's mode must not depend on the umask
    const int32_t status = psd::openInput(requested.c_str(), &file);
    umask(savedMask);
    ASSERT_EQ(status, STATUS_OK);
    ASSERT_NE(file, INVALID_HOST_FILE);
    EXPECT_EQ(requested, o.name);  // the request's name is never changed

    // The device query, with exactly the arguments the drive query takes.
    const std::vector<Call> opens = platform::testing::calls(Function::CreateFile);
    // Each row opens exactly one device, also for names without a drive letter: the choice between
    // in place and copy follows from this one query.
    ASSERT_EQ(opens.size(), 1u);
    // The letter goes through as given: "r:\x.psd" is asked as "\\.\r:", without a change of case.
    EXPECT_EQ(opens[0].name, o.device);
    EXPECT_EQ(opens[0].desiredAccess, 0u);
    EXPECT_EQ(opens[0].shareMode, 3u);
    EXPECT_TRUE(opens[0].securityAttributesNull);
    EXPECT_EQ(opens[0].creationDisposition, 3u);
    EXPECT_EQ(opens[0].flagsAndAttributes, 0u);
    EXPECT_TRUE(opens[0].templateFileNull);
    const std::vector<Call> queries = platform::testing::calls(Function::DeviceIoControl);
    const std::vector<Call> closes = platform::testing::calls(Function::CloseHandle);
    // Query and close are tied to a successful open. After a failed open there is no handle, so
    // neither call may happen.
    if (opens[0].result == 1) {
      ASSERT_EQ(queries.size(), 1u);
      EXPECT_EQ(queries[0].handle, opens[0].handle);
      EXPECT_EQ(queries[0].ioControlCode, 0x70000u);
      EXPECT_TRUE(queries[0].inBufferNull);
      EXPECT_EQ(queries[0].inBufferSize, 0u);
      EXPECT_FALSE(queries[0].outBufferNull);
      EXPECT_EQ(queries[0].outBufferSize, 24u);
      EXPECT_FALSE(queries[0].bytesReturnedNull);
      EXPECT_TRUE(queries[0].overlappedNull);
      ASSERT_EQ(closes.size(), 1u);  // closed whatever the answer
      EXPECT_EQ(closes[0].handle, opens[0].handle);
    } else {
      EXPECT_TRUE(queries.empty());
      EXPECT_TRUE(closes.empty());
    }

    const std::vector<std::string> temporary = psdtest::filesIn(temp_);
    if (!o.copied) {
      // In place means that no temporary file exists and that the temporary directory was not even
      // asked for.
      EXPECT_TRUE(temporary.empty());
      EXPECT_TRUE(platform::testing::calls(Function::GetTempPath).empty());
      EXPECT_EQ(readAll(file), input);
      // In place the input is only read.
      const uint8_t mark = 'Z';
      EXPECT_EQ(hostFileWrite(file, &mark, 1), 0);
    } else {
      ASSERT_EQ(temporary.size(), 1u);
      const std::string copyPath = temp_ + "/" + temporary[0];
      // A search from the end limited to position 0 is a test for a prefix: it gives 0 on a match
      // and npos otherwise.
      EXPECT_EQ(temporary[0].rfind("PSD", 0), 0u);
      EXPECT_EQ(temporary[0].substr(temporary[0].size() - 4), ".tmp");
      EXPECT_EQ(psdtest::readWholeFile(copyPath), input);
      struct stat st;
      ASSERT_EQ(stat(copyPath.c_str(), &st), 0);
      // The mask keeps the permission and special bits and drops the file type. Only the owner may
      // read or write the copy.
      EXPECT_EQ(st.st_mode & 07777, 0600u);

      const std::vector<Call> paths = platform::testing::calls(Function::GetTempPath);
      ASSERT_EQ(paths.size(), 1u);
      // The length of the buffer in characters, terminator included, which is why 259 is the
      // longest name that fits.
      EXPECT_EQ(paths[0].bufferLength, 260u);
      const std::vector<Call> names = platform::testing::calls(Function::GetTempFileName);
      ASSERT_EQ(names.size(), 1u);
      // The directory is handed on as the temporary path call gave it, with its trailing
      // separator.
      EXPECT_EQ(names[0].name, toU16(temp_ + "/"));
      EXPECT_EQ(names[0].prefix, u"PSD");
      // Zero leaves the choice of a free name to the system, which also creates the file. The copy
      // is therefore written to a file that already exists.
      EXPECT_EQ(names[0].unique, 0u);

      // The copy is left open at its end, for reading and writing, and the
      // handle is the copy's: a byte written through it lands in the copy,
      // not in the input.
      EXPECT_EQ(hostFileSeek(file, 0, HOST_SEEK_CURRENT), static_cast<int32_t>(input.size()));
      EXPECT_EQ(readAll(file), input);
      ASSERT_EQ(hostFileSeek(file, 0, HOST_SEEK_SET), 0);
      const uint8_t mark = 'Z';
      // The input begins with '8', so a 'Z' in the first byte shows which file the write reached.
      EXPECT_EQ(hostFileWrite(file, &mark, 1), 1);
      // Closed before the files are read again by name, so that nothing written is still held in a
      // buffer of the host.
      EXPECT_EQ(hostFileClose(file), 0);
      // Keeps the common close below from closing the same handle twice.
      file = INVALID_HOST_FILE;
      EXPECT_EQ(psdtest::readWholeFile(copyPath)[0], 'Z');
      EXPECT_EQ(psdtest::readWholeFile(inputPath), input);
      // The module leaves the copy on disk. It is removed here, or the next row would find two
      // files and fail its count of one.
      EXPECT_EQ(unlink(copyPath.c_str()), 0);
    }
    if (file != INVALID_HOST_FILE) hostFileClose(file);
    psdtest::expectNothingLeft(o.what);
    EXPECT_EQ(platform::testing::openHandleCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// The drive query
// ---------------------------------------------------------------------------
TEST_F(InputAccessTest, TheDriveQueryGivesFixedRemovableOrReadFailed) {
  platform::testing::setDrive(u'C', Drive::Fixed);
  platform::testing::setDrive(u'R', Drive::Removable);
  platform::testing::setDriveMediaType(u'U', 0);  // unknown
  platform::testing::setDriveMediaType(u'F', 2);  // a floppy format
  platform::testing::setDrive(u'X', Drive::CannotOpen);
  platform::testing::setDrive(u'Q', Drive::QueryFails);
  // The result has three outcomes: 12 only for a fixed disk, 11 for any other media type including
  // unknown, and -7 when the drive cannot be opened or gives no answer. In the table of the
  // previous test only the names that give 12 are read in place.
  struct Case {
    std::u16string name;
    int32_t expected;
    std::u16string device;
  };
  // The device name takes at most two characters after the prefix: "/any/file.psd" gives "/a", "a"
  // gives just "a", and an empty name gives the prefix alone, with nothing read past the
  // terminator.
  const Case cases[] = {
      {u"C:\\x.psd", 12, u"\\\\.\\C:"},
      {u"R:\\x.psd", 11, u"\\\\.\\R:"},
      {u"U:\\x.psd", 11, u"\\\\.\\U:"},
      {u"F:\\x.psd", 11, u"\\\\.\\F:"},
      {u"X:\\x.psd", -7, u"\\\\.\\X:"},
      {u"Q:\\x.psd", -7, u"\\\\.\\Q:"},
      {u"D:\\x.psd", -7, u"\\\\.\\D:"},
      {u"/any/file.psd", 12, u"\\\\.\\/a"},
      {u"\\\\server\\share\\x.psd", -7, u"\\\\.\\\\\\"},
      {u"x.psd", -7, u"\\\\.\\x."},
      {u"a", -7, u"\\\\.\\a"},  // shorter than two characters
      {u"", -7, u"\\\\.\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.name));
    // Drops the calls of the case before, so that exactly one open is expected; the drive table is
    // then set again.
    platform::testing::reset();
    platform::testing::setDrive(u'C', Drive::Fixed);
    platform::testing::setDrive(u'R', Drive::Removable);
    platform::testing::setDriveMediaType(u'U', 0);
    platform::testing::setDriveMediaType(u'F', 2);
    platform::testing::setDrive(u'X', Drive::CannotOpen);
    platform::testing::setDrive(u'Q', Drive::QueryFails);
    EXPECT_EQ(psd::queryDriveMediaType(c.name.c_str()), c.expected);
    const std::vector<Call> opens = platform::testing::calls(Function::CreateFile);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, c.device);
    // One close for a successful open, none for a failed one, also when the query in between
    // fails.
    EXPECT_EQ(platform::testing::calls(Function::CloseHandle).size(), opens[0].result == 1 ? 1u : 0u);
    EXPECT_EQ(platform::testing::openHandleCount(), 0);
  }
  EXPECT_EQ(psd::queryDriveMediaType(nullptr), -7);
}

// ---------------------------------------------------------------------------
// An input that cannot be opened
// ---------------------------------------------------------------------------
TEST_F(InputAccessTest, AMissingInputGivesOpenFailedAndMakesNoTemporaryFile) {
  platform::testing::setDrive(u'R', Drive::Removable);
  platform::testing::setDrive(u'C', Drive::Fixed);
  const std::u16string names[] = {
      toU16(inputs_ + "/missing.psd"),  // fixed: in place
      u"C:\\missing.psd",               // fixed drive letter
      u"R:\\missing.psd",               // removable: the copy's first step
      u"missing.psd",                   // relative
      toU16(inputs_),                   // a directory is no input
  };
  for (const std::u16string& name : names) {
    SCOPED_TRACE(toUtf8(name));
    // A value the call must replace: the handle has to be set to invalid on failure, not left as
    // it was.
    HostFile file = 123;
    // A missing input has its own status on both routes; failures after the input was opened give
    // STATUS_FAILURE instead.
    EXPECT_EQ(psd::openInput(name.c_str(), &file), STATUS_OPEN_FAILED);
    EXPECT_EQ(file, INVALID_HOST_FILE);
    EXPECT_TRUE(psdtest::filesIn(temp_).empty());
    // The temporary name is made only after the input was read.
    EXPECT_TRUE(platform::testing::calls(Function::GetTempPath).empty());
    EXPECT_TRUE(platform::testing::calls(Function::GetTempFileName).empty());
    psdtest::expectNothingLeft(toUtf8(name).c_str());
  }
}

// ---------------------------------------------------------------------------
// Every later failure of the copy
// ---------------------------------------------------------------------------
enum class Fault { HostService, TempPathZero, TempPathTooLong, TempNameFails };

// One step of the copy that is made to fail. service and call count only with Fault::HostService;
// the other rows fill them with Count_ and 0.
struct CopyFailure {
  const char* what;
  Fault fault;
  Service service;
  // Counted from 1 since the last reset of the faults.
  uint64_t call;
  bool temporaryLeft;  // the file made by the temporary name stays behind
};

TEST_F(InputAccessTest, EachLaterFailureOfTheCopyGivesFailureAndLeavesNothingOpen) {
  // The rows follow the order of the copy's steps. Open 2 is the copy, since open 1 is the input.
  // From that row on temporaryLeft is true, because making the temporary name has already created
  // the file.
  const CopyFailure failures[] = {
      {"size cannot be taken", Fault::HostService, Service::Seek, 2, false},
      {"no memory for the copy", Fault::HostService, Service::Alloc, 1, false},
      {"short read of the input", Fault::HostService, Service::Read, 1, false},
      {"no temporary directory", Fault::TempPathZero, Service::Count_, 0, false},
      {"temporary directory too long", Fault::TempPathTooLong, Service::Count_, 0, false},
      {"no temporary name", Fault::TempNameFails, Service::Count_, 0, false},
      {"copy cannot be opened", Fault::HostService, Service::Open, 2, true},
      {"short write of the copy", Fault::HostService, Service::Write, 1, true},
  };
  const std::vector<uint8_t> input = inputBytes();
  writeFile(inputs_ + "/x.psd", input);
  for (const CopyFailure& f : failures) {
    SCOPED_TRACE(f.what);
    platform::testing::reset();
    platform::testing::setTempDirectory(temp_);
    // Starts the call counts again, so that the nth call means the nth of this row.
    hostkit::resetFaults();
    switch (f.fault) {
      case Fault::HostService:
        hostkit::failNthCall(f.service, f.call);
        break;
      case Fault::TempPathZero:
        platform::testing::forceTempPathResult(0);
        break;
      case Fault::TempPathTooLong:
        // What Windows reports for a directory that does not fit: the
        // length it would need.
        platform::testing::forceTempPathResult(300);
        break;
      case Fault::TempNameFails:
        platform::testing::failTempFileName(true);
        break;
    }
    HostFile file = 123;
    EXPECT_EQ(psd::openInput(u"x.psd", &file), STATUS_FAILURE);
    EXPECT_EQ(file, INVALID_HOST_FILE);
    // Proves that the planned call was reached. The platform faults are set in the double and are
    // not part of this count.
    if (f.fault == Fault::HostService) {
      EXPECT_EQ(hostkit::faultsFired(), 1u);
    }
    psdtest::expectNothingLeft(f.what);
    EXPECT_EQ(platform::testing::openHandleCount(), 0);
    const std::vector<std::string> temporary = psdtest::filesIn(temp_);
    EXPECT_EQ(temporary.size(), f.temporaryLeft ? 1u : 0u);
    // Removes what this row left, so that the next row counts only its own files.
    for (const std::string& name : temporary) unlink((temp_ + "/" + name).c_str());
    EXPECT_EQ(psdtest::readWholeFile(inputs_ + "/x.psd"), input);
  }
}

TEST_F(InputAccessTest, TheCopyMakesOneAllocationOneReadAndOneWrite) {
  const std::vector<uint8_t> input = inputBytes();
  writeFile(inputs_ + "/x.psd", input);
  hostkit::resetFaults();
  HostFile file = INVALID_HOST_FILE;
  ASSERT_EQ(psd::openInput(u"x.psd", &file), STATUS_OK);
  // The whole input goes through a single buffer, 70001 bytes here. The counts are taken before
  // the test itself uses the handle, and the two opens are the input and the copy.
  EXPECT_EQ(hostkit::callCount(Service::Alloc), 1u);
  EXPECT_EQ(hostkit::callCount(Service::Read), 1u);
  EXPECT_EQ(hostkit::callCount(Service::Write), 1u);
  EXPECT_EQ(hostkit::callCount(Service::Open), 2u);
  hostFileClose(file);
  psdtest::expectNothingLeft();
}

TEST_F(InputAccessTest, AnInputTooLargeForThirtyTwoBitPositionsIsNotCopied) {
  // A sparse file just past the largest position the host reports.
  const std::string path = inputs_ + "/huge.psd";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 2147483648 + 16 bytes, while a signed 32-bit position ends at 2147483647. The result is kept
  // so that the descriptor is closed before the test may be skipped.
  const bool sized = ftruncate(fd, (int64_t{1} << 31) + 16) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "no sparse files here";
  HostFile file = 123;
  EXPECT_EQ(psd::openInput(u"huge.psd", &file), STATUS_FAILURE);
  EXPECT_EQ(file, INVALID_HOST_FILE);
  // The size is refused before memory is asked for and before a temporary name is made.
  EXPECT_EQ(hostkit::callCount(Service::Alloc), 0u);
  EXPECT_TRUE(psdtest::filesIn(temp_).empty());
  psdtest::expectNothingLeft();
  unlink(path.c_str());
}

TEST_F(InputAccessTest, AnEmptyInputMakesAnEmptyCopy) {
  writeFile(inputs_ + "/empty.psd", {});
  HostFile file = INVALID_HOST_FILE;
  // A size of zero is no failure: the copy is made and opened as for any other input.
  ASSERT_EQ(psd::openInput(u"empty.psd", &file), STATUS_OK);
  const std::vector<std::string> temporary = psdtest::filesIn(temp_);
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_TRUE(psdtest::readWholeFile(temp_ + "/" + temporary[0]).empty());
  uint8_t byte = 0;
  EXPECT_EQ(hostFileRead(file, &byte, 1), 0);  // the load then finds no header
  hostFileClose(file);
  psdtest::expectNothingLeft();
}

// ---------------------------------------------------------------------------
// The name
// ---------------------------------------------------------------------------
TEST_F(InputAccessTest, ANameThatDoesNotFitIsRefusedAndNeverCut) {
  // A file whose name is 259 characters long, the longest that fits.
  const std::string longest = inputs_ + "/" + std::string(259 - inputs_.size() - 1, 'a');
  // With the terminator this fills the 260 characters exactly. For an input directory of 30
  // characters the name is 30 + 1 + 228.
  ASSERT_EQ(longest.size(), 259u);
  const std::vector<uint8_t> input = inputBytes(100);
  writeFile(longest, input);

  HostFile file = INVALID_HOST_FILE;
  ASSERT_EQ(psd::openInput(toU16(longest).c_str(), &file), STATUS_OK);
  EXPECT_EQ(readAll(file), input);
  hostFileClose(file);
  psdtest::expectNothingLeft("259 characters");

  // Longer names whose first 259 characters name that file: refused before
  // anything is opened or queried.
  for (const std::string& name : {longest + "b", longest + "bcd", longest + std::string(5000, 'e')}) {
    SCOPED_TRACE(name.size());
    platform::testing::reset();
    hostkit::resetFaults();
    file = 123;
    // The names have 260, 262 and 5259 characters. Cut to 259, each would open the file written
    // above and succeed with the wrong input, so only a refusal is correct.
    EXPECT_EQ(psd::openInput(toU16(name).c_str(), &file), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(file, INVALID_HOST_FILE);
    // Without an argument this covers the calls of every recorded function, the device query
    // included.
    EXPECT_TRUE(platform::testing::calls().empty());
    EXPECT_EQ(hostkit::callCount(Service::Open), 0u);
    psdtest::expectNothingLeft("too long");
  }
}

TEST_F(InputAccessTest, MissingArguments) {
  HostFile file = 123;
  // The handle is made invalid even when the name is missing. Without a place for the handle the
  // call gives a different status, and neither case reaches the platform.
  EXPECT_EQ(psd::openInput(nullptr, &file), STATUS_NO_FILE_NAME);
  EXPECT_EQ(file, INVALID_HOST_FILE);
  EXPECT_EQ(psd::openInput(u"x.psd", nullptr), STATUS_BAD_PARAMETER);
  EXPECT_TRUE(platform::testing::calls().empty());
  psdtest::expectNothingLeft();
}

TEST_F(InputAccessTest, CopyToTempFileRenamesTheBufferToTheCopy) {
  writeFile(inputs_ + "/x.psd", inputBytes(1000));
  // The name is input and output at once, so the caller must pass a writable buffer of the full
  // length: the path of the copy may be longer than the name it replaces.
  char16_t buffer[psd::NAME_BUFFER_LENGTH] = u"x.psd";
  HostFile file = INVALID_HOST_FILE;
  ASSERT_EQ(psd::copyToTempFile(buffer, &file), STATUS_OK);
  const std::vector<std::string> temporary = psdtest::filesIn(temp_);
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_EQ(toUtf8(buffer), temp_ + "/" + temporary[0]);
  hostFileClose(file);

  char16_t missing[psd::NAME_BUFFER_LENGTH] = u"nothing.psd";
  EXPECT_EQ(psd::copyToTempFile(missing, &file), STATUS_OPEN_FAILED);
  EXPECT_EQ(file, INVALID_HOST_FILE);
  // The name is replaced only when a copy was made; after a failed open the caller still has the
  // one it passed.
  EXPECT_EQ(std::u16string(missing), u"nothing.psd");
  psdtest::expectNothingLeft();
}

// ---------------------------------------------------------------------------
// A whole load through each way in
// ---------------------------------------------------------------------------
std::vector<std::vector<uint8_t>> gRows;

// Copies each row into gRows in the order of the calls, so the comparison also checks the order of
// the rows. Taking width bytes is right only for one byte per pixel, as in the 8-bit grayscale
// bitmap used here.
int32_t HOST_CALL collectRow(uint32_t, BitmapHandle* bitmap, uint8_t* row, int32_t, int32_t, int32_t,
                             int32_t) {
  gRows.emplace_back(row, row + bitmap->width);
  return STATUS_OK;
}

TEST_F(InputAccessTest, ALoadReadsItsPixelsInPlaceOrFromTheCopy) {
  // A 3 x 2 grayscale file, uncompressed: its rows are its last six bytes.
  psdtest::FileParts parts;
  parts.header.channels = 1;
  parts.header.width = 3;
  parts.header.height = 2;
  parts.header.colorMode = 1;
  parts.imageData = {10, 20, 30, 40, 50, 60};
  const std::vector<uint8_t> input = psdtest::psdFile(parts).data();
  const std::vector<std::vector<uint8_t>> expected = {{10, 20, 30}, {40, 50, 60}};

  // The same file under three names: an absolute path is read in place, a removable drive and a
  // relative name go through the copy.
  struct Way {
    std::u16string name;
    bool copied;
  };
  const Way ways[] = {{toU16(inputs_ + "/gray.psd"), false}, {u"R:\\gray.psd", true}, {u"gray.psd", true}};
  for (const Way& way : ways) {
    SCOPED_TRACE(toUtf8(way.name));
    platform::testing::reset();
    platform::testing::setTempDirectory(temp_);
    platform::testing::setDrive(u'R', Drive::Removable);
    writeFile(pathOf(way.name), input);
    BitmapHandle bitmap;
    hostkit::describeBitmap(&bitmap, 3, 2, 8);
    LoadRequest request{};
    request.fileName = way.name.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = collectRow;
    // The rows live in a global and would otherwise pile up from one way to the next.
    gRows.clear();
    EXPECT_EQ(fltLoad(&request), STATUS_OK);
    EXPECT_EQ(gRows, expected);
    const std::vector<std::string> temporary = psdtest::filesIn(temp_);
    ASSERT_EQ(temporary.size(), way.copied ? 1u : 0u);
    for (const std::string& name : temporary) {
      // The load only reads its copy and leaves it on disk, so the file must still equal the input
      // when the test removes it.
      EXPECT_EQ(psdtest::readWholeFile(temp_ + "/" + name), input);
      unlink((temp_ + "/" + name).c_str());
    }
    // Released before the check for leftovers below.
    hostkit::disposeBitmap(&bitmap);
    psdtest::expectNothingLeft();
  }

  // A failed copy ends the load with the copy's status.
  hostkit::resetFaults();
  // The relative file written by the last way is still there, so the load gets as far as the
  // allocation. This comes before the temporary name is made, which is why no row and no temporary
  // file may appear.
  hostkit::failNthCall(Service::Alloc, 1);
  BitmapHandle bitmap;
  hostkit::describeBitmap(&bitmap, 3, 2, 8);
  LoadRequest request{};
  request.fileName = u"gray.psd";
  request.bitmap = &bitmap;
  request.rowCallback = collectRow;
  gRows.clear();
  EXPECT_EQ(fltLoad(&request), STATUS_FAILURE);
  EXPECT_TRUE(gRows.empty());
  EXPECT_TRUE(psdtest::filesIn(temp_).empty());
  hostkit::disposeBitmap(&bitmap);
  psdtest::expectNothingLeft();
}

}  // namespace
