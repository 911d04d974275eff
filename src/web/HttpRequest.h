#pragma once
// Request building: a received request head and body become the values a web
// module reads. Pure functions, apart from reading the ANSI code page's name
// from the environment.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/WebTypes.h"

namespace kavreno {

using THttpRequestHead = boost::beast::http::request_header<>;

// Where the request came from.
struct TRequestSource {
  std::string remoteAddress;  // the peer's address text
  uint16_t localPort = 0;     // the port the connection arrived on
};

// Fills request from the head and the body. The target must be an absolute
// path ("/..."), hold no "%00", and its path must decode to UTF-8; otherwise
// the answer is false (the request is answered 400). The path is
// percent-decoded ("+" stays), the query kept raw, and its fields decoded
// ("+" is a blank) with malformed UTF-8 as U+FFFD. The body becomes UTF-8 text
// by its Content-Type's charset: ISO-8859-1 and ANSI names mean the ANSI code
// page, ASCII names ASCII, anything else UTF-8 with malformed bytes as U+FFFD.
bool BuildRequest(const THttpRequestHead& head, std::string body, const TRequestSource& source,
                  TWebRequest& request);

// The head as received (request line and fields, each ended by CR LF, and the
// empty line), for the connection log.
std::string RequestHeadText(const THttpRequestHead& head);

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// The Host value without its port: "[::1]:8080" gives "[::1]", "a.b:80" "a.b".
std::string HostWithoutPort(std::string_view host);

}  // namespace kavreno
