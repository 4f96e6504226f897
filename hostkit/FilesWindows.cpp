// The POSIX calls of the file services on Windows; see hostkit/FilesWindows.h.
#if defined(_WIN32)

#include "hostkit/FilesWindows.h"

#include <share.h>

#include <cerrno>
#include <string>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// One transfer moves at most this much, well within a DWORD.
constexpr size_t kMaxTransfer = 1u << 30;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED at(int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return position;
}

// What one positional read or write hands to ReadFile or WriteFile.
struct Transfer {
  HANDLE handle;
  OVERLAPPED position;
  DWORD ask;  // the bytes asked for, at most kMaxTransfer
};

// False (errno EBADF) for a descriptor without a handle or a negative offset.
bool startTransfer(int fd, size_t count, int64_t offset, Transfer* transfer) {
  transfer->handle = handleOf(fd);
  if (transfer->handle == INVALID_HANDLE_VALUE || offset < 0) {
    errno = EBADF;
    return false;
  }
  transfer->position = at(offset);
  transfer->ask = static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
  return true;
}

}  // namespace

ssize_t pread(int fd, void* buffer, size_t count, int64_t offset) {
  Transfer transfer{};
  if (!startTransfer(fd, count, offset, &transfer)) return -1;
  DWORD moved = 0;
  if (!::ReadFile(transfer.handle, buffer, transfer.ask, &moved, &transfer.position)) {
    // Reading at or past the end is not an error: nothing is there.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(moved);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, int64_t offset) {
  Transfer transfer{};
  if (!startTransfer(fd, count, offset, &transfer)) return -1;
  DWORD moved = 0;
  if (!::WriteFile(transfer.handle, buffer, transfer.ask, &moved, &transfer.position)) {
    errno = ::GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return static_cast<ssize_t>(moved);
}

namespace hostkit::windows {

int openUtf8(const char* path, int flags, int mode) {
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) {
    errno = EINVAL;
    return -1;
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], length) != length) {
    errno = EINVAL;
    return -1;
  }
  int fd = -1;
  if (_wsopen_s(&fd, wide.c_str(), flags | _O_BINARY, _SH_DENYNO, mode & (_S_IREAD | _S_IWRITE)) != 0)
    return -1;
  return fd;
}

bool fileIdentity(int fd, uint64_t* volume, uint64_t* index) {
  BY_HANDLE_FILE_INFORMATION information{};
  const HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &information)) return false;
  *volume = information.dwVolumeSerialNumber;
  *index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

}  // namespace hostkit::windows

#endif  // _WIN32
