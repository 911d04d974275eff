#include "web/RelayClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A name or IPv4 address, and an origin-form target: nothing that could
// reach another server than the one named or break the request head.
bool UsableParts(std::string_view host, uint16_t port, std::string_view target) {
  if (host.empty() || port == 0 || target.empty() || target.front() != '/') return false;
  for (char c : host)
    if (!IsHostChar(c)) return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#')
      return false;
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

TRelayAnswer TRelayClient::Get(std::string_view hostPart, uint16_t port, std::string_view target) {
  if (!UsableParts(hostPart, port, target)) return Failed("unusable co-host address");
  const std::string host(hostPart);
  const std::string authority = host + ":" + std::to_string(port);

  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const net::ip::address_v4 address = net::ip::make_address_v4(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(FIO->context);
    const auto results =
        resolver.resolve(tcp::v4(), host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return Failed("resolve " + host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  beast::tcp_stream stream(FIO->context);
  stream.expires_after(FTimeouts.connect);
  stream.async_connect(endpoints, [&ec](beast::error_code e, const tcp::endpoint&) { ec = e; });
  FIO->Run();
  if (ec) return Failed("connect " + authority + ": " + ec.message());

  http::request<http::empty_body> request{http::verb::get, std::string(target), 11};
  request.set(http::field::host, authority);
  request.set(http::field::accept, kAccept);
  request.set(http::field::accept_charset, kAcceptCharset);
  request.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : FExtraHeaders) request.set(name, value);

  // One expiry for sending the request and reading the whole answer.
  stream.expires_after(FTimeouts.read);
  http::async_write(stream, request, [&ec](beast::error_code e, size_t) { ec = e; });
  FIO->Run();
  if (ec) return Failed("send to " + authority + ": " + ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  http::async_read(stream, buffer, parser, [&ec](beast::error_code e, size_t) { ec = e; });
  FIO->Run();
  if (ec) return Failed("read from " + authority + ": " + ec.message());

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
