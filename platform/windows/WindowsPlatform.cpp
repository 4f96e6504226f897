// The platform calls on Windows: the system's own. CreateFileW, GetTempPathW
// and GetTempFileNameW are looked up in kernel32 at first use, once for the
// whole process and safely when several threads get there together.
//
// platform/Platform.h comes first: some of its names are macros of the
// Windows headers, which must therefore not be used below.
#include "platform/Platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

// DeviceIoControl hands the caller's buffer to the system as it is, so both structures must agree
// in size and in the place of MediaType. A difference stops the build instead of giving a wrong
// media type at run time.
static_assert(sizeof(::DISK_GEOMETRY) == sizeof(platform::DISK_GEOMETRY), "same drive geometry layout");
static_assert(offsetof(::DISK_GEOMETRY, MediaType) == offsetof(platform::DISK_GEOMETRY, MediaType),
              "same MediaType offset");
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x70000, "the drive geometry request");
static_assert(::FixedMedia == 12 && ::RemovableMedia == 11, "the media types");
// The casts in wide() rely on this.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide characters are UTF-16 units");

namespace platform {
namespace {

using CreateFileWFunction = HANDLE(WINAPI*)(LPCWSTR, ::DWORD, ::DWORD, LPSECURITY_ATTRIBUTES, ::DWORD,
                                            ::DWORD, HANDLE);
using GetTempPathWFunction = ::DWORD(WINAPI*)(::DWORD, LPWSTR);
using GetTempFileNameWFunction = ::UINT(WINAPI*)(LPCWSTR, LPCWSTR, ::UINT, LPWSTR);

// A pointer stays null when its function was not found, so each caller checks its own before use.
struct WideFunctions {
  CreateFileWFunction createFile = nullptr;
  GetTempPathWFunction getTempPath = nullptr;
  GetTempFileNameWFunction getTempFileName = nullptr;
};

// Written only by resolve, which runs once under gResolved; read it through functions(), which
// makes sure that has happened.
WideFunctions gFunctions;
INIT_ONCE gResolved = INIT_ONCE_STATIC_INIT;

template <typename Function>
Function lookUp(HMODULE module, const char* name) {
  // Through the generic function pointer type, which any function pointer
  // converts to and from without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

::BOOL CALLBACK resolve(PINIT_ONCE, PVOID, PVOID*) {
  // This does not add a reference to the module, so there is nothing to release afterwards.
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 != nullptr) {
    gFunctions.createFile = lookUp<CreateFileWFunction>(kernel32, "CreateFileW");
    gFunctions.getTempPath = lookUp<GetTempPathWFunction>(kernel32, "GetTempPathW");
    gFunctions.getTempFileName = lookUp<GetTempFileNameWFunction>(kernel32, "GetTempFileNameW");
  }
  // TRUE even when a lookup failed: the one-time step then counts as done and the null pointers
  // remain. FALSE would make the next call run it again.
  return TRUE;
}

// Threads that arrive during the first call wait until resolve has finished. After that the table
// no longer changes and can be read without a lock.
const WideFunctions& functions() {
  ::InitOnceExecuteOnce(&gResolved, resolve, nullptr, nullptr);
  return gFunctions;
}

// Only the pointer's type changes: no text is copied, and null stays null.
LPCWSTR wide(const WCHAR* text) { return reinterpret_cast<LPCWSTR>(text); }
LPWSTR wide(WCHAR* text) { return reinterpret_cast<LPWSTR>(text); }

}  // namespace

Handle CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, Handle templateFile) {
  const CreateFileWFunction createFile = functions().createFile;
  // A missing function looks to the caller like any failed open: the invalid handle, with the
  // reason in the thread's last error.
  if (createFile == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return invalidHandle();
  }
  return createFile(wide(fileName), desiredAccess, shareMode,
                    static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), creationDisposition,
                    flagsAndAttributes, templateFile);
}

// Unlike the three looked-up functions, this one is called directly. The byte count goes through a
// local of the system's own DWORD type, as a pointer to the platform's DWORD might not convert to
// it.
BOOL DeviceIoControl(Handle device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  ::DWORD returned = 0;
  // A null bytesReturned is passed on as null, so the system sees the same request that the caller
  // made.
  const ::BOOL done = ::DeviceIoControl(device, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                        outBufferSize, bytesReturned != nullptr ? &returned : nullptr,
                                        static_cast<LPOVERLAPPED>(overlapped));
  // Copied on failure too; the caller then reads 0 unless the system wrote a count.
  if (bytesReturned != nullptr) *bytesReturned = returned;
  // The system promises only a nonzero value for success; callers here get exactly 1 or 0.
  return done ? 1 : 0;
}

BOOL CloseHandle(Handle object) { return ::CloseHandle(object) ? 1 : 0; }

DWORD GetTempPathW(DWORD bufferLength, WCHAR* buffer) {
  const GetTempPathWFunction getTempPath = functions().getTempPath;
  if (getTempPath == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  return getTempPath(bufferLength, wide(buffer));
}

// As in GetTempPathW, 0 stands for failure, so a missing function needs no separate check by the
// caller.
UINT GetTempFileNameW(const WCHAR* pathName, const WCHAR* prefixString, UINT unique, WCHAR* tempFileName) {
  const GetTempFileNameWFunction getTempFileName = functions().getTempFileName;
  if (getTempFileName == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  return getTempFileName(wide(pathName), wide(prefixString), unique, wide(tempFileName));
}

}  // namespace platform
