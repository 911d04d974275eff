#include "web/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "web/ConnectionLog.h"
#include "web/TextEncoding.h"

namespace kavreno {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TClock = std::chrono::steady_clock;

namespace {

// A connection is handed to a worker once its first bytes have arrived, so the
// worker reads at once instead of waiting for them (one context switch less
// per request). A client that connects and stays silent is handed over after
// the kernel's defer period and meets the head time limit as before.
void DeferAccept(int fd) {
  const int seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

constexpr size_t kHeaderLimit = 64 * 1024;
// Workers are reused, so their stack size costs nothing per request; it only
// bounds the memory a worker may touch. The sanitizers need far more stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kWorkerStackBytes = 1024 * 1024;
#endif
// After an answer to a request whose rest was not read (413, 400, ...), the
// remaining input is read and dropped for a while before closing: closing a
// socket with unread input resets the connection, and the client could lose
// the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;

constexpr std::string_view kModulesBusyText =
    "Maximum number of concurrent connections exceeded. Please try again later.";
constexpr std::string_view kRefusedText = "Too many open connections. Please try again later.\r\n";

// ---- Texts ------------------------------------------------------------------

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  return out;
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
size_t UTF8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = UTF8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD, as a UTF-8 decoder reads it.
std::string SanitizeUTF8(std::string text) {
  if (IsValidUTF8(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t n = UTF8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameTextASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower case, unquoted; "" when none.
std::string CharsetOf(std::string_view contentType) {
  size_t pos = contentType.find(';');
  while (pos != std::string_view::npos) {
    contentType.remove_prefix(pos + 1);
    pos = contentType.find(';');
    std::string_view param = Trim(contentType.substr(0, pos));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !SameTextASCII(Trim(param.substr(0, eq)), "charset"))
      continue;
    std::string_view value = Trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string lower(value);
    for (char& c : lower) c = LowerASCII(c);
    return lower;
  }
  return {};
}

// The request body as UTF-8 text. A charset naming ISO-8859-1 or ANSI means
// the system's ANSI code page, one naming ASCII means ASCII; anything else is
// read as UTF-8, with malformed bytes as U+FFFD.
std::string ContentText(std::string body, std::string_view contentType) {
  const std::string charset = CharsetOf(contentType);
  if (charset == "iso-8859-1" || charset == "iso_8859-1" || charset == "iso8859-1" ||
      charset == "latin1" || charset == "latin-1" || charset == "ansi")
    return ToUTF8(body, AnsiCodePage());
  if (charset == "ascii" || charset == "us-ascii") return ToUTF8(body, "ASCII");
  return SanitizeUTF8(std::move(body));
}

// The Host value without its port: "[::1]:8080" gives "[::1]", "a.b:80" "a.b".
std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(0, close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

TMethodType MethodTypeOf(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return TMethodType::Get;
    case http::verb::put:
      return TMethodType::Put;
    case http::verb::post:
      return TMethodType::Post;
    case http::verb::head:
      return TMethodType::Head;
    case http::verb::delete_:
      return TMethodType::Delete;
    case http::verb::patch:
      return TMethodType::Patch;
    default:
      return TMethodType::Other;
  }
}

std::string ReasonPhrase(int code) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return std::string(reason);
}

std::string EmptyBodyPage(int code) {
  return "<HTML><BODY><B>" + std::to_string(code) + " " + ReasonPhrase(code) + "</B></BODY></HTML>";
}

// The message and the path are HTML-escaped so that the page never carries
// markup taken from the request or from an error text.
std::string InternalErrorPage(std::string_view message, std::string_view path) {
  return "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n<p>" +
         HtmlEscape(SanitizeUTF8(std::string(message))) + "\r\n<p><hr width=\"100%\"><i>" +
         HtmlEscape(path) + "</i></body></html>";
}

void SetInternalError(TWebResponse& response, std::string_view message, std::string_view path) {
  response = TWebResponse{};
  response.statusCode = 500;
  response.contentType = "text/html; charset=utf-8";
  response.content = InternalErrorPage(message, path);
}

// The Date header's value, formatted once a second per thread.
const std::string& CurrentHttpDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const TDateTime now = NowUTC();
  if (now.ms / 1000 != second) {
    second = now.ms / 1000;
    text = HttpDate(TDateTime{second * 1000});
  }
  return text;
}

bool IsServerOwnedHeader(std::string_view name) {
  return SameTextASCII(name, "Content-Length") || SameTextASCII(name, "Transfer-Encoding") ||
         SameTextASCII(name, "Connection") || SameTextASCII(name, "Server") ||
         SameTextASCII(name, "Date");
}

void AppendHeader(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head += ": ";
  for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
  head += "\r\n";
}

// The request head as received (request line and fields), for the log.
std::string RequestHeadText(const http::request<http::string_body>& req) {
  std::string text;
  text.append(req.method_string());
  text += ' ';
  text.append(req.target());
  text += " HTTP/";
  text += std::to_string(req.version() / 10);
  text += '.';
  text += std::to_string(req.version() % 10);
  text += "\r\n";
  for (const auto& field : req) {
    text.append(field.name_string());
    text += ": ";
    text.append(field.value());
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

// ---- Sockets -----------------------------------------------------------------

std::string PeerAddressText(const sockaddr_storage& ss, uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    port = ntohs(a.sin_port);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitReady(int fd, short events, TClock::time_point deadline, beast::error_code& ec) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      ec = beast::error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

// A blocking stream over a connected socket for Beast's synchronous reads
// (SyncReadStream), where every read gives up at a deadline. The socket stays
// in blocking mode; the reads and writes themselves never block.
class TDeadlineStream {
 public:
  explicit TDeadlineStream(int fd) : FFD(fd) {}
  void SetDeadline(TClock::time_point deadline) { FDeadline = deadline; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer b(*it);
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of a, then all of b; each wait for the client to take data
  // gives up after idleLimit.
  bool SendAll(std::string_view a, std::string_view b, bool more,
               std::chrono::milliseconds idleLimit, beast::error_code& ec) {
    while (!a.empty() || !b.empty()) {
      iovec iov[2];
      int count = 0;
      if (!a.empty()) iov[count++] = {const_cast<char*>(a.data()), a.size()};
      if (!b.empty()) iov[count++] = {const_cast<char*>(b.data()), b.size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(FFD, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, boost::system::system_category());
          return false;
        }
        if (!WaitReady(FFD, POLLOUT, TClock::now() + idleLimit, ec)) return false;
        continue;
      }
      size_t sent = static_cast<size_t>(n);
      const size_t fromA = std::min(sent, a.size());
      a.remove_prefix(fromA);
      b.remove_prefix(sent - fromA);
    }
    return true;
  }

  // Sends size bytes of the file from its start.
  bool SendFile(int fileFD, uint64_t size, std::chrono::milliseconds idleLimit,
                beast::error_code& ec) {
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < size) {
      const size_t chunk = static_cast<size_t>(
          std::min<uint64_t>(size - static_cast<uint64_t>(offset), 1024 * 1024));
      const ssize_t n = ::sendfile(FFD, fileFD, &offset, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, boost::system::system_category());
          return false;
        }
        if (!WaitReady(FFD, POLLOUT, TClock::now() + idleLimit, ec)) return false;
      } else if (n == 0) {  // the file became shorter than announced
        ec = net::error::eof;
        return false;
      }
    }
    return true;
  }

 private:
  size_t ReadSome(void* data, size_t size, beast::error_code& ec) {
    for (;;) {
      const ssize_t n = ::recv(FFD, data, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!WaitReady(FFD, POLLIN, FDeadline, ec)) return 0;
    }
  }

  int FFD;
  TClock::time_point FDeadline = TClock::time_point::max();
};

// Reads and drops what the client still sends, until it closes, for at most
// kLingerTime and kLingerBytes.
void DrainInput(int fd) {
  const auto deadline = TClock::now() + kLingerTime;
  char buf[16 * 1024];
  size_t total = 0;
  beast::error_code ec;
  while (total < kLingerBytes) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLIN, deadline, ec)) return;
    } else {
      return;
    }
  }
}

