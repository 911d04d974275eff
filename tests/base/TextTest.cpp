// The shared small text helpers.

#include <gtest/gtest.h>

#include "base/Text.h"

namespace kavreno {
namespace {

TEST(Text, ParseIntegerTakesASignAndDigitsOnly) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-13", -13},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseInteger(text), expected) << text;
}

TEST(Text, TrimAndCaseBlindComparison) {
  EXPECT_EQ(TrimText(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimText("  "), "");
  EXPECT_EQ(TrimText("\xE3\x80\x80x"), "\xE3\x80\x80x");  // a UTF-8 blank stays
  EXPECT_TRUE(SameTextASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(SameTextASCII("abc", "abd"));
  EXPECT_FALSE(SameTextASCII("abc", "ab"));
  EXPECT_FALSE(SameTextASCII("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
}

}  // namespace
}  // namespace kavreno
