#include "base/DateTime.h"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Errors.h"

namespace kavreno {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerDay = 86400 * kMsPerSecond;
// Days from 1899-12-30 (day 0 of the stamp count) to 1970-01-01.
constexpr int64_t kStampEpochDays = 25569;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian calendar; day 0 is 1970-01-01.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

TDateTime FromUnixMs(int64_t ms) {
  return TDateTime{ms};
}

int64_t NowUnixMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / 1000000;
}

// Offset of local time from UTC (seconds, east positive) at a UTC instant.
int OffsetAtUTCSeconds(int64_t utcSeconds) {
  time_t t = static_cast<time_t>(utcSeconds);
  tm parts{};
  if (!localtime_r(&t, &parts)) return 0;
  return static_cast<int>(parts.tm_gmtoff);
}

// ---------------------------------------------------------------------------
// A small cursor over fixed-width text.

class TScanner {
 public:
  explicit TScanner(std::string_view text) : FText(text) {}
  bool AtEnd() const { return FPos == FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++FPos;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(size_t n, int& value) {
    if (FText.size() - FPos < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = FText[FPos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    FPos += n;
    value = v;
    return true;
  }
  // One or more digits read as a decimal fraction, in milliseconds (digits
  // beyond the third are dropped). At most maxDigits digits are taken.
  bool Fraction(size_t maxDigits, int& ms) {
    size_t n = 0;
    int v = 0;
    while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') {
      if (n == maxDigits) return false;
      if (n < 3) v = v * 10 + (FText[FPos] - '0');
      ++n;
      ++FPos;
    }
    if (n == 0) return false;
    for (size_t i = n; i < 3; ++i) v *= 10;
    ms = v;
    return true;
  }

 private:
  std::string_view FText;
  size_t FPos = 0;
};

bool ValidParts(const TDateParts& p) {
  return p.year >= 1 && p.year <= 9999 && p.month >= 1 && p.month <= 12 && p.day >= 1 &&
         p.day <= DaysInMonth(p.year, p.month) && p.hour >= 0 && p.hour <= 23 && p.minute >= 0 &&
         p.minute <= 59 && p.second >= 0 && p.second <= 59 && p.millisecond >= 0 &&
         p.millisecond <= 999;
}

bool ScanDate(TScanner& s, TDateParts& p) {
  return s.Digits(4, p.year) && s.Consume('-') && s.Digits(2, p.month) && s.Consume('-') &&
         s.Digits(2, p.day);
}

bool ScanTime(TScanner& s, TDateParts& p) {
  return s.Digits(2, p.hour) && s.Consume(':') && s.Digits(2, p.minute) && s.Consume(':') &&
         s.Digits(2, p.second);
}

[[noreturn]] void ThrowConvert(std::string_view text, const char* what) {
  std::string message = "'";
  message.append(text);
  message += "' is not a valid ";
  message += what;
  throw EConvertError(message);
}

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendFormatted(std::string& out, const char* format, const TDateParts& p) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, p.year, p.month, p.day, p.hour, p.minute,
                              p.second, p.millisecond);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Calendar.

TDateTime EncodeDateTime(const TDateParts& p) {
  const int64_t days = DaysFromCivil(p.year, p.month, p.day);
  return TDateTime{days * kMsPerDay + p.hour * 3600000LL + p.minute * 60000LL +
                   p.second * kMsPerSecond + p.millisecond};
}

TDateParts DecodeDateTime(TDateTime t) {
  const int64_t days = FloorDiv(t.ms, kMsPerDay);
  int64_t rest = t.ms - days * kMsPerDay;
  TDateParts p{};
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600000);
  rest %= 3600000;
  p.minute = static_cast<int>(rest / 60000);
  rest %= 60000;
  p.second = static_cast<int>(rest / 1000);
  p.millisecond = static_cast<int>(rest % 1000);
  return p;
}

// ---------------------------------------------------------------------------
// Zones.

TDateTime NowUTC() {
  return FromUnixMs(NowUnixMs());
}

