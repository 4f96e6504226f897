// What the shipped module holds besides its three exports: no test code
// (the platform double and the stand-in host's test API live in libraries
// of their own) and no writable data of its own, so that it keeps no state
// between calls. Read from the unstripped module's full symbol table.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Symbol {
  std::string type;
  std::string name;  // demangled
};

// Every symbol the module defines (nm -C, without the undefined ones).
std::vector<Symbol> definedSymbols() {
  const std::string command = std::string("nm -C --defined-only '") + PSD_MODULE_PATH + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<Symbol> symbols;
  if (pipe == nullptr) return symbols;
  std::string output;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << output;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // "address type name", the name possibly with spaces
    std::istringstream fields(line);
    std::string address;
    Symbol symbol;
    fields >> address >> symbol.type;
    std::getline(fields >> std::ws, symbol.name);
    if (!symbol.name.empty()) symbols.push_back(symbol);
  }
  return symbols;
}

TEST(ModuleContents, HoldsNoTestCode) {
  const std::vector<Symbol> symbols = definedSymbols();
  ASSERT_FALSE(symbols.empty()) << "the module has no symbol table (stripped?)";
  // The platform double's namespace and functions, the stand-in host's own
  // namespace (its accounting and fault injection), GoogleTest.
  const char* const forbidden[] = {"platform::testing",   "setDrive",         "setTempDirectory",
                                   "forceTempPathResult", "failTempFileName", "openHandleCount",
                                   "hostkit::",           "testing::"};
  for (const Symbol& symbol : symbols) {
    for (const char* word : forbidden) {
      EXPECT_EQ(symbol.name.find(word), std::string::npos) << symbol.type << " " << symbol.name;
    }
  }
}

TEST(ModuleContents, KeepsNoWritableDataOfItsOwn) {
#if defined(PSD_SANITIZED)
  GTEST_SKIP() << "the sanitizers add writable data of their own to every object";
#else
  // What the toolchain puts into every shared library.
  const std::set<std::string> toolchain = {"completed.0",
                                           "__dso_handle",
                                           "_DYNAMIC",
                                           "_GLOBAL_OFFSET_TABLE_",
                                           "__TMC_END__",
                                           "__frame_dummy_init_array_entry",
                                           "__do_global_dtors_aux_fini_array_entry"};
  for (const Symbol& symbol : definedSymbols()) {
    const bool writable =
        symbol.type == "b" || symbol.type == "B" || symbol.type == "d" || symbol.type == "D";
    if (!writable || toolchain.count(symbol.name) != 0) continue;
    // Read-only after relocation: vtables and the personality routine's
    // reference.
    if (symbol.name.rfind("vtable for ", 0) == 0 || symbol.name.rfind("DW.ref.", 0) == 0) continue;
    ADD_FAILURE() << "writable data: " << symbol.type << " " << symbol.name;
  }
#endif
}

}  // namespace
