// The connection's life, on its I/O thread: the head read at once when it is
// there (else under the head time limit), the body's share of the memory
// budget and its time limit, "100 Continue", the error answers (400, 413,
// 431, 503) made before any module runs, and after the answer the close, or
// the drain of the input the request left. Where the request runs is
// web/HttpDispatch.cpp's, sending its answer web/HttpSending.cpp's; the
// class is declared in web/HttpConnection.h.

#include "web/HttpConnection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "base/Text.h"
#include "web/HttpRequest.h"

namespace kavreno {

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// After an answer to a request whose rest was not read (413, 400, ...), the
// remaining input is read and dropped for a while before closing: closing a
// socket with unread input resets the connection, and the client could lose
// the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;

bool IsParseError(const beast::error_code& ec) {
  static const auto& httpCategory = beast::error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

// A connected socket's descriptor read without the event loop, for Beast's
// synchronous reads: a read with nothing to take fails with would_block.
struct TRawStream {
  int fd;
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
        } else if (errno == EINTR) {
          continue;
        } else {
          ec = beast::error_code(errno, boost::system::system_category());
        }
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

THttpConnection::~THttpConnection() {
  if (!FAttached && FFD >= 0) ::close(FFD);
  FServer.Forget(this);
}

void THttpConnection::Begin() {
  FLogging = FServer.hasLog;
  if (FLogging) Log(TConnectionLogKind::Status, "Connected.");
  beast::error_code ec;
  FParser.emplace();
  FParser->header_limit(kHeaderLimit);
  FParser->body_limit(FServer.running.maxBodyBytes);
  // A connection is accepted once its first bytes are in, so the head is
  // usually there already: it is read without waiting, and the socket
  // joins the event loop (and the time limit is armed) only when more
  // must come.
  TRawStream raw{FFD};
  http::read_header(raw, FBuffer, *FParser, ec);
  if (ec != net::error::would_block && ec != net::error::try_again) return OnHead(ec);
  if (!Attach()) return Close();
  Arm(FServer.running.headerTimeout);
  http::async_read_header(
      FSocket, FBuffer, *FParser,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

bool THttpConnection::Attach() {
  if (FAttached) return true;
  beast::error_code ec;
  FSocket.assign(FProtocol, FFD, ec);
  if (ec) return false;
  FAttached = true;
  // Reads never block the I/O thread: with nothing to take they say so.
  FSocket.non_blocking(true, ec);
  return true;
}

void THttpConnection::Abort() {
  net::post(FSocket.get_executor(), [self = shared_from_this()] {
    {
      // A worker holding the socket finds its sends failing and gives up.
      std::lock_guard lock(self->FOwnerMutex);
      if (self->FWithWorker) {
        self->FAbortRequested = true;
        ::shutdown(self->FFD, SHUT_RDWR);
        return;
      }
    }
    self->Close();
  });
}

// Closes the socket when the time runs out before the next step disarms it.
// A client that stopped taking its answer is reset: the answer's unsent
// rest is dropped at once instead of waiting in the system for it.
void THttpConnection::Arm(std::chrono::milliseconds limit) {
  FArmed = true;
  const uint64_t generation = ++FTimerGeneration;
  FTimer.expires_after(limit);
  FTimer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
    if (ec || generation != self->FTimerGeneration) return;
    if (self->FWriting) return self->ResetAndClose();
    self->Close();
  });
}

// The answer's unsent rest is dropped at once instead of waiting in the
// system for a client that does not take it.
void THttpConnection::ResetAndClose() {
  const linger reset{1, 0};
  ::setsockopt(FFD, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

void THttpConnection::Disarm() {
  if (!FArmed) return;
  FArmed = false;
  ++FTimerGeneration;
  FTimer.cancel();
}

void THttpConnection::OnHead(beast::error_code ec) {
  if (FClosed) return;
  // A Content-Length over the limit fails the head itself; its fields are read.
  if (FLogging && (!ec || ec == http::error::body_limit))
    Log(TConnectionLogKind::Received, RequestHeadText(FParser->get()));
  if (ec || FParser->is_done()) return OnRequest(ec);
  if (!TakeBodyBytes()) return RefuseBody();
  if (!Attach()) return Close();
  Arm(FServer.running.bodyTimeout);
  if (SameTextASCII(FParser->get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(FSocket, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code, size_t) {
                       // A failed write shows in the body's read.
                       if (!self->FClosed) self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

// The body's share of the memory budget, taken before any of it is read:
// its Content-Length, or the largest body when it comes in chunks.
bool THttpConnection::TakeBodyBytes() {
  const auto length = FParser->content_length();
  const size_t bytes = static_cast<size_t>(length ? *length : FServer.running.maxBodyBytes);
  TMemoryBudget& memory = FServer.memory;
  if (!memory.TryTake(bytes, memory.Limit() / kBodiesLeaveFree)) return false;
  FBodyHeld = TMemoryGrant(memory, bytes);
  return true;
}

// Over the budget: the body is not read; 503, try again shortly.
void THttpConnection::RefuseBody() {
  FHeadRequest = FParser->get().method() == http::verb::head;
  FInputLeft = true;
  Answer(UnavailableResponse());
}

TWebResponse THttpConnection::UnavailableResponse() {
  TWebResponse response;
  response.statusCode = 503;
  response.SetHeader("Retry-After", "1");
  return response;
}

void THttpConnection::ReadBody() {
  http::async_read(FSocket, FBuffer, *FParser,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (!self->FClosed) self->OnRequest(ec);
                   });
}

void THttpConnection::OnRequest(beast::error_code ec) {
  Disarm();
  FHeadRequest = FParser->get().method() == http::verb::head;
  TWebResponse response;
  if (ec == http::error::body_limit) {
    response.statusCode = 413;
    FInputLeft = true;
  } else if (ec == http::error::header_limit) {
    response.statusCode = 431;
    FInputLeft = true;
  } else if (IsParseError(ec)) {
    response.statusCode = 400;
    FInputLeft = true;
  } else if (ec) {
    return Close();  // timed out, closed or reset by the client: nobody to answer
  } else {
    return Dispatch();
  }
  Answer(std::move(response));
}

void THttpConnection::Sent(bool complete) {
  Disarm();
  FWriting = false;
  LogSent();
  FAnswer = TAnswer{};
  FHeadLeft = FBodyLeft = {};
  // Without input left, the close sends the end of the answer.
  if (!complete || !FInputLeft) return Close();
  ::shutdown(FFD, SHUT_WR);
  if (!Attach()) return Close();
  Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  Drain();
}

// Reads and drops what the client still sends, until it closes, for at most
// kLingerTime and kLingerBytes.
void THttpConnection::Drain() {
  if (FDrained >= kLingerBytes) return Close();
  FSocket.async_read_some(FBuffer.prepare(16 * 1024),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (self->FClosed) return;
                            if (ec) return self->Close();
                            self->FDrained += n;
                            self->Drain();
                          });
}

void THttpConnection::Close() {
  if (FClosed) return;
  Disarm();
  CloseSocket();
}

// Closes the socket; with no operation pending on it, also from a worker.
void THttpConnection::CloseSocket() {
  FClosed = true;
  if (FAttached) {
    beast::error_code ec;
    FSocket.close(ec);
  } else if (FFD >= 0) {
    ::close(FFD);
  }
  FFD = -1;
  FAnswer = TAnswer{};
  FBodyHeld.Reset();
  FHeadLeft = FBodyLeft = {};
  if (FLogging) Log(TConnectionLogKind::Status, "Disconnected.");
}

void THttpConnection::Log(TConnectionLogKind kind, std::string_view data) {
  FServer.Log(FPeer, FPeerPort, kind, data);
}

}  // namespace kavreno