TDateTime NowLocal() {
  return UTCToLocal(NowUTC());
}

namespace {

// The zone's answer for one local second. mktime re-reads the zone each time
// (a file-system look-up under the C library's zone lock, shared by every
// thread), and the same stamps are converted again and again (every
// conditional read of an unchanged table): a few answers are kept per thread
// for a second and for one TZ setting, so a changed zone file counts within a
// second and a changed TZ at once.
struct TLocalOffsetMemo {
  static constexpr size_t kSize = 4;
  int64_t seconds[kSize] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  int offset[kSize] = {};
  int64_t madeAt = INT64_MIN;  // coarse monotonic seconds
  bool hadZone = false;        // TZ was set, to zone
  std::string zone;
  size_t next = 0;
};

int64_t CoarseSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

int ZoneOffsetAtLocal(int64_t localSeconds);

}  // namespace

int LocalOffsetAtLocal(TDateTime local) {
  const int64_t localSeconds = FloorDiv(local.ms, kMsPerSecond);
  thread_local TLocalOffsetMemo memo;
  const int64_t now = CoarseSeconds();
  const char* zone = getenv("TZ");
  if (now != memo.madeAt || memo.hadZone != (zone != nullptr) || (zone && memo.zone != zone)) {
    memo = TLocalOffsetMemo{};
    memo.madeAt = now;
    memo.hadZone = zone != nullptr;
    if (zone) memo.zone = zone;
  }
  for (size_t i = 0; i < TLocalOffsetMemo::kSize; ++i)
    if (memo.seconds[i] == localSeconds) return memo.offset[i];
  const int offset = ZoneOffsetAtLocal(localSeconds);
  memo.seconds[memo.next] = localSeconds;
  memo.offset[memo.next] = offset;
  memo.next = (memo.next + 1) % TLocalOffsetMemo::kSize;
  return offset;
}

namespace {

int ZoneOffsetAtLocal(int64_t localSeconds) {
  const TDateParts p = DecodeDateTime(TDateTime{localSeconds * kMsPerSecond});
  tm parts{};
  parts.tm_year = p.year - 1900;
  parts.tm_mon = p.month - 1;
  parts.tm_mday = p.day;
  parts.tm_hour = p.hour;
  parts.tm_min = p.minute;
  parts.tm_sec = p.second;
  // Let the zone decide between standard and daylight time. In a gap (the
  // hour skipped in spring) this resolves to one of the two offsets around
  // it; in an overlap (the hour repeated in autumn) to one of its readings.
  parts.tm_isdst = -1;
  errno = 0;
  const time_t t = mktime(&parts);
  if (t != static_cast<time_t>(-1) || errno == 0) return static_cast<int>(localSeconds - t);
  // mktime could not represent the time: settle the offset from the zone's
  // offsets around that instant instead.
  const int first = OffsetAtUTCSeconds(localSeconds);
  return OffsetAtUTCSeconds(localSeconds - first);
}

}  // namespace

TDateTime LocalToUTC(TDateTime local) {
  return TDateTime{local.ms - static_cast<int64_t>(LocalOffsetAtLocal(local)) * kMsPerSecond};
}

TDateTime UTCToLocal(TDateTime utc) {
  const int offset = OffsetAtUTCSeconds(FloorDiv(utc.ms, kMsPerSecond));
  return TDateTime{utc.ms + static_cast<int64_t>(offset) * kMsPerSecond};
}

// ---------------------------------------------------------------------------
// Stored form.

TDateTime FieldAsDateTime(std::string_view text) {
  TScanner s(text);
  TDateParts p{};
  if (!ScanDate(s, p)) ThrowConvert(text, "date and time");
  if (s.Consume(' ')) {
    if (!ScanTime(s, p)) ThrowConvert(text, "date and time");
    if (s.Consume('.') && !s.Fraction(3, p.millisecond)) ThrowConvert(text, "date and time");
  }
  if (!s.AtEnd() || !ValidParts(p)) ThrowConvert(text, "date and time");
  return EncodeDateTime(p);
}

