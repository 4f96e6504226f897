// psdfilter: the command-line host. Dispatches to one command per verb.
// Options may come before the verb as well as after it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

const char* const USAGE =
    "Usage:\n"
    "  psdfilter info [--json] [--layer N] FILE...\n"
    "  psdfilter load [--bpp B] [--layer N] [--alpha ALPHA] [--threads N] [--compression 0-9] FILE OUT\n"
    "  psdfilter layers [--threads N] [--compression 0-9] FILE OUTDIR\n"
    "  psdfilter save [--bpp 1|8|24] [--layer IMAGE[:LEFT,TOP[:NAME]]]... IN OUT.psd\n"
    "  (FILE and IN may be - for standard input; OUT of load may be - for PAM on standard output)\n"
    "  psdfilter help [COMMAND]\n"
    "  psdfilter --version\n"
    "\n"
    "Every command takes --help and -q/--quiet (no progress bar, no notes). Options\n"
    "may come before or after the command; after -- every argument is a file name.\n"
    "Outputs replace existing files only when the command succeeded.\n"
    "Limits (every command): --limit-pixels (default 1G pixels), --limit-memory (4G bytes),\n"
    "--limit-output (16G bytes per file), or PSDFILTER_LIMIT_PIXELS, _MEMORY, _OUTPUT.\n"
    "Exit status: 0 success, 1 the module or a file operation failed, 2 usage error.\n";

// The image formats save reads in this build.
const char* const SAVE_INPUT_FORMATS =
    "PNG"
#if defined(PSD_HAVE_JPEG)
    " JPEG"
#endif
#if defined(PSD_HAVE_TIFF)
    " TIFF"
#endif
    " PNM PAM";

struct Command {
  const char* name;
  int (*run)(int, char**);
};

const Command COMMANDS[] = {
    {"info", runInfo},
    {"load", runLoad},
    {"layers", runLayers},
    {"save", runSave},
};

const Command* findCommand(const char* name) {
  for (const Command& command : COMMANDS) {
    if (std::strcmp(name, command.name) == 0) return &command;
  }
  return nullptr;
}

// Options of the commands that take a value, so that the value of one given
// before the verb is not taken for the verb.
bool takesValue(const char* option) {
  for (const char* name : {"--bpp", "--layer", "--alpha", "--threads", "--compression", "--limit-pixels",
                           "--limit-memory", "--limit-output"}) {
    if (std::strcmp(option, name) == 0) return true;
  }
  return false;
}

int runCommand(const Command& command, std::vector<char*> arguments) {
  setCommandName(command.name);
  // The command sees its own name as argv[0].
  arguments.insert(arguments.begin(), const_cast<char*>(command.name));
  arguments.push_back(nullptr);
  return command.run(static_cast<int>(arguments.size()) - 1, arguments.data());
}

int dispatch(int argc, char** argv) {
  // The verb: the first argument that is not an option or an option's value.
  int verb = 0;
  for (int i = 1; i < argc && verb == 0; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      if (takesValue(argv[i])) ++i;
      continue;
    }
    verb = i;
  }
  for (int i = 1; i < (verb == 0 ? argc : verb); ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("psdfilter %s\nsave reads: %s\n", PSD_TOOL_VERSION, SAVE_INPUT_FORMATS);
      return EXIT_SUCCESS_STATUS;
    }
  }
  if (verb == 0) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(USAGE, stdout);
        return EXIT_SUCCESS_STATUS;
      }
    }
    if (argc > 1) std::fprintf(stderr, "psdfilter: no command given\n");
    std::fputs(USAGE, stderr);
    return EXIT_USAGE_STATUS;
  }
  const char* name = argv[verb];
  if (std::strcmp(name, "help") == 0) {
    if (verb + 1 >= argc) {
      std::fputs(USAGE, stdout);
      return EXIT_SUCCESS_STATUS;
    }
    const Command* command = findCommand(argv[verb + 1]);
    if (command == nullptr) {
      std::fprintf(stderr, "psdfilter help: unknown command '%s'\n%s", argv[verb + 1], USAGE);
      return EXIT_USAGE_STATUS;
    }
    return runCommand(*command, {const_cast<char*>("--help")});
  }
  const Command* command = findCommand(name);
  if (command == nullptr) {
    std::fprintf(stderr, "psdfilter: unknown command '%s'\n%s", name, USAGE);
    return EXIT_USAGE_STATUS;
  }
  // The options given before the verb go first, then the rest as written.
  std::vector<char*> arguments(argv + 1, argv + verb);
  arguments.insert(arguments.end(), argv + verb + 1, argv + argc);
  return runCommand(*command, arguments);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", messagePrefix().c_str(), e.what());
    return EXIT_FAILURE_STATUS;
  }
}
