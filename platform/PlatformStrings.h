// Bounded string routines with the C runtime's names and argument lists,
// over UTF-16 wide strings. They behave as the runtime's do, except that a
// bad argument is reported by the result alone (no handler is invoked and
// nothing aborts). Results are errno values: 0, EINVAL, ERANGE, EILSEQ or
// TRUNCATED.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// As a count: copy or convert as much as fits, and report TRUNCATED when
// something was cut.
constexpr size_t TRUNCATE = static_cast<size_t>(-1);
// The result of a call that cut its output as TRUNCATE allowed it.
constexpr int TRUNCATED = 80;

// Copies source with its terminator into destination (destinationSize
// characters). Too long: destination becomes empty, ERANGE. Reads at most
// destinationSize characters of source.
int wcscpy_s(char16_t* destination, size_t destinationSize, const char16_t* source);

// Appends at most count characters of source (fewer when its terminator
// comes first) to the string in destination (destinationSize characters),
// always terminating it. Does not fit: destination becomes empty, ERANGE, or
// with count TRUNCATE as much as fits and TRUNCATED.
int wcsncat_s(char16_t* destination, size_t destinationSize, const char16_t* source, size_t count);

// Converts source to bytes as the C runtime's default locale does: each unit
// up to 0xFF becomes that byte, any other refuses the conversion (EILSEQ,
// destination empty, *converted 0). Converts at most count bytes (fewer when
// the terminator comes first) and terminates them; *converted is the number
// of bytes stored with the terminator. With a null destination and size 0 it
// only measures: *converted is the size the whole conversion needs.
int wcstombs_s(size_t* converted, char* destination, size_t destinationSize, const char16_t* source,
               size_t count);

// Formats into buffer (bufferSize bytes, terminator included) and gives the
// number of characters written without the terminator; -1 with an empty
// buffer when the output does not fit or an argument is bad.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int sprintf_s(char* buffer, size_t bufferSize, const char* format, ...);

}  // namespace platform
