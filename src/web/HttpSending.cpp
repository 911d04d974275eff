// Sending an answer: its bytes (the response's file opened here), its share
// of the memory budget (a large answer to a read that does not fit becomes a
// 503), then the head, body and file pushed without waiting. A worker that
// owns the socket sends what the socket takes at once and hands the rest to
// the I/O thread, which sends it a slice at a time between other
// connections' steps and resets a client that stops taking it.

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "web/HttpConnection.h"

namespace kavreno {

// On a worker that owns the socket: sends the answer (none: the connection
// is lost), then closes or gives the rest back to the I/O thread.
void THttpConnection::Deliver(std::optional<TAnswer> answer) {
  std::unique_lock lock(FOwnerMutex);
  try {
    if (!FAbortRequested && answer) {
      // Most answers fit into the socket's buffer at once: the worker sends
      // them and closes, and only an answer the client is slow to take goes
      // back to the I/O threads.
      StartSending(std::move(*answer));
      const TPush pushed = Push();
      if (pushed == TPush::Done && !FInputLeft) {
        LogSent();
        CloseSocket();
        FWithWorker = false;
        return;
      }
      FWithWorker = false;
      lock.unlock();
      net::post(FSocket.get_executor(),
                [self = shared_from_this(), pushed] { self->Continue(pushed); });
      return;
    }
  } catch (...) {
    // Out of memory or the like: this connection is lost.
  }
  FWithWorker = false;
  lock.unlock();
  net::post(FSocket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// Opens the response's file (which may wait for the disk) and writes the
// answer's bytes.
THttpConnection::TAnswer THttpConnection::MakeAnswer(TWebResponse response) {
  TAnswer answer;
  std::optional<uint64_t> fileSize;
  if (AnswerNamesFile(response) && response.contentFileOpened) {
    answer.file = std::move(*response.contentFileOpened);
    fileSize = response.contentFileSize;
  } else if (AnswerNamesFile(response)) {
    answer.file.Reset(::open(response.contentFile->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (answer.file.Get() >= 0 && ::fstat(answer.file.Get(), &st) == 0 && S_ISREG(st.st_mode))
      fileSize = static_cast<uint64_t>(st.st_size);
    else
      answer.file.Reset();
  }
  const auto& running = FServer.running;
  answer.bytes = WriteAnswer(std::move(response), FHeadRequest, FPath, fileSize,
                             running.serverSoftware, CurrentHttpDate());
  if (!answer.bytes.sendsFile) answer.file.Reset();
  return answer;
}

// An answer made on the I/O thread (errors and refusals before any module).
void THttpConnection::Answer(TWebResponse response) {
  try {
    Send(MakeAnswer(std::move(response)));
  } catch (...) {
    Close();
  }
}

// Takes the answer's bytes from the memory budget. A large answer to a
// read that does not fit is dropped for a 503 (try again shortly).
void THttpConnection::HoldAnswer(TAnswer& answer) {
  TMemoryBudget& memory = FServer.memory;
  const size_t bytes = answer.bytes.head.size() + answer.bytes.body.size();
  if (bytes > kSmallAnswer && FReadRequest &&
      !memory.TryTake(bytes, memory.Limit() / kBigAnswersLeaveFree)) {
    answer = MakeAnswer(UnavailableResponse());
    return HoldAnswer(answer);
  }
  if (bytes > kSmallAnswer && FReadRequest) {
    answer.held = TMemoryGrant(memory, bytes);
    return;
  }
  memory.Take(bytes);
  answer.held = TMemoryGrant(memory, bytes);
}

void THttpConnection::StartSending(TAnswer answer) {
  FBodyHeld.Reset();  // the request is done with
  HoldAnswer(answer);
  FAnswer = std::move(answer);
  FPushed = 0;
  FTakenAtCheck = 0;
  FAnswerBytes = FAnswer.bytes.head.size() + FAnswer.bytes.body.size() +
                 (FAnswer.bytes.sendsFile ? FAnswer.bytes.fileSize : 0);
  FHeadLeft = FAnswer.bytes.head;
  FBodyLeft = FAnswer.bytes.body;
  FFileOffset = 0;
  FWriting = true;
}

void THttpConnection::Send(TAnswer answer) {
  if (FClosed) return;
  StartSending(std::move(answer));
  Continue(Push(kPushSlice));
}

// Sends what is left of the answer without waiting: the head and the body,
// then the file; at most about slice bytes (Sliced when more is left).
THttpConnection::TPush THttpConnection::Push(size_t slice) {
  const int fd = FFD;
  size_t pushed = 0;
  const bool more = FAnswer.bytes.sendsFile;
  while (!FHeadLeft.empty() || !FBodyLeft.empty()) {
    iovec iov[2];
    int count = 0;
    if (!FHeadLeft.empty()) iov[count++] = {const_cast<char*>(FHeadLeft.data()), FHeadLeft.size()};
    if (!FBodyLeft.empty()) iov[count++] = {const_cast<char*>(FBodyLeft.data()), FBodyLeft.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? TPush::Blocked : TPush::Failed;
    }
    FPushed += static_cast<uint64_t>(n);
    const size_t fromHead = std::min(static_cast<size_t>(n), FHeadLeft.size());
    FHeadLeft.remove_prefix(fromHead);
    FBodyLeft.remove_prefix(static_cast<size_t>(n) - fromHead);
    pushed += static_cast<size_t>(n);
    if (pushed >= slice && (!FHeadLeft.empty() || !FBodyLeft.empty() || more)) return TPush::Sliced;
  }
  const uint64_t size = more ? FAnswer.bytes.fileSize : 0;
  while (static_cast<uint64_t>(FFileOffset) < size) {
    if (pushed >= slice) return TPush::Sliced;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(
        size - static_cast<uint64_t>(FFileOffset), std::min<size_t>(slice, 1024 * 1024)));
    const ssize_t n = ::sendfile(fd, FAnswer.file.Get(), &FFileOffset, chunk);
    if (n > 0) {
      pushed += static_cast<size_t>(n);
      FPushed += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TPush::Blocked;
    return TPush::Failed;  // an error, or the file became shorter than announced
  }
  return TPush::Done;
}

// Goes on sending after a push; each wait for the client to take data gives
// up after the body time limit.
void THttpConnection::Continue(TPush pushed) {
  if (FClosed) return;
  if (pushed == TPush::Done) return Sent(true);
  if (pushed == TPush::Failed) return Sent(false);
  if (pushed == TPush::Sliced) {
    // The other connections' ready steps come first; the time limit keeps
    // running from the last wait.
    net::post(FSocket.get_executor(), [self = shared_from_this()] {
      if (!self->FClosed) self->Continue(self->Push(kPushSlice));
    });
    return;
  }
  // An answer sent at one go and closed leaves nothing to Nagle's rule; one
  // that waits for the client is sent without delaying its last piece.
  if (!FNoDelay) {
    FNoDelay = true;
    const int on = 1;
    ::setsockopt(FFD, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (!Attach()) return Sent(false);
  if (!FArmed) WatchTaking();
  FSocket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (self->FClosed) return;
    if (ec) return self->Sent(false);
    self->Continue(self->Push(kPushSlice));
  });
}

// While an answer waits for its client: every sendCheckInterval the client
// must have taken minSendBytes of it, or the rest, else it is reset. What
// it took is what left the socket's queue, so an answer taken slowly but
// steadily is not cut off while the system's buffer is full, and a client
// that takes a byte now and then cannot hold its answer for long.
void THttpConnection::WatchTaking() {
  FArmed = true;
  const uint64_t generation = ++FTimerGeneration;
  FTimer.expires_after(FServer.running.sendCheckInterval);
  FTimer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
    if (ec || generation != self->FTimerGeneration || self->FClosed) return;
    const uint64_t taken = self->Taken();
    const uint64_t wanted = std::min<uint64_t>(self->FServer.running.minSendBytes,
                                               self->FAnswerBytes - self->FTakenAtCheck);
    if (taken - self->FTakenAtCheck < wanted) return self->ResetAndClose();
    self->FTakenAtCheck = taken;
    self->WatchTaking();
  });
}

// The bytes of the answer the client has taken (its socket's queue no
// longer holds them).
uint64_t THttpConnection::Taken() const {
  int queued = 0;
  if (::ioctl(FFD, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return FPushed - std::min<uint64_t>(FPushed, static_cast<uint64_t>(queued));
}

void THttpConnection::LogSent() {
  if (!FLogging) return;
  Log(TConnectionLogKind::Sent, FAnswer.bytes.head);
  if (const auto logged = ConnectionLogBodyData(FAnswer.bytes.body))
    Log(TConnectionLogKind::Sent, *logged);
}

}  // namespace kavreno
