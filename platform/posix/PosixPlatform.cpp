// The platform calls on POSIX systems: a drive table instead of real drives,
// the local file system as a fixed disk, and exclusive private temporary
// files. See platform/Platform.h for the meaning of the device names.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PlatformTesting.h"

namespace platform {
namespace {

struct DriveEntry {
  testing::Drive drive = testing::Drive::CannotOpen;
  int32_t mediaType = 0;
};

struct Device {
  int32_t mediaType = 0;
  bool queryFails = false;
};

struct State {
  std::mutex mutex;
  std::map<char16_t, DriveEntry> drives;
  std::map<uintptr_t, Device> handles;
  uintptr_t nextHandle = 0x1000;
  bool tempPathForced = false;
  DWORD tempPathValue = 0;
  bool failTempFileName = false;
  std::string tempDirectory;
  std::deque<UINT> candidates;
  bool recording = false;
  std::vector<testing::Call> record;
  uint64_t counter = 0;
};

State& state() {
  static State instance;
  return instance;
}

void remember(State& s, const testing::Call& call) {
  if (s.recording) s.record.push_back(call);
}

std::u16string copyOf(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// UTF-16 to UTF-8; false on a lone surrogate.
bool toUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00u);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// UTF-8 to UTF-16; false on anything that is not well-formed UTF-8.
bool toUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    const uint32_t lead = static_cast<uint8_t>(in[i]);
    size_t extra = 0;
    uint32_t c = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (extra > in.size() - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint32_t next = static_cast<uint8_t>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  return true;
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A random number of eight hex digits, so that names are hard to guess and
// every random name has the same length.
UINT randomNumber(State& s) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<uint32_t>(mix(static_cast<uint64_t>(now.tv_nsec) ^
                                      (static_cast<uint64_t>(now.tv_sec) << 20) ^
                                      (static_cast<uint64_t>(getpid()) << 40) ^ ++s.counter));
  }
  return 0x10000000u | value;
}

std::u16string hex(UINT number) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string text;
  do {
    text.insert(text.begin(), digits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  return text;
}

constexpr int kNameAttempts = 1000;

}  // namespace

Handle CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  testing::Call call;
  call.function = testing::Function::CreateFile;
  call.name = copyOf(fileName);
  call.desiredAccess = desiredAccess;
  call.shareMode = shareMode;
  call.securityAttributesNull = securityAttributes == nullptr;
  call.creationDisposition = creationDisposition;
  call.flagsAndAttributes = flagsAndAttributes;
  call.templateFileNull = templateFile == nullptr;
  call.handle = invalidHandle();

  bool opens = false;
  Device device;
  const std::u16string& name = call.name;
  // Only devices exist here, and a device can only be opened, not created.
  if (creationDisposition == OPEN_EXISTING && name.compare(0, 4, u"\\\\.\\") == 0) {
    const std::u16string rest = name.substr(4);
    if (rest.size() == 2 && isLetter(rest[0]) && rest[1] == u':') {
      auto entry = s.drives.find(upper(rest[0]));
      if (entry != s.drives.end() && entry->second.drive != testing::Drive::CannotOpen) {
        opens = true;
        device.mediaType = entry->second.mediaType;
        device.queryFails = entry->second.drive == testing::Drive::QueryFails;
      }
    } else if (rest.size() == 2 && rest[0] == u'/') {
      // The first two characters of an absolute POSIX path: the local file
      // system, read in place.
      opens = true;
      device.mediaType = FixedMedia;
    }
  }
  if (opens) {
    const uintptr_t id = s.nextHandle;
    s.nextHandle += 0x10;
    s.handles[id] = device;
    call.handle = reinterpret_cast<Handle>(id);
    call.result = 1;
  }
  remember(s, call);
  return call.handle;
}

BOOL DeviceIoControl(Handle device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  testing::Call call;
  call.function = testing::Function::DeviceIoControl;
  call.handle = device;
  call.ioControlCode = ioControlCode;
  call.inBufferNull = inBuffer == nullptr;
  call.inBufferSize = inBufferSize;
  call.outBufferNull = outBuffer == nullptr;
  call.outBufferSize = outBufferSize;
  call.bytesReturnedNull = bytesReturned == nullptr;
  call.overlappedNull = overlapped == nullptr;

  auto found = s.handles.find(reinterpret_cast<uintptr_t>(device));
  // A synchronous request must have somewhere to report its byte count.
  const bool answerable = found != s.handles.end() && ioControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY &&
                          outBuffer != nullptr && outBufferSize >= sizeof(DISK_GEOMETRY) &&
                          (bytesReturned != nullptr || overlapped != nullptr) && !found->second.queryFails;
  if (answerable) {
    DISK_GEOMETRY geometry{};
    geometry.Cylinders = 1024;
    geometry.MediaType = found->second.mediaType;
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = 512;
    std::memcpy(outBuffer, &geometry, sizeof geometry);
    if (bytesReturned != nullptr) *bytesReturned = sizeof geometry;
    call.result = 1;
  }
  remember(s, call);
  return static_cast<BOOL>(call.result);
}

