// The interleave of channel planes into whole pixels: at every instruction
// level this processor runs, and with the scalar path forced, every shape
// the loader uses gives sample i of plane c at i * pixel + c * sample for
// widths around every vector block, and no byte outside the pixels changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Common/Psd/Placement.h"

namespace {

using psd::SimdLevel;

struct Shape {
  int32_t channels;
  int32_t sampleBytes;
};

// RGB and RGBA (and CMYK, Lab, grey with transparency) at 8 bits, CMYK with
// transparency, RGB and grey with transparency at 16 bits.
const Shape SHAPES[] = {{2, 1}, {3, 1}, {4, 1}, {5, 1}, {2, 2}, {3, 2}};

const char* levelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return "scalar";
    case SimdLevel::Sse2:
      return "SSE2";
    case SimdLevel::Ssse3:
      return "SSSE3";
  }
  return "?";
}

constexpr size_t GUARD = 32;
constexpr uint8_t GUARD_BYTE = 0xA5;

// The destination with GUARD bytes of GUARD_BYTE before and after the
// pixels, after interleaving width pixels of planes.
std::vector<uint8_t> interleaved(psd::InterleaveFunction f, const std::vector<std::vector<uint8_t>>& planes,
                                 uint32_t width, size_t pixelBytes) {
  std::vector<uint8_t> out(GUARD + width * pixelBytes + GUARD, GUARD_BYTE);
  std::vector<const uint8_t*> pointers;
  for (const auto& p : planes) pointers.push_back(p.data());
  f(out.data() + GUARD, pointers.data(), width);
  return out;
}

TEST(Interleave, EveryLevelGivesTheSamplesInPixelOrderAndTouchesNothingElse) {
  const SimdLevel cpu = psd::cpuSimdLevel();
  std::vector<SimdLevel> levels = {SimdLevel::Scalar};
  if (cpu != SimdLevel::Scalar) levels.push_back(SimdLevel::Sse2);
  if (cpu == SimdLevel::Ssse3) levels.push_back(SimdLevel::Ssse3);
  if (cpu != SimdLevel::Ssse3) std::printf("this processor runs only up to %s\n", levelName(cpu));

  uint32_t seed = 12345;
  for (const Shape& shape : SHAPES) {
    const size_t pixelBytes = static_cast<size_t>(shape.channels) * static_cast<size_t>(shape.sampleBytes);
    const psd::InterleaveFunction scalar =
        psd::interleaveFor(shape.channels, shape.sampleBytes, SimdLevel::Scalar);
    ASSERT_NE(scalar, nullptr);
    for (uint32_t width = 1; width <= 67; ++width) {
      std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(shape.channels));
      for (auto& plane : planes) {
        // Exactly the plane's bytes: a read past them shows under the
        // address sanitizer.
        plane.resize(width * static_cast<size_t>(shape.sampleBytes));
        for (uint8_t& b : plane) {
          seed = seed * 1103515245u + 12345u;
          b = static_cast<uint8_t>(seed >> 16);
        }
      }
      const std::vector<uint8_t> reference = interleaved(scalar, planes, width, pixelBytes);
      for (SimdLevel level : levels) {
        SCOPED_TRACE(std::string(levelName(level)) + ", " + std::to_string(shape.channels) + " channels of " +
                     std::to_string(shape.sampleBytes) + " bytes, width " + std::to_string(width));
        const psd::InterleaveFunction f = psd::interleaveFor(shape.channels, shape.sampleBytes, level);
        ASSERT_NE(f, nullptr);
        const std::vector<uint8_t> out = interleaved(f, planes, width, pixelBytes);
        EXPECT_EQ(out, reference);
        for (size_t k = 0; k < GUARD; ++k) {
          ASSERT_EQ(out[k], GUARD_BYTE) << "before the pixels";
          ASSERT_EQ(out[out.size() - 1 - k], GUARD_BYTE) << "behind the pixels";
        }
        for (uint32_t x = 0; x < width; ++x) {
          for (int32_t c = 0; c < shape.channels; ++c) {
            for (int32_t b = 0; b < shape.sampleBytes; ++b) {
              const size_t sample = static_cast<size_t>(shape.sampleBytes);
              ASSERT_EQ(
                  out[GUARD + x * pixelBytes + static_cast<size_t>(c) * sample + static_cast<size_t>(b)],
                  planes[static_cast<size_t>(c)][x * sample + static_cast<size_t>(b)])
                  << "pixel " << x << " channel " << c << " byte " << b;
            }
          }
        }
      }
    }
  }
}

// The loader places these shapes channel by channel instead.
TEST(Interleave, OtherShapesHaveNone) {
  const Shape others[] = {{1, 1}, {6, 1}, {0, 1}, {-1, 1}, {1, 2}, {4, 2}, {3, 4}, {3, 0}};
  for (const Shape& shape : others) {
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Ssse3}) {
      EXPECT_EQ(psd::interleaveFor(shape.channels, shape.sampleBytes, level), nullptr)
          << shape.channels << " channels of " << shape.sampleBytes << " bytes, " << levelName(level);
    }
  }
}

}  // namespace
