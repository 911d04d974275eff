// The limit of the loopback load runs: the least an HTTP server on Beast and
// Asio can do for one request per connection. A fixed pool of threads, one a
// core, each with its own listening socket on the same port (SO_REUSEPORT,
// so the kernel spreads the connections and no two threads share a socket
// object), accepts a connection, reads the request head with Beast's parser,
// writes one fixed 304 answer with "Connection: close", shuts the sending side
// down and closes. Nothing is allocated per request.
//
// Usage: MinimalResponder [port]      (0 or none: any free port)
// Prints "Listening on port N" once every thread listens; SIGINT or SIGTERM
// ends it.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace kavreno {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The same kind of answer the web frame gives to a matching If-None-Match,
// with the headers the frame always sends, but fixed.
constexpr std::string_view kAnswer =
    "HTTP/1.1 304 Not Modified\r\n"
    "Server: Kavreno/0.7\r\n"
    "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
    "Cache-Control: no-cache\r\n"
    "ETag: \"0123456789abcdef0123456789abcdef\"\r\n"
    "Connection: close\r\n"
    "\r\n";

std::unique_ptr<tcp::acceptor> Listen(asio::io_context& ioc, uint16_t port) {
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  int on = 1;
  if (setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    throw std::runtime_error("SO_REUSEPORT refused");
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

// Beast's synchronous reads over a plain blocking socket: Asio's own socket
// object would register every accepted descriptor with its reactor (an
// epoll_ctl per connection) although nothing here waits asynchronously.
class TSocketStream {
 public:
  explicit TSocketStream(int fd) : FFD(fd) {}
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(FFD, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
        } else if (errno == EINTR) {
          continue;
        } else {
          ec = boost::system::error_code(errno, boost::system::system_category());
        }
        return 0;
      }
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int FFD;
};

void Serve(int listenFD) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    TSocketStream stream(fd);
    boost::system::error_code ec;
    buffer.clear();
    http::request_parser<http::empty_body> parser;
    http::read_header(stream, buffer, parser, ec);
    if (!ec) (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace
}  // namespace kavreno

int main(int argc, char** argv) {
  using namespace kavreno;
  unsigned port = 0;
  if (argc > 1) {
    std::string_view text(argv[1]);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port > 65535) {
      std::cerr << "MinimalResponder: '" << text << "' is not a port number\n";
      return 2;
    }
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  try {
    acceptors.push_back(Listen(ioc, static_cast<uint16_t>(port)));
    const uint16_t bound = acceptors.front()->local_endpoint().port();
    while (acceptors.size() < threads) acceptors.push_back(Listen(ioc, bound));
  } catch (const std::exception& e) {
    std::cerr << "MinimalResponder: cannot listen: " << e.what() << "\n";
    return 1;
  }
  for (auto& acceptor : acceptors)
    std::thread([fd = acceptor->native_handle()] { Serve(fd); }).detach();
  std::cout << "Listening on port " << acceptors.front()->local_endpoint().port() << std::endl;

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // The serving threads are blocked in accept; leaving main ends them.
  std::_Exit(0);
}
