// fltInfo as a host calls it: on a file the host opened and keeps open, with
// a record the host filled beforehand, so that a member the call leaves
// alone is recognisable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace psdtest {

// Every 32-bit member of the host's record starts out as this value.
constexpr int32_t UNTOUCHED = 0x5A5A5A5A;

// The host's record before the call: every byte 0x5A, the compression text
// as given.
inline FileInfo hostFileInfo(const std::u16string& compression = u"") {
  FileInfo info;
  std::memset(&info, 0x5A, sizeof info);
  for (size_t i = 0; i <= compression.size(); ++i) info.compression[i] = compression.c_str()[i];
  return info;
}

// The record's compression text, up to its terminator.
inline std::u16string compressionText(const FileInfo& info) {
  std::u16string text;
  for (int i = 0; i < COMPRESSION_TEXT_LENGTH && info.compression[i] != 0; ++i)
    text.push_back(info.compression[i]);
  return text;
}

struct InfoRun {
  int32_t status;
  FileInfo info;
};

// fltInfo on the file at path, opened here as a host opens it, into
// hostFileInfo(compression); checks that the call leaves the file open, then
// closes it. context names the file in messages.
inline InfoRun probeAsHost(const std::string& path, const std::string& context,
                           LoadRequest* loadOptions = nullptr, const std::u16string& compression = u"") {
  const HostFile file = openForReading(path);
  EXPECT_NE(file, INVALID_HOST_FILE) << context;
  InfoRun run{0, hostFileInfo(compression)};
  InfoRequest request{file, &run.info, loadOptions};
  run.status = fltInfo(&request);
  EXPECT_EQ(hostkit::openFileCount(), 1) << context << ": fltInfo closed the host's file";
  hostFileClose(file);
  return run;
}

}  // namespace psdtest
