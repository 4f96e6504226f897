// What the file services (hostkit/Files.cpp) need of POSIX, on Windows: the C
// runtime's descriptors from _wopen, positional reads and writes through the
// descriptor's Windows handle, and the file's identity (volume serial number
// and file index) in place of the device and inode numbers.
#pragma once

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Descriptors are never inherited by child processes.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

// As POSIX: reads or writes up to count bytes at offset without moving the
// descriptor's position; the bytes moved (0 at the end of the file), or -1.
ssize_t pread(int fd, void* buffer, size_t count, int64_t offset);
ssize_t pwrite(int fd, const void* buffer, size_t count, int64_t offset);

namespace hostkit::windows {

// Opens a UTF-8 name with the wide-character call, always in binary mode (no
// newline translation) and shared for reading and writing; flags and mode as
// for open() (of the mode only the owner's read and write bits count). The
// descriptor, or -1.
int openUtf8(const char* path, int flags, int mode);

// The identity of the file open on fd: equal for every open of one file.
bool fileIdentity(int fd, uint64_t* volume, uint64_t* index);

}  // namespace hostkit::windows

#endif
