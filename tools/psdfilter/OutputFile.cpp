// OutputFile: a temporary file beside the output, renamed into place.
#include "tools/psdfilter/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/psdfilter/TextEncoding.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The module copies a name into a buffer of 260 wide characters.
constexpr size_t MODULE_NAME_UNITS = 260;

// The permissions a newly created file gets: 0666 less the umask. Reading
// the umask means setting it for a moment, so it is read once: outputs are
// opened on several threads at a time.
unsigned newFileMode() {
  static const unsigned mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return mode;
}

}  // namespace

OutputFile::~OutputFile() {
  if (!done_) discard();
  if (directoryFd_ >= 0) close(directoryFd_);
}

bool OutputFile::open(const std::string& path, std::string* error) {
  path_ = path;
  if (path == "-") {
    direct_ = true;
    stream_ = stdout;
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    struct stat link;
    if (S_ISREG(st.st_mode) && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // A symbolic link keeps leading where it led: its target is replaced.
      char* target = realpath(path.c_str(), nullptr);
      if (target == nullptr) {
        *error = std::strerror(errno);
        return false;
      }
      path_ = target;
      std::free(target);
    }
    if (S_ISDIR(st.st_mode)) {
      *error = std::strerror(EISDIR);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      direct_ = true;
      stream_ = std::fopen(path.c_str(), "wb");
      if (stream_ == nullptr) *error = std::strerror(errno);
      return stream_ != nullptr;
    }
    // A replaced file keeps its permissions; writing it needs the right to.
    if (access(path.c_str(), W_OK) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    mode_ = st.st_mode & 07777u;
    replacing_ = true;
  } else if (errno != ENOENT) {
    *error = std::strerror(errno);
    return false;
  } else {
    mode_ = newFileMode();
  }
  // Hidden, and named after the output so that a stray one explains itself
  // (mkstemp creates it exclusively, mode 0600); a long name, or one that
  // is not UTF-8, is not repeated, so that the module can be handed the
  // temporary name (see moduleName).
  const std::string base = baseNameOf(path_);
  const bool keepBase = base.size() <= 64 && isValidUtf8(base);
  std::string pattern = directoryOf(path_) + "/." + (keepBase ? base : std::string("psdfilter")) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  temporary_ = name.data();
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    *error = std::strerror(errno);
    close(fd);
    discard();
    return false;
  }
  return true;
}

std::u16string OutputFile::moduleName() {
  if (!direct_ && stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  const std::string target = direct_ ? path_ : temporary_;
  const std::string absolute = absolutePath(target);
  const std::u16string name = utf16FromUtf8(absolute, Malformed::ByteEscape);
  if (name.size() < MODULE_NAME_UNITS && isValidUtf8(absolute)) return name;
  if (directoryFd_ < 0)
    directoryFd_ = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string base = baseNameOf(target);
  if (directoryFd_ < 0 || !isValidUtf8(base)) return name;
  return utf16FromUtf8("/proc/self/fd/" + std::to_string(directoryFd_) + "/" + base);
}

bool OutputFile::commit(std::string* error) {
  done_ = true;
  if (direct_) {
    if (stream_ == nullptr) return true;
    const bool flushed = std::fflush(stream_) == 0;
    const int flushError = errno;
    const bool closed = stream_ == stdout || std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed) *error = std::strerror(flushed ? errno : flushError);
    return flushed && closed;
  }
  bool ok = true;
  if (stream_ != nullptr) {
    // Data that the disk cannot take shows here at the latest. A file that
    // replaces another reaches the disk before the rename, so that a crash
    // leaves the old file or the new one, never an empty one.
    ok = std::fflush(stream_) == 0 && (!replacing_ || fsync(fileno(stream_)) == 0);
    if (!ok) *error = std::strerror(errno);
    if (std::fclose(stream_) != 0 && ok) {
      *error = std::strerror(errno);
      ok = false;
    }
    stream_ = nullptr;
  } else if (replacing_) {
    // Written by the module under the temporary name.
    const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && fsync(fd) == 0;
    if (!ok) *error = std::strerror(errno);
    if (fd >= 0) close(fd);
  }
  if (ok && chmod(temporary_.c_str(), static_cast<mode_t>(mode_)) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(temporary_.c_str());
    return false;
  }
  temporary_.clear();
  return true;
}

void OutputFile::discard() {
  done_ = true;
  if (stream_ != nullptr && stream_ != stdout) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return false;
  struct stat sa;
  struct stat sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
