#pragma once
// THttpConnection: one connection of the HTTP server, from accept to close.
// Internal to the server's files in web/ (web/HttpServer.h is the interface).
// Its steps are written in three files:
// - web/HttpConnection.cpp, the connection's life: reading the head and the
//   body under their time limits and the memory budget, the error answers,
//   draining the input after one, closing. On the connection's I/O thread.
// - web/HttpDispatch.cpp, where its request runs: a quick read on the I/O
//   thread, else a worker of its lane (API, writer, static, long read), with
//   a module of its pool; the writers' share. The module runs on the I/O
//   thread or a worker.
// - web/HttpSending.cpp, the answer: its bytes, its share of the memory
//   budget, sending in slices (files with sendfile), the check that the
//   client keeps taking it. On a worker while the worker owns the socket,
//   else on the I/O thread.
// A connection's steps run on its I/O thread, one at a time; a worker
// touches only the request and the answer, and the socket while it owns it
// (FOwnerMutex, FWithWorker: Stop then only shuts the socket down). The
// server holds its connections by weak pointer, each pending step by a
// shared one.

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/ConnectionLog.h"
#include "web/HttpAnswer.h"
#include "web/HttpServerState.h"
#include "web/MemoryBudget.h"
#include "web/WebTypes.h"

namespace kavreno {

namespace http = beast::http;

class THttpConnection : public std::enable_shared_from_this<THttpConnection> {
 public:
  using TImpl = THttpServer::TImpl;

  // fd: the accepted, non-blocking socket, which the connection owns.
  THttpConnection(TImpl& server, net::io_context& ioc, int fd, tcp protocol, std::string peer,
                  uint16_t peerPort)
      : FServer(server),
        FSocket(ioc),
        FFD(fd),
        FProtocol(protocol),
        FTimer(ioc),
        FPeer(std::move(peer)),
        FPeerPort(peerPort) {}
  ~THttpConnection();

  // Reads the request (a posted step on the connection's I/O thread).
  void Begin();
  net::any_io_executor Executor() { return FSocket.get_executor(); }
  // Hands the socket to the event loop, for the asynchronous steps; false
  // when that fails (the connection is then lost).
  bool Attach();
  // Closes the connection at once (Stop).
  void Abort();

 private:
  struct TAnswer {
    TAnswerBytes bytes;
    TFileDescriptor file;
    TMemoryGrant held;  // the bytes' share of the memory budget while sent
  };
  // Where a request runs off the I/O thread: an API request (a writer
  // holding its turn among them) with its module's place reserved; a static
  // request, or a long read, takes a place of its pool on its worker.
  enum class TLane { Api, Writer, Static, Long };
  enum class TPush { Done, Blocked, Failed, Sliced };

  // The I/O threads send at most this much of one answer before they take the
  // next ready step of another connection: a large file to a client that takes
  // it quickly must not hold up everybody else.
  static constexpr size_t kPushSlice = 256 * 1024;
  // The memory budget's shares: bodies being read leave this part of it free
  // for answers, and a large answer to a read leaves this part free for small
  // answers; an answer up to kSmallAnswer bytes, or to a writer (whose change
  // is made), is always taken. So bodies cannot starve answers, nor big
  // listings the small reads.
  static constexpr size_t kBodiesLeaveFree = 4;       // a quarter
  static constexpr size_t kBigAnswersLeaveFree = 16;  // a sixteenth
  static constexpr size_t kSmallAnswer = 64 * 1024;

  // ---- The connection's life (web/HttpConnection.cpp)
  void Arm(std::chrono::milliseconds limit);
  void ResetAndClose();
  void Disarm();
  void OnHead(beast::error_code ec);
  bool TakeBodyBytes();
  void RefuseBody();
  static TWebResponse UnavailableResponse();
  void ReadBody();
  void OnRequest(beast::error_code ec);
  void Sent(bool complete);
  void Drain();
  void Close();
  void CloseSocket();
  void Log(TConnectionLogKind kind, std::string_view data);

  // ---- Where the request runs (web/HttpDispatch.cpp)
  void Dispatch();
  static bool IsWriter(TMethodType method);
  TWebResponse RunModule(const TWebRequest& request, TModulePool& pool);
  void RunHere(std::shared_ptr<TWebRequest> request, TModulePool& pool, bool api);
  void DeliverFromWorker(TAnswer answer);
  void StartWriter(std::shared_ptr<TWebRequest> request);
  void PostWork(std::shared_ptr<TWebRequest> request, TLane lane);
  void Work(const TWebRequest& request, TModulePool& pool, bool reserved, bool writer);

  // ---- Sending the answer (web/HttpSending.cpp)
  void Deliver(std::optional<TAnswer> answer);
  TAnswer MakeAnswer(TWebResponse response);
  void Answer(TWebResponse response);
  void HoldAnswer(TAnswer& answer);
  void StartSending(TAnswer answer);
  void Send(TAnswer answer);
  TPush Push(size_t slice = SIZE_MAX);
  void Continue(TPush pushed);
  void WatchTaking();
  uint64_t Taken() const;
  void LogSent();

  TImpl& FServer;
  tcp::socket FSocket;  // holds FFD once attached to the event loop
  int FFD;
  const tcp FProtocol;
  bool FAttached = false;
  net::steady_timer FTimer;
  uint64_t FTimerGeneration = 0;
  bool FArmed = false;
  bool FNoDelay = false;  // TCP_NODELAY set
  const std::string FPeer;
  const uint16_t FPeerPort;
  bool FLogging = false;
  bool FClosed = false;
  bool FInputLeft = false;  // the client may still be sending this request
  bool FHeadRequest = false;
  bool FReadRequest = false;  // GET, HEAD and the like: its answer may be refused
  TMemoryGrant FBodyHeld;     // the request body's share of the memory budget
  uint64_t FPushed = 0;       // bytes of the answer handed to the socket
  uint64_t FAnswerBytes = 0;  // all bytes of the answer
  uint64_t FTakenAtCheck = 0;
  bool FWriting = false;  // an answer is being sent
  // While a worker runs the request it owns the socket: no operation is
  // pending on it, and Stop only shuts it down.
  std::mutex FOwnerMutex;
  bool FWithWorker = false;
  bool FAbortRequested = false;
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  std::string FPath;
  TAnswer FAnswer;
  std::string_view FHeadLeft, FBodyLeft;
  off_t FFileOffset = 0;
  size_t FDrained = 0;
};

}  // namespace kavreno
