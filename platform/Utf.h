// The pieces of UTF-8 and UTF-16 that every converter of the project shares:
// code points to UTF-8 bytes and to UTF-16 units, surrogate pairs, and the
// decoding of one well-formed UTF-8 sequence. Header-only, so that the
// platform layer, the stand-in host and the command-line tool each use it
// without linking one another; what a converter does with malformed input
// (refuse, replace, escape) stays its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace utf {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
// The first code point that UTF-16 writes as a surrogate pair.
constexpr char32_t FIRST_SUPPLEMENTARY = 0x10000;

inline bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
inline bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }
inline bool isSurrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xE000; }

// The code point of a high and a low surrogate.
inline char32_t combineSurrogates(char32_t high, char32_t low) {
  return FIRST_SUPPLEMENTARY + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Appends the UTF-8 bytes of c (at most MAX_CODE_POINT).
inline void appendUtf8(std::string* out, char32_t c) {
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

// The UTF-16 units of c: 1, or 2 for a surrogate pair.
inline size_t utf16Length(char32_t c) { return c >= FIRST_SUPPLEMENTARY ? 2 : 1; }

// Appends c (at most MAX_CODE_POINT) as one UTF-16 unit or a surrogate pair.
inline void appendUtf16(std::u16string* out, char32_t c) {
  if (c >= FIRST_SUPPLEMENTARY) {
    out->push_back(static_cast<char16_t>(0xD800 + ((c - FIRST_SUPPLEMENTARY) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((c - FIRST_SUPPLEMENTARY) & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(c));
  }
}

// Decodes the UTF-8 sequence at text[i] (i < text.size()); its length in
// bytes, or 0 when the bytes there are not a well-formed sequence (a bad
// lead or continuation byte, a sequence cut short by the end, an over-long
// form, a surrogate or a value above MAX_CODE_POINT).
inline size_t decodeUtf8(const std::string& text, size_t i, char32_t* code) {
  const auto lead = static_cast<uint8_t>(text[i]);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead < 0xE0) {
    extra = 1;
    value = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    extra = 2;
    value = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    extra = 3;
    value = lead & 0x07u;
    minimum = FIRST_SUPPLEMENTARY;
  } else {
    return 0;
  }
  if (text.size() - i <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < minimum || value > MAX_CODE_POINT || isSurrogate(value)) return 0;
  *code = value;
  return extra + 1;
}

}  // namespace utf
