#pragma once
// The connection-log texts of the HTTP server: one text per piece of traffic
// of a connection, given to the connection-log hook.
//
// What the activity log shows of a text is its part before the first "<EOL>"
// (nothing when it has none), or, for a text holding "Internal Application
// Error", the text up to its last ":". The server builds its texts for that
// reader: texts of a body stop after its first line break, which is all the
// activity log ever shows of it; a body without a line break gives no text;
// the internal-error page is passed whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace kavreno {

enum class TConnectionLogKind {
  Received,  // kind word "受信 "
  Sent,      // kind word "送信済み "
  Status,    // kind word "Stat "; data "Connected." or "Disconnected."
};

// The kind word, with its trailing blank.
std::string_view ConnectionLogKindWord(TConnectionLogKind kind);

// peer + ":" + port + " " + kind word + " " + "yyyy/mm/dd hh:nn:ss" + ": " +
// data + "\r\n", where inside data every CR LF pair becomes "<EOL>", a lone
// CR "<CR>" and a lone LF "<LF>"; a "<" that begins one of these markers or
// "<LT>" becomes "<LT>", a backslash "\\", and every byte that is not part of
// well-formed UTF-8 "\xHH" (upper-case hex). So a request cannot hide part
// of itself behind a marker of its own, and the text is always UTF-8.
// now is local time. Example:
// "127.0.0.1:50123 受信  2024/03/01 09:30:00: GET / HTTP/1.1<EOL>Host: x<EOL><EOL>\r\n"
std::string ConnectionLogText(std::string_view peer, uint16_t port, TConnectionLogKind kind,
                              TDateTime now, std::string_view data);
// The same text with the stamp given as its text ("yyyy/mm/dd hh:nn:ss").
std::string ConnectionLogText(std::string_view peer, uint16_t port, TConnectionLogKind kind,
                              std::string_view stamp, std::string_view data);

// The part of an answer body that a sent text carries: the whole body when it
// holds "Internal Application Error"; otherwise the body up to and including
// its first CR LF; nullopt (no text at all) when it has no CR LF.
std::optional<std::string_view> ConnectionLogBodyData(std::string_view body);

// The current local time as the stamp text "yyyy/mm/dd hh:nn:ss", formatted
// only when the second has changed since the last call (the zone is looked
// up once a second, not once a text). Not safe to share between threads:
// one per thread.
class TConnectionLogStamp {
 public:
  std::string_view Now();
  // The stamp text of the local time that the UTC second utcSecond (seconds
  // since 1970) reads as.
  std::string_view At(int64_t utcSecond);

 private:
  int64_t FSecond = INT64_MIN;
  char FText[32] = "";
  size_t FSize = 0;
};

}  // namespace kavreno
