#include "web/RelayClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

namespace kavreno {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every step runs asynchronously on this context, so that the stream's
// expiry bounds it; Get runs the context until the step is done.
struct TRelayClient::TIO {
  net::io_context context;
  void Run() {
    context.restart();
    context.run();
  }
};

namespace {

constexpr const char* kAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kAcceptCharset = "utf-8, *;q=0.8";
constexpr const char* kUserAgent = "Kavreno/co_host";

struct TURLParts {
  std::string authority;  // host:port, as the Host header
  std::string host;
  uint16_t port = 0;
  std::string target;
};

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// "http://" host ":" port target. The host is a name or an IPv4 address and
// nothing else (no user part, no brackets, no blanks), so that the text of a
// co-host row can neither reach another server than it names nor break the
// request head.
bool SplitURL(std::string_view url, TURLParts& parts) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const size_t end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return false;

  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  for (char c : host)
    if (!IsHostChar(c)) return false;
  unsigned value = 0;
  const auto [last, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || last != port.data() + port.size() || value == 0 ||
      value > 65535)
    return false;

  parts.authority = std::string(authority);
  parts.host = std::string(host);
  parts.port = static_cast<uint16_t>(value);
  parts.target = target.empty()          ? "/"
                 : target.front() == '?' ? "/" + std::string(target)
                                         : std::string(target);
  return true;
}

TRelayAnswer Failed(std::string why) {
  TRelayAnswer answer;
  answer.error = std::move(why);
  return answer;
}

}  // namespace

TRelayClient::TRelayClient(TRelayTimeouts timeouts)
    : FTimeouts(timeouts), FIO(std::make_unique<TIO>()) {}

TRelayClient::~TRelayClient() = default;

void TRelayClient::ClearExtraHeaders() {
  FExtraHeaders.clear();
}

void TRelayClient::AddExtraHeader(std::string name, std::string value) {
  FExtraHeaders.emplace_back(std::move(name), std::move(value));
}

TRelayAnswer TRelayClient::Get(std::string_view url) {
  TURLParts parts;
  if (!SplitURL(url, parts)) return Failed("unusable co-host URL");

  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const net::ip::address_v4 address = net::ip::make_address_v4(parts.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, parts.port);
  } else {
    tcp::resolver resolver(FIO->context);
    const auto results = resolver.resolve(tcp::v4(), parts.host, std::to_string(parts.port),
                                          tcp::resolver::numeric_service, ec);
    if (ec) return Failed("resolve " + parts.host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  beast::tcp_stream stream(FIO->context);
  stream.expires_after(FTimeouts.connect);
  stream.async_connect(endpoints, [&ec](beast::error_code e, const tcp::endpoint&) { ec = e; });
  FIO->Run();
  if (ec) return Failed("connect " + parts.authority + ": " + ec.message());

  http::request<http::empty_body> request{http::verb::get, parts.target, 11};
  request.set(http::field::host, parts.authority);
  request.set(http::field::accept, kAccept);
  request.set(http::field::accept_charset, kAcceptCharset);
  request.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : FExtraHeaders) request.set(name, value);

  // One expiry for sending the request and reading the whole answer.
  stream.expires_after(FTimeouts.read);
  http::async_write(stream, request, [&ec](beast::error_code e, size_t) { ec = e; });
  FIO->Run();
  if (ec) return Failed("send to " + parts.authority + ": " + ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  http::async_read(stream, buffer, parser, [&ec](beast::error_code e, size_t) { ec = e; });
  FIO->Run();
  if (ec) return Failed("read from " + parts.authority + ": " + ec.message());

  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();

  http::response<http::string_body>& response = parser.get();
  TRelayAnswer answer;
  answer.answered = true;
  answer.statusCode = static_cast<int>(response.result_int());
  answer.contentType = std::string(response[http::field::content_type]);
  answer.etag = std::string(response[http::field::etag]);
  answer.lastModified = std::string(response[http::field::last_modified]);
  answer.body = std::move(response.body());
  return answer;
}

}  // namespace kavreno