bool IsParseError(const beast::error_code& ec) {
  static const auto& httpCategory = beast::error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd = -1) : FFD(fd) {}
  ~TFileDescriptor() {
    if (FFD >= 0) ::close(FFD);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFD; }
  void Reset(int fd = -1) {
    if (FFD >= 0) ::close(FFD);
    FFD = fd;
  }

 private:
  int FFD;
};

}  // namespace

// ---- Server state ------------------------------------------------------------

namespace {

struct TAccepted {
  int fd = -1;
  std::string peer;
  uint16_t peerPort = 0;
  bool logged = false;  // "Connected." was logged, so "Disconnected." follows
};

// One pooled thread. currentFD is what Stop shuts down to cut a busy worker's
// client off; it is closed only after being cleared under fdMutex.
struct TWorker {
  pthread_t thread{};
  std::mutex fdMutex;
  int currentFD = -1;
  bool aborted = false;
};

// The epoll value of the stop event; listeners carry their index.
constexpr uint32_t kStopEvent = UINT32_MAX;

enum class TTake { Serve, Refuse, Stop };

}  // namespace

struct THttpServer::TImpl {
  TWebModuleFactory factory;
  mutable std::mutex optionsMutex;
  THttpServerOptions options;  // as set; copied into running at Start
  THttpServerOptions running;  // read-only while active
  std::atomic<bool> active{false};
  std::atomic<uint16_t> boundPort{0};

