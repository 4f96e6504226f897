// psdfilter layers
#include <cstdio>

#include "tools/psdfilter/Commands.h"

int runLayers(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "psdfilter: layers: not built yet\n");
  return EXIT_FAILURE_STATUS;
}
