// The real POSIX platform layer, as the shipped module has it: the local file
// system as the only (fixed) device, $TMPDIR, and temporary files made only
// where no other user can replace them, exclusively, without following a
// link planted at their name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/PosixTempFiles.h"

namespace {

using platform::DWORD;
using platform::WCHAR;

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class PosixPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/posix-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }

  std::string directory(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string root_;
};

TEST_F(PosixPlatform, OnlyTheLocalFileSystemOpensAndItIsFixed) {
  struct Case {
    const char16_t* name;
    bool opens;
  };
  const Case cases[] = {
      {u"\\\\.\\/t", true},  {u"\\\\.\\//", true},    {u"\\\\.\\/", false}, {u"\\\\.\\/tm", false},
      {u"\\\\.\\C:", false}, {u"\\\\.\\\\\\", false}, {u"/tmp", false},     {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    const platform::Handle device =
        platform::CreateFileW(c.name, 0, 3, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(device != platform::invalidHandle(), c.opens);
    if (!c.opens) continue;
    platform::DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    ASSERT_EQ(platform::DeviceIoControl(device, platform::IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                        &geometry, sizeof geometry, &returned, nullptr),
              1);
    EXPECT_EQ(geometry.MediaType, platform::FixedMedia);
    EXPECT_EQ(returned, sizeof geometry);
    EXPECT_EQ(platform::DeviceIoControl(device, 0x12345, nullptr, 0, &geometry, sizeof geometry, &returned,
                                        nullptr),
              0);
    EXPECT_EQ(platform::CloseHandle(device), 1);
  }
  // A device cannot be created, and nothing else is a handle.
  EXPECT_EQ(platform::CreateFileW(u"\\\\.\\/t", 0, 3, nullptr, 1, 0, nullptr), platform::invalidHandle());
  int notAHandle = 0;
  EXPECT_EQ(platform::CloseHandle(&notAHandle), 0);
}

TEST_F(PosixPlatform, TheTemporaryDirectoryIsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved != nullptr ? saved : "";
  WCHAR buffer[platform::PATH_BUFFER_LENGTH] = {};
  ASSERT_EQ(::setenv("TMPDIR", root_.c_str(), 1), 0);
  EXPECT_EQ(platform::GetTempPathW(platform::PATH_BUFFER_LENGTH, buffer), root_.size() + 1);
  EXPECT_EQ(narrow(buffer), root_ + "/");
  ASSERT_EQ(::setenv("TMPDIR", "", 1), 0);
  EXPECT_EQ(platform::GetTempPathW(platform::PATH_BUFFER_LENGTH, buffer), 5u);
  EXPECT_EQ(narrow(buffer), "/tmp/");
  EXPECT_EQ(platform::GetTempPathW(5, buffer), 0u) << "no room for the terminator";
  if (saved != nullptr) {
    ::setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Directories that others can write without the sticky bit, or that belong
// to another user, would let that user replace the file between its
// creation and the module's reopening of it by name.
TEST_F(PosixPlatform, TemporaryFilesOnlyWhereNoOtherUserCanReplaceThem) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    bool makes;
  };
  const Case cases[] = {
      {"private", 0700, false, true},
      {"readable by all", 0755, false, true},
      {"written by all, sticky (as /tmp)", 01777, false, true},
      {"written by the group, sticky", 01770, false, true},
      {"written by all, not sticky", 0777, false, false},
      {"written by the group, not sticky", 0770, false, false},
      {"written by others only, not sticky", 0703, false, false},
      {"private to another user", 0700, true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = directory("d" + std::to_string(index++), c.mode);
    if (c.otherOwner) {
      if (::geteuid() != 0) continue;  // only root can give a directory away
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    WCHAR name[platform::PATH_BUFFER_LENGTH] = {};
    const platform::UINT number = platform::GetTempFileNameW(widen(path).c_str(), u"PSD", 0, name);
    EXPECT_EQ(number != 0, c.makes);
    if (number == 0) continue;
    struct stat st;
    ASSERT_EQ(::lstat(narrow(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(narrow(name).rfind(path + "/PSD", 0), 0u) << narrow(name);
  }
}

// A link planted at the name the next number gives (a guess of the name) is
// never followed: that name is skipped, its target stays as it was.
TEST_F(PosixPlatform, ALinkPlantedAtTheNameIsSkippedAndItsTargetKept) {
  const std::string temp = directory("temp", 01777);
  const std::string victim = root_ + "/victim";
  {
    FILE* f = std::fopen(victim.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me", f);
    std::fclose(f);
  }
  ASSERT_EQ(::symlink(victim.c_str(), (temp + "/PSD1234.tmp").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (temp + "/PSD1235.tmp").c_str()), 0);
  auto numbers = [](void*, int attempt) -> platform::UINT {
    return 0x1234u + static_cast<platform::UINT>(attempt);
  };

  WCHAR name[platform::PATH_BUFFER_LENGTH] = {};
  EXPECT_EQ(platform::posix::makeTempFileName(widen(temp).c_str(), u"PSD", 0, name, numbers, nullptr),
            0x1236u);
  EXPECT_EQ(narrow(name), temp + "/PSD1236.tmp");
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_NE(::stat((root_ + "/nowhere").c_str(), &st), 0)
      << "a dangling link is not followed to create its target";
}

}  // namespace
