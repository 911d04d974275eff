// Stalled clients for the loopback runs: holds COUNT connections to a server,
// a quarter of each kind, and opens a new one of the same kind whenever the
// server lets one go, so that COUNT stay open:
//   silent  connects and sends nothing;
//   head    sends the start of a request head and stops;
//   body    sends a head announcing a body, a few bytes of it, and stops;
//   unread  requests TARGET (a large answer) with a tiny receive window and
//           never reads.
//
// Usage: StallClients PORT COUNT [TARGET]   (TARGET default /big.bin)
// Prints "Holding N" once all are open (and again every 5 s with the number
// reopened since); SIGINT or SIGTERM ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

struct TKind {
  const char* name;
  std::string sent;
  bool tinyWindow;
};

int Open(uint16_t port, const TKind& kind) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (kind.tinyWindow) {
    const int size = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (!kind.sent.empty() &&
       ::send(fd, kind.sent.data(), kind.sent.size(), MSG_NOSIGNAL) != ssize_t(kind.sent.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: StallClients PORT COUNT [TARGET]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const std::string target = argc > 3 ? argv[3] : "/big.bin";
  signal(SIGINT, [](int) { stopRequested = 1; });
  signal(SIGTERM, [](int) { stopRequested = 1; });
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const std::vector<TKind> kinds = {
      {"silent", "", false},
      {"head", "GET /v0/users HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"body",
       "POST /v0/users HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n{\"users\":",
       false},
      {"unread", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
  };
  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  const auto add = [&](size_t kind) {
    for (int attempt = 0; attempt < 100 && !stopRequested; ++attempt) {
      const int fd = Open(port, kinds[kind]);
      if (fd < 0) {
        ::usleep(10'000);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLRDHUP;
      event.data.u64 = (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(fd);
      ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
      return true;
    }
    return false;
  };
  int open = 0;
  for (int i = 0; i < count && !stopRequested; ++i)
    if (add(static_cast<size_t>(i) % kinds.size())) ++open;
  std::printf("Holding %d\n", open);
  std::fflush(stdout);

  long reopened = 0;
  auto lastReport = std::chrono::steady_clock::now();
  std::vector<epoll_event> events(1024);
  while (!stopRequested) {
    const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFF);
      const size_t kind = events[i].data.u64 >> 32;
      ::close(fd);  // the server let it go: take its place again
      if (add(kind)) ++reopened;
    }
    if (std::chrono::steady_clock::now() - lastReport > std::chrono::seconds(5)) {
      lastReport = std::chrono::steady_clock::now();
      std::printf("Holding %d, reopened %ld\n", open, reopened);
      std::fflush(stdout);
    }
  }
  return 0;
}
