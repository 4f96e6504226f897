// The floor of the "composite -> PAM" job: the least work that turns a
// PSD file's composite into PAM rows, with nothing of the module around it
// but its PackBits expansion and its interleave. The composite's bytes come
// in with pread through one window per channel, each channel's row is
// expanded plainly (PackBits) or taken as it stands (raw), the channels are
// interleaved into whole pixels with the widest instructions the processor
// has, and the rows go out as PAM through one buffer.
//
//   composite_floor_bench [--level scalar|sse2|ssse3] FILE.psd [OUT.pam | -]
//
// OUT defaults to standard output. Grey, RGB and CMYK at 8 or 16 bits,
// raw or PackBits; the channels written are the mode's colour channels
// plus one more where the file has it (RGB with transparency: RGB_ALPHA).
// CMYK is written as it is stored (tuple type CMYK, no conversion).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Format/PackBits.h"
#include "Common/Psd/Placement.h"

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "composite_floor_bench: %s\n", message.c_str());
  std::exit(1);
}

constexpr size_t WINDOW = 1 << 20;
constexpr uint64_t MAX_SIDE = 300000;

// Reads forward through a file with pread, a window at a time.
class WindowReader {
 public:
  WindowReader(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize), window_(WINDOW) {}

  // The n bytes at position, or nullptr where they pass the file's end.
  const uint8_t* at(uint64_t position, size_t n) {
    if (position > fileSize_ || n > fileSize_ - position) return nullptr;
    if (position < start_ || position + n > start_ + filled_) {
      if (n > window_.size()) window_.resize(n);
      start_ = position;
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(window_.size(), fileSize_ - position));
      filled_ = 0;
      while (filled_ < wanted) {
        const ssize_t got =
            pread(fd_, window_.data() + filled_, wanted - filled_, static_cast<off_t>(position + filled_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return nullptr;
        filled_ += static_cast<size_t>(got);
      }
    }
    return window_.data() + (position - start_);
  }

 private:
  int fd_;
  uint64_t fileSize_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// Collects output bytes and writes them a buffer at a time.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(WINDOW); }
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(const uint8_t* bytes, size_t n) {
    if (buffer_.size() + n > WINDOW) flush();
    if (n > WINDOW) {
      writeAll(bytes, n);
      return;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
  }
  void flush() {
    writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  void writeAll(const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const ssize_t wrote = write(fd_, bytes, n);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) die("cannot write the output");
      bytes += wrote;
      n -= static_cast<size_t>(wrote);
    }
  }

  int fd_;
  std::vector<uint8_t> buffer_;
};

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

psd::SimdLevel levelNamed(const std::string& name) {
  if (name == "scalar") return psd::SimdLevel::Scalar;
  if (name == "sse2") return psd::SimdLevel::Sse2;
  if (name == "ssse3") return psd::SimdLevel::Ssse3;
  die("unknown level " + name + " (scalar, sse2 or ssse3)");
}

int run(const std::string& path, const std::string& outPath, psd::SimdLevel level) {
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) die(path + ": cannot open");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  WindowReader header(fd, fileSize);

