#pragma once
// Byte-wise comparison of short texts without a call into the C library: the names this service
// looks up (device, property and field names) are a few dozen bytes at most, where the call and
// the length dispatch of memcmp cost more than the comparison itself.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace support {

namespace bytes_detail {

// The eight bytes at p as a number that orders like the bytes (first byte most significant).
inline uint64_t Word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The n < 8 bytes at p, in the top bytes of a number, the rest zero.
inline uint64_t PartialWord(const char* p, std::size_t n) {
  uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
  }
  return w;
}

// The eight bytes at p as they lie in memory: enough to tell equal from unequal.
inline uint64_t RawWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace bytes_detail

// Whether the n bytes at a and b are equal.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  using bytes_detail::RawWord;
  if (n >= 8) {
    // Up to 16 bytes (most names) as the first and the last eight, which may overlap.
    if (n <= 16) {
      return ((RawWord(a) ^ RawWord(b)) | (RawWord(a + n - 8) ^ RawWord(b + n - 8))) == 0;
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (RawWord(a + i) != RawWord(b + i)) return false;
    }
    // The last, partial word is compared as the eight bytes that end the texts.
    return i == n || RawWord(a + n - 8) == RawWord(b + n - 8);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameBytes(text.data(), prefix.data(), prefix.size());
}

// Orders texts like std::string's operator< (unsigned bytes, then length), eight bytes a step.
inline bool BytesLess(std::string_view a, std::string_view b) {
  using bytes_detail::PartialWord;
  using bytes_detail::Word;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = Word(a.data() + i);
    const uint64_t y = Word(b.data() + i);
    if (x != y) return x < y;
  }
  if (i < n) {
    // The rest: as the eight bytes that end the common length when there are that many (the
    // bytes before i are equal, so the new ones decide), else byte by byte.
    const uint64_t x = n >= 8 ? Word(a.data() + n - 8) : PartialWord(a.data(), n);
    const uint64_t y = n >= 8 ? Word(b.data() + n - 8) : PartialWord(b.data(), n);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// A hash of a short text, eight bytes a step (the hash of the store's name indexes).
inline std::size_t HashText(std::string_view text) {
  using bytes_detail::PartialWord;
  using bytes_detail::Word;
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  const auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * kMultiplier;
    return h ^ (h >> 29);
  };
  const char* p = text.data();
  const std::size_t n = text.size();
  uint64_t h = n * kMultiplier;
  if (n < 8) return static_cast<std::size_t>(mix(h, PartialWord(p, n)));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h, Word(p + i));
  if (i < n) h = mix(h, Word(p + n - 8));  // the rest, as the eight bytes that end the text
  return static_cast<std::size_t>(h);
}

// Whether each prefix is at least eight bytes long and no two begin with the same eight: what
// PrefixMatcher needs of its prefixes.
template <std::size_t N>
constexpr bool DifferInFirstEightBytes(const std::array<std::string_view, N>& prefixes) {
  for (std::size_t i = 0; i < N; ++i) {
    if (prefixes[i].size() < 8) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (prefixes[i].substr(0, 8) == prefixes[j].substr(0, 8)) return false;
    }
  }
  return true;
}

// Which of a few fixed prefixes a text begins with, for prefixes that DifferInFirstEightBytes:
// the text's first eight bytes, read once as one number, can match one prefix at most, and only
// that prefix's rest is compared. The prefixes' texts must outlive the matcher.
template <std::size_t N>
class PrefixMatcher {
 public:
  explicit PrefixMatcher(const std::array<std::string_view, N>& prefixes) noexcept
      : prefixes(prefixes) {
    for (std::size_t i = 0; i < N; ++i) firstWords[i] = bytes_detail::Word(prefixes[i].data());
  }

  // The index of the prefix the text begins with, or -1.
  int Find(std::string_view text) const {
    if (text.size() < 8) return -1;
    const uint64_t first = bytes_detail::Word(text.data());
    for (std::size_t i = 0; i < N; ++i) {
      if (first != firstWords[i]) continue;
      return StartsWith(text, prefixes[i]) ? static_cast<int>(i) : -1;
    }
    return -1;
  }

 private:
  std::array<std::string_view, N> prefixes;
  std::array<uint64_t, N> firstWords{};
};

// A transparent comparator for ordered maps keyed by text: the same order as std::less<>.
struct ByteLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return BytesLess(a, b); }
};

}  // namespace support
