// Clients for the big-read runs (run-bigreads.sh), against a kavreno on
// loopback:
//
//   BigReadsClients stall PORT SECONDS LISTING ETAG
//     8 clients pull LISTING (read whole, again and again) while a probe asks
//     for "GET /" and for the configuration with If-None-Match: ETAG, one
//     after the other every 20 ms. Prints the probes' latencies (median, p90,
//     max) and the listings pulled.
//   BigReadsClients memory PORT SECONDS LISTING
//     300 clients each send a head announcing a 2 MiB body and all of it but
//     its last byte, 40 clients ask for LISTING with a tiny receive window and
//     never read; a probe asks for GET /v0/users every 100 ms meanwhile.
//     Prints the statuses the held clients got and the probes' latencies,
//     then holds everything for SECONDS before closing.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

int Connect(uint16_t port, bool tinyWindow = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (tinyWindow) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One request on a fresh connection, read to the close; the status (0 on
// failure) and the bytes read.
std::pair<int, size_t> Exchange(uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return {0, 0};
  int status = 0;
  size_t total = 0;
  if (SendAll(fd, request)) {
    std::vector<char> buffer(256 * 1024);
    std::string start;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (start.size() < 12) start.append(buffer.data(), std::min<size_t>(12, n));
      total += static_cast<size_t>(n);
    }
    if (start.size() >= 12) status = std::atoi(start.c_str() + 9);
  }
  ::close(fd);
  return {status, total};
}

std::string Get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n" + extra +
         "Connection: close\r\n\r\n";
}

void PrintLatencies(const char* name, std::vector<double> ms, size_t bad) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%s: none answered\n", name);
    return;
  }
  std::printf("%s: n=%zu median=%.2f ms p90=%.2f ms max=%.2f ms not-ok=%zu\n", name, ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), bad);
}

// Probes target every interval until stop; latencies in ms of the expected status.
struct TProbe {
  std::string request;
  int expected;
  std::vector<double> ms;
  size_t bad = 0;
};

void Probe(uint16_t port, std::vector<TProbe>& probes, std::chrono::milliseconds interval,
           const std::atomic<bool>& stop) {
  while (!stop) {
    for (TProbe& p : probes) {
      const auto started = TClock::now();
      const auto [status, bytes] = Exchange(port, p.request);
      const double ms = std::chrono::duration<double, std::milli>(TClock::now() - started).count();
      if (status == p.expected)
        p.ms.push_back(ms);
      else
        ++p.bad;
      std::this_thread::sleep_for(interval);
    }
  }
}

int Stall(uint16_t port, int seconds, const std::string& listing, const std::string& etag) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> pulled{0}, pulledBytes{0}, failed{0};
  std::vector<std::thread> pullers;
  for (int i = 0; i < 8; ++i)
    pullers.emplace_back([&] {
      while (!stop) {
        const auto [status, bytes] = Exchange(port, Get(listing));
        if (status == 200) {
          ++pulled;
          pulledBytes += bytes;
        } else {
          ++failed;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the pullers under way
  std::vector<TProbe> probes = {
      {Get("/"), 200, {}, 0},
      {Get("/v0/configuration?items=reservation", "If-None-Match: " + etag + "\r\n"), 304, {}, 0}};
  std::thread probe([&] { Probe(port, probes, std::chrono::milliseconds(20), stop); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  probe.join();
  for (auto& t : pullers) t.join();
  PrintLatencies("GET /", probes[0].ms, probes[0].bad);
  PrintLatencies("configuration 304", probes[1].ms, probes[1].bad);
  std::printf("listings pulled: %zu (%.0f MB in all), failed %zu\n", pulled.load(),
              pulledBytes.load() / 1e6, failed.load());
  return 0;
}

int Memory(uint16_t port, int seconds, const std::string& listing) {
  constexpr size_t kBody = 2 * 1024 * 1024;
  const std::string head =
      "POST /v0/users HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  const std::string held = head + std::string(kBody - 1, ' ');
  std::vector<int> fds(340, -1);
  std::atomic<size_t> next{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 16; ++t)
    openers.emplace_back([&] {
      for (size_t i; (i = next++) < fds.size();) {
        if (i < 300) {
          fds[i] = Connect(port);
          if (fds[i] >= 0) SendAll(fds[i], held);
        } else {
          fds[i] = Connect(port, true);
          if (fds[i] >= 0) SendAll(fds[i], Get(listing));
        }
      }
    });
  std::atomic<bool> stop{false};
  std::vector<TProbe> probes = {{Get("/v0/users"), 200, {}, 0}};
  std::thread probe([&] { Probe(port, probes, std::chrono::milliseconds(100), stop); });
  for (auto& t : openers) t.join();
  std::printf("all 340 sent\n");
  std::fflush(stdout);
  // What each held client got by now: nothing (held), or a status.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  size_t bodies503 = 0, bodiesHeld = 0, listings200 = 0, listings503 = 0, listingsNone = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    char start[12] = {};
    const ssize_t n = fds[i] < 0 ? -1 : ::recv(fds[i], start, sizeof start, MSG_DONTWAIT);
    const int status = n >= 12 ? std::atoi(start + 9) : 0;
    if (i < 300) {
      bodies503 += status == 503;
      bodiesHeld += status == 0;
    } else {
      listings200 += status == 200;
      listings503 += status == 503;
      listingsNone += status == 0;
    }
  }
  stop = true;
  probe.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  std::printf("bodies: 503 %zu, no answer yet %zu; listings: 200 %zu, 503 %zu, none %zu\n",
              bodies503, bodiesHeld, listings200, listings503, listingsNone);
  PrintLatencies("GET /v0/users meanwhile", probes[0].ms, probes[0].bad);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "stall")
    return Stall(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4], argv[5]);
  if (argc >= 5 && std::string(argv[1]) == "memory")
    return Memory(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr,
               "Usage: BigReadsClients stall PORT SECONDS LISTING ETAG\n"
               "       BigReadsClients memory PORT SECONDS LISTING\n");
  return 2;
}