std::string DateTimeToStoreText(TDateTime local) {
  const TDateParts p = DecodeDateTime(local);
  std::string out;
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0)
    AppendFormatted(out, "%.4d-%.2d-%.2d", p);
  else
    AppendFormatted(out, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", p);
  return out;
}

std::string DateToStoreText(TDateTime t) {
  std::string out;
  AppendFormatted(out, "%.4d-%.2d-%.2d", DecodeDateTime(t));
  return out;
}

// ---------------------------------------------------------------------------
// ISO 8601.

TDateTime ISO8601ToLocal(std::string_view text) {
  TScanner s(text);
  TDateParts p{};
  int offsetSeconds = 0;
  if (!ScanDate(s, p)) ThrowConvert(text, "ISO 8601 date and time");
  if (s.Consume('T')) {
    if (!ScanTime(s, p)) ThrowConvert(text, "ISO 8601 date and time");
    if ((s.Consume('.') || s.Consume(',')) && !s.Fraction(SIZE_MAX, p.millisecond))
      ThrowConvert(text, "ISO 8601 date and time");
    if (s.Consume('Z')) {
    } else if (s.Peek() == '+' || s.Peek() == '-') {
      const int sign = s.Peek() == '-' ? -1 : 1;
      s.Consume(s.Peek());
      int hh = 0;
      int mm = 0;
      if (!s.Digits(2, hh)) ThrowConvert(text, "ISO 8601 date and time");
      if (s.Consume(':')) {
        if (!s.Digits(2, mm)) ThrowConvert(text, "ISO 8601 date and time");
      } else if (!s.AtEnd() && !s.Digits(2, mm)) {
        ThrowConvert(text, "ISO 8601 date and time");
      }
      if (hh > 23 || mm > 59) ThrowConvert(text, "ISO 8601 date and time");
      offsetSeconds = sign * (hh * 3600 + mm * 60);
    }
  }
  if (!s.AtEnd() || !ValidParts(p)) ThrowConvert(text, "ISO 8601 date and time");
  const TDateTime utc{EncodeDateTime(p).ms - static_cast<int64_t>(offsetSeconds) * kMsPerSecond};
  return UTCToLocal(utc);
}

TDateTime ISO8601ToLocalDate(std::string_view text) {
  // A date alone names a day of the local calendar, not an instant: reading it
  // as UTC midnight would move it to the day before west of UTC.
  TScanner s(text);
  TDateParts p{};
  if (ScanDate(s, p) && s.AtEnd()) {
    if (!ValidParts(p)) ThrowConvert(text, "ISO 8601 date");
    return EncodeDateTime(p);
  }
  TDateParts local = DecodeDateTime(ISO8601ToLocal(text));
  local.hour = local.minute = local.second = local.millisecond = 0;
  return EncodeDateTime(local);
}

void AppendLocalISO8601(std::string& out, TDateTime local) {
  const TDateParts p = DecodeDateTime(local);
  AppendFormatted(out, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", p);
  const int offset = LocalOffsetAtLocal(local);
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%c%.2d:%.2d", offset < 0 ? '-' : '+', minutes / 60,
                              minutes % 60);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

std::string LocalToISO8601(TDateTime local) {
  std::string out;
  AppendLocalISO8601(out, local);
  return out;
}

// ---------------------------------------------------------------------------
// Stamp text.

std::string StampText(TDateTime utc) {
  // A day count with the time of day as its fraction; before day 0 the
  // fraction still counts forward from midnight, away from zero.
  const int64_t unixDays = FloorDiv(utc.ms, kMsPerDay);
  const int64_t msOfDay = utc.ms - unixDays * kMsPerDay;
  const int64_t days = unixDays + kStampEpochDays;
  const double fraction = static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay);
  const double value =
      days < 0 ? static_cast<double>(days) - fraction : static_cast<double>(days) + fraction;

  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string_view general(buf, static_cast<size_t>(r.ptr - buf));
  if (general.find('e') == std::string_view::npos) return std::string(general);

  // Tiny values: write them in fixed notation with the same 15 significant
  // digits, without trailing zeros.
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  const int decimals = 14 - exponent;
  r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                    decimals < 0 ? 0 : decimals);
  std::string out(buf, static_cast<size_t>(r.ptr - buf));
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

