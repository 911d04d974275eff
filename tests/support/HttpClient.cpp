#include "support/HttpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavreno::test {

namespace {

using Clock = std::chrono::steady_clock;

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string DecodeChunked(std::string_view data) {
  std::string out;
  for (;;) {
    const size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) throw std::runtime_error("truncated chunked body");
    const size_t size = std::stoul(std::string(data.substr(0, eol)), nullptr, 16);
    data.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (data.size() < size + 2) throw std::runtime_error("truncated chunk");
    out.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameText(n, name)) return v;
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (SameText(header.first, name)) return true;
  return false;
}

HttpResponse ParseResponse(std::string_view raw) {
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || raw.substr(0, 5) != "HTTP/")
    throw std::runtime_error("not an HTTP answer: \"" + std::string(raw.substr(0, 200)) + "\"");
  std::string_view head = raw.substr(0, headEnd + 2);
  HttpResponse response;

  size_t eol = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  const size_t sp1 = statusLine.find(' ');
  if (sp1 == std::string_view::npos || statusLine.size() < sp1 + 4)
    throw std::runtime_error("bad status line: " + std::string(statusLine));
  response.status = std::stoi(std::string(statusLine.substr(sp1 + 1, 3)));
  if (statusLine.size() > sp1 + 5) response.reason = std::string(statusLine.substr(sp1 + 5));

  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      throw std::runtime_error("bad header: " + std::string(line));
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(Trim(line.substr(colon + 1))));
  }

  std::string_view body = raw.substr(headEnd + 4);
  if (SameText(response.Header("Transfer-Encoding"), "chunked")) {
    response.body = DecodeChunked(body);
  } else {
    if (response.HasHeader("Content-Length")) {
      const size_t length = std::stoul(response.Header("Content-Length"));
      if (body.size() > length) body = body.substr(0, length);
    }
    response.body = std::string(body);
  }
  return response;
}

HttpResponse Request(uint16_t port, std::string_view method, std::string_view target,
                     const HttpHeaders& headers, std::string_view body,
                     std::chrono::milliseconds timeout, const std::string& host) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasLength = false;
  for (const auto& [name, value] : headers) {
    hasHost = hasHost || SameText(name, "Host");
    hasLength = hasLength || SameText(name, "Content-Length");
    request.append(name).append(": ").append(value).append("\r\n");
  }
  if (!hasHost) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    request.append("Host: ").append(shown).append(":").append(std::to_string(port)).append("\r\n");
  }
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n").append(body);

  RawConnection connection(port, host);
  connection.Send(request);
  const std::string raw = connection.ReadUntilClose(timeout);
  if (!connection.Closed())
    throw std::runtime_error("no complete answer within the time-out for " + std::string(method) +
                             " " + std::string(target));
  HttpResponse response = ParseResponse(raw);
  const bool bodyless = method == "HEAD" || response.status / 100 == 1 || response.status == 204 ||
                        response.status == 304;
  if (!bodyless && response.HasHeader("Content-Length") &&
      response.body.size() != std::stoul(response.Header("Content-Length")))
    throw std::runtime_error("answer body shorter than its Content-Length");
  return response;
}

int ConnectLoopback(uint16_t port, bool smallWindow) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (smallWindow) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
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

RawConnection::RawConnection(uint16_t port, const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("bad host " + host);
  FFD = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = FFD < 0 ? -1 : ::connect(FFD, found->ai_addr, found->ai_addrlen);
  const int error = errno;
  ::freeaddrinfo(found);
  if (rc != 0) {
    if (FFD >= 0) ::close(FFD);
    FFD = -1;
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
}

RawConnection::~RawConnection() {
  if (FFD >= 0) ::close(FFD);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(FFD, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConnection::ReadSome(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[16 * 1024];
  while (FFD >= 0 && out.size() < n && !FClosed) {
    if (!WaitReadable(FFD, deadline)) break;
    const ssize_t got = ::recv(FFD, buf, sizeof buf, 0);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      FClosed = true;  // orderly close, or reset
    }
  }
  return out;
}

std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
  return ReadSome(std::string::npos, timeout);
}

void RawConnection::Reset() {
  if (FFD < 0) return;
  const linger hard{1, 0};
  ::setsockopt(FFD, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(FFD);
  FFD = -1;
  FClosed = true;
}

}  // namespace kavreno::test
