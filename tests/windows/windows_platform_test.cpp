// The platform calls on Windows are the system's: the drive query of an input
// file, the temporary directory and the new uniquely named temporary file,
// the wide functions looked up once at first use (also when several threads
// get there together), and the copy path of fltLoad built on them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/Psd/InputAccess.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "platform/Platform.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

// Last: the Windows headers define macros named like some of our constants.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::u16string systemTempDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  return std::u16string(buffer, buffer + n);
}

// The names of the files in directory that begin with PSD.
std::set<std::u16string> psdTempFiles(const std::u16string& directory) {
  std::set<std::u16string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(wide(directory + u"PSD*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(std::u16string(found.cFileName, found.cFileName + wcslen(found.cFileName)));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

TEST(WindowsPlatform, TheDriveQueryAnswersForFixedAndUnopenableDevices) {
  // The system drive is a fixed disk; a name that does not begin with a
  // drive letter names no device that opens.
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 2u);
  const std::u16string onSystemDrive = std::u16string(system, system + 2) + u"\\some\\file.psd";
  EXPECT_EQ(psd::queryDriveMediaType(onSystemDrive.c_str()), psd::FIXED_MEDIA);
  for (const char16_t* name : {u"relative.psd", u"\\\\server\\share\\file.psd", u"?:\\file.psd"}) {
    EXPECT_EQ(psd::queryDriveMediaType(name), STATUS_READ_FAILED) << psdtest::toUtf8(name);
  }
}

TEST(WindowsPlatform, TemporaryFilesAreNewEmptyAndNamedWithThePrefix) {
  platform::WCHAR directory[platform::PATH_BUFFER_LENGTH] = {};
  const platform::DWORD length = platform::GetTempPathW(platform::PATH_BUFFER_LENGTH, directory);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::u16string(directory, length), systemTempDirectory());
  std::set<std::u16string> made;
  for (int i = 0; i < 3; ++i) {
    platform::WCHAR name[platform::PATH_BUFFER_LENGTH] = {};
    ASSERT_NE(platform::GetTempFileNameW(directory, u"PSD", 0, name), 0u);
    const std::u16string full(name);
    EXPECT_EQ(full.compare(0, length, directory), 0);
    EXPECT_EQ(full.compare(length, 3, u"PSD"), 0);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(::GetFileAttributesExW(wide(full).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 0u);
    made.insert(full);
    ::DeleteFileW(wide(full).c_str());
  }
  EXPECT_EQ(made.size(), 3u) << "every name is new";
}

TEST(WindowsPlatform, FirstUseFromManyThreadsAtOnceGivesOneAnswer) {
  constexpr int kThreads = 16;
  std::vector<std::u16string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&answers, t] {
      platform::WCHAR directory[platform::PATH_BUFFER_LENGTH] = {};
      const platform::DWORD n = platform::GetTempPathW(platform::PATH_BUFFER_LENGTH, directory);
      answers[static_cast<size_t>(t)] = std::u16string(directory, n);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::u16string& answer : answers) EXPECT_EQ(answer, systemTempDirectory());
}

// A relative name cannot be queried, so fltLoad reads a copy in the
// temporary directory, which stays there with the input's bytes.
TEST(WindowsPlatform, ARelativeNameIsLoadedFromACopyThatStays) {
  psdtest::FileParts parts;
  parts.header.width = 2;
  parts.header.height = 1;
  parts.imageData = {10, 20, 11, 21, 12, 22};
  const std::vector<uint8_t> bytes = psdtest::psdFile(parts).data();
  const std::string path = psdtest::writeTempFile(bytes, "relative");
  // The same file by a relative name, from its own directory.
  const size_t slash = path.find_last_of("/\\");
  const std::u16string directory = psdtest::toU16(path.substr(0, slash));
  const std::u16string relative = psdtest::toU16(path.substr(slash + 1));
  wchar_t saved[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(::SetCurrentDirectoryW(wide(directory).c_str()));

  const std::u16string temp = systemTempDirectory();
  const std::set<std::u16string> before = psdTempFiles(temp);
  HostFile file = INVALID_HOST_FILE;
  const int32_t status = psd::openInput(relative.c_str(), &file);
  ::SetCurrentDirectoryW(saved);
  ASSERT_EQ(status, STATUS_OK);
  EXPECT_EQ(hostFileClose(file), 0);
  const std::set<std::u16string> after = psdTempFiles(temp);
  std::vector<std::u16string> added;
  for (const std::u16string& name : after)
    if (before.count(name) == 0) added.push_back(name);
  ASSERT_EQ(added.size(), 1u);
  FILE* copy = _wfopen(wide(temp + added[0]).c_str(), L"rb");
  ASSERT_NE(copy, nullptr);
  std::vector<uint8_t> copied(bytes.size() + 1);
  copied.resize(std::fread(copied.data(), 1, copied.size(), copy));
  std::fclose(copy);
  EXPECT_EQ(copied, bytes);
  ::DeleteFileW(wide(temp + added[0]).c_str());
  psdtest::expectNothingLeft("after the copy");
}

}  // namespace
