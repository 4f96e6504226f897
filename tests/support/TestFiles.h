// Files and names for tests: fixtures written to a private temporary
// directory, UTF-16 names, corpus paths, and a check that a call left no
// block allocated and no file open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/Hostkit.h"

namespace psdtest {

std::u16string toU16(const std::string& s);
std::string toUtf8(const std::u16string& s);

// A per-process temporary directory (made on first use, removed at exit).
std::string tempDir();
// Writes bytes to a new file in tempDir() and returns its absolute path.
std::string writeTempFile(const std::vector<uint8_t>& bytes, const std::string& stem = "fixture");
std::vector<uint8_t> readWholeFile(const std::string& path);
// A new private directory inside tempDir(), named stem-XXXXXX.
std::string makePrivateDirectory(const std::string& stem = "private");
// The names of the entries of a directory (without . and ..).
std::vector<std::string> filesIn(const std::string& directory);

// Path of a file of the bundled corpus (tests/data/corpus/psd-tools/NAME).
std::string corpusPath(const std::string& name);
// Every .psd and .psb file of the bundled corpus, sorted by name.
std::vector<std::string> corpusFiles();

// Opens a file for fltInfo through the host (read an existing file).
HostFile openForReading(const std::string& path);

// Asserts that no block is live and no file is open; prints the live blocks
// with their tags when some are.
void expectNothingLeft(const char* context = "");

}  // namespace psdtest
