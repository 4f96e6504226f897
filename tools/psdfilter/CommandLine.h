// How every command ends a failed parse of its command line: help goes to
// standard output as CLI11 writes it; an error becomes one line prefixed
// "psdfilter CMD:" with a pointer to the help.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ToolSupport.h"

inline int parseFailure(CLI::App& app, const CLI::ParseError& e) {
  if (e.get_exit_code() == 0) {
    app.exit(e);  // --help
    return EXIT_SUCCESS_STATUS;
  }
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", messagePrefix().c_str(), e.what(),
               app.get_name().c_str());
  return EXIT_USAGE_STATUS;
}
