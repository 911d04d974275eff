// Listening and accepting: the listening sockets (IPv4, and IPv6 where the
// system has it, on one port) and a descriptor of each for every I/O thread,
// made on the controlling thread within Start; then, on the I/O threads,
// accepting a few connections at a time, the connection cap's short 503,
// and the register of open connections that Stop closes. A connection is
// served to its end by the I/O thread that accepted it
// (web/HttpConnection.cpp).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "web/HttpAnswer.h"
#include "web/HttpConnection.h"
#include "web/HttpServerState.h"

namespace kavreno {

namespace {

// An I/O thread begins at most this many new connections before its other
// steps run.
constexpr size_t kAcceptBatch = 8;
// A failed accept (out of descriptors or the like) is tried again after this.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// A connection is accepted once its first bytes have arrived, so the head is
// usually read at once. A client that connects and stays silent is accepted
// after the kernel's defer period and meets the head time limit as before.
void DeferAccept(int fd) {
  const int seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

void THttpServer::TImpl::BindListeners(uint16_t port) {
  // With port 0, the IPv6 listener needs the port IPv4 got; should another
  // program hold that port on IPv6, a fresh one is tried.
  const int attempts = port == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    TIOThread& first = *io.front();
    first.listeners.clear();
    beast::error_code ec;
    auto v4 = std::make_unique<TListener>(first.ioc);
    v4->acceptor.open(tcp::v4(), ec);
    if (!ec) v4->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) v4->acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) v4->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) DeferAccept(v4->acceptor.native_handle());
    if (ec)
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " +
                               ec.message());
    const uint16_t bound = v4->acceptor.local_endpoint().port();
    first.listeners.push_back(std::move(v4));

    auto v6 = std::make_unique<TListener>(first.ioc);
    v6->acceptor.open(tcp::v6(), ec);
    if (ec) return ShareListeners();  // no IPv6 on this system
    v6->acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec) v6->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) v6->acceptor.bind(tcp::endpoint(tcp::v6(), bound), ec);
    if (ec == net::error::address_in_use) {
      if (attempt < attempts) continue;
      first.listeners.clear();
      throw std::runtime_error("Cannot listen on port " + std::to_string(bound) +
                               " (IPv6): " + ec.message());
    }
    if (ec) return ShareListeners();  // IPv6 present but not usable here: IPv4 alone
    v6->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) DeferAccept(v6->acceptor.native_handle());
    if (ec) {
      first.listeners.clear();
      throw std::runtime_error("Cannot listen on port " + std::to_string(bound) +
                               " (IPv6): " + ec.message());
    }
    first.listeners.push_back(std::move(v6));
    return ShareListeners();
  }
}

// Gives every other I/O thread its own descriptor of each listening socket.
void THttpServer::TImpl::ShareListeners() {
  const TIOThread& first = *io.front();
  // Accepts never wait: with no connection waiting they say so.
  for (const auto& listener : first.listeners) {
    beast::error_code ec;
    listener->acceptor.non_blocking(true, ec);
    if (ec) throw std::runtime_error("Cannot set up the listening socket: " + ec.message());
  }
  for (size_t i = 1; i < io.size(); ++i) {
    io[i]->listeners.clear();
    for (const auto& listener : first.listeners) {
      const int fd = ::fcntl(listener->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0)
        throw std::runtime_error(std::string("Cannot share the listening socket: ") +
                                 std::strerror(errno));
      auto shared = std::make_unique<TListener>(io[i]->ioc);
      beast::error_code ec;
      shared->acceptor.assign(listener->acceptor.local_endpoint().protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        throw std::runtime_error("Cannot share the listening socket: " + ec.message());
      }
      io[i]->listeners.push_back(std::move(shared));
    }
  }
}

void THttpServer::TImpl::Accept(TListener& listener) {
  listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](beast::error_code ec) {
    if (stopping || ec == net::error::operation_aborted) return;
    AcceptWaiting(listener, ec);
  });
}

// Takes the connections waiting one at a time, each begun at once and served
// as far as it goes without waiting (usually to its end: its head is in, and
// a quick read answers on the spot) before the next is taken; every I/O
// thread is woken by each new connection, so the others take their share
// meanwhile. After a few, this thread's other steps run before it takes
// more: one step of the event loop less for each connection. The event loop
// tells of connections only as they arrive: the thread goes on taking them
// until none is left.
void THttpServer::TImpl::AcceptWaiting(TListener& listener, beast::error_code ec) {
  {
    const int listenFD = listener.acceptor.native_handle();
    size_t taken = 0;
    while (!ec) {
      if (taken == kAcceptBatch) {
        net::post(listener.acceptor.get_executor(), [this, &listener] {
          if (!stopping) AcceptWaiting(listener, {});
        });
        return;
      }
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ec = beast::error_code(errno, boost::system::system_category());
        break;
      }
      tcp::endpoint remote;
      if (length <= remote.capacity()) {
        std::memcpy(remote.data(), &address, length);
        remote.resize(length);
      }
      ++taken;
      try {
        OnAccepted(static_cast<net::io_context&>(listener.acceptor.get_executor().context()), fd,
                   remote);
      } catch (...) {
        // Out of memory or the like: this connection is lost.
      }
    }
    if (ec) {
      // Out of descriptors or the like: pause, then accept again.
      listener.pause.expires_after(kAcceptPause);
      listener.pause.async_wait([this, &listener](beast::error_code waitError) {
        if (!waitError && !stopping) Accept(listener);
      });
      return;
    }
    Accept(listener);
  }
}

// On the I/O thread that accepted the connection, which serves it from here
// on, beginning now.
void THttpServer::TImpl::OnAccepted(net::io_context& ioc, int fd, const tcp::endpoint& remote) {
  const std::string peer = AddressText(remote.address());
  const uint16_t peerPort = remote.port();
  std::shared_ptr<THttpConnection> connection;
  {
    TMutexLock lock(connectionsMutex);
    if (connections.size() < running.maxConnections) {
      try {
        connection =
            std::make_shared<THttpConnection>(*this, ioc, fd, remote.protocol(), peer, peerPort);
      } catch (...) {
        ::close(fd);
        throw;
      }
      connections.emplace(connection.get(), connection);
    }
  }
  if (!connection) return Refuse(fd, peer, peerPort);
  connection->Begin();
}

// Answers a connection beyond the cap without waiting: a short 503 that fits
// into any socket buffer, then close.
void THttpServer::TImpl::Refuse(int fd, const std::string& peer, uint16_t peerPort) {
  const std::string answer = RefusalAnswer(running.serverSoftware, CurrentHttpDate());
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
  if (hasLog)
    Log(peer, peerPort, TConnectionLogKind::Sent, answer.substr(0, answer.find("\r\n\r\n") + 4));
}

void THttpServer::TImpl::Forget(THttpConnection* connection) {
  TMutexLock lock(connectionsMutex);
  connections.erase(connection);
  if (connections.empty()) connectionsGone.notify_all();
}

}  // namespace kavreno
