// What every command of psdfilter shares: the module loaded at run time as a
// host loads it, status texts and messages, absolute names, the progress bar.
#include "tools/psdfilter/ToolSupport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/HostKernel.h"
#include "tools/psdfilter/TextEncoding.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// Finds and loads the filter module and gives the commands their messages, absolute names and
// progress bar. The first call of filterModule searches for the module, opens it and resolves its
// entry points; later calls return the same record, and a failure ends the process. The reporting
// functions build on messagePrefix, which reads the command name that main sets before it runs a
// command. The quiet flag silences note alone; a ProgressBar is told separately, through its
// constructor.
const char* const MODULE_FILE_NAMES[] = {"psdfilter.dll", "libpsdfilter.dll"};
const char PATH_SEPARATOR = '\\';
#else
const char* const MODULE_FILE_NAMES[] = {"libpsdfilter.so"};
const char PATH_SEPARATOR = '/';
#endif
const char* const MODULE_ENVIRONMENT_VARIABLE = "PSDFILTER_MODULE";

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The directory of the running executable, or "" when it cannot be found.
std::string executableDirectory() {
#if defined(_WIN32)
  char buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A result as large as the buffer means the path was cut short, so it counts as not found rather
  // than yielding a wrong directory.
  if (n == 0 || n >= sizeof buffer) return std::string();
  return directoryOf(std::string(buffer, n));
#else
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminating zero and does not report truncation. A completely filled buffer
  // is therefore treated as cut short, and the string below is built from n.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
  return directoryOf(std::string(buffer.data(), static_cast<size_t>(n)));
#endif
}

// Where the module may be, in the order they are tried: beside the
// executable (an installed tool), then the top of the build tree, which
// holds the module while the tool lies two levels below it.
std::vector<std::string> moduleCandidates() {
  std::vector<std::string> candidates;
  const std::string here = executableDirectory();
  if (here.empty()) return candidates;
  // For a tool in /b/tools/psdfilter this gives /b/tools/psdfilter/../.., which the system
  // resolves to /b.
  const std::string buildTop = here + PATH_SEPARATOR + ".." + PATH_SEPARATOR + "..";
  for (const std::string& dir : {here, buildTop}) {
    for (const char* name : MODULE_FILE_NAMES) candidates.push_back(dir + PATH_SEPARATOR + name);
  }
  return candidates;
}

// Never returns, so loadModule needs no error path of its own after calling it.
[[noreturn]] void moduleFailure(const std::string& message) {
  std::fprintf(stderr, "psdfilter: cannot load the filter module: %s\n", message.c_str());
  std::exit(1);
}

#if defined(_WIN32)
using ModuleHandle = HMODULE;
ModuleHandle openModule(const std::string& path, std::string* error) {
  const std::u16string wide = utf16FromUtf8(path);
  ModuleHandle handle = LoadLibraryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  if (handle == nullptr) *error = path + ": error " + std::to_string(GetLastError());
  return handle;
}
void* moduleSymbol(ModuleHandle handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(handle, name));
}
#else
using ModuleHandle = void*;
ModuleHandle openModule(const std::string& path, std::string* error) {
  // RTLD_NOW resolves undefined functions here, so a missing dependency fails with a message at
  // load time instead of in the middle of a command. RTLD_LOCAL keeps the module's symbols out of
  // the lookup for libraries loaded later.
  ModuleHandle handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears the pending error as it returns it, so it is called once and its result kept
    // for both the test and the text.
    const char* text = dlerror();
    *error = text != nullptr ? text : path;
  }
  return handle;
}
void* moduleSymbol(ModuleHandle handle, const char* name) { return dlsym(handle, name); }
#endif

