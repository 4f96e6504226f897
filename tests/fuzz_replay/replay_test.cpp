// Replays the committed fuzz corpora and the hostile files through the fuzz
// targets' bodies, with the same invariants as the fuzzers: every file of
// fuzz/corpus/<target>/ through its target, every file of tests/data/hostile/
// through every target.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/Targets.h"
#include "tests/support/TestFiles.h"

namespace {

using TargetFunction = std::string (*)(const uint8_t*, size_t);

struct Target {
  const char* name;
  TargetFunction run;
};

const Target kTargets[] = {
    {"info", &psdfuzz::runInfoTarget},   {"load", &psdfuzz::runLoadTarget},
    {"layer", &psdfuzz::runLayerTarget}, {"save", &psdfuzz::runSaveTarget},
    {"copy", &psdfuzz::runCopyTarget},   {"packbits", &psdfuzz::runPackBitsTarget},
};

const std::string kCorpusDir = std::string(PSD_SOURCE_DIR) + "/fuzz/corpus";
const std::string kHostileDir = std::string(PSD_TEST_DATA_DIR) + "/hostile";

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] != '.' && isRegularFile(directory + "/" + name)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The hostile inputs: every file but the notes about them.
std::vector<std::string> hostileNames() {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(kHostileDir)) {
    if (name != "README.md" && !endsWith(name, ".txt")) names.push_back(name);
  }
  return names;
}

// Runs every file through the target; a broken invariant names the file.
// The files are listed when the test runs, so a corpus that grows or
// shrinks needs no rebuild.
void replay(const Target& target, const std::string& directory, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
    EXPECT_EQ(target.run(bytes.data(), bytes.size()), "") << target.name << " target, " << path;
    psdtest::expectNothingLeft(path.c_str());
  }
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryFileKeepsEveryInvariant) {
  const Target& target = GetParam();
  const std::string directory = kCorpusDir + "/" + target.name;
  replay(target, directory, namesIn(directory));
}

class HostileReplay : public ::testing::TestWithParam<Target> {};

TEST_P(HostileReplay, EveryFileKeepsEveryInvariant) { replay(GetParam(), kHostileDir, hostileNames()); }

std::string targetName(const ::testing::TestParamInfo<Target>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kTargets), targetName);
INSTANTIATE_TEST_SUITE_P(Targets, HostileReplay, ::testing::ValuesIn(kTargets), targetName);

TEST(ReplaySources, EveryTargetHasASeedCorpus) {
  for (const Target& target : kTargets) {
    EXPECT_FALSE(namesIn(kCorpusDir + "/" + target.name).empty()) << "fuzz/corpus/" << target.name;
  }
}

// Each hostile file carries its cause: a line of the README that names it,
// or a sidecar NAME.txt.
TEST(ReplaySources, EveryHostileFileHasItsCause) {
  std::ifstream readme(kHostileDir + "/README.md");
  ASSERT_TRUE(readme.good());
  std::vector<std::string> lines;
  for (std::string line; std::getline(readme, line);) lines.push_back(line);
  const std::vector<std::string> names = hostileNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const bool inReadme = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("- `" + name + "`: ", 0) == 0 && line.size() > name.size() + 8;
    });
    EXPECT_TRUE(inReadme || isRegularFile(kHostileDir + "/" + name + ".txt")) << name << " has no cause";
  }
}

}  // namespace
