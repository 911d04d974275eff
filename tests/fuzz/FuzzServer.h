#pragma once
// A real THttpServer on a loopback port for the fuzz targets that send bytes:
// one for the whole process, with a web module that reads every request value
// and checks what the server promises of them, then runs the front door's
// checks. Exchange sends the bytes, ends the sending side and reads the
// answer until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "web/Endpoint.h"
#include "web/HttpServer.h"
#include "web/RequestGuard.h"

namespace kavreno::fuzz {

class TCheckingModule : public TWebModule {
 public:
  void HandleRequest(const TWebRequest& request, TWebResponse& response) override {
    FUZZ_CHECK(!request.path.empty() && request.path.front() == '/');
    FUZZ_CHECK(IsStorableUTF8(request.path));
    for (const auto& [name, value] : request.queryFields) {
      FUZZ_CHECK(IsStorableUTF8(name));
      FUZZ_CHECK(IsStorableUTF8(value));
    }
    const TGuardVerdict verdict =
        GuardRequest(!request.Header("Host").empty(), request.Header("Host"),
                     !request.Header("Origin").empty(), request.Header("Origin"), FKnown);
    response.statusCode = verdict.status ? verdict.status : 200;
    response.content = IsJSONContentType(request.contentType) ? "json" : "other";
  }

 private:
  TKnownHosts FKnown{{"kavreno.office.example"}};
};

inline uint16_t ServerPort() {
  static const std::unique_ptr<THttpServer> server = [] {
    THttpServerOptions options;
    options.port = 0;
    options.headerTimeout = std::chrono::milliseconds(500);
    options.bodyTimeout = std::chrono::milliseconds(500);
    options.maxBodyBytes = 64 * 1024;
    auto s =
        std::make_unique<THttpServer>([] { return std::make_unique<TCheckingModule>(); }, options);
    s->Start();
    return s;
  }();
  return server->Port();
}

inline std::string Exchange(std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(ServerPort());
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The server answers or closes within its time limits (at most about
    // 3 s here); far longer is a hang. The bound leaves room for the
    // loopback's own delays under tens of thousands of connections a minute
    // (a dropped handshake is sent again after 1, 2, 4 s).
    FUZZ_CHECK(::poll(&p, 1, 20000) > 0);
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace kavreno::fuzz
