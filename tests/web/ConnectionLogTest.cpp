// The connection-log texts on sample traffic.

#include <gtest/gtest.h>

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
  }
}

}  // namespace
}  // namespace kavreno
