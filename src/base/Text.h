#pragma once
// Small text helpers shared by every layer: ASCII case-blind comparison,
// trimming, and strict decimal integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavreno {

// The ASCII letter in lower case; any other byte as it is.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII letters in lower case.
std::string LowerTextASCII(std::string_view text);

// Compares ASCII letters without regard to case.
bool SameTextASCII(std::string_view a, std::string_view b);

// The text without white space and control characters (every byte up to and
// including the blank) at either end; bytes of UTF-8 characters stay.
std::string_view TrimText(std::string_view text);

// A decimal integer: an optional sign ("+" or "-") and digits, nothing else,
// within the 64-bit signed range; nullopt for any other text.
std::optional<int64_t> ParseInteger(std::string_view text);

}  // namespace kavreno
