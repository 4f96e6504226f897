// Placement loops, one instance per pixel step, and the interleaving of
// whole pixels: scalar everywhere, SSE2 and SSSE3 on x86 in functions built
// for those instruction sets (the rest of the module keeps the baseline
// flags), chosen by what the processor reports.
#include "Common/Psd/Placement.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// The per-function target attribute and cpuid.h belong to GCC and Clang, so any other compiler
// gets the scalar code even on x86. The macro is defined in both branches because the code tests
// its value with #if.
#define PSD_X86_SIMD 1
#include <cpuid.h>
#include <emmintrin.h>
#include <tmmintrin.h>
#else
#define PSD_X86_SIMD 0
#endif

namespace psd {
namespace {

template <int32_t STEP>
void spreadBytes(uint8_t* destination, const uint8_t* source, uint32_t count) {
  // The index is widened before the multiplication: in 32 bits, i * STEP would wrap for large
  // counts, at step 4 from i = 2^30 on.
  for (uint32_t i = 0; i < count; ++i) destination[static_cast<uint64_t>(i) * STEP] = source[i];
}

// At step 1 there are no gaps to preserve, so this instance is a plain contiguous copy.
template <>
void spreadBytes<1>(uint8_t* destination, const uint8_t* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) destination[i] = source[i];
}

// A sample's two bytes move as one 16-bit copy (their order unchanged).
template <int32_t STEP>
void spreadSixteen(uint8_t* destination, const uint8_t* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Copying with memcpy lets both addresses be odd, as they are at steps such as 3 or 5. STEP
    // must be at least 2, or each sample would overwrite half of the one before.
    std::memcpy(destination + static_cast<uint64_t>(i) * STEP, source + 2 * static_cast<uint64_t>(i), 2);
  }
}

// ---------------------------------------------------------------------------
// Interleaving
// ---------------------------------------------------------------------------

template <int32_t CHANNELS, int32_t SAMPLE>
void interleaveScalar(uint8_t* destination, const uint8_t* const* planes, uint32_t count) {
  // Works plane by plane: plane c starts c samples into the first pixel and then advances by whole
  // pixels. With 3 channels of 2 bytes, sample 4 of plane 1 lands at 2 + 4 * 6 = 26.
  constexpr size_t PIXEL = static_cast<size_t>(CHANNELS) * SAMPLE;
  for (int32_t c = 0; c < CHANNELS; ++c) {
    const uint8_t* plane = planes[c];
    uint8_t* out = destination + static_cast<size_t>(c) * SAMPLE;
    for (size_t i = 0; i < count; ++i) std::memcpy(out + i * PIXEL, plane + i * SAMPLE, SAMPLE);
  }
}

// Pixels from .. count - 1, after a vector loop has stored those before.
template <int32_t CHANNELS, int32_t SAMPLE>
void interleaveRest(uint8_t* destination, const uint8_t* const* planes, uint32_t from, uint32_t count) {
  // Without this return, the unsigned count - from would wrap if from were beyond count; when the
  // two are equal there is simply nothing left.
  if (from >= count) return;
  const uint8_t* rest[static_cast<size_t>(CHANNELS)];
  // Planes and destination move on by the same number of pixels, so the scalar loop can count from
  // 0 again.
  for (int32_t c = 0; c < CHANNELS; ++c) rest[c] = planes[c] + static_cast<size_t>(from) * SAMPLE;
  interleaveScalar<CHANNELS, SAMPLE>(destination + static_cast<size_t>(from) * CHANNELS * SAMPLE, rest,
                                     count - from);
}

#if PSD_X86_SIMD

