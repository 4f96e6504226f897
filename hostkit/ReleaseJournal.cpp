/*
 * Keeps one process-wide list of release events as text, and a map from addresses to names that
 * makes the entries readable. Starting clears the list, the names and the namer, so names have to
 * be given after the start; stopping just lowers the flag, and the entries can still be copied
 * out. One mutex guards the containers and the namer, while the flag is atomic so that recording
 * calls can return without locking when the journal is idle.
 */
#include "hostkit/ReleaseJournal.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace hostkit {
namespace {

struct Journal {
  std::mutex mutex;
  std::atomic<bool> recording{false};
  std::vector<std::string> entries;
  std::unordered_map<const void*, std::string> names;
  BlockNamer namer;
};

Journal& journal() {
  static Journal* const instance = new Journal;  // outlives every static destructor
  return *instance;
}

}  // namespace

void journalStart() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.entries.clear();
  j.names.clear();
  j.namer = nullptr;
  j.recording.store(true);
}

void journalStop() { journal().recording.store(false); }

void journalName(const void* address, const std::string& role) {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  // Assignment replaces an earlier name, unlike the emplace in journalNameIfUnnamed, which keeps
  // it.
  j.names[address] = role;
}

void journalNameBlocks(BlockNamer namer) {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.namer = std::move(namer);
}

std::vector<std::string> journalEntries() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  return j.entries;
}

namespace detail {

bool journalRecording() { return journal().recording.load(); }

void journalRecord(const char* action, const void* address, const std::string& fallback) {
  Journal& j = journal();
  if (!j.recording.load()) return;
  std::lock_guard<std::mutex> lock(j.mutex);
  std::string entry(action);
  if (address != nullptr) {
    const auto it = j.names.find(address);
    entry += ' ';
    entry += it != j.names.end() ? it->second : fallback;
  }
  j.entries.push_back(entry);
}

void journalNameIfUnnamed(const void* address, const std::string& role) {
  Journal& j = journal();
  if (!j.recording.load() || address == nullptr) return;
  std::lock_guard<std::mutex> lock(j.mutex);
  j.names.emplace(address, role);
}

void journalAllocated(const void* address, uint64_t bytes, const char16_t* tag) {
  Journal& j = journal();
  if (!j.recording.load() || address == nullptr) return;
  std::lock_guard<std::mutex> lock(j.mutex);
  if (!j.namer) return;
  // The namer runs with the mutex held, so it must not call a journal function that locks: the
  // mutex is not recursive.
  const std::string name = j.namer(bytes, tag != nullptr ? std::u16string(tag) : std::u16string());
  if (!name.empty()) j.names[address] = name;
}

}  // namespace detail
}  // namespace hostkit
