// psdfilter: the command-line host.
#include <cstdio>
#include <cstring>

#include "tools/psdfilter/Commands.h"

int main(int argc, char** argv) {
  if (argc < 2) return runSample();
  if (std::strcmp(argv[1], "info") == 0) return runInfo(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "load") == 0) return runLoad(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "layers") == 0) return runLayers(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "save") == 0) return runSave(argc - 1, argv + 1);
  std::fprintf(stderr, "psdfilter: unknown command '%s'\n", argv[1]);
  return EXIT_USAGE_STATUS;
}
