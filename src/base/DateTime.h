#pragma once
// Date-time values and their text forms: the stored form, ISO 8601 in JSON and
// query values, HTTP dates, and the stamp text used in ETags.
// All functions are pure or read only the C library's zone (TZ); thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavreno {

// A calendar date and time of day with milliseconds and no zone attached:
// milliseconds since 1970-01-01 00:00:00.000 of the same wall clock. Whether a
// value is local time or UTC is stated by whoever holds it.
struct TDateTime {
  int64_t ms = 0;
  friend auto operator<=>(const TDateTime&, const TDateTime&) = default;
};

struct TDateParts {
  int year, month, day, hour, minute, second, millisecond;
};

TDateTime EncodeDateTime(const TDateParts& p);
TDateParts DecodeDateTime(TDateTime t);

// The current local time and the current UTC time, to the millisecond.
TDateTime NowLocal();
TDateTime NowUTC();

// Offset of local time from UTC, in seconds (east positive), in effect at the
// given local wall-clock time (standard or daylight as the zone says).
int LocalOffsetAtLocal(TDateTime local);
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// Reads the stored text form "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" or
// "yyyy-mm-dd hh:nn:ss.zzz" (local time; a date alone is midnight).
// Throws EConvertError for any other text.
TDateTime FieldAsDateTime(std::string_view text);

// Reads ISO 8601: yyyy-mm-dd, optionally T and hh:nn:ss with an optional
// fraction after "." or "," and an optional zone (Z, +hh, +hh:mm, +hhmm).
// Text without a zone is taken as UTC. Returns local time.
// Throws EConvertError for any other text.
TDateTime ISO8601ToLocal(std::string_view text);

// The local date that an ISO 8601 text names, as local midnight of that date.
// A bare date "yyyy-mm-dd" names that local date as it stands, whatever the
// zone; a text with a time is read as ISO8601ToLocal reads it and keeps its
// local date part. Throws EConvertError as ISO8601ToLocal does, and for a
// bare date that does not exist (2024-02-30).
TDateTime ISO8601ToLocalDate(std::string_view text);

// yyyy-mm-ddThh:nn:ss.zzz+hh:mm with the local offset at that time ("Z" when
// the offset is zero). The value is local time.
std::string LocalToISO8601(TDateTime local);
// The same text, appended to out.
void AppendLocalISO8601(std::string& out, TDateTime local);

// The stored form of a date-time parameter: "yyyy-mm-dd hh:nn:ss.zzz", or
// "yyyy-mm-dd" alone when the time of day is exactly 00:00:00.000.
std::string DateTimeToStoreText(TDateTime local);
// "yyyy-mm-dd".
std::string DateToStoreText(TDateTime t);

// The stamp as a day count since 1899-12-30 (fraction = time of day) in the
// general format with at most 15 significant digits, e.g. "45352.0208333333".
std::string StampText(TDateTime utc);

// RFC 7231 IMF-fixdate, e.g. "Fri, 01 Mar 2024 00:30:00 GMT" (whole seconds).
std::string HttpDate(TDateTime utc);
// Reads an HTTP date (IMF-fixdate, RFC 850 or asctime form); nullopt if the
// text is not one.
std::optional<TDateTime> ParseHttpDate(std::string_view text);

}  // namespace kavreno
