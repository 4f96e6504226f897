// The temporary copy of an input that is not read in place: the file is made
// in the temporary directory and then reopened by name, so whatever someone
// plants at that name in between must not be written through. The platform
// double's hook plants it right after the file was made (no timing race):
// a symbolic link or a hard link to a victim file, or another user's file.
// The load then fails, and the victim keeps its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/LoadRun.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

std::vector<uint8_t> grayInput() {
  psdtest::FileParts parts;
  parts.header.channels = 1;
  parts.header.width = 3;
  parts.header.height = 2;
  parts.header.colorMode = 1;
  parts.imageData = {10, 20, 30, 40, 50, 60};
  return psdtest::psdFile(parts).data();
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::string contents(const std::string& path) {
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class TempCopySafety : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::reset();
    hostkit::resetFaults();
    root_ = psdtest::makePrivateDirectory("temp-copy");
    temp_ = root_ + "/shared-tmp";
    ASSERT_EQ(::mkdir(temp_.c_str(), 0700), 0);
    // Shared as /tmp is: written by all, sticky.
    ASSERT_EQ(::chmod(temp_.c_str(), 01777), 0);
    platform::testing::setTempDirectory(temp_);
    victim_ = root_ + "/victim";
    writeFile(victim_, "precious");
    // A relative name takes the copy path: the input lies in the current
    // directory.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedDirectory_ = cwd;
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    const std::vector<uint8_t> input = grayInput();
    FILE* f = std::fopen("gray.psd", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(savedDirectory_.c_str()), 0);
    platform::testing::reset();
    psdtest::expectNothingLeft("after the test");
  }

  int32_t loadRelativeName() { return psdtest::loadComposite("gray.psd", 3, 2, 8).status; }

  std::string root_;
  std::string temp_;
  std::string victim_;
  std::string savedDirectory_;
};

TEST_F(TempCopySafety, NothingPlantedTheCopyIsMadeAndRead) {
  EXPECT_EQ(loadRelativeName(), STATUS_OK);
  const std::vector<std::string> made = psdtest::filesIn(temp_);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(psdtest::readWholeFile(temp_ + "/" + made[0]), grayInput());
}

TEST_F(TempCopySafety, WhatIsPlantedAtTheNameIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::string& made)> plant;
  };
  const std::string victim = victim_;
  const Case cases[] = {
      {"a symbolic link to the victim",
       [victim](const std::string& made) {
         ASSERT_EQ(::unlink(made.c_str()), 0);
         ASSERT_EQ(::symlink(victim.c_str(), made.c_str()), 0);
       }},
      {"a hard link to the victim",
       [victim](const std::string& made) {
         ASSERT_EQ(::unlink(made.c_str()), 0);
         ASSERT_EQ(::link(victim.c_str(), made.c_str()), 0);
       }},
      {"another user's file",
       [](const std::string& made) {
         ASSERT_EQ(::unlink(made.c_str()), 0);
         writeFile(made, "theirs");
         ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's file" && ::geteuid() != 0) continue;  // only root can chown
    std::string planted;
    platform::testing::setTempFileCreatedHook([&](const std::string& made) {
      planted = made;
      c.plant(made);
    });
    EXPECT_EQ(loadRelativeName(), STATUS_FAILURE);
    ASSERT_FALSE(planted.empty()) << "the copy path was taken";
    EXPECT_EQ(contents(victim_), "precious");
    if (std::string(c.what) == "another user's file") {
      EXPECT_EQ(contents(planted), "theirs");
    }
    ::unlink(planted.c_str());
  }
}

TEST_F(TempCopySafety, ATemporaryDirectoryOthersCanWriteWithoutTheStickyBitIsRefused) {
  ASSERT_EQ(::chmod(temp_.c_str(), 0777), 0);
  EXPECT_EQ(loadRelativeName(), STATUS_FAILURE);
  EXPECT_TRUE(psdtest::filesIn(temp_).empty());
}

}  // namespace