  std::mutex logMutex;
  TConnectionLogHook logHook;
  std::atomic<bool> hasLog{false};

  std::mutex moduleMutex;
  std::vector<std::unique_ptr<TWebModule>> modules;
  std::vector<TWebModule*> idleModules;
  size_t modulesInUse = 0;

  // The listeners (owned by acceptors, whose io_context never runs) and
  // their native handles, unchanged while active.
  std::unique_ptr<net::io_context> listenIoc;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<int> listenFDs;
  // Idle workers wait in epoll_wait on pollFD: the listeners are registered
  // one-shot, so a connection wakes one worker, which re-arms its listener
  // right after its accept; stopFD (level-triggered, never read) wakes them all.
  TFileDescriptor pollFD;
  TFileDescriptor stopFD;

  std::mutex poolMutex;
  std::vector<std::unique_ptr<TWorker>> workers;
  size_t idleWorkers = 0;        // workers holding no connection
  size_t servedConnections = 0;  // at most running.maxConnections
  bool stopping = false;

  struct TWorkerStart {
    TImpl* server;
    TWorker* worker;
  };

  TImpl(TWebModuleFactory f, THttpServerOptions o) : factory(std::move(f)), options(std::move(o)) {}

  void Start();
  void Stop();
  void CloseListeners();
  void BindListeners(uint16_t port);
  bool StartWorker();
  bool AcceptNext(TAccepted& connection);
  void Rearm(uint32_t listener);
  void PauseUnlessStopped(std::chrono::milliseconds time);
  TTake TakeConnection(TWorker& worker, int fd);
  void ReleaseConnection(TWorker& worker, int fd);
  void Refuse(TAccepted& connection);
  static void* WorkerMain(void* arg);
  void WorkerLoop(TWorker& worker);
  void ServeConnection(TWorker& worker, TAccepted& connection);
  void Handle(TWebRequest& request, std::string body, TWebResponse& response);
  TWebModule* AcquireModule();
  void ReleaseModule(TWebModule* module);
  void SendAnswer(const TAccepted& connection, TDeadlineStream& stream, bool headRequest,
                  const std::string& path, TWebResponse& response, bool logging);
  void Log(const TAccepted& c, TConnectionLogKind kind, std::string_view data);
};

