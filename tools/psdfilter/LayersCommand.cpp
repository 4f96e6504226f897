// psdfilter layers FILE OUTDIR: loads every layer of a PSD file through the
// module and writes each as OUTDIR/layer-N.png (RGBA: the layer's colour and
// its transparency channel, opaque where it has none), plus
// OUTDIR/layers.json with each layer's position, size, blend settings and
// the status of its load. A layer with an empty rectangle gets no image.
//
// Each layer is loaded at 32 bits per pixel with an alpha bitmap. The module
// fills the alpha bitmap before it delivers the first row, so every row is
// written as it arrives, with its transparency beside it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tools/psdfilter/CommandLine.h"
#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/InputFile.h"
#include "tools/psdfilter/OutputFile.h"
#include "tools/psdfilter/PngWriter.h"
#include "tools/psdfilter/TextEncoding.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

constexpr int32_t LOAD_DEPTH = 32;
constexpr uint8_t OPAQUE = 255;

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
  std::string problem;     // the rows the module delivered were not the layer's
};

// Loads layer `index` and writes its image (when it has pixels) to path.
LayerOutcome loadOneLayer(const InputFile& input, int32_t index, const std::string& path) {
  LayerOutcome outcome;
  // fltInfo with the layer selected gives its size and position.
  FileInfo info{};
  LayerInfo probed{};
  probed.structSize = LAYER_INFO_SIZE;
  LoadRequest options{};
  options.layerIndex = index;
  options.layerInfo = &probed;
  outcome.status = input.probe(&info, &options);
  if (outcome.status != STATUS_OK) return outcome;
  outcome.left = probed.left;
  outcome.top = probed.top;
  outcome.width = info.width;
  outcome.height = info.height;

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
  std::vector<uint8_t> rgba(static_cast<size_t>(info.width > 0 ? info.width : 0) * 4);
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
      PngLayout layout;
      layout.width = info.width;
      layout.height = info.height;
      layout.colour = PngColour::RgbAlpha;
      if (!png.open(out.stream(), layout)) {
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
      "Each file is replaced only once it is complete.");
  bool quiet = false;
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
  ProgressBar progress("loading layers", info.layerCount, isQuiet());
  for (int32_t index = 0; index < info.layerCount; ++index) {
    const std::string path = outDir + "/layer-" + std::to_string(index) + ".png";
    const LayerOutcome outcome = loadOneLayer(input, index, path);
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
    progress.update(index + 1);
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
