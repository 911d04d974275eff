#include "web/HttpAnswer.h"

#include <boost/beast/http/status.hpp>

#include "base/Text.h"
#include "base/TextEncoding.h"

namespace kavreno {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kModulesBusyText =
    "Maximum number of concurrent connections exceeded. Please try again later.";
constexpr std::string_view kRefusedText = "Too many open connections. Please try again later.\r\n";
constexpr std::string_view kNoSniff = "X-Content-Type-Options";

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  return out;
}

std::string ReasonPhrase(int code) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return std::string(reason);
}

std::string EmptyBodyPage(int code) {
  return "<HTML><BODY><B>" + std::to_string(code) + " " + ReasonPhrase(code) + "</B></BODY></HTML>";
}

bool IsServerOwnedHeader(std::string_view name) {
  return SameTextASCII(name, "Content-Length") || SameTextASCII(name, "Transfer-Encoding") ||
         SameTextASCII(name, "Connection") || SameTextASCII(name, "Server") ||
         SameTextASCII(name, "Date");
}

bool NoBody(int code) {
  return code / 100 == 1 || code == 204 || code == 304;
}

void AppendHeader(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head += ": ";
  for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
  head += "\r\n";
}

void MarkServerMade(TWebResponse& response) {
  if (response.Header(kNoSniff).empty()) response.SetHeader(kNoSniff, "nosniff");
}

}  // namespace

bool AnswerNamesFile(const TWebResponse& response) {
  return response.contentFile && response.statusCode >= 100 && response.statusCode <= 999 &&
         !NoBody(response.statusCode);
}

TAnswerBytes WriteAnswer(TWebResponse response, bool headRequest, std::string_view path,
                         std::optional<uint64_t> fileSize, std::string_view serverSoftware,
                         std::string_view date) {
  TAnswerBytes out;
  if (response.statusCode < 100 || response.statusCode > 999)
    SetInternalError(response, "Invalid status code " + std::to_string(response.statusCode), path);
  const bool headOnly = response.headOnly || headRequest;
  const int code0 = response.statusCode;
  if (!NoBody(code0) && response.contentFile) {
    if (fileSize) {
      out.sendsFile = true;
      out.fileSize = *fileSize;
    } else {
      response.statusCode = 500;
      response.contentType.clear();
      response.content.clear();
    }
  }
  const int code = response.statusCode;

  std::optional<uint64_t> length;
  if (NoBody(code)) {
    response.content.clear();
    response.contentType.clear();
  } else if (out.sendsFile) {
    length = out.fileSize;
  } else if (!response.content.empty() || response.sendEmptyContent) {
    length = response.content.size();
  } else if (!headOnly) {
    response.contentType = "text/html; charset=utf-8";
    response.content = EmptyBodyPage(code);
    MarkServerMade(response);
    length = response.content.size();
  }

  std::string& head = out.head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(code);
  head += ' ';
  head += ReasonPhrase(code);
  head += "\r\n";
  AppendHeader(head, "Server", serverSoftware);
  AppendHeader(head, "Date", date);
  head += "Connection: close\r\n";
  if (!response.contentType.empty()) AppendHeader(head, "Content-Type", response.contentType);
  if (length) {
    head += "Content-Length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    if (IsServerOwnedHeader(name) || (NoBody(code) && SameTextASCII(name, "Content-Type")))
      continue;
    AppendHeader(head, name, value);
  }
  head += "\r\n";
  if (!headOnly && !out.sendsFile) out.body = std::move(response.content);
  if (headOnly) out.sendsFile = false;
  return out;
}

std::string RefusalAnswer(std::string_view serverSoftware, std::string_view date) {
  std::string answer = "HTTP/1.1 503 Service Unavailable\r\n";
  AppendHeader(answer, "Server", serverSoftware);
  AppendHeader(answer, "Date", date);
  answer +=
      "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
      std::to_string(kRefusedText.size()) + "\r\n\r\n";
  answer += kRefusedText;
  return answer;
}

TWebResponse ModulesBusyResponse() {
  TWebResponse response;
  response.statusCode = 500;
  response.contentType = "text/plain; charset=utf-8";
  response.content = std::string(kModulesBusyText);
  MarkServerMade(response);
  return response;
}

void SetInternalError(TWebResponse& response, std::string_view message, std::string_view path) {
  response = TWebResponse{};
  response.statusCode = 500;
  response.contentType = "text/html; charset=utf-8";
  response.content =
      "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n<p>" +
      HtmlEscape(SanitizeUTF8(std::string(message))) + "\r\n<p><hr width=\"100%\"><i>" +
      HtmlEscape(path) + "</i></body></html>";
  MarkServerMade(response);
}

const std::string& CurrentHttpDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const TDateTime now = NowUTC();
  if (now.ms / 1000 != second) {
    second = now.ms / 1000;
    text = HttpDate(TDateTime{second * 1000});
  }
  return text;
}

}  // namespace kavreno
