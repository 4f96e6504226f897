// PsdHeader: 26 bytes, then three sections skipped by their lengths to the
// compression word. Every length is bounded by the file's size.
#include "tools/psdfilter/PsdHeader.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t HEADER_BYTES = 26;

bool readAt(int fd, uint64_t offset, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// The image resources from start to end: resource 1057's hasRealMergedData
// byte (behind its 4-byte version), true where there is none.
bool realMergedData(int fd, uint64_t start, uint64_t end) {
  uint64_t at = start;
  while (at + 12 <= end) {
    uint8_t head[7];
    if (!readAt(fd, at, head, sizeof head) || head[0] != '8' || head[1] != 'B') return true;
    const uint64_t data = at + 6 + (head[6] % 2 == 0 ? head[6] + 2u : head[6] + 1u) + 4;
    uint8_t size[4];
    if (data > end || !readAt(fd, data - 4, size, sizeof size)) return true;
    const uint64_t length = be32(size);
    if (be16(head + 4) == 1057) {
      uint8_t flag = 1;
      return length <= 4 || data + 5 > end || !readAt(fd, data + 4, &flag, 1) || flag != 0;
    }
    at = data + length + length % 2;
  }
  return true;
}

}  // namespace

PsdHeader readPsdHeader(int fd) {
  PsdHeader header;
  uint8_t bytes[HEADER_BYTES];
  if (!readAt(fd, 0, bytes, sizeof bytes)) return header;
  header.complete = true;
  header.signatureOk = bytes[0] == '8' && bytes[1] == 'B' && bytes[2] == 'P' && bytes[3] == 'S';
  header.version = static_cast<int>(be16(bytes + 4));
  header.channels = static_cast<int>(be16(bytes + 12));
  header.height = be32(bytes + 14);
  header.width = be32(bytes + 18);
  header.depth = static_cast<int>(be16(bytes + 22));
  header.colorMode = static_cast<int>(be16(bytes + 24));
  if (!header.signatureOk || (header.version != 1 && header.version != 2)) return header;

  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return header;
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  // Colour-mode data and image resources have 4-byte lengths; the layer and
  // mask section's is 8 bytes in large documents (version 2).
  uint64_t position = HEADER_BYTES;
  for (int section = 0; section < 3; ++section) {
    const size_t lengthBytes = section == 2 && header.version == 2 ? 8 : 4;
    uint8_t length[8];
    if (!readAt(fd, position, length, lengthBytes)) return header;
    const uint64_t value =
        lengthBytes == 8 ? (uint64_t{be32(length)} << 32) | be32(length + 4) : be32(length);
    position += lengthBytes;
    if (value > fileSize - position) return header;  // position <= fileSize after a successful read
    if (section == 1) header.hasRealMergedData = realMergedData(fd, position, position + value);
    position += value;
  }
  uint8_t word[2];
  if (readAt(fd, position, word, sizeof word)) header.compression = static_cast<int>(be16(word));
  return header;
}

std::string colorModeName(int mode) {
  switch (mode) {
    case 0:
      return "bitmap";
    case 1:
      return "grayscale";
    case 2:
      return "indexed";
    case 3:
      return "RGB";
    case 4:
      return "CMYK";
    case 7:
      return "multichannel";
    case 8:
      return "duotone";
    case 9:
      return "Lab";
    default:
      return std::to_string(mode);
  }
}
