/*
 * Case folding, comparison and trimming here look only at ASCII bytes, so every byte above 0x7F,
 * including each UTF-8 byte, passes through unchanged; ParseInteger checks the shape itself before
 * handing the digits to std::from_chars.
 */
#include "base/Text.h"

#include <charconv>

namespace kavreno {

std::string LowerTextASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerASCII(c);
  return lower;
}

bool SameTextASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

std::string_view TrimText(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  // from_chars takes "-" but no "+"; either sign must be followed by digits.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // After a "+" the sign count stays 0, so "+-5" fails the digit loop; "-" or "+" alone leaves
  // only the sign and fails the size test.
  const size_t digits = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() == digits) return std::nullopt;
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond the int64 range, such as "9223372036854775808", give result_out_of_range and so
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kavreno
