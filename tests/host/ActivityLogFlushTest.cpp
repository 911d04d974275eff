// The flush of the activity log under load: the sent-duplicate test while a
// full list drops lines inside one batch, and threads that append while a
// flush is showing lines.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host/ActivityLog.h"
#include "support/TempDir.h"
#include "web/ConnectionLog.h"

namespace kavreno {
namespace {

const TDateTime kNow = EncodeDateTime({2024, 3, 1, 9, 5, 7, 0});

std::string Text(TConnectionLogKind kind, uint16_t port, std::string_view data) {
  return ConnectionLogText("192.168.1.20", port, kind, kNow, data);
}

TEST(ActivityLogFlush, DuplicateTestFollowsLinesThatLeaveTheFullListWithinOneBatch) {
  test::TempDir dir;
  TLogFile file(dir.Path(), 365);
  TActivityLog log(2);  // the list keeps three lines
  TLogListMemory list;
  using K = TConnectionLogKind;
  const std::pair<K, uint16_t> traffic[] = {
      {K::Sent, 1001},      // shown
      {K::Received, 1002},  // shown
      {K::Sent, 1003},      // shown
      {K::Sent, 1001},      // duplicate of the first line: skipped
      {K::Received, 1004},  // shown; the first line (1001 sent) leaves the list
      {K::Received, 1005},  // shown; 1003 sent is now the list's first line
      {K::Sent, 1003},      // duplicate of the first line: skipped
      {K::Sent, 1001},      // its duplicate has left the list: shown
  };
  for (const auto& [kind, port] : traffic)
    log.LogConnectionText(Text(kind, port, "HTTP/1.1 " + std::to_string(port) + " x\r\n\r\n"));
  log.ShowLog(list, &file);

  const auto line = [](K kind, uint16_t port) {
    return ConnectionLogLine(Text(kind, port, "HTTP/1.1 " + std::to_string(port) + " x\r\n"));
  };
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Item(0), line(K::Received, 1004));
  EXPECT_EQ(list.Item(1), line(K::Received, 1005));
  EXPECT_EQ(list.Item(2), line(K::Sent, 1001));

  std::ifstream in(file.FileName(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), line(K::Sent, 1001) + "\r\n" + line(K::Received, 1002) + "\r\n" +
                             line(K::Sent, 1003) + "\r\n" + line(K::Received, 1004) + "\r\n" +
                             line(K::Received, 1005) + "\r\n" + line(K::Sent, 1001) + "\r\n");
}

// A list that, while its first line is being added, has another thread
// append to the log and waits (up to a bound) for that append to return.
class TAppendingList : public TLogListMemory {
 public:
  explicit TAppendingList(TActivityLog& log) : FLog(log) {}
  ~TAppendingList() override {
    if (FThread.joinable()) FThread.join();
  }
  void Add(const std::string& line) override {
    TLogListMemory::Add(line);
    if (FThread.joinable()) return;
    FThread = std::thread([this] {
      FLog.AddLog("appended during the flush");
      FAppended.set_value();
    });
    appendedDuringFlush =
        FAppended.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  bool appendedDuringFlush = false;

 private:
  TActivityLog& FLog;
  std::promise<void> FAppended;
  std::thread FThread;
};

TEST(ActivityLogFlush, AppendingThreadsDoNotWaitForTheFlushAndTheirLinesComeNext) {
  TActivityLog log;
  TAppendingList list(log);
  log.AddLog("first");
  log.AddLog("second");
  log.ShowLog(list, nullptr);
  EXPECT_TRUE(list.appendedDuringFlush);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(1), "second");

  log.ShowLog(list, nullptr);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Item(2), "appended during the flush");
}

}  // namespace
}  // namespace kavreno
