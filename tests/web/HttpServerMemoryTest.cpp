// The server's bounds on what big requests may cost it, over real loopback
// connections with a small web module: reads that pass their budget of work
// run one at a time off the I/O threads while small reads are answered, and
// held bodies and answers share one memory budget.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/HttpClient.h"
#include "web/HttpServer.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;

constexpr size_t kMiB = 1024 * 1024;

struct TState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> seen;  // path, mayWait
  int longRunning = 0;
  int longMost = 0;  // the most long reads running at once
  bool released = false;

  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class TModule : public TWebModule {
 public:
  explicit TModule(TState& state) : FState(state) {}
  void HandleRequest(const TWebRequest& request, TWebResponse& response) override {
    {
      std::lock_guard lock(FState.mutex);
      FState.seen.emplace_back(request.path, request.mayWait);
    }
    response.contentType = "text/plain";
    if (request.path == "/long") {
      // Passes its budget wherever it may not wait; waits for the test's
      // word where it may.
      if (!request.mayWait) {
        response.runElsewhere = true;
        response.runsLong = true;
        return;
      }
      std::unique_lock lock(FState.mutex);
      FState.longMost = std::max(FState.longMost, ++FState.longRunning);
      FState.changed.notify_all();
      FState.changed.wait(lock, [&] { return FState.released; });
      --FState.longRunning;
      response.content = "long";
      return;
    }
    if (request.path == "/big") {  // more than the system's buffers take
      response.content.assign(8 * kMiB, 'x');
      return;
    }
    response.content = "ok " + std::to_string(request.content.size());
  }

 private:
  TState& FState;
};

THttpServerOptions Options(size_t memoryBudget) {
  THttpServerOptions options;
  options.port = 0;
  options.modulePathPrefix = "/";
  options.memoryBudget = memoryBudget;
  options.runsOnIOThread = [](const TWebRequest&) { return true; };
  return options;
}

class HttpServerMemoryTest : public ::testing::Test {
 protected:
  explicit HttpServerMemoryTest(THttpServerOptions options = Options(256 * kMiB))
      : FServer([this] { return std::make_unique<TModule>(FState); }, options) {}
  void SetUp() override { FServer.Start(); }
  void TearDown() override {
    FState.Release();
    FServer.Stop();
  }
  uint16_t Port() const { return FServer.Port(); }

  TState FState;
  THttpServer FServer;
};

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The first bytes of the answer ("HTTP/1.1 503 ..."), "" when none arrive
// within the time.
std::string StatusLine(int fd, std::chrono::milliseconds wait) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (line.size() < 12) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[12];
    const ssize_t n = ::recv(fd, buffer, 12 - line.size(), 0);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

TEST_F(HttpServerMemoryTest, LongReadsRunOneAtATimeOnAWorkerWhileQuickReadsAreAnswered) {
  std::vector<std::future<HttpResponse>> long_;
  for (int i = 0; i < 4; ++i)
    long_.push_back(
        std::async(std::launch::async, [this] { return test::Request(Port(), "GET", "/long"); }));
  {
    std::unique_lock lock(FState.mutex);
    ASSERT_TRUE(FState.changed.wait_for(lock, 10s, [&] { return FState.longRunning == 1; }));
  }
  // The other long reads wait for their turn holding no module and no I/O
  // thread: quick reads go on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(test::Request(Port(), "GET", "/echo").body, "ok 0");
  FState.Release();
  for (auto& f : long_) EXPECT_EQ(f.get().body, "long");

  std::lock_guard lock(FState.mutex);
  EXPECT_EQ(FState.longMost, 1);
  // Each long read ran twice: first where it may not wait, then on a worker.
  int quick = 0, moved = 0;
  for (const auto& [path, mayWait] : FState.seen)
    if (path == "/long") ++(mayWait ? moved : quick);
  EXPECT_EQ(quick, 4);
  EXPECT_EQ(moved, 4);
}

