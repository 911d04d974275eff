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

// Compares ASCII letters without regard to case.
bool SameTextASCII(std::string_view a, std::string_view b);

// The text without the blanks and tabs at either end.
std::string_view Trim(std::string_view text);

}  // namespace kavreno
