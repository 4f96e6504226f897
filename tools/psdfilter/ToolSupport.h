// What every command of psdfilter shares: the module loaded as a host loads
// it, status texts and error messages, absolute names, the progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/FilterRecords.h"

struct FilterModule {
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
};

// Loads the module (libpsdfilter beside the executable, or $PSDFILTER_MODULE)
// once and resolves its three entry points; prints a message and exits with 1
// when it cannot.
const FilterModule& filterModule();

// A short text for a status code.
std::string statusText(int32_t status);

// Prints "psdfilter: FILE: MEANING (status CODE)" to standard error; returns 1.
int reportStatus(const std::string& file, int32_t status);
// Prints "psdfilter: FILE: MESSAGE" to standard error; returns 1.
int reportError(const std::string& file, const std::string& message);

// The path made absolute (the module copies relative names to a temporary
// file), as UTF-16.
std::u16string absoluteName(const std::string& path);

// Opens the file, runs fltInfo with the given load options (may be null) and
// closes it. Returns fltInfo's status, or STATUS_OPEN_FAILED.
int32_t probeFile(const std::string& path, FileInfo* info, LoadRequest* loadOptions);

// A progress bar on standard error, shown only when it is a terminal, the
// work is long and quiet mode is off.
class ProgressBar {
 public:
  ProgressBar(const std::string& label, int64_t total, bool quiet);
  ~ProgressBar();
  void update(int64_t done);

 private:
  std::string label_;
  int64_t total_;
  bool enabled_;
  int lastPercent_ = -1;
  // The bar appears only once the work has run for a moment.
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
};
