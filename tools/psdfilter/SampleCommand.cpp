// psdfilter without arguments: info of the bundled sample, then a load of it
// to sample.png in the current directory.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

const char* const SAMPLE_OUTPUT = "sample.png";

// Runs a command with the given arguments, argv[0] being its name.
int runWith(int (*command)(int, char**), std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  return command(static_cast<int>(arguments.size()), argv.data());
}

}  // namespace

int runSample() {
  const std::string sample = PSD_SAMPLE_FILE;
  struct stat st;
  if (stat(sample.c_str(), &st) != 0) return reportError(sample, "the bundled sample file is missing");

  std::printf("psdfilter: no command given; this is what it reports for the bundled sample\n%s:\n",
              sample.c_str());
  std::fflush(stdout);
  int status = runWith(runInfo, {"info", sample});
  if (status != EXIT_SUCCESS_STATUS) return status;

  status = runWith(runLoad, {"load", sample, SAMPLE_OUTPUT});
  if (status != EXIT_SUCCESS_STATUS) return status;
  std::printf("psdfilter: loaded the sample's composite image into %s in the current directory\n"
              "Run 'psdfilter --help' for the commands.\n",
              SAMPLE_OUTPUT);
  return EXIT_SUCCESS_STATUS;
}
