// UTF-16 and UTF-8 conversions of the POSIX layer; see platform/posix/PosixText.h.
#include "platform/posix/PosixText.h"

#include "platform/Utf.h"

namespace platform::posix {

// UTF-16 to UTF-8; false on a lone surrogate.
bool toUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (utf::isHighSurrogate(c)) {
      if (i + 1 >= in.size() || !utf::isLowSurrogate(in[i + 1])) return false;
      c = utf::combineSurrogates(c, in[++i]);
    } else if (utf::isLowSurrogate(c)) {
      return false;
    }
    utf::appendUtf8(out, c);
  }
  return true;
}

// UTF-8 to UTF-16; false on anything that is not well-formed UTF-8.
bool toUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    char32_t c = 0;
    const size_t length = utf::decodeUtf8(in, i, &c);
    if (length == 0) return false;
    utf::appendUtf16(out, c);
    i += length;
  }
  return true;
}

}  // namespace platform::posix
