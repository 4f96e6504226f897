// The module as a Windows host loads it: psdfilter.dll exports fltInfo,
// fltLoad and fltSave by name and nothing else, its entry point accepts
// process and thread attach and detach, and loading and unloading it, with or
// without calls in between, changes nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

// Last: the Windows headers define macros named like some of our constants.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

std::wstring modulePath() {
  const std::u16string name = psdtest::toU16(PSD_MODULE_PATH);
  return std::wstring(name.begin(), name.end());
}

// The names in the export directory of a loaded image.
std::set<std::string> exportedNames(HMODULE module) {
  std::set<std::string> names;
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return names;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.VirtualAddress == 0) return names;
  const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
  for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
    names.insert(reinterpret_cast<const char*>(base + nameOffsets[i]));
  }
  // Exports by ordinal only would not show among the names.
  EXPECT_EQ(directory->NumberOfFunctions, directory->NumberOfNames) << "exports without a name";
  return names;
}

// A 2 x 1 RGB file, uncompressed.
std::vector<uint8_t> smallRgbFile() {
  psdtest::FileParts parts;
  parts.header.width = 2;
  parts.header.height = 1;
  parts.imageData = {10, 20, 11, 21, 12, 22};
  return psdtest::psdFile(parts).data();
}

TEST(WindowsModule, ExportsExactlyTheThreeEntryPointsByName) {
  HMODULE module = ::LoadLibraryW(modulePath().c_str());
  ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << ::GetLastError();
  EXPECT_EQ(exportedNames(module), (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"}));
  for (const char* name : {"fltInfo", "fltLoad", "fltSave"}) {
    EXPECT_NE(reinterpret_cast<void*>(::GetProcAddress(module, name)), nullptr) << name;
  }
  // Nothing of the module's inside or of the runtime is reachable by name.
  for (const char* name :
       {"DllMain", "readLayerDirectory", "queryDriveMediaType", "malloc", "_Znwm", "_Znwj"}) {
    EXPECT_EQ(reinterpret_cast<void*>(::GetProcAddress(module, name)), nullptr) << name;
  }
  EXPECT_NE(::FreeLibrary(module), 0);
}

TEST(WindowsModule, LoadingAndUnloadingWithOrWithoutCallsChangesNothing) {
  const std::string path = psdtest::writeTempFile(smallRgbFile());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A failing process attach would make LoadLibrary fail.
    HMODULE module = ::LoadLibraryW(modulePath().c_str());
    ASSERT_NE(module, nullptr) << ::GetLastError();
    // Thread attach and detach while the library is loaded.
    std::thread([] {}).join();
    if (round != 1) {
      auto info = reinterpret_cast<FltInfoFunction>(
          reinterpret_cast<void (*)()>(::GetProcAddress(module, "fltInfo")));
      ASSERT_NE(info, nullptr);
      FileInfo fileInfo{};
      const HostFile file = psdtest::openForReading(path);
      ASSERT_NE(file, INVALID_HOST_FILE);
      InfoRequest request{file, &fileInfo, nullptr};
      EXPECT_EQ(info(&request), STATUS_OK);
      hostFileClose(file);
      EXPECT_EQ(fileInfo.width, 2);
      EXPECT_EQ(fileInfo.height, 1);
      EXPECT_EQ(fileInfo.bitsPerPixel, 24);
    }
    EXPECT_NE(::FreeLibrary(module), 0);
    psdtest::expectNothingLeft("after unloading");
  }
}

}  // namespace
