#include "web/HttpRequest.h"

#include <boost/beast/http/verb.hpp>

#include "base/Text.h"
#include "base/TextEncoding.h"

namespace kavreno {

namespace http = boost::beast::http;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The charset parameter of a Content-Type value, lower case, unquoted; "" when none.
std::string CharsetOf(std::string_view contentType) {
  size_t pos = contentType.find(';');
  while (pos != std::string_view::npos) {
    contentType.remove_prefix(pos + 1);
    pos = contentType.find(';');
    std::string_view param = TrimText(contentType.substr(0, pos));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !SameTextASCII(TrimText(param.substr(0, eq)), "charset"))
      continue;
    std::string_view value = TrimText(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return LowerTextASCII(value);
  }
  return {};
}

std::string ContentText(std::string body, std::string_view contentType) {
  const std::string charset = CharsetOf(contentType);
  if (charset == "iso-8859-1" || charset == "iso_8859-1" || charset == "iso8859-1" ||
      charset == "latin1" || charset == "latin-1" || charset == "ansi")
    return ToUTF8(body, AnsiCodePage());
  if (charset == "ascii" || charset == "us-ascii") return ToUTF8(body, "ASCII");
  return SanitizeUTF8(std::move(body));
}

TMethodType MethodTypeOf(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return TMethodType::Get;
    case http::verb::put:
      return TMethodType::Put;
    case http::verb::post:
      return TMethodType::Post;
    case http::verb::head:
      return TMethodType::Head;
    case http::verb::delete_:
      return TMethodType::Delete;
    case http::verb::patch:
      return TMethodType::Patch;
    default:
      return TMethodType::Other;
  }
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(0, close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

bool BuildRequest(const THttpRequestHead& head, std::string body, const TRequestSource& source,
                  TWebRequest& request) {
  const std::string_view target = head.target();
  if (target.empty() || target.front() != '/') return false;
  if (target.find("%00") != std::string_view::npos) return false;
  const size_t question = target.find('?');
  request.path = PercentDecode(target.substr(0, question), false);
  if (!IsValidUTF8(request.path)) return false;
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  std::string_view rest = request.query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name = SanitizeUTF8(PercentDecode(piece.substr(0, eq), true));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : SanitizeUTF8(PercentDecode(piece.substr(eq + 1), true));
    request.queryFields.emplace_back(std::move(name), std::move(value));
  }

  request.methodType = MethodTypeOf(head.method());
  request.method = std::string(head.method_string());
  request.host = HostWithoutPort(head[http::field::host]);
  request.accept = std::string(head[http::field::accept]);
  request.contentType = std::string(head[http::field::content_type]);
  request.ifNoneMatch = std::string(head[http::field::if_none_match]);
  request.userAgent = std::string(head[http::field::user_agent]);
  if (head.find(http::field::if_modified_since) != head.end())
    request.ifModifiedSince = ParseHttpDate(head[http::field::if_modified_since]);
  request.remoteAddress = source.remoteAddress;
  request.localPort = source.localPort;
  request.headers.reserve(16);
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.content = ContentText(std::move(body), request.contentType);
  return true;
}

std::string RequestHeadText(const THttpRequestHead& head) {
  std::string text;
  text.append(head.method_string());
  text += ' ';
  text.append(head.target());
  text += " HTTP/";
  text += std::to_string(head.version() / 10);
  text += '.';
  text += std::to_string(head.version() % 10);
  text += "\r\n";
  for (const auto& field : head) {
    text.append(field.name_string());
    text += ": ";
    text.append(field.value());
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

}  // namespace kavreno
