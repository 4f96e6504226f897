// Runs the built psdfilter (or another program) as a user runs it: arguments as given (no shell),
// an optional working directory, environment changes, a file-size limit and
// standard input from a file; collects the exit status and both outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace psdtest {

struct ToolResult {
  int exitStatus = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::string workingDirectory;
  std::vector<std::string> environment;  // "NAME=value"; "NAME=" removes NAME
  long long fileSizeLimit = -1;          // bytes; SIGXFSZ ignored, so writes fail with EFBIG
  std::string standardInput;             // a file to read standard input from
};

inline std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Runs program (a path, no shell) with arguments and options.
inline ToolResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const ToolOptions& options = {}) {
  static int serial = 0;
  const std::string stem = tempDir() + "/run-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  const std::string outPath = stem + ".out";
  const std::string errPath = stem + ".err";
  std::vector<std::string> argvStorage{program};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (!options.standardInput.empty()) {
      const int in = open(options.standardInput.c_str(), O_RDONLY);
      if (in < 0) _exit(127);
      dup2(in, STDIN_FILENO);
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
    for (const std::string& setting : options.environment) {
      const size_t eq = setting.find('=');
      const std::string name = setting.substr(0, eq);
      const std::string value = setting.substr(eq + 1);
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (options.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                         static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    std::vector<char*> argv;
    for (std::string& a : argvStorage) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  result.out = readText(outPath);
  result.err = readText(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return result;
}

// Runs the built psdfilter.
inline ToolResult runPsdfilter(const std::vector<std::string>& arguments, const ToolOptions& options = {}) {
  return runProgram(PSD_TOOL_PATH, arguments, options);
}

}  // namespace psdtest
