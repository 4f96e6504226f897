// Placement loops, one instance per pixel step.
#include "Common/Psd/Placement.h"

#include <cstring>

namespace psd {
namespace {

template <int32_t STEP>
void spreadBytes(uint8_t* destination, const uint8_t* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) destination[static_cast<uint64_t>(i) * STEP] = source[i];
}

template <>
void spreadBytes<1>(uint8_t* destination, const uint8_t* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) destination[i] = source[i];
}

// A sample's two bytes move as one 16-bit copy (their order unchanged).
template <int32_t STEP>
void spreadSixteen(uint8_t* destination, const uint8_t* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(destination + static_cast<uint64_t>(i) * STEP, source + 2 * static_cast<uint64_t>(i), 2);
  }
}

}  // namespace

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
    destination[i] = static_cast<uint8_t>(v * 255 / 65535);
  }
}

void invertBytes(uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(255 - bytes[i]);
}

}  // namespace psd