TEST_F(HttpServerMemoryTest, LongReadsStillWaitingWhenTheServerStopsRunNothing) {
  std::vector<std::future<HttpResponse>> long_;
  for (int i = 0; i < 3; ++i)
    long_.push_back(std::async(std::launch::async, [this] {
      try {
        return test::Request(Port(), "GET", "/long");
      } catch (const std::exception&) {
        return HttpResponse{};  // closed by the stop
      }
    }));
  {
    std::unique_lock lock(FState.mutex);
    ASSERT_TRUE(FState.changed.wait_for(lock, 10s, [&] { return FState.longRunning == 1; }));
    ASSERT_TRUE(FState.changed.wait_for(lock, 10s, [&] {
      return std::count(FState.seen.begin(), FState.seen.end(),
                        std::pair<std::string, bool>{"/long", false}) == 3;
    }));
  }
  auto stopped = std::async(std::launch::async, [this] { FServer.Stop(); });
  // Stop closes every connection at once, then waits for the read running.
  for (auto& f : long_) EXPECT_EQ(f.get().status, 0);
  FState.Release();
  stopped.get();
  std::lock_guard lock(FState.mutex);
  EXPECT_EQ(std::count(FState.seen.begin(), FState.seen.end(),
                       std::pair<std::string, bool>{"/long", true}),
            1);
}

class HttpServerSmallBudgetTest : public HttpServerMemoryTest {
 protected:
  // Bodies may hold 6 MiB (three of 2 MiB).
  HttpServerSmallBudgetTest() : HttpServerMemoryTest(Options(8 * kMiB)) {}
};

TEST_F(HttpServerSmallBudgetTest, BodiesBeyondTheBudgetAreRefusedAndReadsAnsweredMeanwhile) {
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * kMiB) + "\r\n\r\n";
  const std::string start(1000, 'b');
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    const int fd = test::ConnectLoopback(Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, head + start));
    held.push_back(fd);
  }
  size_t refused = 0;
  std::vector<int> reading;
  for (int fd : held) {
    const std::string line = StatusLine(fd, 2s);
    if (line.empty()) {
      reading.push_back(fd);
      continue;
    }
    EXPECT_EQ(line, "HTTP/1.1 503");
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
  ASSERT_EQ(reading.size(), 3u);
  EXPECT_EQ(test::Request(Port(), "GET", "/echo").body, "ok 0");

  // A body read to its end is answered, and its room is free again.
  ASSERT_TRUE(SendAll(reading.front(), std::string(2 * kMiB - start.size(), 'b')));
  EXPECT_EQ(StatusLine(reading.front(), 10s), "HTTP/1.1 200");
  const HttpResponse again = test::Request(Port(), "POST", "/echo", {}, std::string(2 * kMiB, 'c'));
  EXPECT_EQ(again.body, "ok " + std::to_string(2 * kMiB));
  for (int fd : held) ::close(fd);
}

class HttpServerAnswerBudgetTest : public HttpServerMemoryTest {
 protected:
  // Big answers may hold 30 MiB (three of 8 MiB).
  HttpServerAnswerBudgetTest() : HttpServerMemoryTest(Options(32 * kMiB)) {}
};

TEST_F(HttpServerAnswerBudgetTest, LargeAnswersBeyondTheBudgetAreRefusedSmallOnesStillSent) {
  std::vector<int> idle;
  size_t refused = 0, sent = 0;
  for (int i = 0; i < 5; ++i) {
    const int fd = test::ConnectLoopback(Port(), true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string line = StatusLine(fd, 10s);
    if (line == "HTTP/1.1 503")
      ++refused;
    else if (line == "HTTP/1.1 200")
      ++sent;
    idle.push_back(fd);  // never reads the rest
  }
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(refused, 2u);
  const HttpResponse small = test::Request(Port(), "GET", "/echo");
  EXPECT_EQ(small.body, "ok 0");
  for (int fd : idle) ::close(fd);
}

THttpServerOptions QuickCheck() {
  THttpServerOptions options = Options(256 * kMiB);
  options.sendCheckInterval = 200ms;
  options.minSendBytes = 256 * 1024;
  return options;
}

class HttpServerSendCheckTest : public HttpServerMemoryTest {
 protected:
  HttpServerSendCheckTest() : HttpServerMemoryTest(QuickCheck()) {}
};

TEST_F(HttpServerSendCheckTest, AnAnswerTakenAByteNowAndThenIsCutOff) {
  const int fd = test::ConnectLoopback(Port(), true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  size_t received = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    received += static_cast<size_t>(n);
    std::this_thread::sleep_for(50ms);  // about 10 KB a second
  }
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_LT(received, 8 * kMiB);
  // A client that takes its answer gets it whole.
  EXPECT_EQ(test::Request(Port(), "GET", "/big").body.size(), 8 * kMiB);
}

}  // namespace
}  // namespace kavreno
