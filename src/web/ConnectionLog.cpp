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
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r') {
      if (i + 1 < data.size() && data[i + 1] == '\n') {
        text += "<EOL>";
        ++i;
      } else {
        text += "<CR>";
      }
    } else if (c == '\n') {
      text += "<LF>";
    } else {
      text += c;
    }
  }
  text += "\r\n";
  return text;
}

}  // namespace kavreno
