// Shell commands the tests run (the peers psd-tools and ImageMagick, the tool
// by a command line): a word quoted for the shell, and a command's standard
// output and exit status.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace psdtest {

// s as one word for the shell: in single quotes, each ' written as '\''.
inline std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs command through the shell and gives its standard output. exitStatus,
// when given, receives the command's exit status, or -1 when it could not
// be started or did not exit normally.
inline std::string commandOutput(const std::string& command, int* exitStatus = nullptr) {
  std::string out;
  if (exitStatus != nullptr) *exitStatus = -1;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (exitStatus != nullptr && WIFEXITED(status)) *exitStatus = WEXITSTATUS(status);
  return out;
}

// commandOutput as bytes.
inline std::vector<uint8_t> commandBytes(const std::string& command, int* exitStatus = nullptr) {
  const std::string out = commandOutput(command, exitStatus);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// commandBytes of a command that must succeed: any other exit status fails
// the test.
inline std::vector<uint8_t> checkedCommandBytes(const std::string& command) {
  int status = -1;
  std::vector<uint8_t> out = commandBytes(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

}  // namespace psdtest
