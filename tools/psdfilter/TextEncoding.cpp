// UTF-8 and UTF-16, with a lossless escape for bytes that are not UTF-8.
#include "tools/psdfilter/TextEncoding.h"

#include <cstdint>

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char16_t ESCAPE_BASE = 0xDC00;  // byte b (0x80..0xFF) escapes to 0xDC00 + b

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid (shortest-form, non-surrogate) sequence.
size_t decodeOne(const std::string& text, size_t i, char32_t* code) {
  const auto lead = static_cast<uint8_t>(text[i]);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t extra = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead < 0xE0) {
    extra = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    extra = 2;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    extra = 3;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - i <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return extra + 1;
}

void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string utf16FromUtf8(const std::string& text, Malformed policy, size_t maxUnits) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    size_t length = decodeOne(text, i, &code);
    if (length == 0) {
      code = policy == Malformed::ByteEscape ? char32_t{ESCAPE_BASE} + static_cast<uint8_t>(text[i])
                                             : REPLACEMENT;
      length = 1;
    }
    const size_t units = code >= 0x10000 ? 2 : 1;
    if (maxUnits != std::u16string::npos && out.size() + units > maxUnits) break;
    if (code >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

std::string utf8FromUtf16(const char16_t* text, size_t maxUnits, Malformed policy) {
  std::string out;
  for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < maxUnits && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      appendUtf8(&out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      if (policy == Malformed::ByteEscape && unit >= ESCAPE_BASE + 0x80 && unit <= ESCAPE_BASE + 0xFF) {
        out.push_back(static_cast<char>(unit - ESCAPE_BASE));
      } else {
        appendUtf8(&out, REPLACEMENT);
      }
    } else {
      appendUtf8(&out, unit);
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
    const size_t length = decodeOne(text, i, &code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}
