// One output of a command, written so that a failure never costs the user a
// file. A regular file, or a name that does not exist yet, is written to a
// temporary file in the same directory and renamed over the name by
// commit(): until then the old file is untouched, and a failed or abandoned
// output leaves no partial file. Standard output ("-"), devices and FIFOs
// cannot be replaced that way and are written directly.
#pragma once

#include <cstdio>
#include <string>

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discards what was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the output; on failure *error says why (the system's text).
  bool open(const std::string& path, std::string* error);
  // The stream to write to.
  FILE* stream() const { return stream_; }
  // The name under which the module writes the output itself (a save): the
  // temporary file's (or for a direct output the path's) absolute name, or
  // where that is too long for the module or not UTF-8, a short name through
  // a descriptor of its directory, /proc/self/fd/N/NAME. The stream is
  // closed first, so that the module owns the file alone.
  std::u16string moduleName();
  // Flushes and closes the stream and puts the file in place.
  bool commit(std::string* error);
  // Removes the temporary file (nothing happens to a direct output).
  void discard();
  bool isDirect() const { return direct_; }

 private:
  std::string path_;
  std::string temporary_;  // empty for a direct output
  FILE* stream_ = nullptr;
  bool direct_ = false;
  bool done_ = false;
  unsigned mode_ = 0;       // the permissions the finished file gets
  int directoryFd_ = -1;    // held open for a short module name
  bool replacing_ = false;  // an existing file is to be replaced
};

// Whether two paths name the same existing file (same device and inode).
bool sameFile(const std::string& a, const std::string& b);
