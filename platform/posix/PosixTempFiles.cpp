// Temporary directory and files on POSIX systems; see
// platform/posix/PosixTempFiles.h.
#include "platform/posix/PosixTempFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/PosixText.h"

namespace platform::posix {
namespace {

// Bounds the search for a free name. Name collisions, interrupted calls and a zero from the number
// source each use up one attempt.
constexpr int kNameAttempts = 1000;

// Spreads each input bit over the whole result, so that the fallback in randomTempNumber, which
// keeps only the low 32 bits, also depends on the high bits of its seed.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Writes upper-case digits without leading zeros, so 0x1A3 gives "1A3". The loop body runs before
// its test, so 0 gives "0" and not an empty text.
std::u16string hex(UINT number) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string text;
  do {
    text.insert(text.begin(), digits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  return text;
}

// Closes a descriptor on every exit.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // Copying is disabled because two owners would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string defaultTempDirectory() {
  const char* variable = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return variable != nullptr && *variable != 0 ? variable : "/tmp";
}

DWORD tempPathResult(const std::string& directory, DWORD bufferLength, WCHAR* buffer) {
  std::string withSeparator = directory;
  if (withSeparator.empty() || withSeparator.back() != '/') withSeparator.push_back('/');
  std::u16string wide;
  // The size excludes the terminator, hence >=: "/tmp/" has 5 units and needs a bufferLength of at
  // least 6. On failure the buffer is left untouched.
  if (!toUtf16(withSeparator, &wide) || buffer == nullptr || wide.size() >= bufferLength) return 0;
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(wide.size());
}

UINT randomTempNumber(void* context, int attempt) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // No entropy yet (early boot): the clock, the process and the attempt.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<uint32_t>(
        mix(static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
            (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(attempt)));
  }
  // Setting this bit keeps the number from being 0, which means failure to the callers, and makes
  // it eight hex digits long: 0x2A becomes 1000002A.
  return 0x10000000u | value;
}

// Accepts a directory owned by the effective user or root; if its group or others may write, it
// also needs the sticky bit. For a root-owned directory, mode 1777 passes and 0777 does not. It
// examines the open descriptor, so the answer concerns the very directory that openat uses later.
bool isSafeTempDirectory(int directoryFd) {
  struct stat st;
  if (::fstat(directoryFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || (st.st_mode & S_ISVTX) != 0;
}

UINT makeTempFileName(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName,
                      NextTempNumber next, void* context) {
  if (pathName == nullptr || tempFileName == nullptr || *pathName == 0) return 0;
  std::u16string directory(pathName);
  if (directory.back() != u'/') directory.push_back(u'/');
  const std::u16string prefix = prefixString != nullptr ? std::u16string(prefixString).substr(0, 3) : u"";
  // The prefix is cut to three units before this test, so "ab/c" is refused while "abc/d" passes
  // as "abc". A separator in the leaf would lead openat into another directory.
  if (prefix.find(u'/') != std::u16string::npos) return 0;

  if (unique != 0) {
    // Only the low 16 bits enter the name, but the whole number is returned: 0x12345 gives "2345"
    // in the name.
    const std::u16string name = directory + prefix + hex(unique & 0xFFFF) + u".tmp";
    if (name.size() >= PATH_BUFFER_LENGTH) return 0;
    std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return unique;
  }

  std::string directoryPath;
  if (!toUtf8(directory, &directoryPath)) return 0;
  // Every name is made inside the directory that was checked, whatever
  // happens to its path meanwhile.
  const Descriptor directoryFd(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directoryFd.get() < 0 || !isSafeTempDirectory(directoryFd.get())) return 0;

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const UINT number = next(context, attempt);
    // Zero is the failure result, so it cannot be returned as the number of a created file.
    if (number == 0) continue;
    const std::u16string leaf = prefix + hex(number) + u".tmp";
    const std::u16string name = directory + leaf;
    // The whole name with its terminator must fit the caller's buffer;
    // nothing is made when it does not.
    if (name.size() >= PATH_BUFFER_LENGTH) return 0;
    std::string leafPath;
    if (!toUtf8(leaf, &leafPath)) return 0;
    // O_EXCL makes creation fail with EEXIST when the name is already taken, even by a link, so an
    // existing file is never opened here.
    const int fd = ::openat(directoryFd.get(), leafPath.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Both cases are retried with a fresh number; any other error, such as a full disk, would
      // not be cured by another name.
      if (errno == EEXIST || errno == EINTR) continue;
      return 0;
    }
    // Exactly owner read and write, whatever the umask: private, and still
    // writable for the copy.
    const bool privateMode = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    // The new file is removed again, so that a failed call does not leave it behind.
    if (!privateMode) {
      ::unlinkat(directoryFd.get(), leafPath.c_str(), 0);
      return 0;
    }
    // The caller's buffer is written only after the file exists with its final mode.
    std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return number;
  }
  return 0;
}

}  // namespace platform::posix
