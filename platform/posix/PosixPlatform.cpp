// The platform calls on POSIX systems. There are no drive letters here: the
// only device is the local file system, named by the first two characters
// of an absolute path ("\\.\/" and one more character), a fixed disk, so
// local files are read in place; every other device name cannot be opened,
// and such names take the copy path. Temporary files: see
// platform/posix/PosixTempFiles.h.
//
// Nothing here keeps state: the local file system's device handle is one
// constant, and each call works from its arguments and the environment.
#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/PosixTempFiles.h"

namespace platform {
namespace {

// The handle of the local file system's device: the address of a constant,
// so that no other value is taken for it.
const char kLocalFileSystem = 0;

Handle localFileSystemHandle() { return const_cast<char*>(&kLocalFileSystem); }

bool namesLocalFileSystem(const WCHAR* name) {
  static const char16_t kDevicePrefix[] = u"\\\\.\\/";
  if (name == nullptr) return false;
  for (size_t i = 0; kDevicePrefix[i] != 0; ++i) {
    if (name[i] != kDevicePrefix[i]) return false;
  }
  // Exactly one character after the separator.
  return name[5] != 0 && name[6] == 0;
}

}  // namespace

Handle CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile) {
  // A device can only be opened, not created.
  if (creationDisposition == OPEN_EXISTING && namesLocalFileSystem(fileName)) return localFileSystemHandle();
  return invalidHandle();
}

BOOL DeviceIoControl(Handle device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  // A synchronous request must have somewhere to report its byte count.
  const bool answerable = device == localFileSystemHandle() &&
                          ioControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY && outBuffer != nullptr &&
                          outBufferSize >= sizeof(DISK_GEOMETRY) &&
                          (bytesReturned != nullptr || overlapped != nullptr);
  if (!answerable) return 0;
  DISK_GEOMETRY geometry{};
  geometry.Cylinders = 1024;
  geometry.MediaType = FixedMedia;
  geometry.TracksPerCylinder = 255;
  geometry.SectorsPerTrack = 63;
  geometry.BytesPerSector = 512;
  std::memcpy(outBuffer, &geometry, sizeof geometry);
  if (bytesReturned != nullptr) *bytesReturned = sizeof geometry;
  return 1;
}

BOOL CloseHandle(Handle object) { return object == localFileSystemHandle() ? 1 : 0; }

DWORD GetTempPathW(DWORD bufferLength, WCHAR* buffer) {
  return posix::tempPathResult(posix::defaultTempDirectory(), bufferLength, buffer);
}

UINT GetTempFileNameW(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName) {
  return posix::makeTempFileName(pathName, prefixString, unique, tempFileName, &posix::randomTempNumber,
                                 nullptr);
}

}  // namespace platform
