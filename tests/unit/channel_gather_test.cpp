// Taking one channel of 3-byte pixels to the front of the row, in place: at
// every instruction level this processor runs, for widths around every
// vector block and each channel, the first width bytes become the channel's
// samples, the rest of the row keeps its bytes, and nothing past the row is
// read (the row is exactly 3 * width bytes, so a stray read shows under
// AddressSanitizer).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Common/Psd/ChannelGather.h"

namespace {

using psd::SimdLevel;

// The gather done the slow, obvious way: one byte at a time, in rising order.
std::vector<uint8_t> reference(std::vector<uint8_t> row, int32_t channel, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) row[i] = row[channel + 3 * static_cast<size_t>(i)];
  return row;
}

TEST(ChannelGather, EveryLevelMatchesTheByteByByteGather) {
  std::vector<SimdLevel> levels = {SimdLevel::Scalar};
  if (psd::cpuSimdLevel() == SimdLevel::Ssse3) levels.push_back(SimdLevel::Ssse3);

  uint32_t seed = 2024;
  for (const SimdLevel level : levels) {
    const psd::GatherFunction gather = psd::gatherThreeFor(level);
    ASSERT_NE(gather, nullptr);
    for (uint32_t width = 0; width <= 70; ++width) {
      for (int32_t channel = 0; channel < 3; ++channel) {
        std::vector<uint8_t> row(3 * static_cast<size_t>(width));
        for (uint8_t& b : row) {
          seed = seed * 1103515245u + 12345u;
          b = static_cast<uint8_t>(seed >> 16);
        }
        const std::vector<uint8_t> expected = reference(row, channel, width);
        gather(row.data(), channel, width);
        EXPECT_EQ(row, expected) << "level " << static_cast<int>(level) << ", width " << width << ", channel "
                                 << channel;
      }
    }
  }
}

}  // namespace