// ---- Start and stop ----------------------------------------------------------

void THttpServer::TImpl::BindListeners(uint16_t port) {
  // With port 0, the IPv6 listener needs the port IPv4 got; should another
  // program hold that port on IPv6, a fresh one is tried.
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    acceptors.clear();
    beast::error_code ec;
    auto v4 = std::make_unique<tcp::acceptor>(*listenIoc);
    v4->open(tcp::v4(), ec);
    if (!ec) v4->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) v4->bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) v4->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) DeferAccept(v4->native_handle());
    if (ec)
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " +
                               ec.message());
    const uint16_t bound = v4->local_endpoint().port();
    acceptors.push_back(std::move(v4));

    auto v6 = std::make_unique<tcp::acceptor>(*listenIoc);
    v6->open(tcp::v6(), ec);
    if (ec) return;  // no IPv6 on this system
    v6->set_option(net::ip::v6_only(true), ec);
    if (!ec) v6->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) v6->bind(tcp::endpoint(tcp::v6(), bound), ec);
    if (ec == net::error::address_in_use) {
      if (attempt < attempts) continue;
      acceptors.clear();
      throw std::runtime_error("Cannot listen on port " + std::to_string(bound) +
                               " (IPv6): " + ec.message());
    }
    if (ec) return;  // IPv6 present but not usable here: IPv4 alone
    v6->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) DeferAccept(v6->native_handle());
    if (ec) {
      acceptors.clear();
      throw std::runtime_error("Cannot listen on port " + std::to_string(bound) +
                               " (IPv6): " + ec.message());
    }
    acceptors.push_back(std::move(v6));
    return;
  }
}

void THttpServer::TImpl::CloseListeners() {
  pollFD.Reset();
  stopFD.Reset();
  listenFDs.clear();
  acceptors.clear();
  listenIoc.reset();
}

void THttpServer::TImpl::Start() {
  if (active) return;
  {
    std::lock_guard lock(optionsMutex);
    running = options;
  }
  if (running.maxWebModules == 0) running.maxWebModules = 1;
  if (running.maxConnections == 0) running.maxConnections = 1;
  listenIoc = std::make_unique<net::io_context>(1);
  try {
    BindListeners(running.port);
    pollFD.Reset(::epoll_create1(EPOLL_CLOEXEC));
    stopFD.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (pollFD.Get() < 0 || stopFD.Get() < 0)
      throw std::runtime_error(std::string("Cannot wait for connections: ") + std::strerror(errno));
    epoll_event stopEvent{};
    stopEvent.events = EPOLLIN;
    stopEvent.data.u32 = kStopEvent;
    if (::epoll_ctl(pollFD.Get(), EPOLL_CTL_ADD, stopFD.Get(), &stopEvent) != 0)
      throw std::runtime_error(std::string("Cannot wait for connections: ") + std::strerror(errno));
    for (auto& acceptor : acceptors) {
      acceptor->non_blocking(true);
      listenFDs.push_back(acceptor->native_handle());
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u32 = static_cast<uint32_t>(listenFDs.size() - 1);
      if (::epoll_ctl(pollFD.Get(), EPOLL_CTL_ADD, listenFDs.back(), &event) != 0)
        throw std::runtime_error(std::string("Cannot wait for connections: ") +
                                 std::strerror(errno));
    }
    boundPort = acceptors.front()->local_endpoint().port();
    std::lock_guard lock(poolMutex);
    stopping = false;
    idleWorkers = 0;
    servedConnections = 0;
    if (!StartWorker()) throw std::runtime_error("Cannot start a connection thread");
  } catch (...) {
    boundPort = 0;
    CloseListeners();
    throw;
  }
  active = true;
}

