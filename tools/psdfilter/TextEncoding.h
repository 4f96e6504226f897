// The tool's one converter between UTF-8 and UTF-16.
//
// File names on Linux are bytes and need not be valid UTF-8. In the
// ByteEscape mode every byte that does not start a valid sequence becomes a
// lone low surrogate U+DC80 + byte and comes back as that byte, so that any
// name survives the round trip. Text for people (layer names, JSON) uses the
// Replace mode: malformed input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>

enum class Malformed { Replace, ByteEscape };

// UTF-8 to UTF-16. At most maxUnits code units are kept; a surrogate pair is
// never split.
std::u16string utf16FromUtf8(const std::string& text, Malformed policy = Malformed::Replace,
                             size_t maxUnits = std::u16string::npos);

// UTF-16 (up to maxUnits units or the first 0) to UTF-8. A lone surrogate
// becomes U+FFFD, or in the ByteEscape mode U+DC80..U+DCFF its byte.
std::string utf8FromUtf16(const char16_t* text, size_t maxUnits, Malformed policy = Malformed::Replace);
std::string utf8FromUtf16(const std::u16string& text, Malformed policy = Malformed::Replace);

// Whether the bytes are valid UTF-8 throughout.
bool isValidUtf8(const std::string& text);
