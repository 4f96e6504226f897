// What must hold after every call of an entry point, whatever the input:
// the call returned a status the module may give, and it left nothing behind
// (no host block, no open file, no begun bitmap access, no converter, no
// device handle), and it delivered no row the destination cannot hold.
//
// Each check returns a description of what is wrong, empty when all is well,
// so that the fuzz targets can abort on it and the tests can report it.
#pragma once

#include <cstdint>
#include <string>

#include "hostkit/LoadSession.h"

namespace psdfuzz {

enum class Entry { Info, Load, Save };

const char* entryName(Entry entry);

// True for a status that the entry point may return: one of the named
// STATUS_ constants that the entry point can reach. Values that host
// services or callbacks hand up are the caller's to allow (extraAllowed).
bool isAllowedStatus(Entry entry, int32_t status);

// What a finished call left behind: live blocks (with tags and lines), open
// files, begun bitmap accesses, live converters, open device handles.
std::string leftovers();

// The status, the leftovers and, for a load, the session's findings (rows
// outside the destination, wrong flags or callback data). extraAllowed is a
// value that the harness's own callbacks may have handed up (STATUS_OK when
// there is none).
// rowFlagsChecked: false for a layer loaded into a destination taller than
// the layer, whose row flags count against the layer's height.
std::string checkAfterCall(Entry entry, int32_t status, const hostkit::LoadSession* session = nullptr,
                           int32_t extraAllowed = STATUS_OK, bool rowFlagsChecked = true);

// Prints the text and aborts when it is not empty (for the fuzz targets).
void enforce(const char* target, const std::string& violations);

}  // namespace psdfuzz
