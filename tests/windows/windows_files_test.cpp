// The stand-in host's files on Windows: names are UTF-16 to the system,
// contents are binary (no newline or end-of-file translation), every open of
// one file shares its cache (the file is recognised by its volume and index),
// an open that creates empties an existing file, and a file created without
// the write mode is read-only.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/HostKernel.h"
#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

// Last: the Windows headers define macros named like some of our constants.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

using Bytes = std::vector<uint8_t>;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override { psdtest::expectNothingLeft("after the test"); }

  std::u16string fresh(const std::u16string& stem) {
    static int serial = 0;
    return psdtest::toU16(psdtest::tempDir()) + u"\\" + stem + psdtest::toU16(std::to_string(serial++));
  }
};

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// The file's bytes, read by the system's own wide-name call.
Bytes readBack(const std::u16string& name) {
  Bytes bytes;
  FILE* f = _wfopen(wide(name).c_str(), L"rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

TEST_F(WindowsFiles, NamesReachTheSystemAsUtf16) {
  // A two-unit and a surrogate-pair character, neither in any ANSI code page
  // together.
  const std::u16string name = fresh(u"caf\u00e9-\u0416-\U0001F600-");
  const HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(hostFileWrite(h, "ok", 2), 2);
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_EQ(readBack(name), (Bytes{'o', 'k'}));
}

TEST_F(WindowsFiles, ContentsAreBinary) {
  // Newlines, carriage returns and Ctrl-Z (end of file for text mode), each
  // alone and in pairs, across a cache window edge and in a direct transfer.
  Bytes data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<uint8_t>("\n\r\x1a\r\nA"[i % 6]));
  const std::u16string name = fresh(u"binary");
  HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_TEMP_FLAGS, HOST_OPEN_TEMP_MODE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(hostFileWrite(h, data.data(), 5), 5);
  EXPECT_EQ(hostFileWrite(h, data.data() + 5, static_cast<int32_t>(data.size() - 5)),
            static_cast<int32_t>(data.size() - 5));
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_EQ(readBack(name), data);

  h = hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(hostFileSeek(h, 0, HOST_SEEK_END), static_cast<int32_t>(data.size()));
  for (int32_t at : {0, 1, 262143, 299990}) {
    SCOPED_TRACE(at);
    uint8_t got[8] = {};
    const int32_t want = std::min<int32_t>(8, static_cast<int32_t>(data.size()) - at);
    EXPECT_EQ(hostFileSeek(h, at, HOST_SEEK_SET), at);
    EXPECT_EQ(hostFileRead(h, got, 8), want);
    EXPECT_TRUE(std::equal(got, got + want, data.begin() + at));
  }
  EXPECT_EQ(hostFileClose(h), 0);
}

TEST_F(WindowsFiles, OpensOfOneFileShareItsContents) {
  const std::u16string name = fresh(u"shared");
  const HostFile writer = hostFileOpen(name.c_str(), HOST_OPEN_TEMP_FLAGS, HOST_OPEN_TEMP_MODE);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(hostFileWrite(writer, "abcdef", 6), 6);
  // Not yet on disk, but visible to a second open of the same file, also
  // one that names it differently (forward slashes, other letter case).
  std::u16string other = name;
  for (char16_t& c : other) {
    if (c == u'\\') c = u'/';
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  const HostFile reader = hostFileOpen(other.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  ASSERT_GE(reader, 0);
  char got[7] = {};
  EXPECT_EQ(hostFileRead(reader, got, 6), 6);
  EXPECT_STREQ(got, "abcdef");
  // A creating open empties the file under both handles.
  const HostFile again = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_GE(again, 0);
  EXPECT_EQ(hostFileSeek(reader, 0, HOST_SEEK_END), 0);
  EXPECT_EQ(hostFileClose(again), 0);
  EXPECT_EQ(hostFileClose(reader), 0);
  EXPECT_EQ(hostFileClose(writer), 0);
  EXPECT_TRUE(readBack(name).empty());
}

TEST_F(WindowsFiles, ModesDecideWhetherANewFileIsReadOnly) {
  struct Case {
    int32_t mode;
    bool readOnly;
  };
  for (const Case& c : {Case{HOST_MODE_WRITE, false}, Case{HOST_MODE_READ | HOST_MODE_WRITE, false},
                        Case{HOST_MODE_READ, true}, Case{0, true}}) {
    SCOPED_TRACE(c.mode);
    const std::u16string name = fresh(u"mode");
    const HostFile h = hostFileOpen(name.c_str(), HOST_OPEN_OUTPUT_FLAGS, c.mode);
    ASSERT_GE(h, 0);
    EXPECT_EQ(hostFileClose(h), 0);
    const DWORD attributes = ::GetFileAttributesW(wide(name).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.readOnly);
    ::SetFileAttributesW(wide(name).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(WindowsFiles, MissingFilesAndDirectoriesDoNotOpen) {
  const std::u16string missing = fresh(u"missing");
  EXPECT_EQ(hostFileOpen(missing.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE), -1);
  const std::u16string directory = psdtest::toU16(psdtest::tempDir());
  EXPECT_EQ(hostFileOpen(directory.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE), -1);
  // An unpaired surrogate has no UTF-8 form and no file.
  const std::u16string broken = fresh(u"bad\xD800x");
  EXPECT_EQ(hostFileOpen(broken.c_str(), HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE), -1);
}

// Only a file on disk is an input: a device name (the null device, the
// console) does not open for reading.
TEST_F(WindowsFiles, DevicesAreNoInputs) {
  for (const char16_t* device : {u"NUL", u"CONIN$", u"\\\\.\\NUL"}) {
    const HostFile h = hostFileOpen(device, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
    EXPECT_EQ(h, -1) << psdtest::toUtf8(device);
    if (h != -1) hostFileClose(h);
  }
}

}  // namespace
