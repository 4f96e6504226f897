/*
 * Judges one finished call of an entry point and gathers what is wrong into a string, where an
 * empty result means the call passed. checkAfterCall joins the verdict on the status, the counts
 * of resources still held in hostkit and the platform layer, and the problems a load session
 * noted. enforce turns a non-empty string into an abort. The counts are taken as they stand, so
 * anything the harness itself still holds is reported as well.
 */
#include "fuzz/FuzzInvariants.h"

#include <cstdio>
#include <cstdlib>

#include "host/HostTypes.h"
#include "hostkit/Hostkit.h"
#include "platform/testing/PlatformTesting.h"

namespace psdfuzz {
namespace {

// Statuses that an entry point cannot reach by its nature: fltInfo neither
// opens nor writes a file; fltLoad creates no output; fltSave reads no file
// and takes no name-less request for a load.
bool unreachable(Entry entry, int32_t status) {
  switch (entry) {
    case Entry::Info:
      return status == STATUS_WRITE_FAILED || status == STATUS_NO_FILE_NAME || status == STATUS_OPEN_FAILED ||
             status == STATUS_CREATE_FAILED || status == STATUS_HEIGHT_MISMATCH ||
             status == STATUS_NAME_TOO_LONG || status == STATUS_ROW_TOO_LONG;
    case Entry::Load:
      return status == STATUS_CREATE_FAILED || status == STATUS_HEIGHT_MISMATCH ||
             status == STATUS_ROW_TOO_LONG || status == STATUS_TOO_MANY_LAYERS;
    case Entry::Save:
      return status == STATUS_NO_FILE_NAME || status == STATUS_OPEN_FAILED ||
             status == STATUS_LAYER_OUT_OF_RANGE || status == STATUS_BAD_COMPRESSION ||
             status == STATUS_DESTINATION_TOO_SMALL;
  }
  // Reached only by a value outside the three enumerators, for which nothing is ruled out.
  return false;
}

// Works on UTF-16 units, so a character outside the basic plane, being a surrogate pair, comes out
// as two question marks.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

const char* entryName(Entry entry) {
  switch (entry) {
    case Entry::Info:
      return "fltInfo";
    case Entry::Load:
      return "fltLoad";
    case Entry::Save:
      return "fltSave";
  }
  return "?";
}

bool isAllowedStatus(Entry entry, int32_t status) {
  // The exclusions go first: a status in NAMED_STATUSES must still fail for an entry point that
  // cannot reach it.
  if (unreachable(entry, status)) return false;
  for (int32_t named : NAMED_STATUSES) {
    if (status == named) return true;
  }
  return false;
}

std::string leftovers() {
  std::string out;
  const std::vector<hostkit::LiveBlock> blocks = hostkit::liveBlocks();
  if (!blocks.empty()) {
    out += std::to_string(blocks.size()) + " live block(s):";
    size_t shown = 0;
    for (const hostkit::LiveBlock& block : blocks) {
      // Eight blocks are spelled out and a ninth ends the list with dots; the count in front still
      // gives the full number.
      if (++shown > 8) {
        out += " ...";
        break;
      }
      out += " [" + narrow(block.tag) + ":" + std::to_string(block.line) + ", " +
             std::to_string(block.bytes) + " bytes]";
    }
    out += "; ";
  }
  if (const int32_t files = hostkit::openFileCount(); files != 0) {
    out += std::to_string(files) + " open file(s); ";
  }
  if (const int32_t accesses = hostkit::openBitmapAccessCount(); accesses != 0) {
    out += std::to_string(accesses) + " bitmap access(es) not ended; ";
  }
  if (const int32_t converters = hostkit::liveConverterCount(); converters != 0) {
    out += std::to_string(converters) + " live converter(s); ";
  }
  if (const int handles = platform::testing::openHandleCount(); handles != 0) {
    out += std::to_string(handles) + " open device handle(s); ";
  }
  return out;
}

std::string checkAfterCall(Entry entry, int32_t status, const hostkit::LoadSession* session,
                           int32_t extraAllowed, bool rowFlagsChecked) {
  std::string out;
  // extraAllowed overrides both tests in isAllowedStatus, so a value the harness's callback handed
  // up passes even where the entry point could not produce it.
  if (!isAllowedStatus(entry, status) && status != extraAllowed) {
    out += std::string(entryName(entry)) + " returned status " + std::to_string(status) +
           ", not one it may give; ";
  }
  out += leftovers();
  if (session != nullptr) {
    for (const std::string& problem : session->problems()) {
      // The match is on the wording of the session's message; if that wording changes, these
      // findings are no longer skipped for layers.
      if (!rowFlagsChecked && problem.find(": row flags ") != std::string::npos) continue;
      out += "row callback: " + problem + "; ";
    }
  }
  return out;
}

void enforce(const char* target, const std::string& violations) {
  if (violations.empty()) return;
  std::fprintf(stderr, "%s: invariant violated: %s\n", target, violations.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace psdfuzz
