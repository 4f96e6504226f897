// One channel of 3-byte pixels gathered to the front of its row: scalar
// everywhere, SSSE3 on x86 in a function built for that instruction set,
// chosen by what the processor reports.
#include "Common/Psd/ChannelGather.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define PSD_GATHER_SSSE3 1
#include <tmmintrin.h>
#else
#define PSD_GATHER_SSSE3 0
#endif

namespace psd {
namespace {

// Eight samples are loaded before they are stored; each store lies below
// every byte still to be read.
void gatherThreeScalar(uint8_t* row, int32_t channel, uint32_t width) {
  const uint8_t* in = row + channel;
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    uint8_t group[8];
    for (uint32_t k = 0; k < 8; ++k) group[k] = in[3 * (i + k)];
    std::memcpy(row + i, group, sizeof group);
  }
  for (; i < width; ++i) row[i] = in[3 * i];
}

#if PSD_GATHER_SSSE3

// For each channel, three shuffles that pick sample k of 16 pixels out of
// the 48 bytes holding them: block b's mask names byte (channel + 3k) - 16b
// where that byte lies in block b, and -128 (a zero) elsewhere.
struct GatherMasks {
  int8_t bytes[3][3][16];
};

constexpr GatherMasks gatherMasks() {
  GatherMasks m{};
  for (int32_t c = 0; c < 3; ++c) {
    for (int32_t b = 0; b < 3; ++b) {
      for (int32_t k = 0; k < 16; ++k) {
        const int32_t at = c + 3 * k;
        m.bytes[c][b][k] = static_cast<int8_t>(at / 16 == b ? at % 16 : -128);
      }
    }
  }
  return m;
}

constexpr GatherMasks GATHER_MASKS = gatherMasks();

// 16 pixels a block: three loads, three shuffles, two ors, one store. The
// store covers bytes i to i + 15, below the next block's first read at
// 3 * (i + 16).
__attribute__((target("ssse3"))) void gatherThreeSsse3(uint8_t* row, int32_t channel, uint32_t width) {
  const int8_t(*masks)[16] = GATHER_MASKS.bytes[channel];
  const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[0]));
  const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[1]));
  const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[2]));
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16) {
    const uint8_t* in = row + 3 * static_cast<size_t>(i);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i v =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m0), _mm_shuffle_epi8(b, m1)), _mm_shuffle_epi8(c, m2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
  }
  const uint8_t* in = row + channel;
  for (; i < width; ++i) row[i] = in[3 * static_cast<size_t>(i)];
}

#endif  // PSD_GATHER_SSSE3

}  // namespace

GatherFunction gatherThreeFor(SimdLevel level) {
#if PSD_GATHER_SSSE3
  if (level == SimdLevel::Ssse3) return &gatherThreeSsse3;
#else
  static_cast<void>(level);
#endif
  return &gatherThreeScalar;
}

}  // namespace psd
