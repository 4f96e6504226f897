// The placement loops of the composite loader: one channel row of the file
// spread into the pixel row at the pixel step, specialised by step so that
// the inner loop has a constant stride.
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

// count 16-bit samples, most significant byte first, to bytes: v * 255 / 65535
// with the remainder dropped (0 to 256 give 0, 257 gives 1, only 65535 gives 255).
void reduceSixteen(const uint8_t* source, uint32_t count, uint8_t* destination);

// Every byte v of count bytes becomes 255 - v.
void invertBytes(uint8_t* bytes, uint32_t count);

}  // namespace psd