// ---------------------------------------------------------------------------
// HTTP dates.

std::string HttpDate(TDateTime utc) {
  const int64_t days = FloorDiv(utc.ms, kMsPerDay);
  const TDateParts p = DecodeDateTime(utc);
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kDayNames[weekday],
                    p.day, kMonthNames[p.month - 1], p.year, p.hour, p.minute, p.second);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {

bool ConsumeWord(std::string_view& text, std::string_view word) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  return true;
}

bool ConsumeName(std::string_view& text, const char* const* names, int count, int& index) {
  for (int i = 0; i < count; ++i)
    if (ConsumeWord(text, names[i])) {
      index = i;
      return true;
    }
  return false;
}

bool ConsumeDigits(std::string_view& text, size_t n, int& value) {
  if (text.size() < n) return false;
  const auto r = std::from_chars(text.data(), text.data() + n, value);
  if (r.ec != std::errc() || r.ptr != text.data() + n || text[0] == '-' || text[0] == '+')
    return false;
  text.remove_prefix(n);
  return true;
}

bool ConsumeClock(std::string_view& text, TDateParts& p) {
  return ConsumeDigits(text, 2, p.hour) && ConsumeWord(text, ":") &&
         ConsumeDigits(text, 2, p.minute) && ConsumeWord(text, ":") &&
         ConsumeDigits(text, 2, p.second);
}

}  // namespace

std::optional<TDateTime> ParseHttpDate(std::string_view text) {
  TDateParts p{};
  int index = 0;
  std::string_view s = text;
  if (ConsumeName(s, kLongDayNames, 7, index)) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    int yy = 0;
    if (!(ConsumeWord(s, ", ") && ConsumeDigits(s, 2, p.day) && ConsumeWord(s, "-") &&
          ConsumeName(s, kMonthNames, 12, p.month) && ConsumeWord(s, "-") &&
          ConsumeDigits(s, 2, yy) && ConsumeWord(s, " ") && ConsumeClock(s, p) &&
          ConsumeWord(s, " GMT") && s.empty()))
      return std::nullopt;
    // A two-digit year more than 50 years ahead means the last such year past.
    const int nowYear = DecodeDateTime(NowUTC()).year;
    p.year = nowYear - nowYear % 100 + yy;
    if (p.year > nowYear + 50) p.year -= 100;
  } else if (ConsumeName(s, kDayNames, 7, index)) {
    if (ConsumeWord(s, ", ")) {
      // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
      if (!(ConsumeDigits(s, 2, p.day) && ConsumeWord(s, " ") &&
            ConsumeName(s, kMonthNames, 12, p.month) && ConsumeWord(s, " ") &&
            ConsumeDigits(s, 4, p.year) && ConsumeWord(s, " ") && ConsumeClock(s, p) &&
            ConsumeWord(s, " GMT") && s.empty()))
        return std::nullopt;
    } else {
      // asctime: Sun Nov  6 08:49:37 1994
      if (!(ConsumeWord(s, " ") && ConsumeName(s, kMonthNames, 12, p.month) && ConsumeWord(s, " ")))
        return std::nullopt;
      if (!s.empty() && s[0] == ' ') {
        s.remove_prefix(1);
        if (!ConsumeDigits(s, 1, p.day)) return std::nullopt;
      } else if (!ConsumeDigits(s, 2, p.day)) {
        return std::nullopt;
      }
      if (!(ConsumeWord(s, " ") && ConsumeClock(s, p) && ConsumeWord(s, " ") &&
            ConsumeDigits(s, 4, p.year) && s.empty()))
        return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  p.month += 1;
  p.millisecond = 0;
  // HTTP allows a leap second in the grammar; fold it into the minute's end.
  if (p.second == 60) p.second = 59;
  if (!ValidParts(p)) return std::nullopt;
  return EncodeDateTime(p);
}

}  // namespace kavreno
