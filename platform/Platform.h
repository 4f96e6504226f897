// The few operating-system calls of the module, with the Windows names and
// argument lists. On Windows they are the system's own (platform/windows);
// elsewhere our POSIX layer gives them a meaning (platform/posix):
//
// - "\\.\X:" (X a drive letter) names no device: there are no drive
//   letters here (the tests' platform double, platform/testing, adds a drive
//   table to simulate drives);
// - "\\.\/" followed by one character, the device name built from an
//   absolute POSIX path, stands for the local file system: fixed media;
// - every other device name cannot be opened, so relative and network names
//   take the copy path;
// - the temporary directory is $TMPDIR or /tmp, and temporary files are made
//   exclusively, without following a link, readable and writable by their
//   owner only, in a directory that others cannot write without the sticky
//   bit (platform/posix/PosixTempFiles.h).
//
// Some names here are macros in the Windows headers (INVALID_HANDLE_VALUE,
// MAX_PATH, IOCTL_DISK_GET_DRIVE_GEOMETRY): a source that includes
// <windows.h> must include it after this header and not use those names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using Handle = void*;
using DWORD = uint32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using WCHAR = char16_t;

// The value CreateFileW gives when it fails, as on Windows.
inline Handle invalidHandle() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-1)); }

// Sharing, creation disposition.
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD OPEN_EXISTING = 3;

// Length of a full file name buffer, terminator included.
constexpr DWORD PATH_BUFFER_LENGTH = 260;

// The drive geometry query and its answer.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr int32_t RemovableMedia = 11;
constexpr int32_t FixedMedia = 12;

struct DISK_GEOMETRY {
  int64_t Cylinders;
  int32_t MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24, "the drive geometry answer is 24 bytes");
static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8, "MediaType follows the 64-bit cylinder count");

Handle CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile);
BOOL DeviceIoControl(Handle device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped);
BOOL CloseHandle(Handle object);

// Writes the temporary directory, with a trailing separator, into buffer and
// gives its length without the terminator; 0 when it fails or does not fit
// bufferLength characters with its terminator.
DWORD GetTempPathW(DWORD bufferLength, WCHAR* buffer);

// With unique 0: creates a new empty file in pathName named with the first
// three characters of prefixString, hex digits and ".tmp", writes its full
// name into tempFileName (PATH_BUFFER_LENGTH characters) and gives the number
// used; 0 when it fails. With another unique number: only makes the name.
UINT GetTempFileNameW(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName);

}  // namespace platform
