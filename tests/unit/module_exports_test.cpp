// The built module as a host sees it: exactly three exported functions, and
// loading and unloading it, with or without calls in between, changes
// nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

// Checks the built module from outside: the names in its dynamic symbol table, the origin of its
// fltInfo, and its behaviour over repeated loads. loadModule opens it and hands back the handle
// with the fltInfo pointer, and probe calls that pointer on a corpus file. The caller closes the
// handle, after which the pointer must not be used.
TEST(ModuleExports, ExactlyTheThreeEntryPoints) {
  const std::string command = std::string("nm -D --defined-only '") + PSD_MODULE_PATH + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // The pipe is read to its end first, so nm can't block on a full pipe. Its error text was merged
  // into output and shows up in the failure message.
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::set<std::string> names;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // "address type name"
    std::istringstream fields(line);
    std::string address;
    std::string type;
    std::string name;
    fields >> address >> type >> name;
    ASSERT_FALSE(name.empty()) << line;
    // T marks a global symbol in the code section, so an exported variable would fail here.
    EXPECT_EQ(type, "T") << line;
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"})) << output;
}

struct Loaded {
  void* handle = nullptr;
  FltInfoFunction info = nullptr;
};

Loaded loadModule() {
  Loaded m;
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the module's symbols from serving libraries loaded later.
  m.handle = dlopen(PSD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(m.handle, nullptr) << dlerror();
  // ASSERT can't be used in a function that returns a value, so callers must check info
  // themselves.
  if (m.handle == nullptr) return m;
  m.info = reinterpret_cast<FltInfoFunction>(dlsym(m.handle, "fltInfo"));
  EXPECT_NE(m.info, nullptr);
  EXPECT_NE(dlsym(m.handle, "fltLoad"), nullptr);
  EXPECT_NE(dlsym(m.handle, "fltSave"), nullptr);
  return m;
}

int32_t probe(FltInfoFunction info, const std::string& name, FileInfo* result) {
  const HostFile file = psdtest::openForReading(psdtest::corpusPath(name));
  EXPECT_NE(file, INVALID_HOST_FILE);
  // Callers compare the whole struct bytewise, so bytes that the call doesn't set must be equal
  // too.
  std::memset(result, 0, sizeof *result);
  InfoRequest request{file, result, nullptr};
  const int32_t status = info(&request);
  hostFileClose(file);
  return status;
}

TEST(ModuleExports, TheLoadedEntryPointIsTheModules) {
  const Loaded m = loadModule();
  ASSERT_NE(m.info, nullptr);
  Dl_info where{};
  // Shows that the pointer leads into the module file and not to another fltInfo in the process.
  // Only the file names are compared, as the directories may be spelled differently.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(m.info), &where), 0);
  const std::string module = PSD_MODULE_PATH;
  const std::string file = where.dli_fname;
  EXPECT_EQ(file.substr(file.find_last_of('/') + 1), module.substr(module.find_last_of('/') + 1));
  EXPECT_EQ(dlclose(m.handle), 0);
}

TEST(ModuleExports, LoadingAndUnloadingChangesNothing) {
  const char* const names[] = {"2layers.psd", "colormodes-4x4_8bit_cmyk.psd", "1layer.psb"};
  // Reference answers, from a first load of the module.
  FileInfo reference[3];
  int32_t referenceStatus[3];
  {
    const Loaded m = loadModule();
    ASSERT_NE(m.info, nullptr);
    for (int i = 0; i < 3; ++i) referenceStatus[i] = probe(m.info, names[i], &reference[i]);
    ASSERT_EQ(dlclose(m.handle), 0);
  }
  EXPECT_EQ(referenceStatus[0], STATUS_OK);
  EXPECT_EQ(referenceStatus[1], STATUS_OK);
  EXPECT_EQ(referenceStatus[2], STATUS_OK);
  psdtest::expectNothingLeft("first load");

  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const Loaded m = loadModule();
    ASSERT_NE(m.info, nullptr);
    // Every other round calls the module before unloading it.
    if (round % 2 == 0) {
      // Rounds 0, 2, 4 and 6 give 0, 1, 2 and 0, so the calling rounds take the three files in
      // turn.
      const int i = (round / 2) % 3;
      FileInfo info;
      EXPECT_EQ(probe(m.info, names[i], &info), referenceStatus[i]);
      EXPECT_EQ(std::memcmp(&info, &reference[i], sizeof info), 0);
    }
    ASSERT_EQ(dlclose(m.handle), 0);
    // Checked in each round, so that a leak is reported with the round that caused it.
    EXPECT_EQ(hostkit::liveBlockCount(), 0u);
    EXPECT_EQ(hostkit::openFileCount(), 0);
  }
  psdtest::expectNothingLeft("after 100 loads");
}

}  // namespace