void THttpServer::TImpl::Stop() {
  if (!active) return;
  {
    std::lock_guard lock(poolMutex);
    stopping = true;
  }
  const uint64_t one = 1;
  (void)::write(stopFD.Get(), &one, sizeof one);
  // No worker is added once stopping is set.
  for (auto& worker : workers) {
    std::lock_guard lock(worker->fdMutex);
    if (worker->currentFD >= 0) {
      ::shutdown(worker->currentFD, SHUT_RDWR);
      worker->aborted = true;
    }
  }
  for (auto& worker : workers) pthread_join(worker->thread, nullptr);
  workers.clear();
  idleWorkers = 0;
  servedConnections = 0;
  CloseListeners();
  boundPort = 0;
  active = false;
}

// ---- Accepting -----------------------------------------------------------------

// Starts an idle worker; called with poolMutex held.
bool THttpServer::TImpl::StartWorker() {
  auto worker = std::make_unique<TWorker>();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  auto start = std::make_unique<TWorkerStart>(TWorkerStart{this, worker.get()});
  const int rc = pthread_create(&worker->thread, &attr, &TImpl::WorkerMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  workers.push_back(std::move(worker));
  ++idleWorkers;
  return true;
}

// Waits for a connection on any listener and accepts it; false once the
// server stops.
bool THttpServer::TImpl::AcceptNext(TAccepted& connection) {
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(pollFD.Get(), &event, 1, -1);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (event.data.u32 == kStopEvent) return false;
    sockaddr_storage ss{};
    socklen_t length = sizeof ss;
    int fd;
    do {
      fd = ::accept4(listenFDs[event.data.u32], reinterpret_cast<sockaddr*>(&ss), &length,
                     SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
        errno != EPROTO)
      PauseUnlessStopped(std::chrono::milliseconds(100));  // out of descriptors or the like
    Rearm(event.data.u32);
    if (fd >= 0) {
      connection.fd = fd;
      connection.peer = PeerAddressText(ss, connection.peerPort);
      return true;
    }
  }
}

// Lets the next connection on the listener wake an idle worker.
void THttpServer::TImpl::Rearm(uint32_t listener) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u32 = listener;
  ::epoll_ctl(pollFD.Get(), EPOLL_CTL_MOD, listenFDs[listener], &event);
}

