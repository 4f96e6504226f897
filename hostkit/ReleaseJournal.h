// The release journal: while it records, every file close, converter free,
// bitmap free and release and block free is written down in call order, each
// named by the role of what it released, so that a test can compare a
// load's releases with the order it expects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/HostKernel.h"

namespace hostkit {

// Clears the journal and its names and starts recording.
HOSTKIT_API void journalStart();
// Stops recording; the entries stay until the next start.
HOSTKIT_API void journalStop();
// Names a block or a bitmap handle by its address for the entries that
// follow. The converter's parameter blocks are named by the host itself
// ("converter source", "converter CMYK", "converter Lab") unless a name was
// given first.
HOSTKIT_API void journalName(const void* address, const std::string& role);
// Names each block allocated while the journal records by what namer says
// of its size and tag (an empty name leaves it unnamed).
using BlockNamer = std::function<std::string(uint64_t bytes, const std::u16string& tag)>;
HOSTKIT_API void journalNameBlocks(BlockNamer namer);
// The entries, for instance "close file", "free converter",
// "free bitmap destination", "release bitmap working",
// "free block row buffer". A block without a name is named by its tag.
HOSTKIT_API std::vector<std::string> journalEntries();

namespace detail {
bool journalRecording();
// Records "<action>" (address null) or "<action> <name>", where the name is
// the address's role, else fallback.
void journalRecord(const char* action, const void* address, const std::string& fallback = "unnamed");
// Names the address unless it has a name already (the host's own naming).
void journalNameIfUnnamed(const void* address, const std::string& role);
// A block hostAlloc has just made, for the block namer.
void journalAllocated(const void* address, uint64_t bytes, const char16_t* tag);
}  // namespace detail

}  // namespace hostkit
