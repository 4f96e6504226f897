// --threads and --compression of the commands that write PNG files.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/psdfilter/PngWriter.h"

struct PngOptions {
  int threads = 0;  // 0: not given
  int compression = 1;
};

void addPngOptions(CLI::App& app, PngOptions* options);

// The processor count as the default thread count.
int defaultThreadCount();
// The threads asked for, or the default when none were.
int threadCount(const PngOptions& options);
