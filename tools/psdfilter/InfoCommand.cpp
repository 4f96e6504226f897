// psdfilter info [--json] [--layer N] FILE: what fltInfo reports, one
// "key: value" line per member or one JSON object.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

// The module writes ASCII here; anything else is kept as UTF-8.
std::string utf8(const char16_t* text, int capacity) {
  std::string out;
  for (int i = 0; i < capacity && text[i] != 0; ++i) {
    const uint32_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The 26-byte header and the 4-byte length behind it.
constexpr long long PSD_HEADER_BYTES = 30;

bool isShorterThanAHeader(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size < PSD_HEADER_BYTES;
}

}  // namespace

int runInfo(int argc, char** argv) {
  CLI::App app{"Reports what a PSD file holds: size, depth, compression, resolution, layers."};
  app.name("psdfilter info");
  bool json = false;
  int32_t layerIndex = 0;
  std::string file;
  app.add_flag("--json", json, "print one JSON object instead of key: value lines");
  CLI::Option* layerOption =
      app.add_option("--layer", layerIndex, "report the size and position of layer N (from 0)");
  app.add_option("FILE", file, "the PSD file")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? EXIT_SUCCESS_STATUS : EXIT_USAGE_STATUS;
  }

  // Zero-filled, so that what the module leaves alone reads as "none" and 0.
  FileInfo info{};
  LayerInfo layer{};
  layer.structSize = LAYER_INFO_SIZE;
  LoadRequest options{};
  options.layerIndex = layerIndex;
  options.layerInfo = &layer;
  const bool layerAsked = layerOption->count() > 0;
  const int32_t status = probeFile(file, &info, layerAsked ? &options : nullptr);
  if (status == STATUS_READ_FAILED && isShorterThanAHeader(file)) {
    // An empty or tiny file is not a damaged PSD: say so.
    std::fprintf(stderr, "psdfilter: %s: not a PSD file (shorter than a PSD header) (status %d)\n", file.c_str(),
                 static_cast<int>(status));
    return EXIT_FAILURE_STATUS;
  }
  if (status != STATUS_OK) return reportStatus(file, status);

  const bool layerSelected = layerAsked && layerIndex >= 0 && layerIndex < info.layerCount;
  if (layerAsked && !layerSelected) {
    std::fprintf(stderr, "psdfilter: %s: no layer %d (the file has %d); showing the document\n", file.c_str(),
                 static_cast<int>(layerIndex), static_cast<int>(info.layerCount));
  }
  std::string compression = utf8(info.compression, COMPRESSION_TEXT_LENGTH);
  if (compression.empty()) compression = "none";

  nlohmann::ordered_json fields;
  fields["format"] = info.format;
  fields["width"] = info.width;
  fields["height"] = info.height;
  fields["bits-per-pixel"] = info.bitsPerPixel;
  fields["image-size"] = info.imageSize;
  fields["compression"] = compression;
  fields["x-resolution"] = info.xResolution;
  fields["y-resolution"] = info.yResolution;
  fields["layers"] = info.layerCount;
  fields["color-space"] = info.colorSpace;
  if (layerSelected) {
    fields["layer-left"] = layer.left;
    fields["layer-top"] = layer.top;
  }

  if (json) {
    std::cout << fields.dump(2) << "\n";
  } else {
    for (const auto& item : fields.items()) {
      const auto& value = item.value();
      std::cout << item.key() << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    }
  }
  std::cout.flush();
  return std::cout ? EXIT_SUCCESS_STATUS : EXIT_FAILURE_STATUS;
}