  const uint8_t* h = header.at(0, 26);
  if (h == nullptr || std::memcmp(h, "8BPS", 4) != 0) die(path + ": not a PSD file");
  const uint32_t version = be16(h + 4);
  const uint32_t storedChannels = be16(h + 12);
  const uint64_t height = be32(h + 14);
  const uint64_t width = be32(h + 18);
  const uint32_t depth = be16(h + 22);
  const uint32_t mode = be16(h + 24);
  if (version != 1 && version != 2) die(path + ": unknown version");
  if (depth != 8 && depth != 16) die(path + ": only 8 and 16 bits per sample");
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) die(path + ": unusual size");
  uint32_t colours = 0;
  const char* tuple = nullptr;
  switch (mode) {
    case 1:
      colours = 1;
      tuple = "GRAYSCALE";
      break;
    case 3:
      colours = 3;
      tuple = "RGB";
      break;
    case 4:
      colours = 4;
      tuple = "CMYK";
      break;
    default:
      die(path + ": only grey, RGB and CMYK");
  }
  if (storedChannels < colours) die(path + ": fewer channels than its colour mode has");
  const bool extra = storedChannels > colours && colours != 4;
  const uint32_t channels = colours + (extra ? 1 : 0);
  const std::string tupleType = std::string(tuple) + (extra ? "_ALPHA" : "");

  // The three length-prefixed sections (the layer section's length is 8
  // bytes in a large document), then the compression word.
  uint64_t position = 26;
  for (int section = 0; section < 3; ++section) {
    const bool wide = section == 2 && version == 2;
    const uint8_t* p = header.at(position, wide ? 8 : 4);
    if (p == nullptr) die(path + ": truncated sections");
    const uint64_t length = wide ? (static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4)) : be32(p);
    position += wide ? 8u : 4u;
    if (length > fileSize - position) die(path + ": a section passes the file's end");
    position += length;
  }
  const uint8_t* word = header.at(position, 2);
  if (word == nullptr) die(path + ": no image data");
  const uint32_t compression = be16(word);
  position += 2;
  if (compression > 1) die(path + ": only raw and PackBits image data");

  const size_t sample = depth / 8;
  const size_t rowBytes = static_cast<size_t>(width) * sample;
  const size_t pixelRowBytes = rowBytes * channels;
  std::vector<uint8_t> planes(rowBytes * channels);
  std::vector<const uint8_t*> planePointers;
  for (uint32_t c = 0; c < channels; ++c) planePointers.push_back(planes.data() + c * rowBytes);
  std::vector<uint8_t> pixels(pixelRowBytes);
  const psd::InterleaveFunction interleave =
      channels > 1 ? psd::interleaveFor(static_cast<int32_t>(channels), static_cast<int32_t>(sample), level)
                   : nullptr;
  if (channels > 1 && interleave == nullptr) die(path + ": no interleave for this shape");

  // Channel c's rows: raw, at position + (c * height + r) * rowBytes;
  // packed, behind every stored channel's byte-count table, each channel's
  // rows behind the rows of the channels before it.
  const uint64_t countBytes = version == 2 ? 4 : 2;
  std::vector<uint32_t> counts;
  std::vector<uint64_t> cursor(channels);
  if (compression == 1) {
    const uint64_t tableBytes = countBytes * height * storedChannels;
    if (tableBytes > fileSize - position) die(path + ": the byte-count tables pass the file's end");
    counts.resize(static_cast<size_t>(height) * channels);
    uint64_t data = position + tableBytes;
    for (uint32_t c = 0; c < channels; ++c) {
      cursor[c] = data;
      for (uint64_t r = 0; r < height; ++r) {
        const uint8_t* p = header.at(position + countBytes * (c * height + r), countBytes);
        if (p == nullptr) die(path + ": truncated byte-count table");
        const uint32_t n = countBytes == 4 ? be32(p) : be16(p);
        counts[static_cast<size_t>(c * height + r)] = n;
        data += n;
      }
    }
  } else {
    if (static_cast<uint64_t>(rowBytes) * height * channels > fileSize - position) die(path + ": truncated");
    for (uint32_t c = 0; c < channels; ++c) cursor[c] = position + c * height * rowBytes;
  }
  std::vector<WindowReader> readers(channels, WindowReader(fd, fileSize));

  const int out = outPath == "-" ? STDOUT_FILENO : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die(outPath + ": cannot create");
  {
    Output output(out);
    const std::string head = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                             "\nDEPTH " + std::to_string(channels) + "\nMAXVAL " +
                             (depth == 16 ? "65535" : "255") + "\nTUPLTYPE " + tupleType + "\nENDHDR\n";
    output.put(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    for (uint64_t r = 0; r < height; ++r) {
      for (uint32_t c = 0; c < channels; ++c) {
        uint8_t* plane = planes.data() + c * rowBytes;
        if (compression == 1) {
          const uint32_t n = counts[static_cast<size_t>(c * height + r)];
          const uint8_t* packed = readers[c].at(cursor[c], n);
          if (packed == nullptr) die(path + ": packed rows pass the file's end");
          psd::packBitsExpand(packed, n, plane, static_cast<uint32_t>(rowBytes), 1);
          cursor[c] += n;
        } else {
          const uint8_t* raw = readers[c].at(cursor[c], rowBytes);
          if (raw == nullptr) die(path + ": raw rows pass the file's end");
          std::memcpy(plane, raw, rowBytes);
          cursor[c] += rowBytes;
        }
      }
      if (interleave != nullptr) {
        interleave(pixels.data(), planePointers.data(), static_cast<uint32_t>(width));
        output.put(pixels.data(), pixelRowBytes);
      } else {
        output.put(planes.data(), rowBytes);
      }
    }
  }
  if (out != STDOUT_FILENO && close(out) != 0) die(outPath + ": cannot write");
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  psd::SimdLevel level = psd::cpuSimdLevel();
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--level" && i + 1 < argc) {
      level = std::min(levelNamed(argv[++i]), level);
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: composite_floor_bench [--level scalar|sse2|ssse3] FILE.psd [OUT.pam | -]\n");
      return 0;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::fprintf(stderr, "usage: composite_floor_bench [--level scalar|sse2|ssse3] FILE.psd [OUT.pam | -]\n");
    return 2;
  }
  return run(positional[0], positional.size() == 2 ? positional[1] : "-", level);
}
