// How fltLoad reaches its input: in place on a fixed disk, otherwise through
// a private temporary copy.
#pragma once

#include <cstdint>

#include "host/HostKernel.h"

namespace psd {

constexpr int32_t FIXED_MEDIA = 12;
constexpr int32_t REMOVABLE_MEDIA = 11;
constexpr int NAME_BUFFER_LENGTH = 260;

// FIXED_MEDIA, REMOVABLE_MEDIA (any other media type), or STATUS_READ_FAILED
// when the drive cannot be opened or queried.
int32_t queryDriveMediaType(const char16_t* name);

// nameBuffer holds NAME_BUFFER_LENGTH characters naming the input. On
// STATUS_OK it names the copy and *file is open on it, positioned at its end.
// STATUS_OPEN_FAILED: the input cannot be opened; STATUS_FAILURE: any later
// step failed, with nothing left open or allocated.
int32_t copyToTempFile(char16_t* nameBuffer, HostFile* file);

// Steps 2-4 of a load: the name buffer, the drive query, the open in place or
// the copy. On STATUS_OK *file is open at any position.
int32_t openInput(const char16_t* fileName, HostFile* file);

}  // namespace psd
