// Answer writing to bytes, without sockets.

#include <gtest/gtest.h>

#include "web/HttpAnswer.h"

namespace kavreno {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TAnswerBytes Write(TWebResponse response, bool headRequest = false,
                   std::optional<uint64_t> fileSize = std::nullopt) {
  return WriteAnswer(std::move(response), headRequest, "/p<x>", fileSize, "Kavreno/1.2", kDate);
}

TWebResponse Response(int code, std::string contentType = {}, std::string content = {}) {
  TWebResponse r;
  r.statusCode = code;
  r.contentType = std::move(contentType);
  r.content = std::move(content);
  return r;
}

TEST(HttpAnswer, FormsOfTheAnswer) {
  TWebResponse withFile = Response(200, "text/html");
  withFile.contentFile = "/some/file";
  TWebResponse headOnly = Response(200, "text/plain", "twelve bytes");
  headOnly.headOnly = true;
  TWebResponse emptyAsIs = Response(200, "application/json");
  emptyAsIs.sendEmptyContent = true;
  TWebResponse notModified = Response(304, "text/plain", "dropped");
  notModified.SetHeader("Content-Type", "x/y");
  notModified.SetHeader("ETag", "\"e\"");

  struct TCase {
    const char* name;
    TWebResponse response;
    bool headRequest;
    std::optional<uint64_t> fileSize;
    std::string head;  // after the Server, Date and Connection lines
    std::string body;
    bool sendsFile;
  };
  const TCase cases[] = {
      {"plain",
       Response(200, "text/plain", "hi"),
       false,
       {},
       "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n",
       "hi",
       false},
      {"HEAD keeps the length",
       Response(200, "text/plain", "hi"),
       true,
       {},
       "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n",
       "",
       false},
      {"headOnly",
       headOnly,
       false,
       {},
       "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\n",
       "",
       false},
      {"file", withFile, false, 20480, "Content-Type: text/html\r\nContent-Length: 20480\r\n\r\n",
       "", true},
      {"file for HEAD", withFile, true, 20480,
       "Content-Type: text/html\r\nContent-Length: 20480\r\n\r\n", "", false},
      {"file that did not open", withFile, false, std::nullopt,
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 58\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n",
       "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>", false},
      {"empty body page",
       Response(404),
       false,
       {},
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 46\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n",
       "<HTML><BODY><B>404 Not Found</B></BODY></HTML>",
       false},
      {"empty body for HEAD", Response(404), true, {}, "\r\n", "", false},
      {"empty as it stands",
       emptyAsIs,
       false,
       {},
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n",
       "",
       false},
      {"304 carries no body", notModified, false, {}, "ETag: \"e\"\r\n\r\n", "", false},
      {"204 carries no body", Response(204, "text/plain", "x"), false, {}, "\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TAnswerBytes a = Write(c.response, c.headRequest, c.fileSize);
    const std::string prefix =
        "Server: Kavreno/1.2\r\nDate: " + std::string(kDate) + "\r\nConnection: close\r\n";
    const size_t lineEnd = a.head.find("\r\n");
    ASSERT_NE(a.head.find(prefix), std::string::npos) << a.head;
    EXPECT_EQ(a.head.substr(lineEnd + 2 + prefix.size()), c.head);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.sendsFile, c.sendsFile);
  }
}

TEST(HttpAnswer, StatusLineAndInvalidStatus) {
  EXPECT_TRUE(Write(Response(201, "a/b", "x")).head.starts_with("HTTP/1.1 201 Created\r\n"));
  EXPECT_TRUE(Write(Response(799, "a/b", "x")).head.starts_with("HTTP/1.1 799 Unknown\r\n"));
  const TAnswerBytes invalid = Write(Response(42, "a/b", "x"));
  EXPECT_TRUE(invalid.head.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_NE(invalid.body.find("Invalid status code 42"), std::string::npos);
  EXPECT_NE(invalid.body.find("<i>/p&lt;x&gt;</i>"), std::string::npos) << invalid.body;
}

TEST(HttpAnswer, ServerOwnedHeadersAreDroppedAndValuesLoseLineBreaks) {
  TWebResponse r = Response(200, "text/plain", "x");
  r.headers = {{"content-length", "12345"},
               {"Transfer-Encoding", "chunked"},
               {"CONNECTION", "keep-alive"},
               {"Server", "other"},
               {"date", "x"},
               {"X-Evil", "a\r\nSet-Cookie: b"},
               {"ETag", "\"e\""}};
  const std::string head = Write(r).head;
  EXPECT_EQ(head.find("12345"), std::string::npos);
  EXPECT_EQ(head.find("chunked"), std::string::npos);
  EXPECT_EQ(head.find("keep-alive"), std::string::npos);
  EXPECT_EQ(head.find("other"), std::string::npos);
  EXPECT_NE(head.find("X-Evil: a  Set-Cookie: b\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("ETag: \"e\"\r\n"), std::string::npos);
}

TEST(HttpAnswer, ServersOwnPagesAreMarkedNoSniff) {
  TWebResponse error;
  SetInternalError(error, "bad <b>\xFF", "/a\"b");
  const TAnswerBytes page = Write(error);
  EXPECT_TRUE(page.head.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_NE(page.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(page.body.find("<p>bad &lt;b&gt;\xEF\xBF\xBD\r\n"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<i>/a&quot;b</i>"), std::string::npos);

  const TAnswerBytes busy = Write(ModulesBusyResponse());
  EXPECT_EQ(busy.body,
            "Maximum number of concurrent connections exceeded. Please try again later.");
  EXPECT_NE(busy.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(busy.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);

  const std::string refusal = RefusalAnswer("Kavreno/1.2", kDate);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_NE(refusal.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(refusal.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_LT(refusal.size(), 1024u);

  // A module's own answer is left as it is.
  EXPECT_EQ(Write(Response(200, "text/plain", "x")).head.find("nosniff"), std::string::npos);
}

}  // namespace
}  // namespace kavreno
