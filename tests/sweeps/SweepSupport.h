// Shared by the sweeps: one call of an entry point as a repeatable scenario
// whose outcome (status, everything it delivered or wrote) can be compared
// with the fault-free run, and the fixtures the sweeps use.
//
// A scenario sets up what the host owns (files, bitmaps, records), then
// calls arm() right before the entry point, so that fault counters and
// armed faults cover the module's call and nothing of the set-up.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/FuzzInvariants.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "hostkit/SaveSession.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/TestFiles.h"

namespace sweep {

constexpr size_t kServices = static_cast<size_t>(hostkit::Service::Count_);

// PSD_SWEEP_FULL=1: every file, every offset, every call.
inline bool fullSweep() {
  const char* v = std::getenv("PSD_SWEEP_FULL");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

struct Outcome {
  int32_t status = 0;
  // What the call delivered or wrote, serialised: rows, palette, records,
  // the written file. Two runs with equal text gave the host the same.
  std::string output;
  // What the invariants found (see fuzz/FuzzInvariants.h).
  std::string problems;
  std::array<uint64_t, kServices> calls{};  // per service, during the call
  uint64_t faultsFired = 0;
  int32_t rowCallbacks = 0;
};

using Arm = std::function<void()>;
// extraAllowed: a value that an armed fault or a callback may hand up.
using Scenario = std::function<Outcome(const Arm& arm, int32_t extraAllowed)>;

struct NamedScenario {
  std::string name;
  psdfuzz::Entry entry;
  Scenario run;
};

inline void snapshotCalls(Outcome* o) {
  for (size_t s = 0; s < kServices; ++s) o->calls[s] = hostkit::callCount(static_cast<hostkit::Service>(s));
  o->faultsFired = hostkit::faultsFired();
}

inline void appendBytes(std::string* out, const void* data, size_t n) {
  out->append(static_cast<const char*>(data), n);
}

inline void appendNumber(std::string* out, int64_t v) { *out += std::to_string(v) + ";"; }

inline void appendBitmap(std::string* out, const BitmapHandle& b) {
  for (int32_t v : {b.width, b.height, b.bitsPerPixel, b.bytesPerLine, b.orientation, b.colorOrder,
                    b.colorCount, b.lowBit, b.highBit, b.minValue, b.maxValue}) {
    appendNumber(out, v);
  }
  for (int32_t y = 0; y < b.height && b.bytesPerLine > 0; ++y) {
    const uint8_t* row = hostkit::bitmapRow(&b, y);
    if (row == nullptr) break;
    appendBytes(out, row, static_cast<size_t>(b.bytesPerLine));
  }
  if (const PaletteEntry* p = hostkit::bitmapPalette(&b)) appendBytes(out, p, 256 * sizeof(PaletteEntry));
}

inline void appendLayerInfo(std::string* out, const LayerInfo& l) {
  appendNumber(out, l.structSize);
  appendNumber(out, l.left);
  appendNumber(out, l.top);
  appendNumber(out, l.opacity);
  appendNumber(out, l.clipping);
  appendBytes(out, l.blendKey, 4);
  appendBytes(out, reinterpret_cast<const uint8_t*>(&l) + offsetof(LayerInfo, name), sizeof l.name);
}

// A host-side holder of a bitmap, disposed of when it goes.
struct HostBitmap {
  BitmapHandle handle;
  HostBitmap() { std::memset(&handle, 0, sizeof handle); }
  HostBitmap(const HostBitmap&) = delete;
  HostBitmap& operator=(const HostBitmap&) = delete;
  ~HostBitmap() { hostkit::disposeBitmap(&handle); }
};

// ---------------------------------------------------------------------------
// Scenarios
// ---------------------------------------------------------------------------

// fltInfo of an open file, optionally with layer `layer` selected.
inline Scenario infoScenario(const std::string& path, int32_t layer) {
  return [path, layer](const Arm& arm, int32_t extraAllowed) {
    Outcome o;
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    LayerInfo layerInfo;
    std::memset(&layerInfo, 0, sizeof layerInfo);
    layerInfo.structSize = LAYER_INFO_SIZE;
    const std::u16string name = psdtest::toU16(path);
    LoadRequest options;
    std::memset(&options, 0, sizeof options);
    options.fileName = name.c_str();
    options.layerIndex = layer;
    options.layerInfo = layer >= 0 ? &layerInfo : nullptr;
    const HostFile file = psdtest::openForReading(path);
    if (file == INVALID_HOST_FILE) {
      o.status = STATUS_OPEN_FAILED;
      o.problems = "the fixture cannot be opened";
      return o;
    }
    InfoRequest request{file, &info, &options};
    arm();
    o.status = fltInfo(&request);
    snapshotCalls(&o);
    hostFileClose(file);
    o.problems = psdfuzz::checkAfterCall(psdfuzz::Entry::Info, o.status, nullptr, extraAllowed);
    appendBytes(&o.output, &info, offsetof(FileInfo, hostReserved));
    appendLayerInfo(&o.output, layerInfo);
    return o;
  };
}

// Where fltLoad is to find its input: the absolute name (read in place), or
// a relative name from the file's directory (the temporary copy path).
enum class Naming { Absolute, Relative };

// A private directory for the module's temporary copies, emptied after
// every call.
inline std::string copiesDirectory() {
  static const std::string dir = [] {
    std::string d = psdtest::tempDir() + "/copies";
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

inline void removeCopies() {
  const std::string dir = copiesDirectory();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::unlink((dir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
}

// fltLoad of the composite (layer < 0) or of layer `layer` (with an alpha
// bitmap) into a width x height x bits destination. stopAt >= 0 makes the
// row callback return stopValue at that row.
inline Scenario loadScenario(const std::string& path, int32_t width, int32_t height, int32_t bits,
                             int32_t layer, Naming naming = Naming::Absolute, int32_t stopAt = -1,
                             int32_t stopValue = 0) {
  return [=](const Arm& arm, int32_t extraAllowed) {
    Outcome o;
    std::string name = path;
    std::string savedDirectory;
    if (naming == Naming::Relative) {
      char buffer[4096];
      savedDirectory = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
      const size_t slash = path.rfind('/');
      if (::chdir(path.substr(0, slash).c_str()) != 0) ADD_FAILURE() << "chdir";
      name = path.substr(slash + 1);
      platform::testing::setTempDirectory(copiesDirectory());
    }
    const std::u16string wide = psdtest::toU16(name);
    HostBitmap alpha;
    LayerInfo layerInfo;
    std::memset(&layerInfo, 0, sizeof layerInfo);
    layerInfo.structSize = LAYER_INFO_SIZE;
    layerInfo.alphaBitmap = &alpha.handle;
    {
      hostkit::LoadSession session(width, height, bits);
      if (stopAt >= 0) session.stopAtRow(stopAt, stopValue);
      arm();
      o.status = session.run(&fltLoad, wide.c_str(), layer < 0 ? 0 : layer, layer < 0 ? nullptr : &layerInfo);
      snapshotCalls(&o);
      o.problems = psdfuzz::checkAfterCall(psdfuzz::Entry::Load, o.status, &session, extraAllowed);
      o.rowCallbacks = session.callbackCount();
      for (const hostkit::DeliveredRow& row : session.rows()) {
        appendNumber(&o.output, row.index);
        appendNumber(&o.output, row.flags);
        appendBytes(&o.output, row.bytes.data(), row.bytes.size());
      }
      if (const PaletteEntry* p = session.palette()) appendBytes(&o.output, p, 256 * sizeof(PaletteEntry));
      const BitmapHandle& b = *session.bitmap();
      for (int32_t v :
           {b.orientation, b.colorOrder, b.colorCount, b.lowBit, b.highBit, b.minValue, b.maxValue}) {
        appendNumber(&o.output, v);
      }
    }
    if (layer >= 0) {
      appendLayerInfo(&o.output, layerInfo);
      appendBitmap(&o.output, alpha.handle);
    }
    if (naming == Naming::Relative) {
      if (::chdir(savedDirectory.c_str()) != 0) ADD_FAILURE() << "chdir back";
      platform::testing::setTempDirectory("");
      removeCopies();
    }
    return o;
  };
}

// The picture of a save: a source bitmap, its palette, and layers.
struct SaveFixture {
  int32_t bitsPerPixel = 24;
  int32_t sourceBits = 24;
  int32_t width = 7;
  int32_t height = 5;
  bool withPalette = false;
  struct Layer {
    int32_t left, top, width, height, bits;
    bool alpha;
    const char16_t* name;
  };
  std::vector<Layer> layers;
};

// fltSave of the fixture into a fresh file; the output is the file's bytes
// and the rows the module asked for.
inline Scenario saveScenario(const SaveFixture& f, int32_t startResult = STATUS_OK, int32_t failRow = 0,
                             int32_t failRowValue = 0) {
  return [=](const Arm& arm, int32_t extraAllowed) {
    Outcome o;
    HostBitmap source;
    const std::vector<uint8_t> pixels = psdtest::photoLikeBytes(f.width, f.height, (f.sourceBits + 7) / 8,
                                                                7u + static_cast<uint32_t>(f.width));
    if (hostkit::createBitmap(&source.handle, f.width, f.height, f.sourceBits) != STATUS_OK) {
      o.problems = "cannot make the source";
      return o;
    }
    const size_t rowBytes = psdtest::packedRowBytes(f.width, f.sourceBits);
    for (int32_t y = 0; y < f.height; ++y) {
      std::memcpy(hostkit::bitmapRow(&source.handle, y), pixels.data() + rowBytes * static_cast<size_t>(y),
                  rowBytes);
    }
    source.handle.xResolution = 150;
    source.handle.yResolution = 300;
    const std::vector<PaletteEntry> palette = psdtest::distinctPalette();

    std::vector<HostBitmap> layerBitmaps(f.layers.size());
    std::vector<HostBitmap> alphaBitmaps(f.layers.size());
    std::vector<LayerInfo> infos(f.layers.size());
    BitmapList list = f.layers.empty() ? nullptr : hostkit::bitmapListCreate();
    for (size_t k = 0; k < f.layers.size(); ++k) {
      const SaveFixture::Layer& l = f.layers[k];
      hostkit::createBitmap(&layerBitmaps[k].handle, l.width, l.height, l.bits);
      const std::vector<uint8_t> bytes =
          psdtest::photoLikeBytes(l.width, l.height, (l.bits + 7) / 8, static_cast<uint32_t>(k + 3));
      const size_t lb = psdtest::packedRowBytes(l.width, l.bits);
      for (int32_t y = 0; y < l.height; ++y) {
        std::memcpy(hostkit::bitmapRow(&layerBitmaps[k].handle, y),
                    bytes.data() + lb * static_cast<size_t>(y), lb);
      }
      hostkit::bitmapListAppend(list, &layerBitmaps[k].handle);
      LayerInfo& info = infos[k];
      std::memset(&info, 0, sizeof info);
      info.structSize = LAYER_INFO_SIZE;
      info.left = l.left;
      info.top = l.top;
      info.opacity = static_cast<uint8_t>(200 + k);
      info.clipping = static_cast<uint8_t>(k % 2);
      std::memcpy(info.blendKey, k % 2 != 0 ? "mul " : "norm", 4);
      for (size_t i = 0; l.name != nullptr && l.name[i] != 0 && i + 1 < LAYER_NAME_LENGTH; ++i)
        info.name[i] = l.name[i];
      if (l.alpha) {
        hostkit::createBitmap(&alphaBitmaps[k].handle, l.width, l.height, 8);
        for (int32_t y = 0; y < l.height; ++y) {
          std::memset(hostkit::bitmapRow(&alphaBitmaps[k].handle, y), 40 * y + 10,
                      static_cast<size_t>(l.width));
        }
        info.alphaBitmap = &alphaBitmaps[k].handle;
      }
    }

    const std::string path = psdtest::freshPath("sweep-save");
    const std::u16string name = psdtest::toU16(path);
    hostkit::SaveRecord record;
    {
      hostkit::SaveSession session(&source.handle, f.withPalette ? palette.data() : nullptr);
      session.setStartResult(startResult);
      if (failRow > 0) session.failRowRequest(failRow, failRowValue);
      SaveRequest request;
      session.prepare(&request, name.c_str(), f.bitsPerPixel);
      if (!f.layers.empty()) {
        request.bitmapList = list;
        request.layerInfo = infos.data();
        request.layerCount = static_cast<int32_t>(f.layers.size());
      }
      arm();
      o.status = fltSave(&request);
      snapshotCalls(&o);
      record = session.record();
    }
    hostkit::bitmapListDestroy(list);
    o.problems = psdfuzz::checkAfterCall(psdfuzz::Entry::Save, o.status, nullptr, extraAllowed);
    if (record.startCalls != 1 || record.endCalls != 1) {
      o.problems += "start/end callbacks " + std::to_string(record.startCalls) + "/" +
                    std::to_string(record.endCalls) + "; ";
    }
    if (!record.rowsConsistent || !record.endConsistent || !record.endAfterRows) {
      o.problems += "the callbacks got inconsistent arguments; ";
    }
    o.rowCallbacks = record.rowCalls;
    for (int32_t r : record.rows) appendNumber(&o.output, r);
    if (psdtest::isRegularFile(path)) {
      const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
      appendBytes(&o.output, bytes.data(), bytes.size());
      ::unlink(path.c_str());
    }
    return o;
  };
}

inline void noFault() { hostkit::resetFaults(); }

// The size fltInfo reports with layer `index` selected, as a host learns it
// before loading that layer; false when fltInfo fails.
inline bool layerExtent(const std::string& path, int32_t index, int32_t* width, int32_t* height) {
  FileInfo info;
  std::memset(&info, 0, sizeof info);
  LayerInfo position;
  std::memset(&position, 0, sizeof position);
  position.structSize = LAYER_INFO_SIZE;
  LoadRequest options;
  std::memset(&options, 0, sizeof options);
  options.layerIndex = index;
  options.layerInfo = &position;
  const HostFile file = psdtest::openForReading(path);
  if (file == INVALID_HOST_FILE) return false;
  InfoRequest request{file, &info, &options};
  const int32_t status = fltInfo(&request);
  hostFileClose(file);
  *width = info.width;
  *height = info.height;
  return status == STATUS_OK;
}

// Figures of one sweep, printed so that the test log shows them.
inline void printFigures(const std::string& what, uint64_t cases, uint64_t failed, uint64_t identical) {
  std::printf("[ sweep    ] %s: %llu cases, %llu failed cleanly, %llu succeeded with the fault-free output\n",
              what.c_str(), static_cast<unsigned long long>(cases), static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(identical));
  std::fflush(stdout);
}

}  // namespace sweep
