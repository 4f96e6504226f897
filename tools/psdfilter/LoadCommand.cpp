// psdfilter load [--bpp B] [--layer N] [--alpha ALPHA] FILE OUT: loads the
// composite image (or one layer) through the module and writes it as PNG
// (.png), PAM (.pam) or PAM on standard output (-), row by row as the module
// delivers the rows: the whole image is never held. Outputs replace files
// only when everything succeeded.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tools/psdfilter/CommandLine.h"
#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ImageOutput.h"
#include "tools/psdfilter/InputFile.h"
#include "tools/psdfilter/LoadDepth.h"
#include "tools/psdfilter/OutputFile.h"
#include "tools/psdfilter/PngOptions.h"
#include "tools/psdfilter/ResourceLimits.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

// The parsed command line of one load. bppGiven and layerAsked are kept beside the numbers because
// 0 is a number the user can type, so the value alone can't tell an absent option from a given
// one.
struct LoadArguments {
  int32_t bpp = 0;
  bool bppGiven = false;
  int32_t layerIndex = 0;
  bool layerAsked = false;
  std::string alphaPath;
  std::string file;
  std::string output;
  PngOptions png;
  LimitOptions limits;

  // Reads the output limit from resourceLimits(), so it must be called after parseArguments has
  // applied the user's limits. threadCount turns an absent --threads into the default count.
  PngSettings pngSettings() const {
    PngSettings settings;
    settings.threads = threadCount(png);
    settings.compression = png.compression;
    settings.outputLimit = resourceLimits().output;
    return settings;
  }
};

// Only s is lower-cased, and only its ASCII letters, so suffix must be written in lower case:
// "A.PNG" matches ".png", comparing from index 5 - 4 = 1.
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // Without this check the unsigned s.size() - n below would wrap for a name shorter than the
  // suffix.
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char a = s[s.size() - n + i];
    const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    if (lower != suffix[i]) return false;
  }
  return true;
}

// PNG for .png, PAM for .pam and for standard output.
bool imageKindOf(const std::string& path, ImageKind* kind) {
  if (path == "-" || endsWith(path, ".pam")) {
    *kind = ImageKind::Pam;
  } else if (endsWith(path, ".png")) {
    *kind = ImageKind::Png;
  } else {
    // *kind is left untouched here, so a caller must either check the result or have set a value
    // beforehand.
    return false;
  }
  return true;
}

// The depths accepted as an argument at all; whether the file at hand can be loaded at one of them
// is decided later by chooseDepth.
bool isDestinationDepth(int32_t bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32 || bpp == 48;
}

