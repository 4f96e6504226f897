// Ownership of host memory inside the module: a block allocated through
// hostAlloc with the unit's tag is freed with the same tag when its holder
// goes, so "free on every path" is structural. Where the order of releases
// matters, call release() explicitly.
#pragma once

#include <cstdint>

#include "host/HostKernel.h"

namespace psd {

// Allocation tags: the wide path of the calling unit.
inline constexpr const char16_t* TAG_PSD = u"Common/Psd";
inline constexpr const char16_t* TAG_LAYER = u"Common/Layer";

template <typename T>
class HostBlock {
 public:
  HostBlock(const char16_t* tag) : tag_(tag) {}
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  ~HostBlock() { release(line_); }

  // Allocates count elements (zero-filled); false when the host has no memory.
  // The host checks count * sizeof(T) for overflow.
  bool allocate(uint32_t count, int32_t line) {
    release(line);
    line_ = line;
    // T may be a pointer type (a block of handles): sizeof(T) is meant.
    const auto size = static_cast<uint32_t>(sizeof(T));  // NOLINT(bugprone-sizeof-expression)
    block_ = static_cast<T*>(hostAlloc(count, size, line, tag_));
    return block_ != nullptr;
  }

  void release(int32_t line) {
    if (block_ != nullptr) {
      hostFree(block_, line, tag_);
      block_ = nullptr;
    }
  }

  T* get() const { return block_; }
  T& operator[](uint32_t i) const { return block_[i]; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  const char16_t* tag_;
  T* block_ = nullptr;
  int32_t line_ = 0;
};

// An open HostFile, closed when the holder goes unless released first.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(HostFile file) : file_(file) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  void close() {
    if (file_ != INVALID_HOST_FILE) {
      hostFileClose(file_);
      file_ = INVALID_HOST_FILE;
    }
  }
  HostFile get() const { return file_; }
  bool isOpen() const { return file_ != INVALID_HOST_FILE; }

 private:
  HostFile file_ = INVALID_HOST_FILE;
};

}  // namespace psd
