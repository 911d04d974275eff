// The co-host relay over real HTTP: two servers in fresh folders that have
// registered each other on loopback ports, and a scripted co-host (a plain
// socket that answers with given bytes, stays silent or hangs up) for what a
// real server never sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "support/JSONMembers.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::HttpHeaders;
using test::HttpResponse;

constexpr const char* kCoHostAgent = "Kavreno/co_host";
constexpr const char* kUnreachable = "Check the connection with the co-host server.";
constexpr const char* kCheckQuery = "Check the URI resource, query..";

// The "Detail" of a problem body, "" when there is none.
std::string Detail(const HttpResponse& r) {
  for (const auto& [name, value] : test::JSONMembers(r.body))
    if (name == "Detail") return value;
  return "";
}

std::string Port(uint16_t port) {
  return std::to_string(port);
}

int Register(uint16_t serverPort, const std::string& name, const std::string& host, uint16_t port) {
  return test::Request(serverPort, "POST", "/v0/co_hosts", {{"Content-Type", "application/json"}},
                       R"({"co_hosts":[{"host_name":")" + name + R"(","host_host":")" + host +
                           R"(","host_port":)" + Port(port) + "}]}")
      .status;
}

// Points co-host 1 of the server at host:port.
int Repoint(uint16_t serverPort, const std::string& host, uint16_t port) {
  return test::Request(serverPort, "PUT", "/v0/co_hosts", {{"Content-Type", "application/json"}},
                       R"({"co_hosts":[{"host_id":1,"host_name":"peer","host_host":")" + host +
                           R"(","host_port":)" + Port(port) + "}]}")
      .status;
}

HttpResponse Get(uint16_t port, const std::string& target, HttpHeaders headers = {}) {
  headers.emplace_back("Accept", "application/json");
  return test::Request(port, "GET", target, headers);
}

// ---- a scripted co-host -------------------------------------------------------

// Listens on 127.0.0.1 at an ephemeral port and, for every connection, reads
// the request head and then answers with the given bytes and closes, keeps
// the connection open without a word, or closes it at once.
// A TCP socket bound to an ephemeral loopback port, listening with backlog
// unless backlog is negative; its port goes to *port. Throws what when the
// socket cannot be had.
int BindLoopback(int backlog, uint16_t* port, const char* what) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(what);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

class TScriptedCoHost {
 public:
  enum class TMode { Answer, Silent, HangUp };

  explicit TScriptedCoHost(TMode mode, std::string answer = {})
      : FMode(mode), FAnswer(std::move(answer)) {
    FListen = BindLoopback(16, &FPort, "scripted co-host cannot listen");
    FThread = std::thread([this] { Serve(); });
  }
  ~TScriptedCoHost() {
    FStop = true;
    FThread.join();
    for (int fd : FHeld) ::close(fd);
    ::close(FListen);
  }
  TScriptedCoHost(const TScriptedCoHost&) = delete;
  TScriptedCoHost& operator=(const TScriptedCoHost&) = delete;

  uint16_t Port() const { return FPort; }
  int Connections() const { return FConnections; }
  // The request heads received, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(FMutex);
    return FRequests;
  }

 private:
  void Serve() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++FConnections;
      std::string head = ReadHead(fd);
      {
        std::lock_guard lock(FMutex);
        FRequests.push_back(std::move(head));
      }
      if (FMode == TMode::Silent) {
        FHeld.push_back(fd);
        continue;
      }
      for (size_t sent = 0; FMode == TMode::Answer && sent < FAnswer.size();) {
        const ssize_t n = ::send(fd, FAnswer.data() + sent, FAnswer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  std::string ReadHead(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && !FStop &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    return head;
  }

  const TMode FMode;
  const std::string FAnswer;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  mutable std::mutex FMutex;
  std::vector<std::string> FRequests;
  std::vector<int> FHeld;  // only the serving thread touches it until the join
  std::thread FThread;
};

// A loopback port that refuses connections: bound for the life of the
// object, so no one else takes it, but never listening.
class TClosedPort {
 public:
  TClosedPort() { FSocket = BindLoopback(-1, &FPort, "cannot bind a port"); }
  ~TClosedPort() { ::close(FSocket); }
  uint16_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  uint16_t FPort = 0;
};

// A loopback port where a connection attempt never completes: it listens
// with a backlog of 0 and its accept queue is filled by connections nobody
// accepts, so the kernel drops every further SYN.
class TFullBacklogPort {
 public:
  TFullBacklogPort() {
    FListener = BindLoopback(0, &FPort, "cannot listen on a port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(FPort);
    // Connect until one attempt does not complete in a while: the queue is full.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      FFillers.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        FFull = true;
        break;
      }
    }
  }
  ~TFullBacklogPort() {
    for (int fd : FFillers) ::close(fd);
    ::close(FListener);
  }
  uint16_t Port() const { return FPort; }
  bool Full() const { return FFull; }

 private:
  int FListener = -1;
  uint16_t FPort = 0;
  bool FFull = false;
  std::vector<int> FFillers;
};