// Parses the command line; returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, LoadArguments* a) {
  CLI::App app{"Loads the composite image (or one layer) of a PSD file into a PNG or PAM file."};
  app.name("psdfilter load");
  app.footer(
      "Without --bpp the depth is the file's own. Other depths are offered only where the picture stays "
      "correct (8-bit samples are widened to 16 bits exactly); the message names the depths a file offers.\n"
      "OUT is replaced only when the load succeeded. Exit status: 0 success, 1 failure, 2 usage error.\n"
      "Limits: a value is a number with an optional K, M, G or T (powers of 1024), or unlimited.");
  bool quiet = false;
  CLI::Option* bppOption = app.add_option(
      "--bpp", a->bpp, "bits per pixel of the picture: 1, 4, 8, 16, 24, 32 or 48 (default: the file's)");
  CLI::Option* layerOption =
      app.add_option("--layer", a->layerIndex, "load layer N (from 0) instead of the composite");
  app.add_option("--alpha", a->alphaPath,
                 "with --layer: also write the layer's transparency as 8-bit grey (.png, .pam)");
  addPngOptions(app, &a->png);
  addLimitOptions(app, &a->limits);
  app.add_flag("--quiet,-q", quiet, "no progress bar and no notes");
  app.add_option("FILE", a->file, "the PSD file")->required();
  app.add_option("OUT", a->output, "the output: NAME.png, NAME.pam, or - for PAM on standard output")
      ->required();
  // CLI11 reports a request for help as a ParseError too, so parseFailure turns both that and real
  // mistakes into the exit status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parseFailure(app, e);
  }
  if (quiet) setQuiet(true);
  std::string limitError;
  if (!applyResourceLimits(a->limits, &limitError)) return reportUsage(limitError);
  // Counting occurrences makes an explicit "--bpp 0" count as given, so that it is rejected below
  // instead of passing for the default.
  a->bppGiven = bppOption->count() > 0;
  a->layerAsked = layerOption->count() > 0;
  // Needed only for the call's signature: the names are checked here, and runLoad and writeAlpha
  // work out the kind again from the same names.
  ImageKind kind;
  if (!imageKindOf(a->output, &kind))
    return reportUsage("OUT must end in .png or .pam, or be - (PAM on standard output)");
  if (!a->alphaPath.empty() && (!a->layerAsked || !imageKindOf(a->alphaPath, &kind))) {
    return reportUsage("--alpha needs --layer and a name ending in .png or .pam, or -");
  }
  if (a->bppGiven && !isDestinationDepth(a->bpp))
    return reportUsage("--bpp must be 1, 4, 8, 16, 24, 32 or 48");
  if (sameFile(a->file, a->output)) return reportUsage("OUT is the input file; choose another name");
  if (!a->alphaPath.empty() && sameFile(a->file, a->alphaPath)) {
    return reportUsage("--alpha names the input file; choose another name");
  }
  // sameFile answers false whenever a name is "-", so two outputs to standard output need their
  // own test; their images would otherwise run together in one stream.
  if (!a->alphaPath.empty() &&
      (sameFile(a->alphaPath, a->output) || (a->alphaPath == "-" && a->output == "-"))) {
    return reportUsage("--alpha and OUT name the same file");
  }
  return -1;
}

// The depth to load at, or a message and false.
bool chooseDepth(const InputFile& input, const FileInfo& info, const LoadArguments& a, DepthChoice* choice) {
  const std::vector<DepthChoice> choices = depthChoices(input.header(), info.bitsPerPixel);
  if (choices.empty()) {
    reportError(a.file, "cannot load " + std::to_string(info.bitsPerPixel) + " bits per pixel of a " +
                            colorModeName(input.header().colorMode) + " file with " +
                            std::to_string(input.header().depth) + "-bit channels");
    return false;
  }
  // depthChoices puts the default first, and the list is known not to be empty here.
  if (!a.bppGiven) {
    *choice = choices.front();
    return true;
  }
  // The match is on the depth of the picture, not on what the module delivers. For an RGB file
  // with 8-bit channels reported at 24 bits, --bpp 48 picks output 48, destination 24 and widen
  // true: the module delivers 24 bits and the writer doubles the samples.
  for (const DepthChoice& c : choices) {
    if (c.output == a.bpp) {
      *choice = c;
      return true;
    }
  }
  reportError(a.file, "cannot load at " + std::to_string(a.bpp) + (a.bpp == 1 ? " bit" : " bits") +
                          " per pixel; this file loads at " + depthList(choices));
  return false;
}

