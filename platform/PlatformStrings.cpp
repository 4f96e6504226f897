// Bounded string routines: our own, identical on every system, so that the
// module's name handling does not depend on a runtime's handler for bad
// arguments.
#include "platform/PlatformStrings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace platform {

int wcscpy_s(char16_t* destination, size_t destinationSize, const char16_t* source) {
  if (destination == nullptr || destinationSize == 0) return EINVAL;
  if (source == nullptr) {
    destination[0] = 0;
    return EINVAL;
  }
  for (size_t i = 0; i < destinationSize; ++i) {
    destination[i] = source[i];
    if (source[i] == 0) return 0;
  }
  // No terminator within destinationSize characters: nothing is kept, so a
  // cut name can never be taken for another one.
  destination[0] = 0;
  return ERANGE;
}

int wcsncat_s(char16_t* destination, size_t destinationSize, const char16_t* source, size_t count) {
  if (count == 0 && destination == nullptr && destinationSize == 0) return 0;
  if (destination == nullptr || destinationSize == 0) return EINVAL;
  size_t length = 0;
  while (length < destinationSize && destination[length] != 0) ++length;
  if (length == destinationSize) {
    // The destination holds no string to append to.
    destination[0] = 0;
    return EINVAL;
  }
  if (source == nullptr) {
    if (count == 0) return 0;
    destination[0] = 0;
    return EINVAL;
  }
  size_t i = 0;
  while (i < count && source[i] != 0) {
    if (length + i + 1 >= destinationSize) {
      // No room for this character and the terminator.
      if (count == TRUNCATE) {
        destination[length + i] = 0;
        return TRUNCATED;
      }
      destination[0] = 0;
      return ERANGE;
    }
    destination[length + i] = source[i];
    ++i;
  }
  destination[length + i] = 0;
  return 0;
}

int wcstombs_s(size_t* converted, char* destination, size_t destinationSize, const char16_t* source,
               size_t count) {
  if (converted != nullptr) *converted = 0;
  // A buffer without a size, or a size without a buffer: nothing can be
  // written.
  if ((destination == nullptr) != (destinationSize == 0)) return EINVAL;
  if (destination != nullptr) destination[0] = 0;
  if (source == nullptr) return EINVAL;

  if (destination == nullptr) {
    // Measuring: the whole string, whatever count says.
    size_t length = 0;
    for (; source[length] != 0; ++length) {
      if (source[length] > 0xFF) return EILSEQ;
    }
    if (converted != nullptr) *converted = length + 1;
    return 0;
  }

  const size_t limit = count < destinationSize ? count : destinationSize;
  size_t length = 0;
  for (; length < limit && source[length] != 0; ++length) {
    if (source[length] > 0xFF) {
      destination[0] = 0;
      return EILSEQ;
    }
    destination[length] = static_cast<char>(static_cast<unsigned char>(source[length]));
  }
  int result = 0;
  size_t stored = length + 1;
  if (stored > destinationSize) {
    if (count != TRUNCATE) {
      destination[0] = 0;
      return ERANGE;
    }
    stored = destinationSize;
    result = TRUNCATED;
  }
  destination[stored - 1] = 0;
  if (converted != nullptr) *converted = stored;
  return result;
}

// Variadic as the system call it stands in for.
int sprintf_s(char* buffer, size_t bufferSize, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  if (buffer == nullptr || bufferSize == 0) return -1;
  buffer[0] = 0;
  if (format == nullptr) return -1;
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(buffer, bufferSize, format, arguments);
  va_end(arguments);
  if (written < 0 || static_cast<size_t>(written) >= bufferSize) {
    buffer[0] = 0;
    return -1;
  }
  return written;
}

}  // namespace platform