FilterModule loadModule() {
  std::string path;
  const char* chosen = std::getenv(MODULE_ENVIRONMENT_VARIABLE);
  // A variable set to the empty string counts as unset and leads to the search below.
  if (chosen != nullptr && *chosen != '\0') {
    // An explicit choice is used as it is, never replaced by another module.
    path = chosen;
    if (!isRegularFile(path))
      moduleFailure(path + " (from " + MODULE_ENVIRONMENT_VARIABLE + ") is not a file");
  } else {
    std::string looked;
    for (const std::string& candidate : moduleCandidates()) {
      // The first regular file wins. If it then fails to open, the later candidates are not tried
      // and the process ends with that error.
      if (isRegularFile(candidate)) {
        path = candidate;
        break;
      }
      looked += (looked.empty() ? "" : ", ") + candidate;
    }
    if (path.empty()) {
      moduleFailure(std::string(MODULE_FILE_NAMES[0]) + " not found (looked at " + looked + "); set " +
                    MODULE_ENVIRONMENT_VARIABLE + " to its path");
    }
  }

  std::string error;
  // Kept loaded until the process ends: the entry points are called from
  // anywhere in the tool.
  ModuleHandle handle = openModule(path, &error);
  if (handle == nullptr) moduleFailure(error);
  FilterModule module;
  module.info = reinterpret_cast<FltInfoFunction>(moduleSymbol(handle, "fltInfo"));
  module.load = reinterpret_cast<FltLoadFunction>(moduleSymbol(handle, "fltLoad"));
  module.save = reinterpret_cast<FltSaveFunction>(moduleSymbol(handle, "fltSave"));
  // Checking all three here lets callers use any entry point without a null test.
  if (module.info == nullptr || module.load == nullptr || module.save == nullptr) {
    moduleFailure(path + " does not export fltInfo, fltLoad and fltSave");
  }
  return module;
}

}  // namespace

const FilterModule& filterModule() {
  // The static local is initialised on the first call, even when threads race to it, so a run that
  // never calls this function needs no module.
  static const FilterModule module = loadModule();
  return module;
}

std::string statusText(int32_t status) {
  switch (status) {
    case STATUS_OK:
      return "success";
    case STATUS_FAILURE:
      return "the operation failed";
    case STATUS_NO_MEMORY:
      return "out of memory";
    case STATUS_SEEK_FAILED:
      return "seek failed";
    case STATUS_WRITE_FAILED:
      return "write failed";
    case STATUS_READ_FAILED:
      return "read failed: the file is truncated or damaged";
    case STATUS_NO_FILE_NAME:
      return "no file name given";
    case STATUS_BAD_FORMAT:
      return "not a PSD file (wrong signature or version)";
    case STATUS_OPEN_FAILED:
      return "cannot open the file";
    case STATUS_UNSUPPORTED_FORMAT:
      return "unsupported PSD file (colour mode, depth or channels)";
    case STATUS_BAD_PARAMETER:
      return "invalid parameter";
    case STATUS_CREATE_FAILED:
      return "cannot create the output file";
    case STATUS_BAD_COMPRESSION:
      return "unsupported compression in a layer";
    case STATUS_BAD_BITS_PER_PIXEL:
      return "unsupported bits per pixel";
    case STATUS_LAYER_OUT_OF_RANGE:
      return "no layer with that index";
    case STATUS_PACKED_ROW_TOO_LONG:
      return "a packed row is longer than its buffer";
    case STATUS_ROW_TOO_LONG:
      return "a row is too long to be packed";
    case STATUS_NAME_TOO_LONG:
      return "the file name is too long";
    case STATUS_DESTINATION_TOO_SMALL:
      return "the destination bitmap is too small for the image";
    case STATUS_HEIGHT_MISMATCH:
      return "the bitmap heights differ";
    case STATUS_TOO_MANY_LAYERS:
      return "too many layers";
    case STATUS_IMAGE_TOO_LARGE:
      return "the image is too large";
    // A code without a text of its own can still be identified, because reportStatus appends the
    // number.
    default:
      return "unknown status";
  }
}

namespace {
std::string commandName;  // "" before a command is chosen
bool quietMode = false;
}  // namespace

