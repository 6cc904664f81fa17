#pragma once
// UTF-8: decoding one sequence, finding the first invalid byte, encoding one code point.
//
// A valid sequence is the shortest form of a code point up to U+10FFFF that is not a surrogate.
// Everything else is invalid byte by byte: a continuation byte without its lead, a lead byte
// that can never start a sequence (C0, C1, F5 to FF), a truncated sequence, an overlong form, a
// surrogate (U+D800 to U+DFFF) and a code point beyond U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Decodes the sequence that starts at s[i] (i < s.size()): returns its length (1 to 4) and
// stores its code point in *cp, or returns 0, leaving *cp as it was, when no valid sequence
// starts there.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  const std::size_t left = s.size() - i;
  // The payload of the continuation byte at s[i + k]; 0x40 or more when it is not one.
  const auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) ^ 0x80);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || cont(1) >= 0x40) return 0;
    *cp = (char32_t{b0} & 0x1F) << 6 | cont(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || cont(1) >= 0x40 || cont(2) >= 0x40) return 0;
    const char32_t value = (char32_t{b0} & 0x0F) << 12 | cont(1) << 6 | cont(2);
    if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || cont(1) >= 0x40 || cont(2) >= 0x40 || cont(3) >= 0x40) return 0;
    const char32_t value = (char32_t{b0} & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
    if (value < 0x10000 || value > 0x10FFFF) return 0;
    *cp = value;
    return 4;
  }
  return 0;
}

// The index of the first byte that is not part of a valid sequence, or npos.
std::size_t FindInvalidUtf8(std::string_view s);

// Appends the encoding of cp (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace support
