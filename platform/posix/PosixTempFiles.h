// The temporary directory and temporary files of the POSIX layer, shared by
// the platform calls (platform/posix/PosixPlatform.cpp) and the tests'
// platform double.
//
// A temporary copy is made in a directory that other users may share (/tmp),
// and the module reopens it by name afterwards. So the directory must keep
// others from replacing the file: it is refused when anyone but its owner
// can write it without the sticky bit, or when its owner is another user
// than the caller (or root). The file itself is created exclusively, without
// following a symbolic link, readable and writable by its owner only.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace platform::posix {

// $TMPDIR when it is set and not empty, otherwise /tmp.
std::string defaultTempDirectory();

// GetTempPathW's result for directory (a POSIX path in UTF-8): writes it with
// a trailing separator into buffer and gives its length; 0 when it does not
// fit bufferLength characters with its terminator or is not UTF-8.
DWORD tempPathResult(const std::string& directory, DWORD bufferLength, WCHAR* buffer);

// The next number to try for a new temporary file's name (never 0).
using NextTempNumber = UINT (*)(void* context, int attempt);

// A random number of eight hex digits, so that names are hard to guess and
// every random name has the same length.
UINT randomTempNumber(void* context, int attempt);

// True when files in the directory open on directoryFd cannot be replaced
// by other users (see above).
bool isSafeTempDirectory(int directoryFd);

// GetTempFileNameW: with unique 0 creates a new empty file named with the
// numbers that next gives (a name that exists already is skipped) in a safe
// directory; with another unique number only makes the name.
UINT makeTempFileName(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName,
                      NextTempNumber next, void* context);

}  // namespace platform::posix
