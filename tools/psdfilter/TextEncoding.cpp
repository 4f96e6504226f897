// UTF-8 and UTF-16, with a lossless escape for bytes that are not UTF-8.
#include "tools/psdfilter/TextEncoding.h"

#include <cstdint>

#include "platform/Utf.h"

namespace {

// Converts text between UTF-8 and UTF-16 one code point at a time, keeping no state between calls.
// Both directions share the escape base below, so an undecodable byte survives a round trip only
// when both calls pass ByteEscape. Under Replace it ends as U+FFFD and cannot be recovered.
constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char16_t ESCAPE_BASE = 0xDC00;  // byte b (0x80..0xFF) escapes to 0xDC00 + b

}  // namespace

std::u16string utf16FromUtf8(const std::string& text, Malformed policy, size_t maxUnits) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    size_t length = utf::decodeUtf8(text, i, &code);
    if (length == 0) {
      // The cast to uint8_t prevents sign extension where char is signed: byte 0xE9 becomes 0xDC00
      // + 0xE9 = 0xDCE9.
      code = policy == Malformed::ByteEscape ? char32_t{ESCAPE_BASE} + static_cast<uint8_t>(text[i])
                                             : REPLACEMENT;
      length = 1;
    }
    if (maxUnits != std::u16string::npos && out.size() + utf::utf16Length(code) > maxUnits) break;
    utf::appendUtf16(&out, code);
    i += length;
  }
  return out;
}

std::string utf8FromUtf16(const char16_t* text, size_t maxUnits, Malformed policy) {
  std::string out;
  for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    const char16_t unit = text[i];
    if (utf::isHighSurrogate(unit) && i + 1 < maxUnits && utf::isLowSurrogate(text[i + 1])) {
      utf::appendUtf8(&out, utf::combineSurrogates(unit, text[i + 1]));
      ++i;
    } else if (utf::isSurrogate(unit)) {
      // The lower bound matters: without it a lone U+DC41, which no escaped byte produces, would
      // come out as a plain 'A'.
      if (policy == Malformed::ByteEscape && unit >= ESCAPE_BASE + 0x80 && unit <= ESCAPE_BASE + 0xFF) {
        out.push_back(static_cast<char>(unit - ESCAPE_BASE));
      } else {
        utf::appendUtf8(&out, REPLACEMENT);
      }
    } else {
      utf::appendUtf8(&out, unit);
    }
  }
  return out;
}

std::string utf8FromUtf16(const std::u16string& text, Malformed policy) {
  return utf8FromUtf16(text.c_str(), text.size(), policy);
}

bool isValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const size_t length = utf::decodeUtf8(text, i, &code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}
