/*
 * Gives tests their files and checks what they leave behind. The first use of tempDir creates one
 * directory for the process and registers its removal at exit; writeTempFile and
 * makePrivateDirectory create their entries inside it, kept apart by process id and a counter.
 * Paths are UTF-8 here and become UTF-16 where openForReading hands them to the host.
 * expectNothingLeft belongs at the end of a test, once everything taken from the host has been
 * given back.
 */
#include "tests/support/TestFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#if defined(_WIN32)
#include <random>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/Utf.h"

namespace psdtest {

// The lead byte tells how many continuation bytes follow, and each adds six bits. For C3 A9 extra
// is 1, the mask 0x1F leaves 3, and 3 << 6 | 0x29 gives U+00E9. The input is expected to be
// well-formed UTF-8.
std::u16string toU16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<uint8_t>(s[i]);
    size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (extra) c &= (0x3F >> extra);
    // The second condition stops at the end of the string when the last sequence is cut short.
    for (size_t k = 1; k <= extra && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += extra + 1;
    utf::appendUtf16(&out, c);
  }
  return out;
}

std::string toUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Consumes two units for a pair; a high surrogate in last place has no partner and is passed
    // on alone.
    if (utf::isHighSurrogate(c) && i + 1 < s.size()) c = utf::combineSurrogates(c, s[++i]);
    utf::appendUtf8(&out, c);
  }
  return out;
}

namespace {
// Written once under gTempOnce and only read after that, so later calls need no lock.
std::string gTempDir;
std::once_flag gTempOnce;
std::atomic<int> gCounter{0};

#if defined(_WIN32)
void removeTree(const std::string& dir) {
  // Errors are dropped because this runs at process exit, where no test could report them.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A new directory of our own under the system's temporary directory.
std::string makeTempDir() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) std::abort();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        base / ("psdtest-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000));
    // False when the name already exists, so a directory made by someone else is not adopted; the
    // loop then draws another number.
    if (std::filesystem::create_directory(dir, error)) return dir.string();
  }
  std::abort();
}
#else
void removeTree(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + n;
      struct stat st;
      // lstat does not follow links: a symbolic link to a directory is unlinked and its target
      // stays untouched.
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        removeTree(p);
      } else {
        unlink(p.c_str());
      }
    }
    closedir(d);
  }
  // Has to come last, as rmdir removes only empty directories.
  rmdir(dir.c_str());
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/psdtest-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
  // terminating zero.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  return buf.data();
}
#endif
}  // namespace

std::string tempDir() {
  std::call_once(gTempOnce, [] {
    gTempDir = makeTempDir();
    // Registered inside call_once, so it runs once. A forked child must leave through _exit or
    // exec, as in runProgram; a normal exit there would delete the parent's directory.
    std::atexit([] { removeTree(gTempDir); });
  });
  return gTempDir;
}

std::string writeTempFile(const std::vector<uint8_t>& bytes, const std::string& stem) {
  std::string path = tempDir() + "/" + stem + "-" + std::to_string(getpid()) + "-" +
                     std::to_string(gCounter.fetch_add(1)) + ".psd";
  // Closed by its destructor on return, so the caller finds the data already handed to the system.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string makePrivateDirectory(const std::string& stem) {
  static std::atomic<int> serial{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path dir =
        std::filesystem::path(tempDir()) /
        (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::error_code error;
    // False for an existing name as well as for an error; both move on to the next serial number.
    if (std::filesystem::create_directory(dir, error)) return dir.string();
  }
  // Marks the test as failed but still returns a usable path, the shared directory, so that the
  // caller can go on.
  ADD_FAILURE() << "no private directory could be made";
  return tempDir();
}

// Includes subdirectories, in no defined order. A directory that cannot be opened gives an empty
// list, because the error_code overload does not throw.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string corpusPath(const std::string& name) {
  return std::string(PSD_TEST_DATA_DIR) + "/corpus/psd-tools/" + name;
}

std::vector<std::string> corpusFiles() {
  std::vector<std::string> names;
  std::string dir = std::string(PSD_TEST_DATA_DIR) + "/corpus/psd-tools";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The size test leaves out a file called just ".psd"; the comparison is case-sensitive.
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".psd" || n.substr(n.size() - 4) == ".psb")) {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  // readdir promises no order, and sorting keeps test runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

HostFile openForReading(const std::string& path) {
  std::u16string name = toU16(path);
  return hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
}

void expectNothingLeft(const char* context) {
  auto blocks = hostkit::liveBlocks();
  // EXPECT rather than ASSERT, so one call reports all the leaks: each live block and all three
  // counters.
  EXPECT_EQ(blocks.size(), 0u) << context;
  for (const auto& b : blocks) {
    ADD_FAILURE() << context << ": live block of " << b.bytes << " bytes from " << toUtf8(b.tag) << ":"
                  << b.line;
  }
  EXPECT_EQ(hostkit::openFileCount(), 0) << context;
  EXPECT_EQ(hostkit::openBitmapAccessCount(), 0) << context;
  EXPECT_EQ(hostkit::liveConverterCount(), 0) << context;
}

}  // namespace psdtest
