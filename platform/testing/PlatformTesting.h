// The platform double for tests and fuzz targets on POSIX systems: the
// platform calls of platform/Platform.h, built into a test library of their
// own (psd_platform_double) that test programs link instead of the real
// POSIX layer; the shipped module holds none of it. It behaves as the real
// layer (the local file system a fixed disk, the same temporary files) and
// adds a drive table to simulate fixed, removable and failing drives, forced
// failures of the temporary directory and name, an override of the temporary
// directory, a hook that runs when a temporary file was made, and a record of
// every platform call with its arguments, so that a test can check exactly
// what the module passed.
//
// Nothing is recorded until reset() is called, so that a program that never
// uses the double does not accumulate a record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace platform::testing {

enum class Drive {
  Fixed,       // opens; the geometry query answers FixedMedia
  Removable,   // opens; the query answers RemovableMedia
  CannotOpen,  // CreateFileW fails
  QueryFails,  // opens; DeviceIoControl fails
};

// Puts a drive letter (either case) into the drive table.
void setDrive(char16_t letter, Drive drive);
// A drive that opens and whose geometry query answers mediaType.
void setDriveMediaType(char16_t letter, int32_t mediaType);

// GetTempPathW gives value without writing the buffer (0: it fails; a value
// above the buffer length: the length it would need, as Windows reports a
// buffer that is too small).
void forceTempPathResult(DWORD value);
// GetTempFileNameW fails and makes nothing.
void failTempFileName(bool fail);
// The temporary directory instead of $TMPDIR or /tmp (a POSIX path in UTF-8,
// with or without a trailing separator); empty: the environment again.
void setTempDirectory(const std::string& directory);
// The numbers GetTempFileNameW with unique 0 tries next, before its random
// ones (to provoke a collision with an existing file).
void setTempNameCandidates(const std::vector<UINT>& numbers);

// Runs after GetTempFileNameW made a file, with its path, before the name
// goes back to the caller (to plant something in its place); empty: none.
void setTempFileCreatedHook(std::function<void(const std::string& path)> hook);

// Empties the drive table, clears every forced result, the override, the
// candidates, the hook and the record, and starts recording.
void reset();

enum class Function { CreateFile, DeviceIoControl, CloseHandle, GetTempPath, GetTempFileName };

struct Call {
  Function function = Function::CreateFile;
  // CreateFileW: the name; GetTempFileNameW: the directory.
  std::u16string name;
  DWORD desiredAccess = 0;
  DWORD shareMode = 0;
  bool securityAttributesNull = true;
  DWORD creationDisposition = 0;
  DWORD flagsAndAttributes = 0;
  bool templateFileNull = true;
  // DeviceIoControl, CloseHandle: the handle passed; CreateFileW: the handle
  // given.
  Handle handle = nullptr;
  DWORD ioControlCode = 0;
  bool inBufferNull = true;
  DWORD inBufferSize = 0;
  bool outBufferNull = true;
  DWORD outBufferSize = 0;
  bool bytesReturnedNull = true;
  bool overlappedNull = true;
  // GetTempPathW
  DWORD bufferLength = 0;
  // GetTempFileNameW
  std::u16string prefix;
  UINT unique = 0;
  bool prefixNull = true;
  // What the call gave (BOOL, DWORD or UINT; CreateFileW: 1 valid, 0 invalid).
  uint32_t result = 0;
};

std::vector<Call> calls();
std::vector<Call> calls(Function function);

// Device handles opened and not yet closed.
int openHandleCount();

}  // namespace platform::testing
