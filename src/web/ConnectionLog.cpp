#include "web/ConnectionLog.h"

#include <cstdio>

namespace kavreno {

std::string_view ConnectionLogKindWord(TConnectionLogKind kind) {
  switch (kind) {
    case TConnectionLogKind::Received:
      return "受信 ";
    case TConnectionLogKind::Sent:
      return "送信済み ";
    case TConnectionLogKind::Status:
      break;
  }
  return "Stat ";
}

std::string ConnectionLogText(std::string_view peer, uint16_t port, TConnectionLogKind kind,
                              TDateTime now, std::string_view data) {
  const TDateParts p = DecodeDateTime(now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", p.year, p.month, p.day,
                p.hour, p.minute, p.second);

  std::string text;
  text.reserve(peer.size() + data.size() + 64);
  text.append(peer);
  text += ':';
  text += std::to_string(port);
  text += ' ';
  text.append(ConnectionLogKindWord(kind));
  text += ' ';
  text += stamp;
  text += ": ";
  // Runs without line breaks are copied whole: the data may be a whole
  // answer body.
  size_t i = 0;
  while (i < data.size()) {
    size_t end = i;
    while (end < data.size() && data[end] != '\r' && data[end] != '\n') ++end;
    text.append(data, i, end - i);
    if (end == data.size()) break;
    if (data[end] == '\n') {
      text += "<LF>";
      i = end + 1;
    } else if (end + 1 < data.size() && data[end + 1] == '\n') {
      text += "<EOL>";
      i = end + 2;
    } else {
      text += "<CR>";
      i = end + 1;
    }
  }
  text += "\r\n";
  return text;
}

}  // namespace kavreno