void THttpServer::TImpl::PauseUnlessStopped(std::chrono::milliseconds time) {
  pollfd p{stopFD.Get(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(time.count()));
}

// Counts the accepted connection as served by worker, unless the cap is
// reached or the server stops. The worker that takes the last idle place
// starts another, so that one worker is always ready to accept (the cap plus
// one threads at most: the spare one answers the refusals).
TTake THttpServer::TImpl::TakeConnection(TWorker& worker, int fd) {
  std::lock_guard lock(poolMutex);
  if (stopping) return TTake::Stop;
  if (servedConnections >= running.maxConnections) return TTake::Refuse;
  ++servedConnections;
  --idleWorkers;
  {
    std::lock_guard fdLock(worker.fdMutex);
    worker.currentFD = fd;
    worker.aborted = false;
  }
  if (idleWorkers == 0 && workers.size() <= running.maxConnections) StartWorker();
  return TTake::Serve;
}

// Closes the connection; the worker is idle from here on.
void THttpServer::TImpl::ReleaseConnection(TWorker& worker, int fd) {
  {
    std::lock_guard fdLock(worker.fdMutex);
    worker.currentFD = -1;
  }
  ::close(fd);
  std::lock_guard lock(poolMutex);
  --servedConnections;
  ++idleWorkers;
}

// Answers a connection beyond the cap without blocking: a short 503 that
// fits into any socket buffer, then close.
void THttpServer::TImpl::Refuse(TAccepted& connection) {
  TFileDescriptor fd(connection.fd);
  std::string head = "HTTP/1.1 503 Service Unavailable\r\n";
  AppendHeader(head, "Server", running.serverSoftware);
  AppendHeader(head, "Date", CurrentHttpDate());
  head += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
          std::to_string(kRefusedText.size()) + "\r\n\r\n";
  const std::string answer = head + std::string(kRefusedText);
  (void)::send(fd.Get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.Get(), SHUT_WR);
  char buf[4096];
  while (::recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  if (hasLog) Log(connection, TConnectionLogKind::Sent, head);
}

// ---- Workers -------------------------------------------------------------------

void* THttpServer::TImpl::WorkerMain(void* arg) {
  const std::unique_ptr<TWorkerStart> start(static_cast<TWorkerStart*>(arg));
  // A write to a connection the client has closed must not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  start->server->WorkerLoop(*start->worker);
  return nullptr;
}

void THttpServer::TImpl::WorkerLoop(TWorker& worker) {
  for (;;) {
    TAccepted connection;
    if (!AcceptNext(connection)) return;
    switch (TakeConnection(worker, connection.fd)) {
      case TTake::Stop:
        ::close(connection.fd);
        return;
      case TTake::Refuse:
        try {
          Refuse(connection);
        } catch (...) {
          // Out of memory or the like: the refusal is lost, the worker goes on.
        }
        continue;
      case TTake::Serve:
        break;
    }
    try {
      ServeConnection(worker, connection);
    } catch (...) {
      // Out of memory or the like: this connection is lost, the worker goes on.
    }
    ReleaseConnection(worker, connection.fd);
    if (connection.logged) Log(connection, TConnectionLogKind::Status, "Disconnected.");
  }
}

void THttpServer::TImpl::Log(const TAccepted& c, TConnectionLogKind kind, std::string_view data) {
  // The stamp text is made once a second per thread: the zone lookup takes
  // the C library's lock, shared by every thread.
  thread_local TConnectionLogStamp stamp;
  const std::string text = ConnectionLogText(c.peer, c.peerPort, kind, stamp.Now(), data);
  std::lock_guard lock(logMutex);
  if (!logHook) return;
  try {
    logHook(text);
  } catch (...) {
    // The log must never take a connection down.
  }
}

TWebModule* THttpServer::TImpl::AcquireModule() {
  {
    std::lock_guard lock(moduleMutex);
    if (!idleModules.empty()) {
      TWebModule* module = idleModules.back();
      idleModules.pop_back();
      ++modulesInUse;
      return module;
    }
    if (modulesInUse >= running.maxWebModules) return nullptr;
    ++modulesInUse;
  }
  try {
    std::unique_ptr<TWebModule> created = factory();
    if (!created) throw std::runtime_error("The web module factory made no module");
    TWebModule* module = created.get();
    std::lock_guard lock(moduleMutex);
    modules.push_back(std::move(created));
    return module;
  } catch (...) {
    std::lock_guard lock(moduleMutex);
    --modulesInUse;
    throw;
  }
}

void THttpServer::TImpl::ReleaseModule(TWebModule* module) {
  std::lock_guard lock(moduleMutex);
  idleModules.push_back(module);
  --modulesInUse;
}

void THttpServer::TImpl::Handle(TWebRequest& request, std::string body, TWebResponse& response) {
  TWebModule* module = nullptr;
  try {
    request.content = ContentText(std::move(body), request.contentType);
    module = AcquireModule();
    if (!module) {
      response.statusCode = 500;
      response.contentType = "text/plain; charset=utf-8";
      response.content = std::string(kModulesBusyText);
      return;
    }
    module->HandleRequest(request, response);
  } catch (const std::exception& e) {
    SetInternalError(response, e.what(), request.path);
  } catch (...) {
    SetInternalError(response, "Unknown error", request.path);
  }
  if (module) ReleaseModule(module);
}

namespace {

// The port of the listener that accepted the connection; 0 when unknown.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  uint16_t port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length) == 0) PeerAddressText(ss, port);
  return port;
}

// Fills the request values; false when the target is unusable (400).
bool FillRequest(const http::request<http::string_body>& req, const TAccepted& connection,
                 TWebRequest& request) {
  const std::string_view target = req.target();
  if (target.empty() || target.front() != '/') return false;
  if (target.find("%00") != std::string_view::npos) return false;
  const size_t question = target.find('?');
  request.path = PercentDecode(target.substr(0, question), false);
  if (!IsValidUTF8(request.path)) return false;
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  std::string_view rest = request.query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name = SanitizeUTF8(PercentDecode(piece.substr(0, eq), true));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : SanitizeUTF8(PercentDecode(piece.substr(eq + 1), true));
    request.queryFields.emplace_back(std::move(name), std::move(value));
  }

  request.methodType = MethodTypeOf(req.method());
  request.method = std::string(req.method_string());
  request.host = HostWithoutPort(req[http::field::host]);
  request.accept = std::string(req[http::field::accept]);
  request.contentType = std::string(req[http::field::content_type]);
  request.ifNoneMatch = std::string(req[http::field::if_none_match]);
  request.userAgent = std::string(req[http::field::user_agent]);
  if (req.find(http::field::if_modified_since) != req.end())
    request.ifModifiedSince = ParseHttpDate(req[http::field::if_modified_since]);
  request.remoteAddress = connection.peer;
  request.localPort = LocalPort(connection.fd);
  request.headers.reserve(16);
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return true;
}

}  // namespace

