// psdfilter: the command-line host. Dispatches to one command per verb; with
// no arguments it shows what the tool does on a bundled sample.
#include <cstdio>
#include <cstring>
#include <exception>

#include "tools/psdfilter/Commands.h"

namespace {

const char* const USAGE =
    "Usage:\n"
    "  psdfilter info [--json] [--layer N] FILE\n"
    "  psdfilter load [--bpp B] [--layer N] [--alpha ALPHA] FILE OUT\n"
    "  psdfilter layers FILE OUTDIR\n"
    "  psdfilter save [--bpp 1|8|24] [--layer IMAGE[:LEFT,TOP[:NAME]]]... IN OUT.psd\n"
    "  psdfilter            (info of a bundled sample, then loads it to sample.png)\n"
    "\n"
    "Every command takes --help. Exit status: 0 success, 1 the module or a file\n"
    "operation failed, 2 usage error.\n";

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

int dispatch(int argc, char** argv) {
  if (argc < 2) return runSample();
  const char* verb = argv[1];
  if (std::strcmp(verb, "--help") == 0 || std::strcmp(verb, "-h") == 0 || std::strcmp(verb, "help") == 0) {
    std::fputs(USAGE, stdout);
    return EXIT_SUCCESS_STATUS;
  }
  for (const Command& command : COMMANDS) {
    // The command sees its own name as argv[0].
    if (std::strcmp(verb, command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "psdfilter: unknown command '%s'\n%s", verb, USAGE);
  return EXIT_USAGE_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "psdfilter: %s\n", e.what());
    return EXIT_FAILURE_STATUS;
  }
}
