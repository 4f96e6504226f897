// InputFile: the open, the module's name for the file, and status texts
// that use the file's header.
#include "tools/psdfilter/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/HostKernel.h"
#include "tools/psdfilter/TextEncoding.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

// The module copies the name into a buffer of 260 wide characters.
constexpr size_t MODULE_NAME_UNITS = 260;
// The 26-byte header and the first section length.
constexpr int64_t PSD_HEADER_BYTES = 30;

std::string withStatus(const std::string& text, int32_t status) {
  return text + " (status " + std::to_string(status) + ")";
}

}  // namespace

// fd_ stays -1 until open succeeds in getting a descriptor. When moduleName_ is a /proc/self/fd/N
// name it stops working once this closes fd_, so the object must outlive every module call that
// uses the name.
InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Standard input copied to an unnamed temporary file: the module reads the
// file by name and seeks in it. -1 with errno set on failure.
int copyStandardInput() {
  const char* variable = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  // O_TMPFILE makes a file that never has a name, but not every file system supports it. The
  // fallback makes a named file and unlinks it at once, so either way the data goes away with the
  // last descriptor.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = directory + "/psdfilter-stdin-XXXXXX";
    // mkostemp replaces the X's in place, so pattern then holds the real name that unlink needs.
    fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) return -1;
    unlink(pattern.c_str());
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    // Doubles as the failure flag: -1 after a failed read skips the write loop and goes to the
    // cleanup. Writes may be short: with n = 65536 and w = 4096, the next one starts at byte 4096
    // with 61440 left. An interrupted write leaves the count as it was and is tried again.
    ssize_t written = n < 0 ? -1 : 0;
    while (written >= 0 && written < n) {
      const ssize_t w = write(fd, buffer + written, static_cast<size_t>(n - written));
      if (w < 0 && errno != EINTR) written = -1;
      if (w > 0) written += w;
    }
    if (written < 0) {
      // close may overwrite errno, from which open makes its message.
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
  }
  return fd;
}

}  // namespace

bool InputFile::open(const std::string& path) {
  path_ = path;
  // Non-blocking, so that a FIFO or device name is refused below instead of
  // waiting for a writer; a regular file reads the same either way.
  fd_ = path == "-" ? copyStandardInput() : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  // A failure from here on leaves fd_ open for the destructor to close.
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) {
    error_ = std::strerror(EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
    return false;
  }
  size_ = st.st_size;
  header_ = readPsdHeader(fd_);

  const std::string absolute = absolutePath(path);
  const std::u16string name = utf16FromUtf8(absolute, Malformed::ByteEscape);
  const std::string descriptorName = "/proc/self/fd/" + std::to_string(fd_);
  struct stat viaProc;
  // 259 units and the terminator just fill the module's buffer, so 260 is already too long. stat
  // follows the /proc link: the same inode and device prove that it leads to the open file. Where
  // /proc is not usable, the plain name is kept.
  if ((path == "-" || name.size() >= MODULE_NAME_UNITS || !isValidUtf8(absolute)) &&
      stat(descriptorName.c_str(), &viaProc) == 0 && viaProc.st_ino == st.st_ino &&
      viaProc.st_dev == st.st_dev) {
    moduleName_ = utf16FromUtf8(descriptorName);
  } else {
    moduleName_ = name;
  }
  return true;
}

// Opens a handle of its own for each call and closes it whatever the status. It changes no member,
// as the loading threads of `layers` share one InputFile.
int32_t InputFile::probe(FileInfo* info, LoadRequest* loadOptions) const {
  const HostFile file = hostFileOpen(moduleName_.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) return STATUS_OPEN_FAILED;
  InfoRequest request{file, info, loadOptions};
  const int32_t status = filterModule().info(&request);
  hostFileClose(file);
  return status;
}

int32_t InputFile::probeLayer(int32_t index, FileInfo* info, LayerInfo* layer) const {
  layer->structSize = LAYER_INFO_SIZE;
  LoadRequest options{};
  // Both structures live only for this call; layerInfo points at the caller's object, so results
  // land there directly.
  options.layerIndex = index;
  options.layerInfo = layer;
  return probe(info, &options);
}

// Each case goes from the most basic fault to the more specific, and a break falls through to the
// general text for the status.
std::string InputFile::explain(int32_t status, bool layer) const {
  const PsdHeader& h = header_;
  switch (status) {
    case STATUS_READ_FAILED:
      if (size_ < PSD_HEADER_BYTES) return withStatus("not a PSD file (shorter than a PSD header)", status);
      break;
    case STATUS_BAD_FORMAT:
      if (!h.complete || !h.signatureOk) return withStatus("not a PSD file (wrong signature)", status);
      if (h.version != 1 && h.version != 2) {
        return withStatus(
            "unknown PSD version " + std::to_string(h.version) + " (only versions 1 and 2 (PSB) are read)",
            status);
      }
      if (layer && h.colorMode != 1 && h.colorMode != 3 && h.colorMode != 4) {
        return withStatus("layers of " + colorModeName(h.colorMode) +
                              " files are not loaded (only grayscale, RGB and CMYK)",
                          status);
      }
      // Reached by elimination: signature, version and colour mode have all passed, which leaves
      // the layer data itself.
      if (layer) {
        return withStatus(
            "damaged layer data (an unknown compression in an earlier layer, or a short table "
            "of byte counts)",
            status);
      }
      break;
    case STATUS_UNSUPPORTED_FORMAT:
      if (h.colorMode == 7) return withStatus("multichannel files are not supported", status);
      // With 3 channels of 16 bits the text ends "(this one has 3 of 16)", then the status.
      if (h.colorMode == 4) {
        return withStatus("CMYK files must have 4 channels of 8 or 16 bits (this one has " +
                              std::to_string(h.channels) + " of " + std::to_string(h.depth) + ")",
                          status);
      }
      break;
    case STATUS_BAD_COMPRESSION:
      if (layer) {
        return withStatus("a channel of the layer is ZIP-compressed (only raw and PackBits data are read)",
                          status);
      }
      return withStatus("unsupported compression of the image data (only raw and PackBits data are read)",
                        status);
    default:
      break;
  }
  return withStatus(statusText(status), status);
}

std::string InputFile::obstacle(bool layer) const {
  (void)layer;
  return "";
}
