// Clients that stall, a few hundred of each kind at once, over real loopback
// connections: they cost the server no thread, normal requests are answered
// meanwhile, and each is let go at its time limit.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/HttpClient.h"
#include "support/TempDir.h"
#include "web/HttpServer.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

class TFileModule : public TWebModule {
 public:
  explicit TFileModule(std::filesystem::path file) : FFile(std::move(file)) {}
  void HandleRequest(const TWebRequest& request, TWebResponse& response) override {
    if (request.path == "/file") {
      response.contentType = "application/octet-stream";
      response.contentFile = FFile;
      return;
    }
    response.contentType = "text/plain";
    response.content = "ok";
  }

 private:
  std::filesystem::path FFile;
};

// The first bytes of the answer on fd, left unread; waits for them for at
// most 20 s.
std::string AnswerBegun(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20'000) != 1) return "no answer";
  char head[12];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
  return n > 0 ? std::string(head, size_t(n)) : "closed";
}

struct TStallKind {
  const char* name;
  std::string sent;
  bool smallWindow;
};

struct TStalled {
  size_t kind;
  int fd;
  TClock::time_point opened;
  std::optional<TClock::duration> closedAfter;
};

// Descriptors for the clients and the server's side of each connection.
size_t RaiseOpenFileLimit(size_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

TEST(HttpServerStallTest, StalledClientsCostNoThreadAndAreLetGoAtTheirLimits) {
  test::TempDir dir;
  const auto file = dir.Path() / "large.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out.seekp(16 * 1024 * 1024 - 1);
    out.put('x');
  }
  THttpServerOptions options;
  options.port = 0;
  options.headerTimeout = 3s;
  options.bodyTimeout = 3s;
  options.sendCheckInterval = 3s;
  options.modulePathPrefix = "/";
  THttpServer server([&file] { return std::make_unique<TFileModule>(file); }, options);
  server.Start();

  const std::vector<TStallKind> kinds = {
      {"nothing sent", "", false},
      {"head never finished", "GET /echo HTTP/1.1\r\nHost: x\r\n", false},
      {"body never finished", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
       false},
      {"answer never read", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  const size_t limit = RaiseOpenFileLimit(4096);
  const size_t perKind = std::min<size_t>(250, (limit - 200) / (2 * kinds.size()));
  ASSERT_GE(perKind, 50u) << "open-file limit " << limit;

  std::vector<TStalled> stalled;
  for (size_t i = 0; i < perKind; ++i)
    for (size_t k = 0; k < kinds.size(); ++k) {
      const int fd = test::ConnectLoopback(server.Port(), kinds[k].smallWindow);
      ASSERT_GE(fd, 0);
      stalled.push_back({k, fd, TClock::now(), std::nullopt});
      const std::string& sent = kinds[k].sent;
      if (!sent.empty()) {
        ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
      }
      // An unread answer has begun before the next request comes: requests
      // beyond the 32 modules in use at once would get the short busy answer.
      if (kinds[k].smallWindow) {
        ASSERT_EQ(AnswerBegun(fd), "HTTP/1.1 200");
      }
    }
  const auto lastOpened = TClock::now();

  // Normal requests are answered at once meanwhile.
  for (int i = 0; i < 20; ++i) {
    const auto r = test::Request(server.Port(), "GET", "/echo");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, "ok");
  }
  // The server's threads: the I/O threads and one worker per request at a
  // time, not one per connection.
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{});
  EXPECT_LT(threads, 40);
  ASSERT_LT(TClock::now() - lastOpened, 2s) << "too slow to tell early closes apart";

  // Watch every stalled client until the server closes or resets it.
  std::vector<pollfd> polls;
  for (const auto& s : stalled) polls.push_back({s.fd, POLLRDHUP, 0});
  size_t open = stalled.size();
  const auto deadline = TClock::now() + 20s;
  while (open > 0 && TClock::now() < deadline) {
    ASSERT_GE(::poll(polls.data(), polls.size(), 100), 0);
    const auto now = TClock::now();
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || !(polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      stalled[i].closedAfter = now - stalled[i].opened;
      polls[i].fd = -1;
      --open;
    }
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(kinds[k].name);
    size_t stillOpen = 0, early = 0;
    for (const auto& s : stalled) {
      if (s.kind != k) continue;
      if (!s.closedAfter) {
        ++stillOpen;
      } else if (*s.closedAfter < 2900ms) {
        ++early;
      }
    }
    EXPECT_EQ(stillOpen, 0u);
    EXPECT_EQ(early, 0u);
  }
  for (const auto& s : stalled) ::close(s.fd);
  EXPECT_EQ(test::Request(server.Port(), "GET", "/echo").status, 200);
  server.Stop();
}

}  // namespace
}  // namespace kavreno
