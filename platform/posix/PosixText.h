// UTF-16 and UTF-8 conversions for the POSIX layer: the module's names are
// UTF-16, POSIX paths UTF-8.
#pragma once

#include <string>

namespace platform::posix {

// False on a lone surrogate.
bool toUtf8(const std::u16string& in, std::string* out);
// False on anything that is not well-formed UTF-8.
bool toUtf16(const std::string& in, std::u16string* out);

}  // namespace platform::posix
