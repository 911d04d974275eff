#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "host/ActivityLog.h"
#include "support/TempDir.h"
#include "web/ConnectionLog.h"

namespace kavreno {
namespace {

const TDateTime kNow = EncodeDateTime({2024, 3, 1, 9, 5, 7, 0});

std::string Received(uint16_t port, std::string_view data) {
  return ConnectionLogText("192.168.1.20", port, TConnectionLogKind::Received, kNow, data);
}
std::string Sent(uint16_t port, std::string_view data) {
  return ConnectionLogText("192.168.1.20", port, TConnectionLogKind::Sent, kNow, data);
}

TEST(ActivityLog, HookKeepsTheFirstLineOfRequestsAndAnswers) {
  const std::string errorPage =
      "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n"
      "<p>no such table\r\n<p><hr width=\"100%\"><i>/v0/users</i></body></html>";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"request line", Received(50123, "GET /v0/users HTTP/1.1\r\nHost: x\r\n\r\n"),
       "192.168.1.20:50123 受信  2024/03/01 09:05:07: GET /v0/users HTTP/1.1"},
      {"status line", Sent(50123, "HTTP/1.1 200 OK\r\nServer: Kavreno/0.7\r\n\r\n"),
       "192.168.1.20:50123 送信済み  2024/03/01 09:05:07: HTTP/1.1 200 OK"},
      {"status text",
       ConnectionLogText("192.168.1.20", 50123, TConnectionLogKind::Status, kNow, "Connected."),
       ""},
      {"body without a line break", Sent(50123, "{\"users\":[]}"), ""},
      {"line break as lone LF only", Sent(50123, "a\nb"), ""},
      {"internal-error page", Sent(50123, errorPage),
       "192.168.1.20:50123 送信済み  2024/03/01 09:05:07: Server or Connection Error"},
      {"internal-error text without a colon", "Internal Application Error",
       " Server or Connection Error"},
      {"trimmed", " \t x y \r<EOL>rest", "x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionLogLine(c.text), c.expected) << c.name;

  TActivityLog log;
  TLogListMemory list;
  for (const Case& c : cases) log.LogConnectionText(c.text);
  log.ShowLog(list, nullptr);
  // Only non-empty results are queued; the error line is a sent duplicate of
  // the status line of the same peer and port.
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Item(0), cases[0].expected);
  EXPECT_EQ(list.Item(1), cases[1].expected);
  EXPECT_EQ(list.Item(2), cases[6].expected);
  EXPECT_EQ(list.Item(3), cases[7].expected);
}

TEST(ActivityLog, SentDuplicateTest) {
  const std::string list =
      "192.168.1.20:50123 受信  2024/03/01 09:05:07: GET / HTTP/1.1\r\n"
      "192.168.1.20:50123 送信済み  2024/03/01 09:05:07: HTTP/1.1 200 OK";
  struct Case {
    std::string line;
    bool duplicate;
  };
  const Case cases[] = {
      {"192.168.1.20:50123 送信済み  2024/03/01 09:05:08: second chunk", true},
      {"192.168.1.20:50124 送信済み  2024/03/01 09:05:08: HTTP/1.1 200 OK", false},
      {"192.168.1.20:50123 受信  2024/03/01 09:05:08: GET / HTTP/1.1", false},
      {"192.168.1.2:50123 送信済み  x", false},
      // The beginning is looked for anywhere in the list, not only at a line's start.
      {"2.168.1.20:50123 送信済み  x", true},
      {"no kind word at all", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSentDuplicate(c.line, list), c.duplicate) << c.line;
}

TEST(ActivityLog, FlushSkipsSentDuplicatesInListAndDayFile) {
  test::TempDir dir;
  TLogFile file(dir.Path(), 365);
  TActivityLog log;
  TLogListMemory list;
  log.LogConnectionText(Received(50123, "GET /a.txt HTTP/1.1\r\n\r\n"));
  log.LogConnectionText(Sent(50123, "HTTP/1.1 200 OK\r\n\r\n"));
  log.ShowLog(list, &file);
  // A text file streamed in chunks that hold line breaks, the later ones
  // flushed separately.
  log.LogConnectionText(Sent(50123, "line 1\r\nline 2\r\n"));
  log.LogConnectionText(Received(50124, "GET / HTTP/1.1\r\n\r\n"));
  log.LogConnectionText(Sent(50124, "HTTP/1.1 404 Not Found\r\n\r\n"));
  log.LogConnectionText(Sent(50124, "<html>\r\n"));
  log.ShowLog(list, &file);

  ASSERT_EQ(list.Count(), 4);
  EXPECT_NE(list.Item(3).find("HTTP/1.1 404 Not Found"), std::string::npos);
  std::ifstream in(file.FileName(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string expected;
  for (const std::string& item : list.Items()) expected += item + "\r\n";
  EXPECT_EQ(bytes.str(), expected);
}

// Keeps what is written, counting the writes and flushes that reach it (no
// buffer of its own: every character or block written is a call here).
struct TCountingBuffer : std::streambuf {
  std::string text;
  int writes = 0;
  int flushes = 0;
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++writes;
    text.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    ++writes;
    text += traits_type::to_char_type(c);
    return c;
  }
  int sync() override {
    ++flushes;
    return 0;
  }
};

TEST(ActivityLog, PrinterShowsEachFlushWithOneWrite) {
  TCountingBuffer buffer;
  std::ostream out(&buffer);
  TLogListPrinter list(out);
  TActivityLog log;
  for (const char* line : {"one", "two", "three"}) log.AddLog(line);
  log.ShowLog(list, nullptr);
  EXPECT_EQ(buffer.text, "one\ntwo\nthree\n");
  EXPECT_EQ(buffer.writes, 1);
  EXPECT_EQ(buffer.flushes, 1);
  EXPECT_EQ(list.Count(), 3);
  // A line added outside a flush is printed at once.
  list.Add("four");
  EXPECT_EQ(buffer.text, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(buffer.flushes, 2);
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("line " + std::to_string(i));
  return v;
}

TEST(ActivityLog, ListKeepsLogViewPlusOneLines) {
  struct Case {
    int logView;
    int lines;
    int kept;
  };
  const Case cases[] = {{256, 300, 257}, {256, 257, 257}, {5, 3, 3}, {0, 10, 1}, {-3, 10, 1}};
  for (const Case& c : cases) {
    TActivityLog log(c.logView);
    TLogListMemory list;
    // Lines arrive over several flushes, and several lines in one flush.
    for (const std::string& line : Numbered(c.lines)) {
      log.AddLog(line);
      if (line.back() % 3 == 0) log.ShowLog(list, nullptr);
    }
    log.ShowLog(list, nullptr);
    ASSERT_EQ(list.Count(), c.kept) << c.logView << "/" << c.lines;
    EXPECT_EQ(list.Item(c.kept - 1), "line " + std::to_string(c.lines));
    EXPECT_EQ(list.Item(0), "line " + std::to_string(c.lines - c.kept + 1));
    EXPECT_EQ(list.ItemIndex(), c.kept - 1);  // follows its end
  }
}

TEST(ActivityLog, SelectionAboveTheLastLineStaysWhileLinesArrive) {
  TActivityLog log(6);
  TLogListMemory list;
  for (const std::string& line : Numbered(5)) log.AddLog(line);
  log.ShowLog(list, nullptr);
  list.SetItemIndex(2);  // "line 3"

  for (const char* line : {"a", "b", "c"}) log.AddLog(line);
  log.ShowLog(list, nullptr);
  // Seven lines at most: the first was deleted for "c", and the selection
  // moved up with its line.
  ASSERT_EQ(list.Count(), 7);
  EXPECT_EQ(list.ItemIndex(), 1);
  EXPECT_EQ(list.Item(list.ItemIndex()), "line 3");

  list.SelectLast();
  log.AddLog("d");
  log.ShowLog(list, nullptr);
  EXPECT_EQ(list.Item(list.ItemIndex()), "d");  // follows again
}

TEST(ActivityLog, HostLineFormatWithTwoAddresses) {
  TActivityLog log(256, [] { return EncodeDateTime({2024, 3, 1, 9, 5, 7, 450}); });
  log.SetLineContext("\r\n192.168.1.10\r\n10.0.0.5 \r\n", "8080", "Kavreno/0.7");
  log.WriteLog("Start");
  TLogListMemory list;
  log.ShowLog(list, nullptr);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Item(0),
            "192.168.1.10\r\n10.0.0.5:8080 Stat 2024/03/1 09:05:07: Start Kavreno/0.7");

  EXPECT_EQ(FormatLogLine("127.0.0.1", " 80 ", EncodeDateTime({2025, 12, 31, 23, 0, 0, 0}),
                          "DB Version 0.7.1", "Kavreno/0.0"),
            "127.0.0.1: 80  Stat 2025/12/31 23:00:00: DB Version 0.7.1 Kavreno/0.0");
}

TEST(ActivityLog, LinesFromManyThreadsArriveOnceAndInOrder) {
  constexpr int kThreads = 4, kLines = 400;
  TActivityLog log(kThreads * kLines);
  TLogListMemory list;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.AddLog(std::to_string(t) + ":" + std::to_string(i));
      });
    for (int i = 0; i < 50; ++i) log.ShowLog(list, nullptr);
  }
  log.ShowLog(list, nullptr);
  ASSERT_EQ(list.Count(), kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (const std::string& item : list.Items()) {
    int t = item[0] - '0';
    EXPECT_EQ(item.substr(2), std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace kavreno
