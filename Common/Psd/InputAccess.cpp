// How fltLoad reaches its input: a file on a fixed disk is read where it
// lies; every other file (removable drive, network or relative name, a drive
// that cannot be queried) is copied whole into a new private file in the
// temporary directory, and the load reads the copy.
#include "Common/Psd/InputAccess.h"

#include "Common/Support/HostBlock.h"
#include "platform/Platform.h"
#include "platform/PlatformStrings.h"

namespace psd {
namespace {

constexpr int DEVICE_NAME_LENGTH = 16;
constexpr platform::DWORD NO_ACCESS = 0;
constexpr platform::DWORD SHARE_READ_WRITE = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;

}  // namespace

int32_t queryDriveMediaType(const char16_t* name) {
  if (name == nullptr) return STATUS_READ_FAILED;
  // "\\.\" and the first two characters of the name: a name that starts
  // with a drive letter and a colon names that drive's device.
  char16_t device[DEVICE_NAME_LENGTH] = {};
  if (platform::wcscpy_s(device, DEVICE_NAME_LENGTH, u"\\\\.\\") != 0 ||
      platform::wcsncat_s(device, DEVICE_NAME_LENGTH, name, 2) != 0) {
    return STATUS_READ_FAILED;
  }
  const platform::Handle handle = platform::CreateFileW(device, NO_ACCESS, SHARE_READ_WRITE, nullptr,
                                                        platform::OPEN_EXISTING, 0, nullptr);
  if (handle == platform::invalidHandle() || handle == nullptr) return STATUS_READ_FAILED;

  platform::DISK_GEOMETRY geometry{};
  platform::DWORD returned = 0;
  const platform::BOOL answered =
      platform::DeviceIoControl(handle, platform::IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                static_cast<platform::DWORD>(sizeof geometry), &returned, nullptr);
  platform::CloseHandle(handle);
  if (!answered) return STATUS_READ_FAILED;
  return geometry.MediaType == platform::FixedMedia ? FIXED_MEDIA : REMOVABLE_MEDIA;
}

int32_t copyToTempFile(char16_t* nameBuffer, HostFile* file) {
  *file = INVALID_HOST_FILE;
  OpenFile input(hostFileOpen(nameBuffer, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE));
  if (!input.isOpen()) return STATUS_OPEN_FAILED;

  hostFileSeek(input.get(), 0, HOST_SEEK_SET);
  const int32_t size = hostFileSeek(input.get(), 0, HOST_SEEK_END);
  // A size the host cannot report (a failed seek, or a file too large for
  // its 32-bit positions) cannot be copied.
  if (size < 0) return STATUS_FAILURE;
  hostFileSeek(input.get(), 0, HOST_SEEK_SET);

  // An empty input makes an empty copy: there is nothing to hold, read or
  // write, and the load then finds no header, as it would in place.
  HostBlock<uint8_t> buffer(TAG_PSD);
  if (size > 0) {
    if (!buffer.allocate(static_cast<uint32_t>(size), __LINE__)) return STATUS_FAILURE;
    if (hostFileRead(input.get(), buffer.get(), size) != size) return STATUS_FAILURE;
  }
  input.close();

  // The directory's name must fit with its terminator; a result of the
  // buffer's length or more is the length it would have needed.
  char16_t directory[NAME_BUFFER_LENGTH] = {};
  const platform::DWORD length = platform::GetTempPathW(NAME_BUFFER_LENGTH, directory);
  if (length == 0 || length >= static_cast<platform::DWORD>(NAME_BUFFER_LENGTH)) return STATUS_FAILURE;
  // Makes a new empty file, private to its owner, and names it in nameBuffer.
  if (platform::GetTempFileNameW(directory, u"PSD", 0, nameBuffer) == 0) return STATUS_FAILURE;

  const HostFile copy = hostFileOpen(nameBuffer, HOST_OPEN_TEMP_FLAGS, HOST_OPEN_TEMP_MODE);
  if (copy == INVALID_HOST_FILE) return STATUS_FAILURE;
  if (size > 0 && hostFileWrite(copy, buffer.get(), size) != size) {
    buffer.release(__LINE__);
    hostFileClose(copy);
    return STATUS_FAILURE;
  }
  buffer.release(__LINE__);
  *file = copy;
  return STATUS_OK;
}

int32_t openInput(const char16_t* fileName, HostFile* file) {
  if (file == nullptr) return STATUS_BAD_PARAMETER;
  *file = INVALID_HOST_FILE;
  if (fileName == nullptr) return STATUS_NO_FILE_NAME;

  // The load's own copy of the name, which the copy path overwrites with the
  // copy's name; the request's name is never changed. A name that does not
  // fit is refused: cut short it could name another file.
  char16_t name[NAME_BUFFER_LENGTH];
  if (platform::wcscpy_s(name, NAME_BUFFER_LENGTH, fileName) != 0) return STATUS_NAME_TOO_LONG;

  if (queryDriveMediaType(name) == FIXED_MEDIA) {
    const HostFile opened = hostFileOpen(name, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
    if (opened == INVALID_HOST_FILE) return STATUS_OPEN_FAILED;
    *file = opened;
    return STATUS_OK;
  }
  HostFile copy = INVALID_HOST_FILE;
  const int32_t status = copyToTempFile(name, &copy);
  if (status != STATUS_OK) return status;
  *file = copy;
  return STATUS_OK;
}

}  // namespace psd