// Loads the rows into writer and finishes it; returns the exit status
// (messages printed).
int loadRows(const InputFile& input, const FileInfo& info, const LoadArguments& a, const DepthChoice& depth,
             LayerInfo* layer, RowWriter* writer) {
  hostkit::LoadSession session(info.width, info.height, depth.destination);
  ProgressBar progress(a.layerAsked ? "loading layer" : "loading", info.height, isQuiet());
  RowFormat format;
  // The index the next row must have, and so also the number of rows written so far.
  int32_t nextRow = 0;
  // writeFailed and problem record why the sink refused a row; the status alone could not tell a
  // failed output from rows out of order or a failure of the module itself.
  bool writeFailed = false;
  std::string problem;
  session.setSink([&](const BitmapHandle& bitmap, const uint8_t* row, int32_t index, int32_t) -> int32_t {
    // The writer takes rows strictly from top to bottom and is given no index, so a skipped,
    // repeated or reordered row would shift the picture unnoticed.
    if (index != nextRow) {
      problem = "the module delivered row " + std::to_string(index) + " where row " +
                std::to_string(nextRow) + " was due";
      return STATUS_FAILURE;
    }
    // The layout is taken from the bitmap that comes with the first row, so the writer can't begin
    // before the load is running.
    if (index == 0) {
      format.describe(bitmap, hostkit::bitmapPalette(&bitmap));
      // A file with fewer than 32 bits per pixel has no fourth channel to deliver, so at 32 bits
      // the fourth byte is to count as opaque. With 24 reported and 32 delivered this is true;
      // with 32 reported it is false and the byte is the file's own.
      format.opaqueFourthByte = depth.destination == 32 && info.bitsPerPixel < 32;
      format.widen = depth.widen;
      if (!writer->begin(format)) {
        writeFailed = true;
        return STATUS_FAILURE;
      }
    }
    if (!writer->writeRow(row)) {
      writeFailed = true;
      return STATUS_FAILURE;
    }
    ++nextRow;
    progress.update(nextRow);
    return STATUS_OK;
  });
  const int32_t status = session.run(filterModule().load, input.moduleName().c_str(), a.layerIndex, layer);

  std::string writeError;
  // A load can report success and still deliver too few rows. Checking the count before finish()
  // keeps a short image from being completed as a whole one.
  if (status == STATUS_OK && !writeFailed && problem.empty() && nextRow != info.height) {
    problem =
        "the module delivered " + std::to_string(nextRow) + " of " + std::to_string(info.height) + " rows";
  }
  if (status == STATUS_OK && !writeFailed && problem.empty() && !writer->finish()) writeFailed = true;
  // The order of these tests matters: the sink's own reasons come before the status, which may
  // merely echo the failure the sink returned. A write failure is reported against the output, the
  // others against the input file.
  if (writeFailed) {
    writeError = writer->error;
    return reportError(a.output, "cannot write the image" + (writeError.empty() ? "" : ": " + writeError));
  }
  if (!problem.empty()) return reportError(a.file, problem);
  if (status != STATUS_OK) return reportError(a.file, input.explain(status, a.layerAsked));
  return EXIT_SUCCESS_STATUS;
}

// The alpha bitmap of a layer load: 8-bit grey, written whole after the load.
int writeAlpha(const BitmapHandle& alpha, const std::string& path, const PngSettings& settings,
               OutputFile* out) {
  // The name passed imageKindOf in parseArguments, so the result needs no check.
  ImageKind kind = ImageKind::Pam;
  imageKindOf(path, &kind);
  std::string error;
  // The caller owns out and commits it; here the image is only written to its stream, so a failure
  // leaves an existing regular file as it was.
  if (!out->open(path, &error)) return reportError(path, "cannot create the file: " + error);
  const std::unique_ptr<RowWriter> writer = makeRowWriter(kind, out->stream(), settings);
  RowFormat format;
  format.width = alpha.width;
  format.height = alpha.height;
  format.bpp = 8;
  bool ok = writer->begin(format);
  // A null row or a failed write clears ok, which ends the loop and skips finish().
  for (int32_t y = 0; ok && y < alpha.height; ++y) {
    const uint8_t* row = hostkit::bitmapRow(&alpha, y);
    ok = row != nullptr && writer->writeRow(row);
  }
  ok = ok && writer->finish();
  if (!ok) error = writer->error;
  if (!ok)
    return reportError(path, "cannot write the transparency image" + (error.empty() ? "" : ": " + error));
  return EXIT_SUCCESS_STATUS;
}

// Frees the alpha bitmap on every return path of runLoad. It starts zeroed because the destructor
// also runs when no load ever filled it.
struct AlphaHolder {
  BitmapHandle bitmap{};
  ~AlphaHolder() { hostkit::disposeBitmap(&bitmap); }
};

}  // namespace

