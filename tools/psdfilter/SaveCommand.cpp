// psdfilter save
#include <cstdio>

#include "tools/psdfilter/Commands.h"

int runSave(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "psdfilter: save: not built yet\n");
  return EXIT_FAILURE_STATUS;
}