// The unaligned forms of load and store are needed because rows and pixel offsets carry no 16-byte
// alignment guarantee.
__attribute__((target("sse2"))) inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2"))) inline void store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Writes only the low 8 bytes of v; callers shift the upper half down first to store it.
__attribute__((target("sse2"))) inline void store8(uint8_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// Two or four planes of bytes, or two of 16-bit samples: 16 bytes of each
// plane a step, woven by unpacking.
__attribute__((target("sse2"))) void interleaveTwoBytesSse2(uint8_t* destination,
                                                            const uint8_t* const* planes, uint32_t count) {
  uint32_t i = 0;
  // Only full groups of 16 pixels are taken: with count 35 the loop runs at 0 and 16, and the
  // scalar rest stores pixels 32 to 34.
  for (; i + 16 <= count; i += 16) {
    const __m128i a = load16(planes[0] + i);
    const __m128i b = load16(planes[1] + i);
    uint8_t* out = destination + 2 * static_cast<size_t>(i);
    // The low unpack gives a0 b0 .. a7 b7 and the high one a8 b8 .. a15 b15, together 32 bytes in
    // pixel order.
    store16(out, _mm_unpacklo_epi8(a, b));
    store16(out + 16, _mm_unpackhi_epi8(a, b));
  }
  interleaveRest<2, 1>(destination, planes, i, count);
}

__attribute__((target("sse2"))) void interleaveFourBytesSse2(uint8_t* destination,
                                                             const uint8_t* const* planes, uint32_t count) {
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i r = load16(planes[0] + i);
    const __m128i g = load16(planes[1] + i);
    const __m128i b = load16(planes[2] + i);
    const __m128i a = load16(planes[3] + i);
    // Weaves in two stages: bytes into r g and b a pairs, then those pairs as 16-bit units into r
    // g b a. The four stores below hold pixels 0-3, 4-7, 8-11 and 12-15, in that order.
    const __m128i rgLow = _mm_unpacklo_epi8(r, g);
    const __m128i rgHigh = _mm_unpackhi_epi8(r, g);
    const __m128i baLow = _mm_unpacklo_epi8(b, a);
    const __m128i baHigh = _mm_unpackhi_epi8(b, a);
    uint8_t* out = destination + 4 * static_cast<size_t>(i);
    store16(out, _mm_unpacklo_epi16(rgLow, baLow));
    store16(out + 16, _mm_unpackhi_epi16(rgLow, baLow));
    store16(out + 32, _mm_unpacklo_epi16(rgHigh, baHigh));
    store16(out + 48, _mm_unpackhi_epi16(rgHigh, baHigh));
  }
  interleaveRest<4, 1>(destination, planes, i, count);
}

__attribute__((target("sse2"))) void interleaveTwoSixteenSse2(uint8_t* destination,
                                                              const uint8_t* const* planes, uint32_t count) {
  uint32_t i = 0;
  // A register holds 8 samples here. Unpacking in 16-bit units keeps the two bytes of a sample
  // together, so their file order survives.
  for (; i + 8 <= count; i += 8) {
    const __m128i a = load16(planes[0] + 2 * static_cast<size_t>(i));
    const __m128i b = load16(planes[1] + 2 * static_cast<size_t>(i));
    uint8_t* out = destination + 4 * static_cast<size_t>(i);
    store16(out, _mm_unpacklo_epi16(a, b));
    store16(out + 16, _mm_unpackhi_epi16(a, b));
  }
  interleaveRest<2, 2>(destination, planes, i, count);
}

// Three planes without a byte shuffle: four-byte pixels with a zero fourth
// byte, then each 8-byte half (two pixels) closed up to 6 bytes by shifts
// and stored with 8-byte stores 6 bytes apart. Each store's last two bytes
// belong to the next pixel, which a later store (or the scalar rest)
// writes, so the loop stops one pixel short of the row's end.
__attribute__((target("sse2"))) inline void storeSixOfEight(uint8_t* out, __m128i pixels) {
  // In each 8-byte half, this keeps the first pixel's three bytes where they are.
  const __m128i low = _mm_and_si128(pixels, _mm_set1_epi64x(0x0000000000FFFFFFLL));
  // The shift moves the second pixel from bytes 4-6 to 3-5, over the zero fourth byte of the
  // first; the mask clears everything else.
  const __m128i high = _mm_and_si128(_mm_srli_epi64(pixels, 8), _mm_set1_epi64x(0x0000FFFFFF000000LL));
  const __m128i closed = _mm_or_si128(low, high);
  // The stores cover bytes 0-7 and 6-13, so the second must follow the first to replace its two
  // zero bytes. In total 14 bytes are touched, of which 12 are pixels.
  store8(out, closed);
  store8(out + 6, _mm_srli_si128(closed, 8));
}

