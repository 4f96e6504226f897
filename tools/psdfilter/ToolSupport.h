// What every command of psdfilter shares: the module loaded as a host loads
// it, status texts and messages, absolute names, the progress bar.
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

// The command being run ("load"); messages start "psdfilter load:".
void setCommandName(const std::string& name);
std::string messagePrefix();

// -q/--quiet: no progress bar and no notes; errors are still printed.
void setQuiet(bool quiet);
bool isQuiet();

// Prints "psdfilter CMD: FILE: MEANING (status CODE)" to standard error; returns 1.
int reportStatus(const std::string& file, int32_t status);
// Prints "psdfilter CMD: FILE: MESSAGE" to standard error; returns 1.
int reportError(const std::string& file, const std::string& message);
// Prints "psdfilter CMD: MESSAGE" to standard error; returns 2.
int reportUsage(const std::string& message);
// Prints "psdfilter CMD: FILE: MESSAGE" unless quiet: what the command did
// that the user may not expect.
void note(const std::string& file, const std::string& message);

// The path made absolute against the working directory (the module copies
// relative names to a temporary file); as UTF-16, bytes that are not UTF-8
// escaped (see TextEncoding.h).
std::string absolutePath(const std::string& path);
std::u16string absoluteName(const std::string& path);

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