// The header lines of a request head ("Name: value"), after the request line.
std::vector<std::string> HeaderLines(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(head.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string RequestLine(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// ---- two real servers -----------------------------------------------------------

// A and B have registered each other as co-host 1 under 127.0.0.1 and the
// other's port. B's board and attendance listings differ from A's: B has a
// second board, a disabled third, and user 1 on its board 2.
class TwoServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(201, Register(a.Port(), "B", "127.0.0.1", b.Port()));
    ASSERT_EQ(201, Register(b.Port(), "A", "127.0.0.1", a.Port()));
    const HttpHeaders json = {{"Content-Type", "application/json"}};
    ASSERT_EQ(201, test::Request(b.Port(), "POST", "/v0/inoutboards", json,
                                 R"({"inoutboards":[{"board_name":"B2"},{"board_name":"B3"}]})")
                       .status);
    ASSERT_EQ(204,
              test::Request(b.Port(), "PUT", "/v0/inoutboards", json,
                            R"({"inoutboards":[{"board_id":3,"board_name":"B3","disable":1}]})")
                  .status);
    ASSERT_EQ(201, test::Request(b.Port(), "POST", "/v0/attendance", json,
                                 R"({"attendance":[{"user_id":1,"board_id":2}]})")
                       .status);
  }

  // What B answers a registered co-host asking from A's port.
  HttpResponse AskBAsCoHost(const std::string& path) {
    return Get(b.Port(), path + "?Kavreno=" + Port(a.Port()), {{"User-Agent", kCoHostAgent}});
  }

  test::ApiServer a;
  test::ApiServer b;
};

TEST_F(TwoServersTest, AttendanceRelayAnswersTheCoHostsListingWithItsValidators) {
  const HttpResponse plain = Get(b.Port(), "/v0/attendance");
  const HttpResponse fromB = AskBAsCoHost("/v0/co_hosts/attendance");
  ASSERT_EQ(200, fromB.status);
  ASSERT_NE(plain.body.find("\"board_id\": 2"), std::string::npos) << plain.body;

  // Keys of the client's query other than host_id do not reach B.
  for (const char* query : {"?host_id=1", "?host_id=1&with_disable=1&user_id=5"}) {
    SCOPED_TRACE(query);
    const HttpResponse relayed = Get(a.Port(), std::string("/v0/co_hosts/attendance") + query);
    EXPECT_EQ(200, relayed.status);
    EXPECT_EQ(plain.body, relayed.body);
    EXPECT_EQ("application/json; charset=utf-8", relayed.Header("Content-Type"));
    EXPECT_EQ(fromB.Header("ETag"), relayed.Header("ETag"));
    EXPECT_EQ(fromB.Header("Last-Modified"), relayed.Header("Last-Modified"));
    EXPECT_EQ("no-cache", relayed.Header("Cache-Control"));
  }

  const HttpHeaders conditional = {{"If-None-Match", fromB.Header("ETag")}};
  const HttpResponse repeat = Get(a.Port(), "/v0/co_hosts/attendance?host_id=1", conditional);
  EXPECT_EQ(304, repeat.status);
  EXPECT_EQ("", repeat.body);
  EXPECT_FALSE(repeat.HasHeader("ETag"));

  // A change on B makes the same ETag stale.
  ASSERT_EQ(204,
            test::Request(b.Port(), "PUT", "/v0/attendance", {{"Content-Type", "application/json"}},
                          R"({"attendance":[{"user_id":1,"clock_status":1}]})")
                .status);
  const HttpResponse changed = Get(a.Port(), "/v0/co_hosts/attendance?host_id=1", conditional);
  EXPECT_EQ(200, changed.status);
  EXPECT_NE(fromB.Header("ETag"), changed.Header("ETag"));
  EXPECT_EQ(Get(b.Port(), "/v0/attendance").body, changed.body);
}

// Registered with a capital I; matched without regard to case.
TEST_F(TwoServersTest, BoardsRelayAnswersTheEnabledBoardsWithoutValidators) {
  const HttpResponse plain = Get(b.Port(), "/v0/inoutboards");
  ASSERT_NE(plain.body.find("B2"), std::string::npos);
  ASSERT_EQ(plain.body.find("B3"), std::string::npos);
  for (const char* path : {"/v0/co_hosts/Inoutboards", "/v0/co_hosts/inoutboards"}) {
    SCOPED_TRACE(path);
    // A conditional request is answered in full again: the board relay has no 304.
    for (const HttpHeaders& headers :
         {HttpHeaders{}, HttpHeaders{{"If-None-Match", plain.Header("ETag")}}}) {
      const HttpResponse relayed = Get(a.Port(), std::string(path) + "?host_id=1", headers);
      EXPECT_EQ(200, relayed.status);
      EXPECT_EQ(plain.body, relayed.body);
      EXPECT_EQ("application/json; charset=utf-8", relayed.Header("Content-Type"));
      EXPECT_FALSE(relayed.HasHeader("ETag"));
      EXPECT_FALSE(relayed.HasHeader("Last-Modified"));
    }
  }
}

// B knows A only under a host name, not under the address A's requests come
// from: B refuses with 400, and A's client gets 502.
TEST_F(TwoServersTest, CallerUnknownToTheCoHostGets502) {
  ASSERT_EQ(204, Repoint(b.Port(), "localhost", a.Port()));
  for (const char* path : {"/v0/co_hosts/attendance", "/v0/co_hosts/Inoutboards"}) {
    SCOPED_TRACE(path);
    const HttpResponse onB = AskBAsCoHost(path);
    EXPECT_EQ(400, onB.status);
    const HttpResponse relayed = Get(a.Port(), std::string(path) + "?host_id=1");
    EXPECT_EQ(502, relayed.status);
    EXPECT_EQ("application/problem+json", relayed.Header("Content-Type"));
    EXPECT_EQ(kCheckQuery, Detail(relayed));
  }
}

// What the co-host side answers a request with the relay's User-Agent. B
// could relay host_id=1 to A, which would answer 200: a 400 shows it did not.
TEST_F(TwoServersTest, CoHostSideAnswersOnlyARegisteredCallerAndNeverRelays) {
  const std::string aPort = Port(a.Port());
  const std::string otherPort = Port(static_cast<uint16_t>(a.Port() == 65535 ? 1 : a.Port() + 1));
  const struct {
    std::string query;
    std::string accept;
    int status;
  } cases[] = {
      {"?host_id=1", "application/json", 400},
      {"?Kavreno=", "application/json", 500},
      {"?Kavreno=abc&host_id=1", "application/json", 500},
      {"?Kavreno=" + otherPort, "application/json", 400},
      {"?kavreno=" + aPort + "&host_id=1", "application/json", 200},
      {"?Kavreno=" + aPort, "text/html", 415},
  };
  for (const char* path : {"/v0/co_hosts/attendance", "/v0/co_hosts/Inoutboards"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + c.query + " " + c.accept);
      const HttpResponse r = test::Request(b.Port(), "GET", path + c.query,
                                           {{"Accept", c.accept}, {"User-Agent", kCoHostAgent}});
      EXPECT_EQ(c.status, r.status);
      if (c.status == 200) {
        const bool attendance = std::string(path).ends_with("attendance");
        EXPECT_EQ(Get(b.Port(), attendance ? "/v0/attendance" : "/v0/inoutboards").body, r.body);
        EXPECT_EQ(attendance, r.HasHeader("ETag"));
      }
    }
  }
}