__attribute__((target("sse2"))) void interleaveThreeBytesSse2(uint8_t* destination,
                                                              const uint8_t* const* planes, uint32_t count) {
  const __m128i zero = _mm_setzero_si128();
  uint32_t i = 0;
  // One step fills 48 bytes of pixels but touches 50, so a 17th pixel must exist to take the
  // excess. With count 17 the loop runs once and the scalar rest then overwrites bytes 48 and 49;
  // with count 16 everything is scalar.
  for (; i + 17 <= count; i += 16) {
    const __m128i r = load16(planes[0] + i);
    const __m128i g = load16(planes[1] + i);
    const __m128i b = load16(planes[2] + i);
    const __m128i rgLow = _mm_unpacklo_epi8(r, g);
    const __m128i rgHigh = _mm_unpackhi_epi8(r, g);
    const __m128i bzLow = _mm_unpacklo_epi8(b, zero);
    const __m128i bzHigh = _mm_unpackhi_epi8(b, zero);
    uint8_t* out = destination + 3 * static_cast<size_t>(i);
    // These calls must run in ascending address order, since each one repairs the two bytes the
    // previous one spilled.
    storeSixOfEight(out, _mm_unpacklo_epi16(rgLow, bzLow));
    storeSixOfEight(out + 12, _mm_unpackhi_epi16(rgLow, bzLow));
    storeSixOfEight(out + 24, _mm_unpacklo_epi16(rgHigh, bzHigh));
    storeSixOfEight(out + 36, _mm_unpackhi_epi16(rgHigh, bzHigh));
  }
  interleaveRest<3, 1>(destination, planes, i, count);
}

// Three planes of 16-bit samples: eight-byte pixels (red, green, blue,
// zero), each stored with an 8-byte store 6 bytes after the previous one.
__attribute__((target("sse2"))) void interleaveThreeSixteenSse2(uint8_t* destination,
                                                                const uint8_t* const* planes,
                                                                uint32_t count) {
  const __m128i zero = _mm_setzero_si128();
  uint32_t i = 0;
  // As with bytes, 8 pixels fill 48 bytes while the last store ends at byte 49, so a ninth pixel
  // has to follow.
  for (; i + 9 <= count; i += 8) {
    const __m128i r = load16(planes[0] + 2 * static_cast<size_t>(i));
    const __m128i g = load16(planes[1] + 2 * static_cast<size_t>(i));
    const __m128i b = load16(planes[2] + 2 * static_cast<size_t>(i));
    const __m128i rgLow = _mm_unpacklo_epi16(r, g);
    const __m128i rgHigh = _mm_unpackhi_epi16(r, g);
    const __m128i bzLow = _mm_unpacklo_epi16(b, zero);
    const __m128i bzHigh = _mm_unpackhi_epi16(b, zero);
    // Joining 32-bit r g and b 0 pairs gives two complete 8-byte pixels per register.
    const __m128i pixels[4] = {_mm_unpacklo_epi32(rgLow, bzLow), _mm_unpackhi_epi32(rgLow, bzLow),
                               _mm_unpacklo_epi32(rgHigh, bzHigh), _mm_unpackhi_epi32(rgHigh, bzHigh)};
    uint8_t* out = destination + 6 * static_cast<size_t>(i);
    // Pixels go out at 0, 6, 12 and so on up to 42; each store covers the zero sample left by the
    // one before.
    for (int k = 0; k < 4; ++k) {
      store8(out + 12 * k, pixels[k]);
      store8(out + 12 * k + 6, _mm_srli_si128(pixels[k], 8));
    }
  }
  interleaveRest<3, 2>(destination, planes, i, count);
}