// ---- One connection ------------------------------------------------------------

void THttpServer::TImpl::ServeConnection(TWorker& worker, TAccepted& connection) {
  const int fd = connection.fd;
  const bool logging = hasLog;
  if (logging) Log(connection, TConnectionLogKind::Status, "Connected.");
  connection.logged = logging;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  TDeadlineStream stream(fd);
  stream.SetDeadline(TClock::now() + running.headerTimeout);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(running.maxBodyBytes);

  TWebRequest request;
  TWebResponse response;
  bool answer = true;
  bool inputLeft = false;  // the client may still be sending this request
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  // A Content-Length over the limit fails the head itself; its fields are read.
  if (logging && (!ec || ec == http::error::body_limit))
    Log(connection, TConnectionLogKind::Received, RequestHeadText(parser.get()));
  if (!ec) {
    const auto& req = parser.get();
    if (!parser.is_done()) {
      if (SameTextASCII(req[http::field::expect], "100-continue")) {
        beast::error_code sendError;
        stream.SendAll("HTTP/1.1 100 Continue\r\n\r\n", {}, false, running.bodyTimeout, sendError);
      }
      stream.SetDeadline(TClock::now() + running.bodyTimeout);
      http::read(stream, buffer, parser, ec);
    }
  }
  if (ec == http::error::body_limit) {
    response.statusCode = 413;
    inputLeft = true;
  } else if (ec == http::error::header_limit) {
    response.statusCode = 431;
    inputLeft = true;
  } else if (IsParseError(ec)) {
    response.statusCode = 400;
    inputLeft = true;
  } else if (ec) {
    answer = false;  // timed out, closed or reset by the client: nobody to answer
  } else if (!FillRequest(parser.get(), connection, request)) {
    response.statusCode = 400;
  } else {
    Handle(request, std::move(parser.get().body()), response);
  }

  if (answer)
    SendAnswer(connection, stream, parser.get().method() == http::verb::head, request.path,
               response, logging);
  bool aborted;
  {
    std::lock_guard lock(worker.fdMutex);
    aborted = worker.aborted;
  }
  // Without input left, the close that follows sends the end of the answer;
  // the worker is free for the next connection at once.
  if (!aborted && inputLeft) {
    ::shutdown(fd, SHUT_WR);
    DrainInput(fd);
  }
}

