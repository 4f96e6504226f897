// One fltLoad of a file into a fresh destination through hostkit's
// LoadSession, with what a test looks at afterwards; and fltInfo of a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/TestFiles.h"

namespace psdtest {

struct LoadOutcome {
  int32_t status = 0;
  std::vector<hostkit::DeliveredRow> rows;
  std::vector<std::string> problems;  // what the session's callback found wrong
  int32_t callbacks = 0;
  int32_t destinationFrees = 0;       // calls of hostBitmapFree on the destination
  BitmapHandle bitmap{};              // the destination after the load
  std::vector<PaletteEntry> palette;  // its 256 palette entries, or empty
};

// Loads the composite image of path at width x height x bitsPerPixel (or,
// with layerInfo, layer layerIndex). before runs on the session (and may
// change the destination) just before the load.
inline LoadOutcome loadComposite(const std::string& path, int32_t width, int32_t height, int32_t bitsPerPixel,
                                 const std::function<void(hostkit::LoadSession&)>& before = {},
                                 LayerInfo* layerInfo = nullptr, int32_t layerIndex = 0) {
  LoadOutcome outcome;
  hostkit::LoadSession session(width, height, bitsPerPixel);
  if (before) before(session);
  hostkit::watchBitmapFree(session.bitmap());
  const std::u16string name = toU16(path);
  outcome.status = session.run(&fltLoad, name.c_str(), layerIndex, layerInfo);
  outcome.destinationFrees = hostkit::watchedBitmapFreeCount();
  hostkit::watchBitmapFree(nullptr);
  outcome.rows = session.rows();
  outcome.problems = session.problems();
  outcome.callbacks = session.callbackCount();
  outcome.bitmap = *session.bitmap();
  if (const PaletteEntry* p = session.palette()) outcome.palette.assign(p, p + 256);
  return outcome;
}

// fltInfo of the file at path; STATUS_OPEN_FAILED when it cannot be opened.
inline int32_t probe(const std::string& path, FileInfo* info) {
  *info = FileInfo{};
  const HostFile file = openForReading(path);
  if (file == INVALID_HOST_FILE) return STATUS_OPEN_FAILED;
  InfoRequest request{file, info, nullptr};
  const int32_t status = fltInfo(&request);
  hostFileClose(file);
  return status;
}

}  // namespace psdtest
