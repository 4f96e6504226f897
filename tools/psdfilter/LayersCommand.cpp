// psdfilter layers FILE OUTDIR: loads every layer of a PSD file through the
// module and writes each as OUTDIR/layer-N.png (RGBA: the layer's colour and
// its transparency channel, opaque where it has none), plus
// OUTDIR/layers.json with each layer's position, size, blend settings and
// the status of its load. A layer with an empty rectangle gets no image.
//
// Each layer is loaded at 32 bits per pixel with an alpha bitmap. The module
// fills the alpha bitmap before it delivers the first row, so every row is
// written as it arrives, with its transparency beside it.
//
// Layers are loaded on several threads, each load a module call of its own
// with its own session, bitmaps and output; the images and the summary are
// the same whatever the thread count. A layer is loaded only once the memory
// its load takes fits in the memory limit beside the loads in flight.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tools/psdfilter/CommandLine.h"
#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/InputFile.h"
#include "tools/psdfilter/OutputFile.h"
#include "tools/psdfilter/PngOptions.h"
#include "tools/psdfilter/PngWriter.h"
#include "tools/psdfilter/ResourceLimits.h"
#include "tools/psdfilter/TextEncoding.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

constexpr int32_t LOAD_DEPTH = 32;
constexpr uint8_t OPAQUE = 255;
constexpr uint64_t RGBA_BYTES = 4;
// What a layer load holds per pixel besides one plane byte per channel: the
// combined picture and its copy at 32 bits, and the transparency.
constexpr uint64_t WORKING_BYTES_PER_PIXEL = 9;

// Memory shared by the loads in flight: a load waits until its share fits
// beside the others' (or runs alone); a share above the whole limit is
// refused, so that the outcome does not depend on the thread count.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  bool acquire(uint64_t bytes) {
    if (bytes > limit_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return inUse_ == 0 || bytes <= limit_ - inUse_; });
    inUse_ += bytes;
    return true;
  }

  void release(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inUse_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t limit_;
  uint64_t inUse_ = 0;
};

