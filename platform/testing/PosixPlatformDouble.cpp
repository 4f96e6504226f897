// The platform double (see platform/testing/PlatformTesting.h): the platform
// calls with a drive table, forced results and a record of every call. The
// local file system and the temporary files behave as in the real POSIX
// layer, through the same code (platform/posix/PosixTempFiles.h).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/PosixTempFiles.h"
#include "platform/posix/PosixText.h"
#include "platform/testing/PlatformTesting.h"

namespace platform {
namespace {

// What the drive table holds for one letter. CreateFileW treats a letter without an entry just
// like CannotOpen, so the default here matches an absent drive.
struct DriveEntry {
  testing::Drive drive = testing::Drive::CannotOpen;
  int32_t mediaType = 0;
};

// What an open handle answers, copied from the drive's entry when it is opened. A later setDrive
// therefore affects the next open but not the handles already given.
struct Device {
  int32_t mediaType = 0;
  bool queryFails = false;
};

// Everything the platform calls and the test functions share. Each of them locks mutex before
// touching the other members; it is not recursive, so code that holds it must not call a function
// that locks it again.
struct State {
  std::mutex mutex;
  std::map<char16_t, DriveEntry> drives;
  std::map<uintptr_t, Device> handles;
  // Handles are plain numbers that only the handles map gives a meaning: 0x1000, 0x1010, 0x1020
  // and so on. The counter never goes back, not even in reset(), so a stale handle is not mistaken
  // for a newer one.
  uintptr_t nextHandle = 0x1000;
  bool tempPathForced = false;
  DWORD tempPathValue = 0;
  bool failTempFileName = false;
  std::string tempDirectory;
  std::deque<UINT> candidates;
  bool recording = false;
  std::vector<testing::Call> record;
  std::function<void(const std::string&)> createdHook;
};

// Built on first use, which the language makes safe between threads, so the double also works when
// another file's static initializer calls it.
State& state() {
  static State instance;
  return instance;
}

// Call with the mutex held and after the result is filled in: the record gets a copy, so later
// changes to call are lost.
void remember(State& s, const testing::Call& call) {
  if (s.recording) s.record.push_back(call);
}

// Null and an empty text both give an empty string; where the difference matters, the record has a
// flag of its own, such as prefixNull.
std::u16string copyOf(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// Changes ASCII letters only. The drive table is keyed by the upper-case letter, so both setting
// and opening a drive go through here: u'c' is 2 past u'a' and becomes u'C'.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The candidates a test set come first, then random numbers. Called with
// the state's mutex held.
UINT nextCandidate(void* context, int attempt) {
  State& s = *static_cast<State*>(context);
  if (!s.candidates.empty()) {
    const UINT number = s.candidates.front();
    // A number is used up even when its file turns out to exist: with 5 and 6 set and the file for
    // 5 present, the next attempt gets 6.
    s.candidates.pop_front();
    return number;
  }
  return posix::randomTempNumber(nullptr, attempt);
}

}  // namespace

// Only the name and the creation disposition decide whether the open succeeds; access, share mode,
// attributes, flags and template are just recorded.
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
  // The record's handle is also the return value, so each path that does not open anything returns
  // the invalid handle with result 0.
  call.handle = invalidHandle();

