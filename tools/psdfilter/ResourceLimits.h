// The tool's resource limits: how many pixels an image may have, how much
// memory a command may take for images, and how many bytes an output may
// grow to. Each has a default that covers every ordinary document; a
// user raises or lowers it with an option or an environment variable, and a
// command refuses with a message naming the limit rather than run out of
// memory or fill the disk.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

struct ResourceLimits {
  uint64_t pixels = 0;
  uint64_t memory = 0;  // bytes
  uint64_t output = 0;  // bytes
};

// The defaults: 2^30 pixels (more than a 30,000 x 30,000 document), 4 GiB
// of memory, 16 GiB per output file.
ResourceLimits defaultResourceLimits();

// The options --limit-pixels, --limit-memory and --limit-output, bound to
// text that applyResourceLimits() reads.
struct LimitOptions {
  std::string pixels;
  std::string memory;
  std::string output;
};
void addLimitOptions(CLI::App& app, LimitOptions* options);

// The defaults, then PSDFILTER_LIMIT_PIXELS, PSDFILTER_LIMIT_MEMORY and
// PSDFILTER_LIMIT_OUTPUT, then the options. A value is a number with an
// optional suffix K, M, G or T (powers of 1024; KiB, MiB, ... as well), or
// "unlimited". A malformed value: false with a message in *error.
bool applyResourceLimits(const LimitOptions& options, std::string* error);
const ResourceLimits& resourceLimits();

// A limit value as text ("unlimited", or the number with a suffix where it
// is exact).
std::string limitText(uint64_t value);

// Messages of refusal, each naming the option that raises the limit.
// what: "the image", "the layer".
std::string pixelLimitMessage(uint64_t width, uint64_t height, const std::string& what = "the image");
std::string memoryLimitMessage(uint64_t needed, const std::string& what);
std::string outputLimitMessage(uint64_t limit);

// An image of width x height pixels that takes heldBytes in memory against
// the pixel and memory limits; false with the refusal in *error.
bool withinImageLimits(uint64_t width, uint64_t height, uint64_t heldBytes, std::string* error);

// a * b, or UINT64_MAX when it does not fit.
uint64_t saturatingProduct(uint64_t a, uint64_t b);

// a + b, or UINT64_MAX when it does not fit.
uint64_t saturatingSum(uint64_t a, uint64_t b);
