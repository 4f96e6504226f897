// In-memory files: bytes a host registers are served under their pseudo-path
// as a read-only file, with the same results as the file they came from:
// fltInfo and fltLoad (composite and first layer) over the whole bundled
// corpus, loaded both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/MemoryFiles.h"
#include "tests/support/LoadRun.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::toU16;
using psdtest::toUtf8;

// Registers byte buffers with hostkit and checks that the host's file calls and the module's loads
// treat the returned pseudo-path like a read-only file. MemoryFile ties one registration to a
// scope, and the fixture checks after each test that no registration is left. Two tests exercise
// opening, reading, seeking and unregistering directly. The corpus test runs resultsFor once on
// the disk path and once on the memory path and compares the two Results. Name buffers here hold
// this many UTF-16 units.
constexpr int32_t kNameUnits = 48;

// A registered copy of bytes, unregistered when it goes.
class MemoryFile {
 public:
  explicit MemoryFile(const std::vector<uint8_t>& bytes) {
    // A constructor can't return a failure, so the result is kept and each test must check
    // registered() before it uses the name.
    registered_ = hostkitRegisterMemoryFile(bytes.data(), bytes.size(), name_, kNameUnits) == 1;
  }
  ~MemoryFile() {
    // A failed registration left nothing to undo, so the name is passed back only after a success.
    if (registered_) hostkitUnregisterMemoryFile(name_);
  }
  // A copy would hold the same name, and the first of the two to be destroyed would unregister the
  // file under the other.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool registered() const { return registered_; }
  const char16_t* name() const { return name_; }
  std::string path() const { return toUtf8(name_); }

 private:
  char16_t name_[kNameUnits] = {};
  bool registered_ = false;
};

class MemoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  // This runs after the test body's locals are destroyed, so every MemoryFile has already
  // unregistered itself and the count must be 0.
  void TearDown() override {
    EXPECT_EQ(hostkitMemoryFileCount(), 0);
    psdtest::expectNothingLeft("after the test");
  }
};

TEST_F(MemoryFiles, ServedAsAReadOnlyFileUnderItsPseudoPath) {
  const std::vector<uint8_t> bytes = {'8', 'B', 'P', 'S', 0, 1, 2, 3, 4, 5};
  MemoryFile file(bytes);
  ASSERT_TRUE(file.registered());
  EXPECT_EQ(file.path().rfind("/dev/null/hostkit-memory/", 0), 0u) << file.path();
  EXPECT_EQ(hostkitMemoryFileCount(), 1);

  const HostFile h = hostFileOpen(file.name(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  ASSERT_NE(h, INVALID_HOST_FILE);
  EXPECT_EQ(hostkit::openFileCount(), 1);
  uint8_t buffer[16] = {};
  EXPECT_EQ(hostFileRead(h, buffer, 4), 4);
  EXPECT_EQ(std::memcmp(buffer, "8BPS", 4), 0);
  EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_END), 10);
  EXPECT_EQ(hostFileRead(h, buffer, 4), 0);
  // From the end at 10, three back is 7. The next read asks for 16 bytes but gets the last three,
  // 3, 4 and 5, which leaves the position at 10 again.
  EXPECT_EQ(hostFileSeek(h, -3, HOST_SEEK_CURRENT), 7);
  EXPECT_EQ(hostFileRead(h, buffer, 16), 3) << "a read stops at the end";
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(hostFileWrite(h, "x", 1), 0);
  EXPECT_EQ(hostFileSeek(h, -1, HOST_SEEK_SET), -1);
  // The last good position was 10, the end, so a position left alone by the failed seek gives 0
  // bytes here.
  EXPECT_EQ(hostFileRead(h, buffer, 1), 0) << "after a failed seek, as a file";

  // Never writable: every open that could write or create fails.
  for (const int32_t flags : {HOST_OPEN_READ_WRITE, HOST_OPEN_TEMP_FLAGS, HOST_OPEN_OUTPUT_FLAGS, 1}) {
    EXPECT_EQ(hostFileOpen(file.name(), flags, HOST_MODE_WRITE), INVALID_HOST_FILE) << flags;
  }
  EXPECT_EQ(hostFileClose(h), 0);
}