// ---- one server and a scripted co-host -------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  // Co-host 1 of the server is the script.
  void Use(const TScriptedCoHost& script) { Use(script.Port()); }
  void Use(uint16_t port, const std::string& host = "127.0.0.1") {
    if (!registered) {
      ASSERT_EQ(201, Register(server.Port(), "peer", host, port));
      registered = true;
    } else {
      ASSERT_EQ(204, Repoint(server.Port(), host, port));
    }
  }

  test::ApiServer server{5000, [](TWebContext& context) {
                           context.relayTimeouts.connect = 1s;
                           context.relayTimeouts.read = 300ms;
                           context.knownHosts = std::make_shared<TKnownHosts>(
                               std::vector<std::string>{"kavreno.example"});
                         }};
  bool registered = false;
};

std::string Answer(const std::string& statusLine, const std::string& headers,
                   const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(RelayTest, OutboundRequestCarriesTheFixedHeadersAndOnlyTheConditionalOnes) {
  TScriptedCoHost script(TScriptedCoHost::TMode::Answer,
                         Answer("200 OK", "Content-Type: application/json\r\n", "{}"));
  Use(script);
  const std::string ims = "Sun, 13 Dec 2026 10:00:00 GMT";
  ASSERT_EQ(200, Get(server.Port(), "/v0/co_hosts/attendance?host_id=1&x=1",
                     {{"If-None-Match", "abc"},
                      {"If-Modified-Since", ims},
                      {"Cookie", "session=1"},
                      {"Authorization", "Basic eDp5"},
                      {"X-Forwarded-For", "192.0.2.1"},
                      {"User-Agent", "curl/8"}})
                     .status);
  // The next relay on the (reused) web module sends no conditional header.
  ASSERT_EQ(200, Get(server.Port(), "/v0/co_hosts/Inoutboards?host_id=1").status);

  const std::vector<std::string> requests = script.Requests();
  ASSERT_EQ(2u, requests.size());
  const std::string self = Port(server.Port());
  const std::string host = "Host: 127.0.0.1:" + Port(script.Port());
  EXPECT_EQ("GET /v0/co_hosts/attendance?Kavreno=" + self + " HTTP/1.1", RequestLine(requests[0]));
  EXPECT_EQ(HeaderLines(requests[0]),
            (std::vector<std::string>{
                host, "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
                "Accept-Charset: utf-8, *;q=0.8", "User-Agent: Kavreno/co_host",
                "If-None-Match: abc", "If-Modified-Since: " + ims}));
  EXPECT_EQ("GET /v0/co_hosts/Inoutboards?Kavreno=" + self + " HTTP/1.1", RequestLine(requests[1]));
  EXPECT_EQ(HeaderLines(requests[1]),
            (std::vector<std::string>{
                host, "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
                "Accept-Charset: utf-8, *;q=0.8", "User-Agent: Kavreno/co_host"}));
}

// The Kavreno key names the port in the client's Host header, else the port
// the connection came in on; nothing else of the header reaches the co-host.
TEST_F(RelayTest, KavrenoKeyNamesThePortTheClientAddressed) {
  TScriptedCoHost script(TScriptedCoHost::TMode::Answer,
                         Answer("200 OK", "Content-Type: application/json\r\n", "{}"));
  Use(script);
  const std::string self = Port(server.Port());
  const struct {
    const char* host;
    std::string kavreno;
  } cases[] = {
      {"kavreno.example:4711", "4711"}, {"[::1]:4712", "4712"},
      {"kavreno.example", self},        {"[::1]", self},
      {"kavreno.example:70000", self},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(200,
              Get(server.Port(), "/v0/co_hosts/attendance?host_id=1", {{"Host", c.host}}).status)
        << c.host;
  }
  const std::vector<std::string> requests = script.Requests();
  ASSERT_EQ(std::size(cases), requests.size());
  for (size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ("GET /v0/co_hosts/attendance?Kavreno=" + cases[i].kavreno + " HTTP/1.1",
              RequestLine(requests[i]))
        << cases[i].host;
}

TEST_F(RelayTest, CoHostStatusIsPassedOnWithItsBodyOnlyForSuccess) {
  const std::string lastModified = "Sat, 12 Dec 2026 01:02:03 GMT";
  const struct {
    const char* name;
    std::string answer;
    int status;
    std::string body;         // "problem": a problem response
    std::string contentType;  // "" none
    std::string etag, lastModified;
  } cases[] = {
      {"200 with validators",
       Answer("200 OK",
              "Content-Type: Application/JSON; charset=utf-8\r\nETag: xyz\r\nLast-Modified: " +
                  lastModified + "\r\n",
              R"({"attendance":[]})"),
       200, R"({"attendance":[]})", "application/json; charset=utf-8", "xyz", lastModified},
      {"200 empty", Answer("200 OK", "ETag: xyz\r\n", ""), 200, "", "", "", ""},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: xyz\r\n\r\n", 304, "", "", "", ""},
      // What a Kavreno server never sends is not passed on: a service that
      // is not one cannot answer through this server.
      {"200 text", Answer("200 OK", "Content-Type: text/plain\r\n", R"({"secret":1})"), 502,
       "problem", "", "", ""},
      {"200 JSON type, no JSON", Answer("200 OK", "Content-Type: application/json\r\n", "{bad"),
       502, "problem", "", "", ""},
      {"201 with a body", Answer("201 Created", "", "made"), 502, "problem", "", "", ""},
      {"100", "HTTP/1.1 100 Continue\r\n\r\n", 502, "problem", "", "", ""},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", 502,
       "problem", "", "", ""},
      {"302 not followed", Answer("302 Found", "Location: http://192.0.2.1/\r\n", "moved"), 502,
       "problem", "", "", ""},
      {"400 refused", Answer("400 Bad Request", "", "body-of-the-co-host"), 502, "problem", "", "",
       ""},
      {"404", Answer("404 Not Found", "", "body-of-the-co-host"), 404, "problem", "", "", ""},
      {"503", Answer("503 Service Unavailable", "", "body-of-the-co-host"), 503, "problem", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedCoHost script(TScriptedCoHost::TMode::Answer, c.answer);
    Use(script);
    const HttpResponse r = Get(server.Port(), "/v0/co_hosts/attendance?host_id=1");
    EXPECT_EQ(c.status, r.status);
    if (c.body == "problem") {
      EXPECT_EQ("application/problem+json", r.Header("Content-Type"));
      EXPECT_EQ(std::string::npos, r.body.find("body-of-the-co-host"));
      continue;
    }
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ(c.contentType, r.Header("Content-Type"));
    EXPECT_EQ(c.etag, r.Header("ETag"));
    EXPECT_EQ(c.lastModified, r.Header("Last-Modified"));
    EXPECT_FALSE(r.HasHeader("Location"));
  }
}

TEST_F(RelayTest, CoHostThatCannotBeReachedInTimeGives504) {
  TClosedPort closed;
  TScriptedCoHost silent(TScriptedCoHost::TMode::Silent);
  TScriptedCoHost hangUp(TScriptedCoHost::TMode::HangUp);
  TScriptedCoHost garbage(TScriptedCoHost::TMode::Answer, "not an HTTP answer\r\n\r\n");
  const struct {
    const char* name;
    std::string host;
    uint16_t port;
    const TScriptedCoHost* script;
  } cases[] = {
      {"closed port", "127.0.0.1", closed.Port(), nullptr},
      {"accepts and stays silent", "127.0.0.1", silent.Port(), &silent},
      {"hangs up", "127.0.0.1", hangUp.Port(), &hangUp},
      {"no HTTP answer", "127.0.0.1", garbage.Port(), &garbage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.port, c.host);
    const int before = c.script ? c.script->Connections() : 0;
    for (const char* path : {"/v0/co_hosts/attendance", "/v0/co_hosts/Inoutboards"}) {
      const HttpResponse r = Get(server.Port(), std::string(path) + "?host_id=1");
      EXPECT_EQ(504, r.status) << path;
      EXPECT_EQ(kUnreachable, Detail(r)) << path;
    }
    if (c.script) {
      EXPECT_EQ(before + 2, c.script->Connections());
    }
  }
}

// A connection attempt that never completes is given up at the connect
// limit (1 s here), not when the kernel stops retrying minutes later.
TEST_F(RelayTest, ConnectThatNeverCompletesGives504AtTheConnectLimit) {
  TFullBacklogPort full;
  ASSERT_TRUE(full.Full());
  Use(full.Port());
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = Get(server.Port(), "/v0/co_hosts/attendance?host_id=1");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(504, r.status);
  EXPECT_EQ(kUnreachable, Detail(r));
  EXPECT_LT(elapsed, 2s);
}

// None of these reaches the co-host: the script counts no connection.
TEST_F(RelayTest, RequestsThatAreNotRelayed) {
  TScriptedCoHost script(TScriptedCoHost::TMode::Answer, Answer("200 OK", "", "{}"));
  Use(script);
  const std::string scriptPort = Port(script.Port());
  const struct {
    const char* target;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"?host_id=2", {{"Accept", "application/json"}}, 404},
      {"?host_id=-1", {{"Accept", "application/json"}}, 404},
      {"", {{"Accept", "application/json"}}, 400},
      {"?host_id=abc", {{"Accept", "application/json"}}, 500},
      {"?host_id=1", {{"Accept", "text/html"}}, 415},
      {"?host_id=1", {{"Accept", "application/json"}, {"User-Agent", kCoHostAgent}}, 400},
      {"?host_id=1&Kavreno=", {{"Accept", "application/json"}, {"User-Agent", "Kavreno/9"}}, 500},
  };
  for (const char* path : {"/v0/co_hosts/attendance", "/v0/co_hosts/Inoutboards"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + c.target);
      const HttpResponse r =
          test::Request(server.Port(), "GET", path + std::string(c.target), c.headers);
      EXPECT_EQ(c.status, r.status);
      if (c.status == 404 || c.status == 400) {
        EXPECT_EQ(kCheckQuery, Detail(r));
      }
    }
    // The script's address and port are registered: a relayed request that
    // names them is answered from this server's own data.
    const HttpResponse local =
        test::Request(server.Port(), "GET", std::string(path) + "?host_id=1&Kavreno=" + scriptPort,
                      {{"Accept", "application/json"}, {"User-Agent", kCoHostAgent}});
    EXPECT_EQ(200, local.status) << path;
  }
  EXPECT_EQ(0, script.Connections());
}

