// psdfilter load
#include <cstdio>

#include "tools/psdfilter/Commands.h"

int runLoad(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "psdfilter: load: not built yet\n");
  return EXIT_FAILURE_STATUS;
}