  bool opens = false;
  Device device;
  const std::u16string& name = call.name;
  // Only devices exist here, and a device can only be opened, not created.
  if (creationDisposition == OPEN_EXISTING && name.compare(0, 4, u"\\\\.\\") == 0) {
    // What follows the four-character device prefix: \\.\c: leaves "c:", which is looked up as
    // u'C'. A longer rest, such as "c:\x", matches neither branch and fails.
    const std::u16string rest = name.substr(4);
    if (rest.size() == 2 && isLetter(rest[0]) && rest[1] == u':') {
      auto entry = s.drives.find(upper(rest[0]));
      if (entry != s.drives.end() && entry->second.drive != testing::Drive::CannotOpen) {
        opens = true;
        device.mediaType = entry->second.mediaType;
        // QueryFails still opens here; the failure is kept in the device until DeviceIoControl
        // asks for it.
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

// Answers from the device stored at open time. A closed, null or invalid handle is not in the map
// and gives 0, and a refused request leaves both outBuffer and bytesReturned untouched.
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
    // Only MediaType depends on the drive. The other values are one fixed geometry: 1024 * 255 *
    // 63 sectors of 512 bytes, about 8.4 GB.
    DISK_GEOMETRY geometry{};
    geometry.Cylinders = 1024;
    geometry.MediaType = found->second.mediaType;
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = 512;
    // Copied bytewise because outBuffer is an untyped pointer that need not be aligned for the
    // structure.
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
  // Erasing reports how many entries went: 1 for an open handle, 0 for an unknown one or a second
  // close, which then fails.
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
  // A forced result wins over the directory override and stays in force until reset().
  if (s.tempPathForced) {
    call.result = s.tempPathValue;
  } else {
    const std::string directory = s.tempDirectory.empty() ? posix::defaultTempDirectory() : s.tempDirectory;
    call.result = posix::tempPathResult(directory, bufferLength, buffer);
  }
  remember(s, call);
  return call.result;
}

// Works in two phases: the file is made and the call recorded under the mutex, then the hook runs
// without it. A hook may thus call the double's own functions, which would deadlock if the lock
// were still held.
UINT GetTempFileNameW(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName) {
  State& s = state();
  std::function<void(const std::string&)> hook;
  UINT result = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    testing::Call call;
    call.function = testing::Function::GetTempFileName;
    call.name = copyOf(pathName);
    call.prefixNull = prefixString == nullptr;
    call.prefix = copyOf(prefixString);
    call.unique = unique;
    call.outBufferNull = tempFileName == nullptr;
    if (!s.failTempFileName) {
      // The state goes along as the context of nextCandidate, which takes numbers out of
      // candidates; this is why the mutex stays held during the whole search for a free name.
      result = posix::makeTempFileName(pathName, prefixString, unique, tempFileName, &nextCandidate, &s);
    }
    call.result = result;
    remember(s, call);
    // With another unique number only a name is made, so there is no file to report. The hook is
    // copied so that replacing it meanwhile does not disturb the one about to run.
    if (result != 0 && unique == 0) hook = s.createdHook;
  }
  if (hook) {
    std::string path;
    // A name with a lone surrogate has no UTF-8 form; the hook is then skipped, while the caller
    // still gets the result.
    if (posix::toUtf8(std::u16string(tempFileName), &path)) hook(path);
  }
  return result;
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
  // CannotOpen and QueryFails also get RemovableMedia, but it is never reported: the first does
  // not open and the second fails its query.
  entry.mediaType = drive == Drive::Fixed ? FixedMedia : RemovableMedia;
  s.drives[upper(letter)] = entry;
}

void setDriveMediaType(char16_t letter, int32_t mediaType) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DriveEntry entry;
  // The kind only has to be one that opens, since the answer comes from mediaType: a value of 5 is
  // stored as Removable, yet the query answers 5.
  entry.drive = mediaType == FixedMedia ? Drive::Fixed : Drive::Removable;
  entry.mediaType = mediaType;
  s.drives[upper(letter)] = entry;
}

void forceTempPathResult(DWORD value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A flag of its own is needed because 0 is a valid forced value, the one that simulates failure.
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
  // Replaces the numbers left over from an earlier call instead of adding to them.
  s.candidates.assign(numbers.begin(), numbers.end());
}

void setTempFileCreatedHook(std::function<void(const std::string& path)> hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.createdHook = std::move(hook);
}

// Open handles and the handle counter are kept: a device opened before the reset still counts in
// openHandleCount() and can still be closed.
void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.drives.clear();
  s.tempPathForced = false;
  s.tempPathValue = 0;
  s.failTempFileName = false;
  s.tempDirectory.clear();
  s.candidates.clear();
  s.createdHook = nullptr;
  s.record.clear();
  s.recording = true;
}

// Returns a copy made under the lock, so later platform calls do not change what the test is
// looking at.
std::vector<Call> calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.record;
}

std::vector<Call> calls(Function function) {
  std::vector<Call> selected;
  // The lock is taken inside calls(); taking it here as well would deadlock.
  for (const Call& call : calls()) {
    if (call.function == function) selected.push_back(call);
  }
  return selected;
}

// Counts drives and local file system devices alike; a failed open never enters the map.
int openHandleCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.handles.size());
}

}  // namespace testing
}  // namespace platform
