// In-memory files: a host that has a file's bytes rather than a file (a
// download, a decoded attachment, a stream a viewer received) registers the
// bytes and gets a name for them. The stand-in host's file services serve
// that name as a read-only file with the bytes as its contents, with the same
// results as a file holding them: fltInfo on a handle opened by that name,
// fltLoad given the name, the copy path included. The module is unchanged.
//
// The names are absolute pseudo-paths below HOSTKIT_MEMORY_FILE_PREFIX,
// "/dev/null/hostkit-memory/" followed by a number. /dev/null is a device,
// never a directory, so no real file has a name below it: a pseudo-path
// cannot name a file on disk, and no file on disk can be mistaken for one.
// (On Windows, where such a name has no drive letter, fltLoad reads it
// through its temporary copy.)
//
// Plain C functions and types only, so that any host can call them.
#pragma once

#include <stdint.h>

#include "host/HostKernel.h"

#define HOSTKIT_MEMORY_FILE_PREFIX u"/dev/null/hostkit-memory/"

#ifdef __cplusplus
extern "C" {
#endif

// Copies size bytes (bytes may be null when size is 0) into a buffer the host
// holds, and writes the name that opens them, with its terminator, into name
// (capacity UTF-16 units; 48 are always enough). 1 on success; 0 when name
// is null, capacity too small, or the bytes cannot be held (nothing is
// registered then).
HOSTKIT_API int32_t HOST_CALL hostkitRegisterMemoryFile(const void* bytes, uint64_t size, char16_t* name,
                                                        int32_t capacity);

// Forgets the in-memory file of that name: it can no longer be opened, and
// its buffer goes when the last handle open on it is closed. 1 on success; 0
// when no in-memory file has that name.
HOSTKIT_API int32_t HOST_CALL hostkitUnregisterMemoryFile(const char16_t* name);

// In-memory files registered and not yet unregistered.
HOSTKIT_API int32_t HOST_CALL hostkitMemoryFileCount(void);

#ifdef __cplusplus
}  // extern "C"
#endif
