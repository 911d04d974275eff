// The connection-log texts on sample traffic.

#include <gtest/gtest.h>

#include "host/ActivityLog.h"
#include "support/TempDir.h"
#include "web/ConnectionLog.h"

namespace kavreno {
namespace {

TEST(ConnectionLogTest, TextsHavePeerKindStampAndMarkedLineBreaks) {
  const TDateTime stamp = EncodeDateTime({2024, 3, 1, 9, 30, 5, 678});
  const struct {
    TConnectionLogKind kind;
    const char* data;
    const char* expected;
  } cases[] = {
      {TConnectionLogKind::Received, "GET /v0/users HTTP/1.1\r\nHost: a\r\n\r\n",
       "192.168.0.5:50123 受信  2024/03/01 09:30:05: "
       "GET /v0/users HTTP/1.1<EOL>Host: a<EOL><EOL>\r\n"},
      {TConnectionLogKind::Sent, "HTTP/1.1 200 OK\r\nServer: K\r\n\r\n",
       "192.168.0.5:50123 送信済み  2024/03/01 09:30:05: HTTP/1.1 200 OK<EOL>Server: "
       "K<EOL><EOL>\r\n"},
      {TConnectionLogKind::Status, "Connected.",
       "192.168.0.5:50123 Stat  2024/03/01 09:30:05: Connected.\r\n"},
      {TConnectionLogKind::Sent, "a\rb\nc\r\n\r\rd\n\r",
       "192.168.0.5:50123 送信済み  2024/03/01 09:30:05: a<CR>b<LF>c<EOL><CR><CR>d<LF><CR>\r\n"},
      {TConnectionLogKind::Sent, "", "192.168.0.5:50123 送信済み  2024/03/01 09:30:05: \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ConnectionLogText("192.168.0.5", 50123, c.kind, stamp, c.data), c.expected);
    EXPECT_EQ(ConnectionLogText("192.168.0.5", 50123, c.kind, "2024/03/01 09:30:05", c.data),
              c.expected);
  }
}

// A request cannot hide part of itself behind a marker of its own, and
// bytes that are not UTF-8 never reach the log as they are: the activity log
// shows the whole request line.
TEST(ConnectionLogTest, RequestTextIsEscapedSoTheLogShowsItWhole) {
  const struct {
    const char* data;
    const char* line;  // what the activity log shows
  } cases[] = {
      {"DELETE /v0/whereabouts?<EOL>=&whereabouts_id=5 HTTP/1.1\r\n",
       "DELETE /v0/whereabouts?<LT>EOL>=&whereabouts_id=5 HTTP/1.1"},
      {"GET /<CR><LF><LT><b> HTTP/1.1\r\n", "GET /<LT>CR><LT>LF><LT>LT><b> HTTP/1.1"},
      {"GET /\xFF\xC3(\xED\xA0\x80 HTTP/1.1\r\n", "GET /\\xFF\\xC3(\\xED\\xA0\\x80 HTTP/1.1"},
      {"GET /\\xFF/\xC3\xA9 HTTP/1.1\r\n", "GET /\\\\xFF/\xC3\xA9 HTTP/1.1"},
  };
  const TDateTime now = EncodeDateTime({2024, 3, 1, 9, 30, 5, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string text =
        ConnectionLogText("10.0.0.1", 80, TConnectionLogKind::Received, now, c.data);
    const std::string line = ConnectionLogLine(text);
    EXPECT_NE(std::string::npos, line.find(c.line)) << line;
  }
}

// The shortened body texts must leave the activity log's line exactly as the
// whole body's text gives it.
TEST(ConnectionLogTest, BodyTextsKeepWhatTheActivityLogShows) {
  const struct {
    const char* body;
    const char* data;  // nullptr: no text
  } cases[] = {
      {"{\"users\":[]}", nullptr},
      {"", nullptr},
      {"lone\rCR and\nLF only", nullptr},
      {"first line\r\nsecond\r\nthird", "first line\r\n"},
      {"a\rb\nc\r\nrest", "a\rb\nc\r\n"},
      {"\r\n", "\r\n"},
      {"x: Internal Application Error: no line break",
       "x: Internal Application Error: no line break"},
      {"<h1>Internal Application Error</h1>\r\n<p>a: b\r\n<i>/p</i>",
       "<h1>Internal Application Error</h1>\r\n<p>a: b\r\n<i>/p</i>"},
  };
  const TDateTime now = EncodeDateTime({2024, 3, 1, 9, 30, 5, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<std::string_view> data = ConnectionLogBodyData(c.body);
    ASSERT_EQ(data.has_value(), c.data != nullptr);
    const std::string whole =
        ConnectionLogLine(ConnectionLogText("10.0.0.1", 80, TConnectionLogKind::Sent, now, c.body));
    if (!data) {
      EXPECT_EQ(whole, "");
      continue;
    }
    EXPECT_EQ(*data, c.data);
    EXPECT_EQ(
        ConnectionLogLine(ConnectionLogText("10.0.0.1", 80, TConnectionLogKind::Sent, now, *data)),
        whole);
  }
}

TEST(ConnectionLogTest, StampFollowsTheSecondAndTheZone) {
  test::ScopedTZ zone("America/New_York");
  TConnectionLogStamp stamp;
  // 2024-03-10 06:59:59 UTC is 01:59:59 EST; a second later it is 03:00:00 EDT.
  const int64_t beforeSwitch = 1710053999;
  EXPECT_EQ(stamp.At(beforeSwitch), "2024/03/10 01:59:59");
  EXPECT_EQ(stamp.At(beforeSwitch), "2024/03/10 01:59:59");
  EXPECT_EQ(stamp.At(beforeSwitch + 1), "2024/03/10 03:00:00");
  EXPECT_EQ(stamp.At(0), "1969/12/31 19:00:00");

  const std::string_view now = stamp.Now();
  const TDateParts local = DecodeDateTime(NowLocal());
  EXPECT_EQ(now.size(), 19u);
  EXPECT_EQ(now.substr(0, 4), std::to_string(local.year));
}

}  // namespace
}  // namespace kavreno
