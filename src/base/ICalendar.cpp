#include "base/ICalendar.h"

#include <cstdio>

#include "base/TextEncoding.h"

namespace kavreno {

namespace {

// Longest content line, in octets, without its CRLF. A continuation line
// begins with one blank, which counts.
constexpr size_t kLineOctets = 75;

}  // namespace

std::string EscapeICalendarText(std::string_view text) {
  const std::string valid = SanitizeUTF8(std::string(text));
  std::string out;
  out.reserve(valid.size() + valid.size() / 8);
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

std::string ICalendarUTCText(TDateTime utc) {
  const TDateParts p = DecodeDateTime(utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buffer;
}

void TICalendarWriter::Property(std::string_view name, std::string_view value) {
  Line(name, value);
}

void TICalendarWriter::Text(std::string_view name, std::string_view text) {
  Line(name, EscapeICalendarText(text));
}

void TICalendarWriter::UTCDateTime(std::string_view name, TDateTime utc) {
  Line(name, ICalendarUTCText(utc));
}

void TICalendarWriter::Line(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append(":").append(value);
  size_t start = 0;
  size_t room = kLineOctets;
  while (line.size() - start > room) {
    // Cut before the last character that still fits whole: a byte 10xxxxxx
    // continues a UTF-8 sequence and is never the first of a piece.
    size_t cut = start + room;
    while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    if (cut == start) cut = start + room;  // no character boundary at all: cut anyway
    FText.append(line, start, cut - start).append("\r\n ");
    start = cut;
    room = kLineOctets - 1;
  }
  FText.append(line, start, std::string::npos).append("\r\n");
}

}  // namespace kavreno
