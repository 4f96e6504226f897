// A PSD file that a command reads, opened by the tool itself: an open
// failure gives the system's reason, the header read here lets messages say
// which fault a status stands for, and the name handed to the module works
// for any path the system accepts (long, or not UTF-8).
#pragma once

#include <cstdint>
#include <string>

#include "host/FilterRecords.h"
#include "tools/psdfilter/PsdHeader.h"

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens a regular file, or for "-" a copy of standard input; on failure
  // error() holds the system's reason.
  bool open(const std::string& path);
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  const PsdHeader& header() const { return header_; }
  int descriptor() const { return fd_; }

  // The name the module opens: the absolute path, or for a path the module
  // cannot take (260 UTF-16 units or more, or not UTF-8) the short name of
  // the descriptor already open here, /proc/self/fd/N.
  const std::u16string& moduleName() const { return moduleName_; }

  // fltInfo with the given load options (may be null).
  int32_t probe(FileInfo* info, LoadRequest* loadOptions) const;
  // fltInfo with layer `index` selected: the layer's size in *info, its
  // position in *layer (whose structSize is set here; the caller's other
  // members, an alpha bitmap for instance, stay).
  int32_t probeLayer(int32_t index, FileInfo* info, LayerInfo* layer) const;

  // What a failure status of the module means for this file, as a message
  // ending "(status CODE)". layer: the status came from loading a layer.
  std::string explain(int32_t status, bool layer) const;

  // Why this file's composite (layer: its layers) cannot be loaded whatever
  // the depth (32-bit channels, ZIP-compressed image data), or "".
  std::string obstacle(bool layer) const;

 private:
  std::string path_;
  std::string error_;
  int fd_ = -1;
  PsdHeader header_;
  std::u16string moduleName_;
  int64_t size_ = 0;
};