void THttpServer::TImpl::SendAnswer(const TAccepted& connection, TDeadlineStream& stream,
                                    bool headRequest, const std::string& path,
                                    TWebResponse& response, bool logging) {
  if (response.statusCode < 100 || response.statusCode > 999)
    SetInternalError(response, "Invalid status code " + std::to_string(response.statusCode), path);
  const bool headOnly = response.headOnly || headRequest;
  const auto noBody = [&response] {
    const int code = response.statusCode;
    return code / 100 == 1 || code == 204 || code == 304;
  };

  TFileDescriptor file;
  uint64_t fileSize = 0;
  if (!noBody() && response.contentFile) {
    file.Reset(::open(response.contentFile->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.Get() >= 0 && ::fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
      fileSize = static_cast<uint64_t>(st.st_size);
    } else {
      file.Reset();
      response.statusCode = 500;
      response.contentType.clear();
      response.content.clear();
    }
  }
  const bool sendsFile = file.Get() >= 0;
  const int code = response.statusCode;

  std::optional<uint64_t> length;
  if (noBody()) {
    response.content.clear();
    response.contentType.clear();
  } else if (sendsFile) {
    length = fileSize;
  } else if (!response.content.empty() || response.sendEmptyContent) {
    length = response.content.size();
  } else if (!headOnly) {
    response.contentType = "text/html; charset=utf-8";
    response.content = EmptyBodyPage(code);
    length = response.content.size();
  }

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(code);
  head += ' ';
  head += ReasonPhrase(code);
  head += "\r\n";
  AppendHeader(head, "Server", running.serverSoftware);
  AppendHeader(head, "Date", CurrentHttpDate());
  head += "Connection: close\r\n";
  if (!response.contentType.empty()) AppendHeader(head, "Content-Type", response.contentType);
  if (length) {
    head += "Content-Length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    if (IsServerOwnedHeader(name) || (noBody() && SameTextASCII(name, "Content-Type"))) continue;
    AppendHeader(head, name, value);
  }
  head += "\r\n";

  beast::error_code ec;
  const std::string_view body = headOnly || sendsFile ? std::string_view{} : response.content;
  if (stream.SendAll(head, body, sendsFile && !headOnly, running.bodyTimeout, ec) && sendsFile &&
      !headOnly)
    stream.SendFile(file.Get(), fileSize, running.bodyTimeout, ec);
  if (logging) {
    Log(connection, TConnectionLogKind::Sent, head);
    if (const auto logged = ConnectionLogBodyData(body))
      Log(connection, TConnectionLogKind::Sent, *logged);
  }
}

// ---- THttpServer -----------------------------------------------------------------

THttpServer::THttpServer(TWebModuleFactory factory, THttpServerOptions options)
    : FImpl(std::make_unique<TImpl>(std::move(factory), std::move(options))) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::Start() {
  FImpl->Start();
}
void THttpServer::Stop() {
  FImpl->Stop();
}
bool THttpServer::Active() const {
  return FImpl->active;
}
uint16_t THttpServer::Port() const {
  return FImpl->boundPort;
}

void THttpServer::SetPort(uint16_t port) {
  std::lock_guard lock(FImpl->optionsMutex);
  FImpl->options.port = port;
}

void THttpServer::SetServerSoftware(std::string text) {
  std::lock_guard lock(FImpl->optionsMutex);
  FImpl->options.serverSoftware = std::move(text);
}

std::string THttpServer::ServerSoftware() const {
  std::lock_guard lock(FImpl->optionsMutex);
  return FImpl->options.serverSoftware;
}

void THttpServer::SetConnectionLog(TConnectionLogHook hook) {
  std::lock_guard lock(FImpl->logMutex);
  FImpl->hasLog = static_cast<bool>(hook);
  FImpl->logHook = std::move(hook);
}

}  // namespace kavreno
