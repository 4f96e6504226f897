// The PackBits target's body (see fuzz/Targets.h): the expander against a
// sample-by-sample expansion, and the packer's round trip.
//
// The packed bytes sit in a heap block of exactly their length and the
// output in a block of exactly the samples' span, so any read or write
// outside shows under AddressSanitizer; the bytes between the samples must
// keep their guard pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Format/PackBits.h"
#include "Common/Support/Sizes.h"
#include "fuzz/Targets.h"
#include "tests/support/ReferencePackBits.h"

namespace psdfuzz {
namespace {

constexpr uint8_t kGuard = 0xA5;

std::string checkExpand(const uint8_t* data, size_t size) {
  if (size < 3) return "";
  const size_t step = 1 + data[0] % 7;
  const size_t packedLength = size - 3;
  // At most a little more than the packed bytes could yield (129 samples for
  // two bytes), so that time goes to packets rather than to long zero fills.
  const size_t expected = ((static_cast<size_t>(data[1]) << 8) | data[2]) % (65 * packedLength + 64 + 1);

  // Exactly sized blocks: one byte past either shows as an overflow.
  uint8_t* packed = static_cast<uint8_t*>(std::malloc(packedLength == 0 ? 1 : packedLength));
  if (packedLength != 0) std::memcpy(packed, data + 3, packedLength);
  const size_t span = expected == 0 ? 0 : (expected - 1) * step + 1;
  uint8_t* output = static_cast<uint8_t*>(std::malloc(span == 0 ? 1 : span));
  std::memset(output, kGuard, span == 0 ? 1 : span);
  std::vector<uint8_t> wanted(span == 0 ? 1 : span, kGuard);

  psd::packBitsExpand(packedLength == 0 ? nullptr : packed, static_cast<uint32_t>(packedLength), output,
                      static_cast<uint32_t>(expected), static_cast<int32_t>(step));
  const std::vector<uint8_t> samples = psdtest::expandedSamples(packed, packedLength, expected);
  for (size_t k = 0; k < expected; ++k) wanted[step * k] = samples[k];
  const bool same = std::memcmp(output, wanted.data(), wanted.size()) == 0;
  std::free(output);
  std::free(packed);
  return same ? "" : "expansion differs from the rule; ";
}

// The same bytes as a row: packing must give allowed headers within the
// bound, and expanding must give the row back.
std::string checkPack(const uint8_t* data, size_t size) {
  const size_t length =
      size < static_cast<size_t>(psd::MAX_PACKED_ROW_LENGTH) ? size : psd::MAX_PACKED_ROW_LENGTH;
  uint8_t* packed = static_cast<uint8_t*>(std::malloc(2 * length + 1));
  const int32_t n = psd::packBitsPack(data, static_cast<int32_t>(length), packed);
  if (n < 0 || static_cast<size_t>(n) > length + (length + 126) / 127) {
    std::free(packed);
    return "packed length out of bounds; ";
  }
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    const uint8_t h = packed[i];
    if (h == 0x7F || h == 0x80 || h == 0x81 || h == 0xFF) {
      std::free(packed);
      return "forbidden header; ";
    }
    i += h < 0x80 ? h + 2u : 2u;
    if (i > static_cast<size_t>(n)) {
      std::free(packed);
      return "packet runs past the end; ";
    }
  }
  uint8_t* row = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  psd::packBitsExpand(packed, static_cast<uint32_t>(n), row, static_cast<uint32_t>(length), 1);
  const bool same = length == 0 || std::memcmp(row, data, length) == 0;
  std::free(row);
  std::free(packed);
  return same ? "" : "round trip differs; ";
}

}  // namespace

std::string runPackBitsTarget(const uint8_t* data, size_t size) {
  return checkExpand(data, size) + checkPack(data, size);
}

}  // namespace psdfuzz