// The byte shuffles of three planes: output block o (bytes 16 o .. 16 o + 15
// of 48) takes from plane c the bytes mask[o][c] names (0x80: none).
struct ShuffleMasks {
  // Signed bytes suit the shuffle instruction, which writes zero wherever the top bit of a mask
  // byte is set; -128 is the 0x80 pattern.
  int8_t bytes[3][3][16];
};

// Derives the masks from the pixel layout at compile time, so one rule serves both sample sizes.
constexpr ShuffleMasks threePlaneMasks(int32_t sample) {
  ShuffleMasks m{};
  const int32_t pixel = 3 * sample;
  for (int32_t o = 0; o < 3; ++o) {
    for (int32_t k = 0; k < 16; ++k) {
      const int32_t at = 16 * o + k;
      const int32_t plane = at % pixel / sample;
      for (int32_t c = 0; c < 3; ++c) {
        // For sample 2, o = 1 and k = 4, at is 20: 20 % 6 / 2 selects plane 1, and 20 / 6 * 2 + 20
        // % 2 selects its byte 6, the first byte of pixel 3's green. Indices stay within 0..15 for
        // both sizes.
        m.bytes[o][c][k] = static_cast<int8_t>(c == plane ? at / pixel * sample + at % sample : -128);
      }
    }
  }
  return m;
}

constexpr ShuffleMasks THREE_BYTE_MASKS = threePlaneMasks(1);
constexpr ShuffleMasks THREE_SIXTEEN_MASKS = threePlaneMasks(2);

// 16 bytes of each of three planes (16 pixels of bytes, 8 of 16-bit
// samples) to 48 bytes of pixels, three shuffles and two ors per block.
template <int32_t SAMPLE>
__attribute__((target("ssse3"))) void interleaveThreeSsse3(uint8_t* destination, const uint8_t* const* planes,
                                                           uint32_t count) {
  const ShuffleMasks& masks = SAMPLE == 1 ? THREE_BYTE_MASKS : THREE_SIXTEEN_MASKS;
  __m128i mask[3][3];
  for (int o = 0; o < 3; ++o) {
    for (int c = 0; c < 3; ++c)
      mask[o][c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks.bytes[o][c]));
  }
  constexpr uint32_t PIXELS = 16 / SAMPLE;
  uint32_t i = 0;
  // No spare pixel is needed here: the three 16-byte stores end exactly at byte 48, so count 16 is
  // done entirely by vectors when SAMPLE is 1.
  for (; i + PIXELS <= count; i += PIXELS) {
    const size_t in = static_cast<size_t>(i) * SAMPLE;
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[0] + in));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[1] + in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[2] + in));
    uint8_t* out = destination + 3 * in;
    for (int o = 0; o < 3; ++o) {
      // Each output byte is non-zero in at most one of the three shuffles, so the ors merge them
      // without mixing planes.
      const __m128i v =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mask[o][0]), _mm_shuffle_epi8(g, mask[o][1])),
                       _mm_shuffle_epi8(b, mask[o][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * o), v);
    }
  }
  interleaveRest<3, SAMPLE>(destination, planes, i, count);
}

#endif  // PSD_X86_SIMD

}  // namespace

SimdLevel cpuSimdLevel() {
#if PSD_X86_SIMD
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A zero result means the processor does not offer this cpuid leaf, so no feature bits can be
  // read.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return SimdLevel::Scalar;
  const bool sse2 = (d & bit_SSE2) != 0;
  // SSSE3 is reported only together with SSE2, because the SSSE3 interleave also uses SSE2 loads,
  // stores and ors.
  if (sse2 && (c & bit_SSSE3) != 0) return SimdLevel::Ssse3;
  if (sse2) return SimdLevel::Sse2;
#endif
  return SimdLevel::Scalar;
}

