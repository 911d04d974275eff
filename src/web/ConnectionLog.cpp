#include "web/ConnectionLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kavreno {

namespace {

constexpr std::string_view kInternalErrorMark = "Internal Application Error";

size_t FormatStamp(TDateTime local, char* out, size_t size) {
  const TDateParts p = DecodeDateTime(local);
  const int n = std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d", p.year, p.month, p.day,
                              p.hour, p.minute, p.second);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

}  // namespace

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
  char stamp[64];
  const size_t size = FormatStamp(now, stamp, sizeof stamp);
  return ConnectionLogText(peer, port, kind, std::string_view(stamp, size), data);
}

std::string ConnectionLogText(std::string_view peer, uint16_t port, TConnectionLogKind kind,
                              std::string_view stamp, std::string_view data) {
  char portText[8];
  const int portSize = std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));

  std::string text;
  text.reserve(peer.size() + stamp.size() + data.size() + 48);
  text.append(peer);
  text += ':';
  text.append(portText, static_cast<size_t>(portSize));
  text += ' ';
  text.append(ConnectionLogKindWord(kind));
  text += ' ';
  text.append(stamp);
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

std::optional<std::string_view> ConnectionLogBodyData(std::string_view body) {
  // The mark holds no CR or LF, so it is in the text exactly when it is in
  // the body.
  if (body.find(kInternalErrorMark) != std::string_view::npos) return body;
  const size_t eol = body.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  return body.substr(0, eol + 2);
}

std::string_view TConnectionLogStamp::Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return At(std::chrono::floor<std::chrono::seconds>(since).count());
}

std::string_view TConnectionLogStamp::At(int64_t utcSecond) {
  // Zone offsets change only at whole seconds, so one UTC second reads as
  // one local stamp.
  if (utcSecond != FSecond) {
    FSize = FormatStamp(UTCToLocal(TDateTime{utcSecond * 1000}), FText, sizeof FText);
    FSecond = utcSecond;
  }
  return std::string_view(FText, FSize);
}

}  // namespace kavreno
