// The placement loops of the composite loader: one channel row of the file
// spread into the pixel row at the pixel step, specialised by step so that
// the inner loop has a constant stride; and the interleaving of whole pixels
// from the rows of every channel at once, with SIMD where the processor has
// it.
#pragma once

#include <cstdint>

namespace psd {

// Stores count items of source at destination, destination + step, ...; the
// bytes between them are left as they are.
using SpreadFunction = void (*)(uint8_t* destination, const uint8_t* source, uint32_t count);

// Byte i of source to destination[i * step].
SpreadFunction spreadBytesFor(int32_t step);
// The 2-byte sample i of source (its bytes in file order) to
// destination[i * step] and destination[i * step + 1].
SpreadFunction spreadSixteenFor(int32_t step);

// The vector instructions an interleave may use. The loader asks the
// processor (cpuSimdLevel) for every load and keeps the answer only for that
// load; a lower level can always be asked for, and gives the same bytes.
enum class SimdLevel : int32_t {
  Scalar,
  Sse2,
  Ssse3,
};

// The highest level this processor runs (Scalar on other architectures).
// Asks the processor itself each time: the module keeps no state.
SimdLevel cpuSimdLevel();

// Stores pixel i of count pixels at destination + i * pixelBytes, where
// pixelBytes = channels * sampleBytes: sample i of planes[0] first, then of
// planes[1] and so on, each sample's bytes in their order. Every byte of the
// count pixels is written and nothing beyond them.
using InterleaveFunction = void (*)(uint8_t* destination, const uint8_t* const* planes, uint32_t count);

// The interleave of channels planes of sampleBytes-byte samples (1: 2 to 5
// channels; 2: 2 or 3 channels) with the instructions of level at most, or
// nullptr for any other shape.
InterleaveFunction interleaveFor(int32_t channels, int32_t sampleBytes, SimdLevel level);

// count 16-bit samples, most significant byte first, to bytes: v * 255 / 65535
// with the remainder dropped (0 to 256 give 0, 257 gives 1, only 65535 gives 255).
void reduceSixteen(const uint8_t* source, uint32_t count, uint8_t* destination);

// Every byte v of count bytes becomes 255 - v.
void invertBytes(uint8_t* bytes, uint32_t count);

}  // namespace psd
