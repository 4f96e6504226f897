// psdfilter info [--json] [--layer N] FILE...: what fltInfo reports, one
// "key: value" line per member or one JSON object, per file; then what the
// header says of colour mode, channels, depth and version.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/psdfilter/CommandLine.h"
#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/InputFile.h"
#include "tools/psdfilter/TextEncoding.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

struct InfoArguments {
  bool json = false;
  int32_t layerIndex = 0;
  bool layerAsked = false;
  bool several = false;
};

// The fields of one file, or false after a message.
bool describe(const std::string& path, const InfoArguments& a, nlohmann::ordered_json* fields) {
  InputFile input;
  if (!input.open(path)) {
    reportError(path, "cannot open the file: " + input.error());
    return false;
  }
  // Zero-filled, so that what the module leaves alone reads as "none" and 0.
  FileInfo info{};
  LayerInfo layer{};
  const int32_t status =
      a.layerAsked ? input.probeLayer(a.layerIndex, &info, &layer) : input.probe(&info, nullptr);
  if (status != STATUS_OK) {
    reportError(path, input.explain(status, a.layerAsked));
    return false;
  }
  if (a.layerAsked && (a.layerIndex < 0 || a.layerIndex >= info.layerCount)) {
    reportError(path, "no layer " + std::to_string(a.layerIndex) + " (the file has " +
                          std::to_string(info.layerCount) + ")");
    return false;
  }
  std::string compression = utf8FromUtf16(info.compression, COMPRESSION_TEXT_LENGTH);
  if (compression.empty()) compression = "none";

  nlohmann::ordered_json& f = *fields;
  if (a.several) f["file"] = path;
  f["format"] = info.format;
  f["width"] = info.width;
  f["height"] = info.height;
  f["bits-per-pixel"] = info.bitsPerPixel;
  f["image-size"] = info.imageSize;
  f["compression"] = compression;
  f["x-resolution"] = info.xResolution;
  f["y-resolution"] = info.yResolution;
  f["layers"] = info.layerCount;
  f["color-space"] = info.colorSpace;
  if (a.layerAsked) {
    f["layer-left"] = layer.left;
    f["layer-top"] = layer.top;
  }
  const PsdHeader& header = input.header();
  f["color-mode"] = colorModeName(header.colorMode);
  f["channels"] = header.channels;
  f["depth"] = header.depth;
  f["version"] = header.version;
  // The module composes the layers of a file that says it stores no real
  // composite: grey, RGB and duotone of 8, 16 or 32 bits, CMYK and Lab of 8
  // or 16.
  const bool deep = header.depth == 8 || header.depth == 16;
  const bool floatModes = header.colorMode == 1 || header.colorMode == 3 || header.colorMode == 8;
  const bool convertedModes = header.colorMode == 4 || header.colorMode == 9;
  const bool composed = !header.hasRealMergedData && info.layerCount > 0 &&
                        ((floatModes && (deep || header.depth == 32)) || (convertedModes && deep));
  f["composite"] = composed ? "composed" : "stored";
  return true;
}

}  // namespace

int runInfo(int argc, char** argv) {
  CLI::App app{"Reports what PSD files hold: size, depth, compression, resolution, layers."};
  app.name("psdfilter info");
  app.footer(
      "With several files: one block (or JSON object) per file, each starting with its file name; exit "
      "status 1 when any file failed.");
  InfoArguments a;
  bool quiet = false;
  std::vector<std::string> files;
  app.add_flag("--json", a.json, "print one JSON object per file instead of key: value lines");
  CLI::Option* layerOption =
      app.add_option("--layer", a.layerIndex, "report the size and position of layer N (from 0)");
  app.add_flag("--quiet,-q", quiet, "no notes");
  app.add_option("FILE", files, "the PSD files")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parseFailure(app, e);
  }
  if (quiet) setQuiet(true);
  a.layerAsked = layerOption->count() > 0;
  a.several = files.size() > 1;

  bool anyFailed = false;
  bool first = true;
  for (const std::string& path : files) {
    nlohmann::ordered_json fields;
    if (!describe(path, a, &fields)) {
      anyFailed = true;
      continue;
    }
    if (a.json) {
      // A file name that is not UTF-8 shows with U+FFFD in JSON.
      std::cout << fields.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
      if (!first) std::cout << "\n";
      for (const auto& item : fields.items()) {
        const auto& value = item.value();
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (item.key() == "composite" && text == "composed") text = "composed from layers";
        std::cout << item.key() << ": " << text << "\n";
      }
    }
    first = false;
  }
  std::cout.flush();
  if (!std::cout) {
    std::fprintf(stderr, "%s: cannot write to standard output\n", messagePrefix().c_str());
    return EXIT_FAILURE_STATUS;
  }
  return anyFailed ? EXIT_FAILURE_STATUS : EXIT_SUCCESS_STATUS;
}
