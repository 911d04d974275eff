#pragma once
// Wall-clock arithmetic shared by the two reports (store/DataBaseReports*.cpp):
// local times are counted as milliseconds of wall-clock time since
// 1970-01-01 00:00, as TDateTime holds them.

#include <cstdint>
#include <cstdio>
#include <string>

namespace kavreno::report {

inline constexpr int64_t kMinuteMs = 60000;
inline constexpr int64_t kHourMs = 3600000;
inline constexpr int64_t kDayMs = 86400000;

// a / b rounded towards minus infinity (times before 1970 included).
inline int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// "hh:mm" of a minute of the day.
inline std::string ClockText(int minuteOfDay) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", minuteOfDay / 60, minuteOfDay % 60);
  return text;
}

}  // namespace kavreno::report