// A co-host is a host name or IPv4 address and a port, nothing more: what
// would let the relay reach another service, or a text glued into its
// request, is refused when written, and a stored row of that kind from an
// older file is never contacted.
TEST_F(RelayTest, CoHostAddressesAreCheckedWhenWrittenAndBeforeUse) {
  TScriptedCoHost script(TScriptedCoHost::TMode::Answer,
                         Answer("200 OK", "Content-Type: application/json\r\n", "{}"));
  Use(script);
  const std::string port = Port(script.Port());
  int n = 0;
  const struct {
    const char* host;    // JSON value
    const char* port;    // JSON value
    const char* member;  // the member the detail names; "" when accepted
  } cases[] = {
      {R"("127.0.0.1:18099/internal/admin?x&")", "1", "host_host"},
      {R"("a b")", "80", "host_host"},
      {R"("user@host")", "80", "host_host"},
      {R"("")", "80", "host_host"},
      {R"("a..b")", "80", "host_host"},
      {"7", "80", "host_host"},
      {R"("host")", "0", "host_port"},
      {R"("host")", "70000", "host_port"},
      {R"("host")", "-1", "host_port"},
      {R"("host")", R"("80")", "host_port"},
      {R"("host")", "80.5", "host_port"},
      {R"("kavreno-2.office.example")", "65535", ""},
      {R"("10.0.0.7")", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    const std::string row = std::string(R"("host_host":)") + c.host + R"(,"host_port":)" + c.port;
    ++n;
    for (const char* method : {"POST", "PUT"}) {
      const bool put = std::string(method) == "PUT";
      const std::string body = std::string(R"({"co_hosts":[{)") + (put ? R"("host_id":1,)" : "") +
                               R"("host_name":"n)" + std::to_string(n) + method + "\"," + row +
                               "}]}";
      const HttpResponse r = test::Request(server.Port(), method, "/v0/co_hosts",
                                           {{"Content-Type", "application/json"}}, body);
      if (*c.member) {
        EXPECT_EQ(400, r.status) << method;
        EXPECT_NE(std::string::npos, Detail(r).find(c.member)) << method << " " << Detail(r);
      } else {
        EXPECT_EQ(put ? 204 : 201, r.status) << method << r.body;
      }
    }
    if (!*c.member) {
      ASSERT_EQ(204, Repoint(server.Port(), "127.0.0.1", script.Port()));
    }
  }
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1|" + port},
            server.StoredRows("SELECT host_host, host_port FROM CoHosts WHERE host_id = 1"));

  // Rows in the file that do not pass: 502, and no connection is made.
  TConnection connection(server.StoreOptions());
  for (const std::string& set :
       {"host_host = '127.0.0.1:" + port + "/x?'", std::string("host_port = " + port + ".5"),
        std::string("host_port = 0")}) {
    SCOPED_TRACE(set);
    TStatement(connection, "UPDATE CoHosts SET host_host = '127.0.0.1', host_port = " + port +
                               ", " + set + " WHERE host_id = 1;")
        .Step();
    for (const char* path : {"/v0/co_hosts/attendance", "/v0/co_hosts/Inoutboards"})
      EXPECT_EQ(502, Get(server.Port(), std::string(path) + "?host_id=1").status) << path;
  }
  EXPECT_EQ(0, script.Connections());
}

