// The commands of psdfilter. Each parses its own arguments (argv[0] is the
// command's name) and returns the process exit status.
#pragma once

constexpr int EXIT_SUCCESS_STATUS = 0;
constexpr int EXIT_FAILURE_STATUS = 1;  // the module or a file operation failed
constexpr int EXIT_USAGE_STATUS = 2;    // the command line is wrong

int runInfo(int argc, char** argv);
int runLoad(int argc, char** argv);
int runLayers(int argc, char** argv);
int runSave(int argc, char** argv);
