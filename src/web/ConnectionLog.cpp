#include "web/ConnectionLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/TextEncoding.h"

namespace kavreno {

namespace {

constexpr std::string_view kInternalErrorMark = "Internal Application Error";

size_t FormatStamp(TDateTime local, char* out, size_t size) {
  const TDateParts p = DecodeDateTime(local);
  const int n = std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d", p.year, p.month, p.day,
                              p.hour, p.minute, p.second);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

bool StartsWithMarker(std::string_view data, size_t i) {
  const std::string_view rest = data.substr(i);
  return rest.starts_with("<EOL>") || rest.starts_with("<CR>") || rest.starts_with("<LF>") ||
         rest.starts_with("<LT>");
}

// The data as the log shows it: line breaks as markers, a "<" that would
// read as a marker as "<LT>", a backslash as "\\", and each byte that is not
// part of well-formed UTF-8 as "\xHH", so that nothing a request holds can
// pose as a marker or reach the log files as bytes that are not text.
void AppendLogData(std::string& text, std::string_view data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < data.size()) {
    // Runs of plain text are copied whole: the data may be a whole answer body.
    size_t end = i;
    while (end < data.size()) {
      const auto c = static_cast<unsigned char>(data[end]);
      if (c == '\r' || c == '\n' || c == '\\' || c == '<' || c >= 0x80) break;
      ++end;
    }
    text.append(data, i, end - i);
    if (end == data.size()) break;
    i = end;
    const char c = data[i];
    if (c == '\n') {
      text += "<LF>";
      ++i;
    } else if (c == '\r') {
      if (i + 1 < data.size() && data[i + 1] == '\n') {
        text += "<EOL>";
        i += 2;
      } else {
        text += "<CR>";
        ++i;
      }
    } else if (c == '\\') {
      text += "\\\\";
      ++i;
    } else if (c == '<') {
      text += StartsWithMarker(data, i) ? "<LT>" : "<";
      ++i;
    } else if (const size_t n = UTF8SequenceLength(data, i); n > 0) {
      text.append(data, i, n);
      i += n;
    } else {
      const auto b = static_cast<unsigned char>(c);
      text += "\\x";
      text += kHex[b >> 4];
      text += kHex[b & 0xF];
      ++i;
    }
  }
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
  AppendLogData(text, data);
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
