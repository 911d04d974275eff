// Request building from the bytes of a head, without sockets.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/HttpRequest.h"

namespace kavreno {
namespace {

namespace http = boost::beast::http;

// The request Beast parses from the bytes (head and body), built.
std::optional<TWebRequest> Build(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  boost::beast::error_code ec;
  parser.eager(true);
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  TWebRequest request;
  auto& message = parser.get();
  if (!BuildRequest(message, std::move(message.body()), {"10.0.0.7", 8080}, request))
    return std::nullopt;
  return request;
}

TEST(HttpRequest, TargetsSplitIntoPathQueryAndFieldsOrAreRefused) {
  struct TCase {
    const char* target;
    bool usable;
    const char* path;
    const char* query;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const TCase cases[] = {
      {"/", true, "/", "", {}},
      {"/a%20b+c?x=1+2&y=%E3%81%82&&z",
       true,
       "/a b+c",
       "x=1+2&y=%E3%81%82&&z",
       {{"x", "1 2"}, {"y", "あ"}, {"z", ""}}},
      {"/v0/users?name=%ZZ&bad=%FF",
       true,
       "/v0/users",
       "name=%ZZ&bad=%FF",
       {{"name", "%ZZ"}, {"bad", "\xEF\xBF\xBD"}}},
      {"/%E3%81%82.html", true, "/あ.html", "", {}},
      {"/50%", true, "/50%", "", {}},
      {"*", false, "", "", {}},
      {"http://host/x", false, "", "", {}},
      {"/a%00b", false, "", "", {}},
      {"/%FF", false, "", "", {}},
      {"/%ED%A0%80", false, "", "", {}},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = Build(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(r.has_value(), c.usable);
    if (!r) continue;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->queryFields, c.fields);
  }
}

TEST(HttpRequest, HeadFieldsAndSourceReachTheRequest) {
  const auto r = Build(
      "PATCH /x HTTP/1.1\r\nHost: [::1]:8080\r\nAccept: application/json\r\n"
      "If-None-Match: \"e\"\r\nUser-Agent: t/1\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Custom: v\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->methodType, TMethodType::Patch);
  EXPECT_EQ(r->method, "PATCH");
  EXPECT_EQ(r->host, "[::1]");
  EXPECT_EQ(r->accept, "application/json");
  EXPECT_EQ(r->ifNoneMatch, "\"e\"");
  EXPECT_EQ(r->userAgent, "t/1");
  ASSERT_TRUE(r->ifModifiedSince);
  EXPECT_EQ(r->ifModifiedSince->ms, 784111777000);
  EXPECT_EQ(r->remoteAddress, "10.0.0.7");
  EXPECT_EQ(r->localPort, 8080);
  EXPECT_EQ(r->Header("x-custom"), "v");
  EXPECT_EQ(r->headers.size(), 6u);

  EXPECT_EQ(Build("OPTIONS / HTTP/1.1\r\n\r\n")->methodType, TMethodType::Other);
  EXPECT_EQ(Build("GET / HTTP/1.1\r\nHost: a.b:80\r\n\r\n")->host, "a.b");
}

TEST(HttpRequest, BodiesBecomeUTF8ByTheirCharset) {
  ::setenv("KAVRENO_ANSI_CODEPAGE", "CP932", 1);
  const auto post = [](std::string contentType, std::string body) {
    return Build("POST / HTTP/1.1\r\nContent-Type: " + contentType +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
        ->content;
  };
  EXPECT_EQ(post("application/json", "{\"a\":\"\xE3\x81\x82\"}"), "{\"a\":\"あ\"}");
  EXPECT_EQ(post("text/plain; charset=utf-8", "a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(post("text/plain; charset=\"ISO-8859-1\"", "\x82\xA0"), "あ");  // the ANSI page
  EXPECT_EQ(post("text/plain;charset=ansi", "\x82\xA0"), "あ");
  EXPECT_EQ(post("text/plain; charset=US-ASCII", "ab"), "ab");
}

TEST(HttpRequest, HeadTextForTheLogIsTheHeadAsReceived) {
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  const std::string head = "GET /a?b HTTP/1.0\r\nHost: h\r\nX: 1\r\n\r\n";
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(RequestHeadText(parser.get()), head);
}

}  // namespace
}  // namespace kavreno