BOOL CloseHandle(Handle object) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  testing::Call call;
  call.function = testing::Function::CloseHandle;
  call.handle = object;
  call.result = s.handles.erase(reinterpret_cast<uintptr_t>(object)) == 1 ? 1 : 0;
  remember(s, call);
  return static_cast<BOOL>(call.result);
}

DWORD GetTempPathW(DWORD bufferLength, WCHAR* buffer) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  testing::Call call;
  call.function = testing::Function::GetTempPath;
  call.bufferLength = bufferLength;
  call.outBufferNull = buffer == nullptr;

  if (s.tempPathForced) {
    call.result = s.tempPathValue;
  } else {
    std::string directory = s.tempDirectory;
    if (directory.empty()) {
      const char* variable = std::getenv("TMPDIR");
      directory = variable != nullptr && *variable != 0 ? variable : "/tmp";
    }
    if (directory.back() != '/') directory.push_back('/');
    std::u16string wide;
    if (toUtf16(directory, &wide) && buffer != nullptr && wide.size() < bufferLength) {
      std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
      call.result = static_cast<DWORD>(wide.size());
    }
  }
  remember(s, call);
  return call.result;
}

UINT GetTempFileNameW(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  testing::Call call;
  call.function = testing::Function::GetTempFileName;
  call.name = copyOf(pathName);
  call.prefixNull = prefixString == nullptr;
  call.prefix = copyOf(prefixString);
  call.unique = unique;
  call.outBufferNull = tempFileName == nullptr;

  auto finish = [&](UINT result) {
    call.result = result;
    remember(s, call);
    return result;
  };
  if (s.failTempFileName || pathName == nullptr || tempFileName == nullptr || call.name.empty())
    return finish(0);

  std::u16string directory = call.name;
  if (directory.back() != u'/') directory.push_back(u'/');
  const std::u16string prefix = call.prefix.substr(0, 3);
  if (prefix.find(u'/') != std::u16string::npos) return finish(0);

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    UINT number = unique & 0xFFFF;
    if (unique == 0) {
      if (!s.candidates.empty()) {
        number = s.candidates.front();
        s.candidates.pop_front();
      } else {
        number = randomNumber(s);
      }
      if (number == 0) continue;
    }
    const std::u16string name = directory + prefix + hex(number) + u".tmp";
    // The whole name with its terminator must fit the caller's buffer;
    // nothing is made when it does not.
    if (name.size() >= PATH_BUFFER_LENGTH) return finish(0);
    if (unique == 0) {
      std::string path;
      if (!toUtf8(name, &path)) return finish(0);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return finish(0);
      }
      // Exactly owner read and write, whatever the umask: private, and
      // still writable for the copy.
      fchmod(fd, 0600);
      ::close(fd);
    }
    std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return finish(unique != 0 ? unique : number);
  }
  return finish(0);
}

// ---------------------------------------------------------------------------
// The test double
// ---------------------------------------------------------------------------
namespace testing {

void setDrive(char16_t letter, Drive drive) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DriveEntry entry;
  entry.drive = drive;
  entry.mediaType = drive == Drive::Fixed ? FixedMedia : RemovableMedia;
  s.drives[upper(letter)] = entry;
}

void setDriveMediaType(char16_t letter, int32_t mediaType) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DriveEntry entry;
  entry.drive = mediaType == FixedMedia ? Drive::Fixed : Drive::Removable;
  entry.mediaType = mediaType;
  s.drives[upper(letter)] = entry;
}

void forceTempPathResult(DWORD value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.tempPathForced = true;
  s.tempPathValue = value;
}

void failTempFileName(bool fail) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failTempFileName = fail;
}

void setTempDirectory(const std::string& directory) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.tempDirectory = directory;
}

void setTempNameCandidates(const std::vector<UINT>& numbers) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.candidates.assign(numbers.begin(), numbers.end());
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.drives.clear();
  s.tempPathForced = false;
  s.tempPathValue = 0;
  s.failTempFileName = false;
  s.tempDirectory.clear();
  s.candidates.clear();
  s.record.clear();
  s.recording = true;
}

std::vector<Call> calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.record;
}

std::vector<Call> calls(Function function) {
  std::vector<Call> selected;
  for (const Call& call : calls()) {
    if (call.function == function) selected.push_back(call);
  }
  return selected;
}

int openHandleCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.handles.size());
}

}  // namespace testing
}  // namespace platform
