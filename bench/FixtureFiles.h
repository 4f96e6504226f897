// The PSD files the load benchmarks read: each written once per process to
// $TMPDIR (or /tmp) under a name with the process id and its key, and
// removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchfiles {

struct FixtureFile {
  std::string path;
  std::u16string name;  // the path as the module is handed it
};

// The file of this key: STEM-PID-KEY.psd, its bytes made by make() the first
// time the key is asked for.
inline const FixtureFile& fixtureFile(const std::string& stem, const std::string& key,
                                      const std::function<std::vector<uint8_t>()>& make) {
  static std::map<std::string, FixtureFile> made;
  const std::string id = stem + "-" + key;
  const auto found = made.find(id);
  if (found != made.end()) return found->second;
  if (made.empty()) {
    std::atexit([] {
      for (const auto& entry : made) std::remove(entry.second.path.c_str());
    });
  }
  const std::vector<uint8_t> bytes = make();
  const char* base = std::getenv("TMPDIR");
  FixtureFile f;
  f.path = std::string(base && *base ? base : "/tmp") + "/" + stem + "-" + std::to_string(getpid()) + "-" +
           key + ".psd";
  FILE* out = std::fopen(f.path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  f.name.assign(f.path.begin(), f.path.end());
  return made.emplace(id, f).first->second;
}

}  // namespace benchfiles