void setCommandName(const std::string& name) { commandName = name; }

std::string messagePrefix() { return commandName.empty() ? "psdfilter" : "psdfilter " + commandName; }

void setQuiet(bool quiet) { quietMode = quiet; }

bool isQuiet() { return quietMode; }

int reportStatus(const std::string& file, int32_t status) {
  // The return value is reportError's 1, so a command can report and give its exit status in one
  // return statement.
  return reportError(file, statusText(status) + " (status " + std::to_string(status) + ")");
}

int reportError(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "%s: %s: %s\n", messagePrefix().c_str(), file.c_str(), message.c_str());
  return 1;
}

int reportUsage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", messagePrefix().c_str(), message.c_str());
  return 2;
}

void note(const std::string& file, const std::string& message) {
  if (!quietMode)
    std::fprintf(stderr, "%s: %s: %s\n", messagePrefix().c_str(), file.c_str(), message.c_str());
}

std::u16string absoluteName(const std::string& path) {
#if defined(_WIN32)
  const std::u16string wide = utf16FromUtf8(path);
  wchar_t buffer[32768];
  const DWORD n = GetFullPathNameW(reinterpret_cast<const wchar_t*>(wide.c_str()), 32768, buffer, nullptr);
  // When the buffer is too small the call returns the size it needs, and 0 when it fails. In both
  // cases buffer holds no usable name, so the name is passed on as given.
  if (n == 0 || n >= 32768) return wide;
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
#else
  // Replace mode would turn the name's non-UTF-8 bytes into U+FFFD, and the result would no longer
  // identify the file.
  return utf16FromUtf8(absolutePath(path), Malformed::ByteEscape);
#endif
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer was too short, so it doubles from 4096 bytes up to 2^20. Any other
    // error, such as a working directory that was removed, returns the path still relative.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return path;
    buffer.resize(buffer.size() * 2);
  }
  std::string directory = buffer.data();
  std::string relative = path;
  while (relative.size() >= 2 && relative[0] == '.' && relative[1] == '/') relative.erase(0, 2);
  // With /home/u as the working directory, "././a" gives /home/u/a and "." gives /home/u/. Parts
  // such as ".." are kept as written, since the file need not exist here and links could change
  // their meaning.
  if (relative == ".") relative.clear();
  // The root directory already ends in a slash and must not get a second one.
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  return directory + relative;
}

// ---------------------------------------------------------------------------
// Progress bar
// ---------------------------------------------------------------------------

namespace {
constexpr int BAR_WIDTH = 30;
// Work that ends sooner shows no bar at all.
constexpr std::chrono::milliseconds BAR_DELAY{400};

bool standardErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}
}  // namespace

// Requiring total above 0 also protects update, which divides by it.
ProgressBar::ProgressBar(const std::string& label, int64_t total, bool quiet)
    : label_(label),
      total_(total),
      enabled_(!quiet && total > 0 && standardErrorIsTerminal()),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  if (shown_) {
    // Clear the bar's line so that later messages start clean.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + BAR_WIDTH + 10, "");
    std::fflush(stderr);
  }
}

void ProgressBar::update(int64_t done) {
  if (!enabled_) return;
  // The delay holds back only the first drawing. Returning before lastPercent_ is set means that a
  // percentage reached during the delay can still be drawn afterwards.
  if (!shown_ && std::chrono::steady_clock::now() - start_ < BAR_DELAY) return;
  if (done < 0) done = 0;
  if (done > total_) done = total_;
  const int percent = static_cast<int>(done * 100 / total_);
  // Redraws only when the whole percentage changes, however often update is called. The initial -1
  // lets 0% be drawn too.
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  shown_ = true;
  // Rounds down, so 33% fills 9 of the 30 cells and only 100% fills them all.
  const int filled = percent * BAR_WIDTH / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(BAR_WIDTH - filled), ' ');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
}