int runLoad(int argc, char** argv) {
  LoadArguments a;
  const int parsed = parseArguments(argc, argv, &a);
  // Statuses from 0 up end the command, including 0 itself; only -1 goes on.
  if (parsed >= 0) return parsed;

  InputFile input;
  if (!input.open(a.file)) return reportError(a.file, "cannot open the file: " + input.error());
  // fltInfo first: fltLoad checks nothing of the file.
  FileInfo info{};
  LayerInfo layer{};
  AlphaHolder alpha;
  // The layer carries this pointer through the probe and on into loadRows, and the bitmap behind
  // it is read after the load.
  if (!a.alphaPath.empty()) layer.alphaBitmap = &alpha.bitmap;
  const int32_t status =
      a.layerAsked ? input.probeLayer(a.layerIndex, &info, &layer) : input.probe(&info, nullptr);
  if (status != STATUS_OK) return reportError(a.file, input.explain(status, a.layerAsked));
  // The index can be checked only now, because layerCount comes from the probe.
  if (a.layerAsked && (a.layerIndex < 0 || a.layerIndex >= info.layerCount)) {
    return reportError(a.file, "no layer " + std::to_string(a.layerIndex) + " (the file has " +
                                   std::to_string(info.layerCount) + ")");
  }
  const std::string obstacle = input.obstacle(a.layerAsked);
  if (!obstacle.empty()) return reportError(a.file, obstacle);
  DepthChoice depth;
  if (!chooseDepth(input, info, a, &depth)) return EXIT_FAILURE_STATUS;
  // This must come before the casts below, which would turn a negative size into a huge unsigned
  // one.
  if (info.width <= 0 || info.height <= 0) {
    return reportError(a.file, "the image is empty (" + std::to_string(info.width) + " x " +
                                   std::to_string(info.height) + " pixels): nothing to write");
  }
  if (saturatingProduct(static_cast<uint64_t>(info.width), static_cast<uint64_t>(info.height)) >
      resourceLimits().pixels) {
    return reportError(
        a.file, pixelLimitMessage(static_cast<uint64_t>(info.width), static_cast<uint64_t>(info.height)));
  }

  // Opened only after the checks above, so a refused file creates no output. On any later return
  // without commit() the destructor removes the temporary file.
  OutputFile out;
  std::string error;
  if (!out.open(a.output, &error)) return reportError(a.output, "cannot create the file: " + error);
  ImageKind kind = ImageKind::Pam;
  imageKindOf(a.output, &kind);
  const std::unique_ptr<RowWriter> writer = makeRowWriter(kind, out.stream(), a.pngSettings());
  const int result = loadRows(input, info, a, depth, a.layerAsked ? &layer : nullptr, writer.get());
  if (result != EXIT_SUCCESS_STATUS) return result;

  // Both outputs are written before either replaces a file.
  OutputFile alphaOut;
  if (!a.alphaPath.empty()) {
    // No first row means the load produced no transparency. That is a note and not an error: the
    // layer's image is still committed.
    if (hostkit::bitmapRow(&alpha.bitmap, 0) == nullptr) {
      note(a.file, "layer " + std::to_string(a.layerIndex) + " has no transparency channel; " + a.alphaPath +
                       " not written");
    } else if (writeAlpha(alpha.bitmap, a.alphaPath, a.pngSettings(), &alphaOut) != EXIT_SUCCESS_STATUS) {
      return EXIT_FAILURE_STATUS;
    }
  }
  if (!out.commit(&error)) return reportError(a.output, "cannot write the image: " + error);
  // A null stream means alphaOut was never opened, either without --alpha or for a layer without
  // transparency, so there is nothing to commit.
  if (alphaOut.stream() != nullptr && !alphaOut.commit(&error)) {
    return reportError(a.alphaPath, "cannot write the transparency image: " + error);
  }
  return EXIT_SUCCESS_STATUS;
}