InterleaveFunction interleaveFor(int32_t channels, int32_t sampleBytes, SimdLevel level) {
#if PSD_X86_SIMD
  // True for Ssse3 as well, so shapes without an SSSE3 version still get their SSE2 one. The level
  // is not checked against the processor: a caller must not pass more than cpuSimdLevel reports.
  const bool sse2 = level != SimdLevel::Scalar;
  const bool ssse3 = level == SimdLevel::Ssse3;
#else
  static_cast<void>(level);
#endif
  if (sampleBytes == 1) {
    switch (channels) {
      case 2:
#if PSD_X86_SIMD
        if (sse2) return &interleaveTwoBytesSse2;
#endif
        return &interleaveScalar<2, 1>;
      case 3:
#if PSD_X86_SIMD
        // Tested before sse2, which is also true at this level and would otherwise hide the
        // shuffle version.
        if (ssse3) return &interleaveThreeSsse3<1>;
        if (sse2) return &interleaveThreeBytesSse2;
#endif
        return &interleaveScalar<3, 1>;
      case 4:
#if PSD_X86_SIMD
        if (sse2) return &interleaveFourBytesSse2;
#endif
        return &interleaveScalar<4, 1>;
      case 5:
        // Five planes have no vector version, so the level makes no difference.
        return &interleaveScalar<5, 1>;
      default:
        return nullptr;
    }
  }
  if (sampleBytes == 2) {
    switch (channels) {
      case 2:
#if PSD_X86_SIMD
        if (sse2) return &interleaveTwoSixteenSse2;
#endif
        return &interleaveScalar<2, 2>;
      case 3:
#if PSD_X86_SIMD
        if (ssse3) return &interleaveThreeSsse3<2>;
        if (sse2) return &interleaveThreeSixteenSse2;
#endif
        return &interleaveScalar<3, 2>;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Turns a run-time step into an instance with a constant stride; steps outside 1 to 7 give
// nullptr, which must be checked before calling.
SpreadFunction spreadBytesFor(int32_t step) {
  switch (step) {
    case 1:
      return &spreadBytes<1>;
    case 2:
      return &spreadBytes<2>;
    case 3:
      return &spreadBytes<3>;
    case 4:
      return &spreadBytes<4>;
    case 5:
      return &spreadBytes<5>;
    case 6:
      return &spreadBytes<6>;
    case 7:
      return &spreadBytes<7>;
    default:
      return nullptr;
  }
}

// Starts at 2, since two-byte samples one byte apart would overlap.
SpreadFunction spreadSixteenFor(int32_t step) {
  switch (step) {
    case 2:
      return &spreadSixteen<2>;
    case 3:
      return &spreadSixteen<3>;
    case 4:
      return &spreadSixteen<4>;
    case 5:
      return &spreadSixteen<5>;
    case 6:
      return &spreadSixteen<6>;
    case 7:
      return &spreadSixteen<7>;
    default:
      return nullptr;
  }
}

void reduceSixteen(const uint8_t* source, uint32_t count, uint8_t* destination) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = (static_cast<uint32_t>(source[2 * static_cast<uint64_t>(i)]) << 8) |
                       source[2 * static_cast<uint64_t>(i) + 1];
    // The product is at most 65535 * 255 = 16711425, which fits in 32 bits. As 65535 is 257 * 255,
    // this equals v / 257: 0x8000 gives 127. Both source bytes are read before the store, so
    // destination may equal source.
    destination[i] = static_cast<uint8_t>(v * 255 / 65535);
  }
}

void invertBytes(uint8_t* bytes, uint32_t count) {
  // Works in place, and a second call restores the original bytes.
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(255 - bytes[i]);
}

}  // namespace psd
