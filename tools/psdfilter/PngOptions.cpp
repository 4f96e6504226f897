// --threads and --compression.
#include "tools/psdfilter/PngOptions.h"

#include <algorithm>
#include <thread>

namespace {
// Bounds both the option's range and the default.
constexpr int MAX_THREADS = 256;
}

// CLI11 stores the values through these references while parsing, so *options must outlive the
// parse.
void addPngOptions(CLI::App& app, PngOptions* options) {
  app.add_option("--threads", options->threads,
                 "threads for PNG encoding (layers: shared by every layer's image, and as many threads "
                 "load layers side by side, at most 8 or, past 16, half as many), 1-" +
                     std::to_string(MAX_THREADS) + " (default: the processors, " +
                     std::to_string(defaultThreadCount()) + " here)")
      ->check(CLI::Range(1, MAX_THREADS));
  app.add_option("--compression", options->compression,
                 "PNG deflate level: 0 (stored, fastest) to 9 (smallest, slowest); default 1")
      ->check(CLI::Range(0, 9));
}

int defaultThreadCount() {
  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1, and 512
  // becomes 256.
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(MAX_THREADS)));
}

int threadCount(const PngOptions& options) {
  // The option's range starts at 1, so 0 can only mean that it was absent.
  return options.threads > 0 ? options.threads : defaultThreadCount();
}