// A share of the budget for as long as it lives.
class BudgetShare {
 public:
  BudgetShare(MemoryBudget& budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  ~BudgetShare() {
    if (held_) budget_.release(bytes_);
  }
  bool acquire() { return held_ = budget_.acquire(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  MemoryBudget& budget_;
  uint64_t bytes_;
  bool held_ = false;
};

// The blend key as text: its four bytes, each taken as a Latin-1 character,
// so that any key makes valid JSON.
std::string blendKeyText(const char key[4]) {
  std::u16string latin1;
  for (int i = 0; i < 4; ++i) latin1.push_back(static_cast<char16_t>(static_cast<uint8_t>(key[i])));
  return utf8FromUtf16(latin1);
}

// What one layer gave.
struct LayerOutcome {
  int32_t status = STATUS_FAILURE;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool settingsKnown = false;  // opacity, clipping and blend came from a successful load
  uint8_t opacity = 0;
  uint8_t clipping = 0;
  char blendKey[4] = {};
  std::string name;        // UTF-8
  std::string writeError;  // the image could not be written
  std::string problem;     // the rows the module delivered were not the layer's, or a limit refused them
};

// Loads layer `index` and writes its image (when it has pixels) to path.
LayerOutcome loadOneLayer(const InputFile& input, int32_t index, const std::string& path,
                          const PngSettings& settings, MemoryBudget& budget) {
  LayerOutcome outcome;
  // fltInfo with the layer selected gives its size and position.
  FileInfo info{};
  LayerInfo probed{};
  outcome.status = input.probeLayer(index, &info, &probed);
  if (outcome.status != STATUS_OK) return outcome;
  outcome.left = probed.left;
  outcome.top = probed.top;
  outcome.width = info.width;
  outcome.height = info.height;

  // The size comes from the file; refused here it costs nothing.
  const uint64_t pixels = saturatingProduct(static_cast<uint64_t>(info.width > 0 ? info.width : 0),
                                            static_cast<uint64_t>(info.height > 0 ? info.height : 0));
  if (pixels > resourceLimits().pixels) {
    outcome.status = STATUS_IMAGE_TOO_LARGE;
    outcome.problem =
        pixelLimitMessage(static_cast<uint64_t>(info.width), static_cast<uint64_t>(info.height), "the layer");
    return outcome;
  }
  const uint64_t channels = static_cast<uint64_t>(input.header().channels > 0 ? input.header().channels : 0);
  BudgetShare share(budget, saturatingProduct(pixels, channels + WORKING_BYTES_PER_PIXEL));
  if (!share.acquire()) {
    outcome.status = STATUS_IMAGE_TOO_LARGE;
    outcome.problem = memoryLimitMessage(saturatingProduct(pixels, channels + WORKING_BYTES_PER_PIXEL),
                                         "loading the layer");
    return outcome;
  }

  BitmapHandle alpha{};
  LayerInfo layer{};
  layer.structSize = LAYER_INFO_SIZE;
  layer.alphaBitmap = &alpha;
  hostkit::LoadSession session(info.width, info.height, LOAD_DEPTH);
  OutputFile out;
  PngWriter png;
  bool opened = false;
  bool writeFailed = false;
  int32_t nextRow = 0;
  // Made once the module delivers the first row: its decode has then
  // checked the layer against the data present.
  std::vector<uint8_t> rgba;
  session.setSink([&](const BitmapHandle&, const uint8_t* row, int32_t rowIndex, int32_t) -> int32_t {
    if (rowIndex != nextRow) {
      outcome.problem = "the module delivered row " + std::to_string(rowIndex) + " where row " +
                        std::to_string(nextRow) + " was due";
      return STATUS_FAILURE;
    }
    if (!opened) {
      opened = true;
      std::string error;
      if (!out.open(path, &error)) {
        outcome.writeError = "cannot create the file: " + error;
        writeFailed = true;
        return STATUS_FAILURE;
      }
      rgba.resize(static_cast<size_t>(info.width) * RGBA_BYTES);
      PngLayout layout;
      layout.width = info.width;
      layout.height = info.height;
      layout.colour = PngColour::Rgba;
      if (!png.open(out.stream(), layout, settings)) {
        writeFailed = true;
        return STATUS_FAILURE;
      }
    }
    // Colour from the row, transparency from the alpha bitmap (complete
    // before the first row), opaque when the layer has no such channel.
    const uint8_t* transparency = hostkit::bitmapRow(&alpha, rowIndex);
    const bool alphaFits = transparency != nullptr && alpha.width == info.width && alpha.bitsPerPixel == 8;
    for (int32_t x = 0; x < info.width; ++x) {
      uint8_t* pixel = rgba.data() + 4 * static_cast<size_t>(x);
      std::memcpy(pixel, row + 4 * static_cast<size_t>(x), 3);
      pixel[3] = alphaFits ? transparency[x] : OPAQUE;
    }
    if (!png.writeRow(rgba.data())) {
      writeFailed = true;
      return STATUS_FAILURE;
    }
    ++nextRow;
    return STATUS_OK;
  });

  outcome.status = session.run(filterModule().load, input.moduleName().c_str(), index, &layer);
  bool ok = outcome.status == STATUS_OK && !writeFailed && outcome.problem.empty();
  const bool hasPixels = info.width > 0 && info.height > 0;
  if (ok && hasPixels && nextRow != info.height) {
    outcome.problem =
        "the module delivered " + std::to_string(nextRow) + " of " + std::to_string(info.height) + " rows";
    ok = false;
  }
  if (ok && opened && !writeFailed && !png.finish()) writeFailed = true;
  std::string commitError;
  if (ok && opened && !writeFailed && !out.commit(&commitError)) {
    writeFailed = true;
    outcome.writeError = "cannot write the image: " + commitError;
  }
  if (writeFailed && outcome.writeError.empty()) {
    outcome.writeError = "cannot write the image" + (png.error().empty() ? "" : ": " + png.error());
  }
  // An image that is not complete never replaces a file (out discards it).
  if (outcome.status == STATUS_OK && opened) {
    outcome.settingsKnown = true;
    outcome.left = layer.left;
    outcome.top = layer.top;
    outcome.opacity = layer.opacity;
    outcome.clipping = layer.clipping;
    std::memcpy(outcome.blendKey, layer.blendKey, sizeof outcome.blendKey);
    outcome.name = utf8FromUtf16(layer.name, LAYER_NAME_LENGTH);
  }
  hostkit::disposeBitmap(&alpha);
  return outcome;
}

// Loads every layer on up to the given threads, each taking the next index;
// the outcomes in index order.
std::vector<LayerOutcome> loadAllLayers(const InputFile& input, int32_t count, const std::string& outDir,
                                        const PngOptions& png) {
  const int threads = threadCount(png);
  std::vector<LayerOutcome> outcomes(static_cast<size_t>(count > 0 ? count : 0));
  // Up to eight threads load layers; past that half of them do, beside the
  // encoders' pool: with 15 threads on 15 cores, 20 layers of 2000 x 2000
  // took 0.48 s on 15 loading threads and 0.39 to 0.42 s on 5 to 10, while
  // 2,000 one-pixel layers (no deflate to speak of) took the same 0.11 s on
  // 8 as on 15.
  const int loading = threads <= 8 ? threads : std::max(8, threads / 2);
  const int workers = static_cast<int>(std::min<int64_t>(loading, count));
  // The layers' PNG encoders share one set of deflating threads, one per
  // thread asked for: the layers of a file differ in size, and a share fixed
  // at the start would leave the largest layer's encoder on a few threads
  // once the small ones are done, while threads of their own for every
  // encoder in flight (the thread count squared) cost more in switches and
  // memory than they gain. Each encoder keeps two strips a pool thread in
  // flight, so memory does not depend on the layers' heights.
  std::unique_ptr<PngWorkerPool> encoders;
  if (threads > 1) encoders = std::make_unique<PngWorkerPool>(threads);
  PngSettings settings;
  settings.threads = threads;
  settings.pool = encoders.get();
  settings.compression = png.compression;
  settings.outputLimit = resourceLimits().output;
  MemoryBudget budget(resourceLimits().memory);
  ProgressBar progress("loading layers", count, isQuiet());
  std::mutex progressMutex;
  std::atomic<int32_t> next{0};
  int32_t done = 0;
  auto work = [&] {
    for (;;) {
      const int32_t index = next.fetch_add(1);
      if (index >= count) return;
      const std::string path = outDir + "/layer-" + std::to_string(index) + ".png";
      outcomes[static_cast<size_t>(index)] = loadOneLayer(input, index, path, settings, budget);
      std::lock_guard<std::mutex> lock(progressMutex);
      progress.update(++done);
    }
  };
  std::vector<std::thread> loaders;
  for (int i = 1; i < workers; ++i) loaders.emplace_back(work);
  work();
  for (std::thread& t : loaders) t.join();
  return outcomes;
}

}  // namespace

int runLayers(int argc, char** argv) {
  CLI::App app{
      "Writes every layer of a PSD file as OUTDIR/layer-N.png (RGBA) and a summary OUTDIR/layers.json."};
  app.name("psdfilter layers");
  std::string file;
  std::string outDir;
  app.footer(
      "layers.json: an array of objects with index, left, top, width, height, opacity, clipping, blend, "
      "status, name (UTF-8) and kind (pixels, or empty for a layer without pixels, which gets no image). "
      "Each file is replaced only once it is complete. A layer refused by a limit has status -22.\n"
      "Limits: a value is a number with an optional K, M, G or T (powers of 1024), or unlimited.");
  bool quiet = false;
  PngOptions png;
  LimitOptions limits;
  addPngOptions(app, &png);
  addLimitOptions(app, &limits);
  app.add_flag("--quiet,-q", quiet, "no progress bar and no notes");
  app.add_option("FILE", file, "the PSD file")->required();
  app.add_option("OUTDIR", outDir, "the directory for the images and layers.json (made when missing)")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parseFailure(app, e);
  }

  if (quiet) setQuiet(true);
  std::string limitError;
  if (!applyResourceLimits(limits, &limitError)) return reportUsage(limitError);
  InputFile input;
  if (!input.open(file)) return reportError(file, "cannot open the file: " + input.error());
  // fltInfo first: fltLoad checks nothing of the file.
  FileInfo info{};
  const int32_t status = input.probe(&info, nullptr);
  if (status != STATUS_OK) return reportError(file, input.explain(status, false));
  const std::string obstacle = input.obstacle(true);
  if (!obstacle.empty()) return reportError(file, obstacle);

  std::error_code error;
  std::filesystem::create_directories(outDir, error);
  if (error || !std::filesystem::is_directory(outDir)) {
    return reportError(outDir,
                       "cannot make the directory" + (error ? ": " + error.message() : std::string()));
  }

  nlohmann::ordered_json summary = nlohmann::ordered_json::array();
  bool anyFailed = false;
  const std::vector<LayerOutcome> outcomes = loadAllLayers(input, info.layerCount, outDir, png);
  for (int32_t index = 0; index < info.layerCount; ++index) {
    const std::string path = outDir + "/layer-" + std::to_string(index) + ".png";
    const LayerOutcome& outcome = outcomes[static_cast<size_t>(index)];
    nlohmann::ordered_json entry;
    entry["index"] = index;
    entry["left"] = outcome.left;
    entry["top"] = outcome.top;
    entry["width"] = outcome.width;
    entry["height"] = outcome.height;
    // A layer that delivered no picture reported no settings.
    if (outcome.settingsKnown) {
      entry["opacity"] = outcome.opacity;
      entry["clipping"] = outcome.clipping;
      entry["blend"] = blendKeyText(outcome.blendKey);
    } else {
      entry["opacity"] = nullptr;
      entry["clipping"] = nullptr;
      entry["blend"] = nullptr;
    }
    entry["status"] = outcome.status;
    entry["name"] = outcome.name;
    entry["kind"] = outcome.width > 0 && outcome.height > 0 ? "pixels" : "empty";
    summary.push_back(entry);

    const std::string where = file + ": layer " + std::to_string(index);
    if (!outcome.writeError.empty()) {
      reportError(path, outcome.writeError);
      anyFailed = true;
    } else if (!outcome.problem.empty()) {
      reportError(where, outcome.problem);
      anyFailed = true;
    } else if (outcome.status != STATUS_OK) {
      reportError(where, input.explain(outcome.status, true));
      anyFailed = true;
    }
  }

  const std::string jsonPath = outDir + "/layers.json";
  OutputFile json;
  std::string jsonError;
  if (!json.open(jsonPath, &jsonError)) return reportError(jsonPath, "cannot create the file: " + jsonError);
  const std::string text = summary.dump(2) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), json.stream()) != text.size() || !json.commit(&jsonError)) {
    return reportError(jsonPath, "cannot write the summary" + (jsonError.empty() ? "" : ": " + jsonError));
  }
  return anyFailed ? EXIT_FAILURE_STATUS : EXIT_SUCCESS_STATUS;
}
