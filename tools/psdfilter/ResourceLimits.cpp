// Resource limits: defaults, environment variables, options, messages.
#include "tools/psdfilter/ResourceLimits.h"

#include <cctype>
#include <cstdlib>

namespace {

// GIB is 2^30, the same step that parseLimit() applies for a G suffix, so 4 * GIB and the text
// "4G" are one value.
constexpr uint64_t KIB = 1024;
constexpr uint64_t GIB = KIB * KIB * KIB;

// The limits in force. They hold the defaults until applyResourceLimits() succeeds, and the
// refusal messages and withinImageLimits() read them through resourceLimits(). There is no lock,
// so set them before other threads read them.
ResourceLimits current = defaultResourceLimits();

// Parses "123", "4G", "512MiB", "unlimited".
bool parseLimit(const std::string& text, uint64_t* value) {
  // Matched exactly and in lower case, unlike the suffixes; UINT64_MAX doubles as the marker that
  // limitText() turns back into this word.
  if (text == "unlimited") {
    *value = UINT64_MAX;
    return true;
  }
  size_t i = 0;
  uint64_t number = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so number never wraps: 18446744073709551615 still passes, while a
    // last digit of 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
    ++i;
  }
  // Refuses text without a leading digit, such as "G" or "-1".
  if (i == 0) return false;
  std::string suffix = text.substr(i);
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (suffix.empty()) {
    shift = 0;
  } else if (suffix == "K" || suffix == "KIB") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MIB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GIB") {
    shift = 30;
  } else if (suffix == "T" || suffix == "TIB") {
    shift = 40;
  } else {
    return false;
  }
  // Refuses a number whose top bits the shift would drop: with T the largest is 16777215, as
  // 16777216T would be 2^64.
  if (shift > 0 && number > (UINT64_MAX >> shift)) return false;
  *value = number << shift;
  return true;
}

bool applyOne(const std::string& text, const char* source, uint64_t* limit, std::string* error) {
  // Empty text means not given and leaves *limit as the earlier source set it. A variable set to
  // an empty string therefore counts the same as an unset one.
  if (text.empty()) return true;
  if (!parseLimit(text, limit)) {
    *error = std::string(source) + ": '" + text +
             "' is not a limit (a number with an optional K, M, G or T, or unlimited)";
    return false;
  }
  return true;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

ResourceLimits defaultResourceLimits() {
  ResourceLimits limits;
  limits.pixels = uint64_t{1} << 30;
  limits.memory = 4 * GIB;
  limits.output = 16 * GIB;
  return limits;
}

void addLimitOptions(CLI::App& app, LimitOptions* options) {
  const ResourceLimits d = defaultResourceLimits();
  app.add_option(
      "--limit-pixels", options->pixels,
      "the most pixels an image may have (default " + limitText(d.pixels) + "; also PSDFILTER_LIMIT_PIXELS)");
  app.add_option("--limit-memory", options->memory,
                 "the most memory for images, in bytes (default " + limitText(d.memory) +
                     "; also PSDFILTER_LIMIT_MEMORY)");
  app.add_option("--limit-output", options->output,
                 "the most bytes an output file may take (default " + limitText(d.output) +
                     "; also PSDFILTER_LIMIT_OUTPUT)");
}

bool applyResourceLimits(const LimitOptions& options, std::string* error) {
  // Starts from the defaults rather than from current, so a second call does not build on the
  // first. Later lines overwrite earlier ones, which is how an option beats its variable. The
  // chain stops at the first malformed value, so a bad variable fails the call even when the
  // matching option is given.
  ResourceLimits limits = defaultResourceLimits();
  const bool ok =
      applyOne(environmentValue("PSDFILTER_LIMIT_PIXELS"), "PSDFILTER_LIMIT_PIXELS", &limits.pixels, error) &&
      applyOne(environmentValue("PSDFILTER_LIMIT_MEMORY"), "PSDFILTER_LIMIT_MEMORY", &limits.memory, error) &&
      applyOne(environmentValue("PSDFILTER_LIMIT_OUTPUT"), "PSDFILTER_LIMIT_OUTPUT", &limits.output, error) &&
      applyOne(options.pixels, "--limit-pixels", &limits.pixels, error) &&
      applyOne(options.memory, "--limit-memory", &limits.memory, error) &&
      applyOne(options.output, "--limit-output", &limits.output, error);
  // The new limits are taken over together or not at all.
  if (ok) current = limits;
  return ok;
}

const ResourceLimits& resourceLimits() { return current; }

std::string limitText(uint64_t value) {
  if (value == UINT64_MAX) return "unlimited";
  static const char* const SUFFIXES[] = {"T", "G", "M", "K"};
  for (int i = 0; i < 4; ++i) {
    // Tries 2^40, 2^30, 2^20 and 2^10 in turn and takes the first that divides exactly: 1610612736
    // is not a whole number of G and becomes "1536M". The value >= unit test keeps 0 from
    // matching, since 0 % unit is 0 as well.
    const int shift = 40 - 10 * i;
    const uint64_t unit = uint64_t{1} << shift;
    if (value >= unit && value % unit == 0) return std::to_string(value >> shift) + SUFFIXES[i];
  }
  return std::to_string(value);
}

std::string pixelLimitMessage(uint64_t width, uint64_t height, const std::string& what) {
  return what + " is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than the limit of " + limitText(resourceLimits().pixels) +
         " pixels (raise it with --limit-pixels or PSDFILTER_LIMIT_PIXELS)";
}

std::string memoryLimitMessage(uint64_t needed, const std::string& what) {
  const std::string amount =
      needed == UINT64_MAX ? "more than 2^64 bytes" : std::to_string(needed) + " bytes";
  return what + " would take " + amount + ", more than the memory limit of " +
         limitText(resourceLimits().memory) + " (raise it with --limit-memory or PSDFILTER_LIMIT_MEMORY)";
}

std::string outputLimitMessage(uint64_t limit) {
  return "the output would exceed the limit of " + limitText(limit) +
         " bytes (raise it with --limit-output or PSDFILTER_LIMIT_OUTPUT)";
}

bool withinImageLimits(uint64_t width, uint64_t height, uint64_t heldBytes, std::string* error) {
  // The product saturates because a wrapped one could pass: 2^32 x 2^32 would come out as 0. A
  // value equal to the limit is accepted, here and for memory below.
  if (saturatingProduct(width, height) > resourceLimits().pixels) {
    *error = pixelLimitMessage(width, height);
    return false;
  }
  if (heldBytes > resourceLimits().memory) {
    *error = memoryLimitMessage(heldBytes, "the image");
    return false;
  }
  return true;
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  // Dividing first finds the overflow without causing it; the test for 0 keeps the division
  // defined.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

uint64_t saturatingSum(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