TEST_F(MemoryFiles, NamesBelowThePrefixOpenOnlyWhatIsRegistered) {
  const std::vector<uint8_t> bytes(100, 7);
  char16_t name[kNameUnits] = {};
  // Registered without MemoryFile, because the test unregisters the name itself while a handle is
  // still open.
  ASSERT_EQ(hostkitRegisterMemoryFile(bytes.data(), bytes.size(), name, kNameUnits), 1);
  const std::string path = toUtf8(name);
  const HostFile before = hostFileOpen(name, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  ASSERT_NE(before, INVALID_HOST_FILE);
  EXPECT_EQ(hostkitUnregisterMemoryFile(name), 1);
  EXPECT_EQ(hostkitUnregisterMemoryFile(name), 0) << "once only";
  EXPECT_EQ(hostkitMemoryFileCount(), 0);
  // Gone for new opens; an open handle keeps reading it until closed.
  EXPECT_EQ(hostFileOpen(name, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE), INVALID_HOST_FILE);
  uint8_t buffer[100] = {};
  EXPECT_EQ(hostFileRead(before, buffer, 100), 100);
  EXPECT_EQ(buffer[99], 7);
  EXPECT_EQ(hostFileClose(before), 0);

  // The bare prefix, a zero, a number not in use, a non-number and a number with a leading zero:
  // none may be taken for a registered name.
  const char* const unknown[] = {"/dev/null/hostkit-memory/", "/dev/null/hostkit-memory/0",
                                 "/dev/null/hostkit-memory/999999", "/dev/null/hostkit-memory/x",
                                 "/dev/null/hostkit-memory/01"};
  for (const char* text : unknown) {
    const std::u16string other = toU16(text);
    EXPECT_EQ(hostFileOpen(other.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE),
              INVALID_HOST_FILE)
        << text;
    EXPECT_EQ(hostkitUnregisterMemoryFile(other.c_str()), 0) << text;
  }
  // Bad arguments register nothing.
  char16_t small[8] = {};
  // The prefix alone has 25 characters, so no name fits into 8 units.
  EXPECT_EQ(hostkitRegisterMemoryFile(bytes.data(), bytes.size(), small, 8), 0);
  EXPECT_EQ(hostkitRegisterMemoryFile(bytes.data(), bytes.size(), nullptr, kNameUnits), 0);
  // Null bytes are refused here because the size is 5. An empty vector may also hand over a null
  // pointer, but with size 0, and that registration below must succeed.
  EXPECT_EQ(hostkitRegisterMemoryFile(nullptr, 5, name, kNameUnits), 0);
  EXPECT_EQ(hostkitUnregisterMemoryFile(nullptr), 0);
  EXPECT_EQ(hostkitMemoryFileCount(), 0);
  // An empty file is a file.
  MemoryFile empty(std::vector<uint8_t>{});
  ASSERT_TRUE(empty.registered());
  const HostFile e = hostFileOpen(empty.name(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  ASSERT_NE(e, INVALID_HOST_FILE);
  EXPECT_EQ(hostFileSeek(e, 0, HOST_SEEK_END), 0);
  EXPECT_EQ(hostFileClose(e), 0);
}

// What one path gives. Fields of steps that were not reached keep their defaults, so two paths
// that stop at the same step still compare equal.
struct Results {
  int32_t infoStatus = 0;
  FileInfo info{};
  psdtest::LoadOutcome composite;
  int32_t layerStatus = 0;
  std::vector<hostkit::DeliveredRow> layerRows;
};

Results resultsFor(const std::string& path) {
  Results r;
  r.infoStatus = psdtest::probe(path, &r.info);
  // Without a good probe there is no width, height or depth to load with.
  if (r.infoStatus != STATUS_OK) return r;
  // A file that reports 64 bits per pixel is loaded at 48; any other depth is used as reported.
  const int32_t bpp = r.info.bitsPerPixel == 64 ? 48 : r.info.bitsPerPixel;
  r.composite = psdtest::loadComposite(path, r.info.width, r.info.height, bpp);
  if (r.info.layerCount > 0) {
    LayerInfo layer{};
    layer.structSize = LAYER_INFO_SIZE;
    // The same helper loads the first layer, at the size of the whole image and at 32 bits,
    // whatever the file's own depth.
    const psdtest::LoadOutcome first =
        psdtest::loadComposite(path, r.info.width, r.info.height, 32, {}, &layer, 0);
    r.layerStatus = first.status;
    r.layerRows = first.rows;
  }
  return r;
}

bool sameRows(const std::vector<hostkit::DeliveredRow>& a, const std::vector<hostkit::DeliveredRow>& b) {
  // Equal sizes are needed before b is indexed by a's positions. Rows must also match in order, so
  // the same rows delivered in another order count as different.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].index != b[i].index || a[i].flags != b[i].flags || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

TEST_F(MemoryFiles, CorpusLoadsTheSameFromMemoryAsFromTheFile) {
  const std::vector<std::string> files = psdtest::corpusFiles();
  ASSERT_FALSE(files.empty());
  int loaded = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = psdtest::corpusPath(name);
    // The registration lasts for one pass of the loop, so at most one corpus file is held in
    // memory at a time.
    MemoryFile memory(psdtest::readWholeFile(path));
    ASSERT_TRUE(memory.registered());
    const Results fromFile = resultsFor(path);
    const Results fromMemory = resultsFor(memory.path());
    // Files that fail stay in the comparison: they must fail with the same status from memory as
    // from disk.
    EXPECT_EQ(fromMemory.infoStatus, fromFile.infoStatus);
    EXPECT_EQ(std::memcmp(&fromMemory.info, &fromFile.info, sizeof(FileInfo)), 0);
    EXPECT_EQ(fromMemory.composite.status, fromFile.composite.status);
    EXPECT_TRUE(sameRows(fromMemory.composite.rows, fromFile.composite.rows));
    // The sizes must match before the bytes are compared, since the length comes from the file's
    // palette alone.
    ASSERT_EQ(fromMemory.composite.palette.size(), fromFile.composite.palette.size());
    // An empty vector's data() may be null, which memcmp must not be given even for a length of 0.
    if (!fromFile.composite.palette.empty()) {
      EXPECT_EQ(std::memcmp(fromMemory.composite.palette.data(), fromFile.composite.palette.data(),
                            fromFile.composite.palette.size() * sizeof(PaletteEntry)),
                0);
    }
    EXPECT_EQ(fromMemory.layerStatus, fromFile.layerStatus);
    EXPECT_TRUE(sameRows(fromMemory.layerRows, fromFile.layerRows));
    if (fromFile.composite.status == STATUS_OK) ++loaded;
  }
  // If every file failed alike, all comparisons above would pass without a single image loaded.
  EXPECT_GT(loaded, 0) << "some corpus files load";
}

}  // namespace