// ---- relays beside the other requests ------------------------------------------

// The server as the product runs it: relays share a few slots among all web
// modules.
class RelaySlotsTest : public ::testing::Test {
 protected:
  static constexpr int kSlots = 8;
  test::ApiServer server{5000, [](TWebContext& context) {
                           context.relayTimeouts.connect = 1s;
                           context.relayTimeouts.read = 3s;
                           context.relaySlots = std::make_shared<TRelaySlots>(kSlots);
                         }};
};

// More relays than web modules to a co-host that accepts and never answers:
// only the slots' worth reach it and wait out the time limit; the rest are
// told at once to come back later, and reads and static files are answered
// all the while. The slots are free again afterwards.
TEST_F(RelaySlotsTest, SilentCoHostHoldsOnlyTheRelaySlotsWhileReadsAreServed) {
  TScriptedCoHost silent(TScriptedCoHost::TMode::Silent);
  ASSERT_EQ(201, Register(server.Port(), "peer", "127.0.0.1", silent.Port()));
  server.WritePublicFile("index.html", "<p>here</p>");

  // The first relays take every slot (the co-host holds them all); the rest
  // follow from a few clients, one after another, beside the reads.
  constexpr int kRelays = 40, kFollowers = 4;
  std::vector<HttpResponse> relays(kRelays);
  auto relay = [&](size_t i) {
    relays[i] = Get(server.Port(), i % 2 ? "/v0/co_hosts/attendance?host_id=1"
                                         : "/v0/co_hosts/Inoutboards?host_id=1");
  };
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kSlots; ++i) clients.emplace_back(relay, i);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (silent.Connections() < kSlots && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(kSlots, silent.Connections());
  for (size_t f = 0; f < kFollowers; ++f)
    clients.emplace_back([&, f] {
      for (size_t i = kSlots + f; i < relays.size(); i += kFollowers) relay(i);
    });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(200, Get(server.Port(), "/v0/users").status);
    EXPECT_EQ(200, Get(server.Port(), "/v0/co_hosts").status);
    const HttpResponse page = test::Request(server.Port(), "GET", "/index.html");
    EXPECT_EQ(200, page.status);
    EXPECT_EQ("<p>here</p>", page.body);
  }
  for (std::thread& t : clients) t.join();

  int timedOut = 0, refused = 0;
  for (const HttpResponse& r : relays) {
    if (r.status == 504) ++timedOut;
    if (r.status != 503) continue;
    ++refused;
    EXPECT_EQ("5", r.Header("Retry-After"));
    EXPECT_EQ("application/problem+json", r.Header("Content-Type"));
    EXPECT_EQ("Please wait a moment and try again.", Detail(r));
  }
  EXPECT_EQ(kSlots, timedOut);
  EXPECT_EQ(kRelays - kSlots, refused);
  EXPECT_EQ(kSlots, silent.Connections());

  // The slots went back with the answers.
  EXPECT_EQ(504, Get(server.Port(), "/v0/co_hosts/attendance?host_id=1").status);
  EXPECT_EQ(kSlots + 1, silent.Connections());
}

}  // namespace
}  // namespace kavreno
