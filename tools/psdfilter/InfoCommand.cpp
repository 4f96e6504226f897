// psdfilter info
#include <cstdio>

#include "tools/psdfilter/Commands.h"

int runInfo(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "psdfilter: info: not built yet\n");
  return EXIT_FAILURE_STATUS;
}

int runSample() {
  std::fprintf(stderr, "psdfilter: not built yet\n");
  return EXIT_FAILURE_STATUS;
}
