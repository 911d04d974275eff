#pragma once
// TICalendarWriter: the text of an iCalendar object (RFC 5545) written
// property by property: CRLF line ends, lines folded so that none is longer
// than 75 octets (a fold never splits a UTF-8 sequence), TEXT values escaped.
// One writer builds one text; not thread-safe.

#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace kavreno {

class TICalendarWriter {
 public:
  // A property whose value is written as it is (BEGIN:VEVENT, VERSION:2.0,
  // REFRESH-INTERVAL;VALUE=DURATION:PT1H). name may carry parameters.
  void Property(std::string_view name, std::string_view value);
  // A TEXT property: backslash, semicolon and comma escaped, each line break
  // (CRLF, CR or LF) written as \n, other control characters but tab as a
  // blank, and bytes that are no well-formed UTF-8 as U+FFFD.
  void Text(std::string_view name, std::string_view text);
  // A DATE-TIME property in UTC form, yyyymmddThhnnssZ (milliseconds dropped).
  void UTCDateTime(std::string_view name, TDateTime utc);

  const std::string& Contents() const { return FText; }
  std::string Take() { return std::move(FText); }

 private:
  // Appends name ":" value as one content line, folded.
  void Line(std::string_view name, std::string_view value);

  std::string FText;
};

// The TEXT escape of RFC 5545 section 3.3.11 with the replacements described
// at TICalendarWriter::Text.
std::string EscapeICalendarText(std::string_view text);
// yyyymmddThhnnssZ.
std::string ICalendarUTCText(TDateTime utc);

}  // namespace kavreno
