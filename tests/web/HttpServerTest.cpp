// The HTTP server over real loopback connections, with a small web module
// whose behaviour each test picks by path.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/TextEncoding.h"
#include "support/HttpClient.h"
#include "support/TempDir.h"
#include "web/HttpServer.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::RawConnection;
using test::Request;

// What the test module saw and what it should do; shared by all its instances.
struct TModuleState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TWebRequest> seen;
  int created = 0;
  int waiting = 0;        // requests inside /wait
  bool released = false;  // lets every /wait request finish
  std::filesystem::path file;

  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }
  TWebRequest Last() {
    std::lock_guard lock(mutex);
    return seen.back();
  }
};

class TTestModule : public TWebModule {
 public:
  explicit TTestModule(TModuleState& state) : FState(state) {}

  void HandleRequest(const TWebRequest& request, TWebResponse& response) override {
    {
      std::lock_guard lock(FState.mutex);
      FState.seen.push_back(request);
    }
    const std::string& path = request.path;
    if (path.starts_with("/throw"))
      throw std::runtime_error(request.QueryField("msg").value_or("failed"));
    if (path == "/status") {
      response.statusCode = std::stoi(request.QueryField("code").value_or("200"));
      response.content = request.QueryField("body").value_or("");
      if (!response.content.empty() || response.statusCode == 304)
        response.contentType = "text/plain; charset=utf-8";
      return;
    }
    if (path == "/file") {
      response.contentType = "application/octet-stream";
      response.contentFile = FState.file;
      response.SetHeader("ETag", "\"abc\"");
      return;
    }
    if (path == "/wait") {
      std::unique_lock lock(FState.mutex);
      ++FState.waiting;
      FState.changed.notify_all();
      FState.changed.wait(lock, [&] { return FState.released; });
      response.content = "waited";
      return;
    }
    if (path == "/elsewhere") {
      if (!request.mayWait) {
        response.runElsewhere = true;
        return;
      }
      response.content = "ran where it may wait";
      return;
    }
    if (path == "/big") {
      response.content.assign(8 * 1024 * 1024, 'x');
      return;
    }
    if (path == "/head-only") {
      response.contentType = "text/plain";
      response.content = "twelve bytes";
      response.headOnly = true;
      return;
    }
    response.contentType = "text/plain; charset=utf-8";
    response.content = "content=" + request.content;
  }

 private:
  TModuleState& FState;
};

THttpServerOptions TestOptions() {
  THttpServerOptions options;
  options.port = 0;
  options.serverSoftware = "Kavreno/9.8";
  options.modulePathPrefix = "/";  // every path takes one of the 32 modules
  return options;
}

class HttpServerTest : public ::testing::Test {
 protected:
  explicit HttpServerTest(THttpServerOptions options = TestOptions())
      : FServer(
            [this] {
              std::lock_guard lock(FState.mutex);
              ++FState.created;
              return std::make_unique<TTestModule>(FState);
            },
            options) {}
  void SetUp() override { FServer.Start(); }
  void TearDown() override {
    FState.Release();
    FServer.Stop();
  }
  uint16_t Port() const { return FServer.Port(); }
  HttpResponse Get(const std::string& target, const test::HttpHeaders& headers = {}) {
    return Request(Port(), "GET", target, headers);
  }
  int Created() {
    std::lock_guard lock(FState.mutex);
    return FState.created;
  }
  size_t SeenCount() {
    std::lock_guard lock(FState.mutex);
    return FState.seen.size();
  }

  TModuleState FState;
  THttpServer FServer;
};

TEST_F(HttpServerTest, EveryAnswerCarriesServerDateAndConnectionClose) {
  for (const std::string target : {"/echo", "/throw", "/status?code=404", "/status?code=304"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = Get(target);
    EXPECT_EQ(r.Header("Server"), "Kavreno/9.8");
    EXPECT_TRUE(ParseHttpDate(r.Header("Date")).has_value()) << r.Header("Date");
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  // A malformed head gets the same headers.
  RawConnection raw(Port());
  raw.Send("GARBAGE\r\n\r\n");
  const HttpResponse bad = test::ParseResponse(raw.ReadUntilClose());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("Server"), "Kavreno/9.8");
  EXPECT_EQ(bad.Header("Connection"), "close");
}

TEST_F(HttpServerTest, ListensOnIPv4AndIPv6AtTheSamePort) {
  EXPECT_NE(Port(), 0);
  EXPECT_EQ(Get("/echo").status, 200);
  EXPECT_EQ(FState.Last().remoteAddress, "127.0.0.1");
  std::unique_ptr<RawConnection> probe;
  try {
    probe = std::make_unique<RawConnection>(Port(), "::1");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  probe.reset();
  EXPECT_EQ(Request(Port(), "GET", "/echo", {}, {}, 10s, "::1").status, 200);
  EXPECT_EQ(FState.Last().remoteAddress, "::1");
}

struct TTargetCase {
  const char* target;
  const char* path;
  const char* query;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(HttpServerTest, TargetIsSplitIntoDecodedPathRawQueryAndFields) {
  const TTargetCase cases[] = {
      {"/plain", "/plain", "", {}},
      {"/a%20b/c?x=1", "/a b/c", "x=1", {{"x", "1"}}},
      {"/%E6%97%A5%e6%9c%ac", "/日本", "", {}},
      {"/a+b?c=d+e", "/a+b", "c=d+e", {{"c", "d e"}}},
      {"/q?name=a+b%26c&Name=second",
       "/q",
       "name=a+b%26c&Name=second",
       {{"name", "a b&c"}, {"Name", "second"}}},
      {"/q?a=%zz&b&&=v&k=",
       "/q",
       "a=%zz&b&&=v&k=",
       {{"a", "%zz"}, {"b", ""}, {"", "v"}, {"k", ""}}},
      {"/q?na%6De=%E2%82%AC", "/q", "na%6De=%E2%82%AC", {{"name", "€"}}},
      {"/q?bad=%FFx", "/q", "bad=%FFx", {{"bad", "\xEF\xBF\xBDx"}}},
      {"/50%?x=100%", "/50%", "x=100%", {{"x", "100%"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(Get(c.target).status, 200);
    const TWebRequest r = FState.Last();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.queryFields, c.fields);
  }
  // Names compare case-blind and the first of a name wins.
  EXPECT_EQ(Get("/q?Id=1&ID=2").status, 200);
  EXPECT_EQ(FState.Last().QueryField("iD"), "1");
  EXPECT_EQ(FState.Last().QueryField("other"), std::nullopt);
}

TEST_F(HttpServerTest, UnusableTargetsAnswer400WithoutReachingAModule) {
  for (const char* target :
       {"/a%00b", "/q?x=%00", "http://example.com/x", "*", "/%FF", "/%C0%AF", "/%ED%A0%80"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target).status, 400);
  }
  EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(HttpServerTest, MethodsAreToldApart) {
  const std::pair<const char*, TMethodType> cases[] = {
      {"GET", TMethodType::Get},       {"PUT", TMethodType::Put},
      {"POST", TMethodType::Post},     {"HEAD", TMethodType::Head},
      {"DELETE", TMethodType::Delete}, {"PATCH", TMethodType::Patch},
      {"OPTIONS", TMethodType::Other}, {"PROPFIND", TMethodType::Other},
  };
  for (const auto& [method, type] : cases) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Request(Port(), method, "/echo").status, 200);
    EXPECT_EQ(FState.Last().methodType, type);
    EXPECT_EQ(FState.Last().method, method);
  }
}

TEST_F(HttpServerTest, HeaderValuesReachTheRequest) {
  ASSERT_EQ(Get("/echo", {{"Host", "example.com:8080"},
                          {"Accept", "application/json"},
                          {"If-None-Match", "\"tag\""},
                          {"User-Agent", "tester/1"},
                          {"If-Modified-Since", "Fri, 01 Mar 2024 00:30:00 GMT"},
                          {"X-Custom", "v1"}})
                .status,
            200);
  TWebRequest r = FState.Last();
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.accept, "application/json");
  EXPECT_EQ(r.ifNoneMatch, "\"tag\"");
  EXPECT_EQ(r.userAgent, "tester/1");
  EXPECT_EQ(r.contentType, "");
  EXPECT_EQ(r.ifModifiedSince, ParseHttpDate("Fri, 01 Mar 2024 00:30:00 GMT"));
  EXPECT_TRUE(r.ifModifiedSince.has_value());
  EXPECT_EQ(r.Header("x-custom"), "v1");
  EXPECT_EQ(r.Header("HOST"), "example.com:8080");

  const std::pair<const char*, const char*> hosts[] = {
      {"[::1]:8080", "[::1]"}, {"[fe80::1]", "[fe80::1]"}, {"plain", "plain"}, {"h:", "h"}};
  for (const auto& [host, expected] : hosts) {
    SCOPED_TRACE(host);
    ASSERT_EQ(Get("/echo", {{"Host", host}, {"If-Modified-Since", "yesterday"}}).status, 200);
    r = FState.Last();
    EXPECT_EQ(r.host, expected);
    EXPECT_EQ(r.ifModifiedSince, std::nullopt);
  }
}

TEST_F(HttpServerTest, ContentIsDecodedByItsCharset) {
  setenv("KAVRENO_ANSI_CODEPAGE", "CP932", 1);
  const std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA";  // 日本語 in CP932
  const struct {
    const char* contentType;
    std::string body;
    std::string expected;
  } cases[] = {
      {"text/plain; charset=ISO-8859-1", sjis, "日本語"},
      {"text/plain;charset=\"latin1\"", sjis, "日本語"},
      {"application/json; charset=ANSI", sjis, "日本語"},
      {"text/plain; charset=us-ascii", "a\xE9z", "a\xEF\xBF\xBDz"},
      {"application/json; charset=utf-8", "日本語", "日本語"},
      {"application/json", "日本語", "日本語"},
      {"", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    const HttpResponse r =
        Request(Port(), "POST", "/echo", {{"Content-Type", c.contentType}}, c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(FState.Last().content, c.expected);
    EXPECT_EQ(FState.Last().contentType, c.contentType);
  }
  unsetenv("KAVRENO_ANSI_CODEPAGE");
}

TEST_F(HttpServerTest, EscapingErrorAnswersWithTheEscapedInternalErrorPage) {
  const HttpResponse r = Get("/throw/%3Ci%3E?msg=%3Cb%3E%22x%22+%26+'y'");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n"
            "<p>&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;\r\n"
            "<p><hr width=\"100%\"><i>/throw/&lt;i&gt;</i></body></html>");
  // The module that threw serves the next request.
  EXPECT_EQ(Get("/echo").status, 200);
  EXPECT_EQ(Created(), 1);
}

TEST_F(HttpServerTest, EmptyBodiesGetTheStatusPageExceptBodilessAnswers) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* contentType;
  } cases[] = {
      {"GET", "/status?code=404", 404, "<HTML><BODY><B>404 Not Found</B></BODY></HTML>",
       "text/html; charset=utf-8"},
      {"DELETE", "/status?code=200", 200, "<HTML><BODY><B>200 OK</B></BODY></HTML>",
       "text/html; charset=utf-8"},
      {"GET", "/status?code=404&body=gone", 404, "gone", "text/plain; charset=utf-8"},
      {"PUT", "/status?code=204", 204, "", ""},
      {"GET", "/status?code=304", 304, "", ""},
      {"GET", "/status?code=204&body=dropped", 204, "", ""},
      {"HEAD", "/status?code=404", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawConnection raw(Port());
    raw.Send(std::string(c.method) + " " + c.target +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const std::string received = raw.ReadUntilClose();
    const HttpResponse r = test::ParseResponse(received);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    if (c.status == 204 || c.status == 304) {
      EXPECT_FALSE(r.HasHeader("Content-Length"));
    }
  }
}

TEST_F(HttpServerTest, HeadOnlyAnswersSendHeadersWithTheBodyLength) {
  RawConnection raw(Port());
  raw.Send("GET /head-only HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string received = raw.ReadUntilClose();
  EXPECT_TRUE(received.ends_with("\r\n\r\n")) << received;
  EXPECT_EQ(test::ParseResponse(received).Header("Content-Length"), "12");
}

TEST_F(HttpServerTest, FilesAreStreamedWithTheirLength) {
  test::TempDir dir;
  FState.file = dir.Path() / "data.bin";
  std::string data;
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) data += static_cast<char>(i * 31 % 251);
  std::ofstream(FState.file, std::ios::binary) << data;

  HttpResponse r = Get("/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(r.Header("ETag"), "\"abc\"");
  EXPECT_TRUE(r.body == data);

  r = Request(Port(), "HEAD", "/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(r.body, "");

  FState.file = dir.Path() / "missing.bin";
  r = Get("/file");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawConnection raw(Port());
  raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(raw.ReadSome(25), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send("hello");
  const HttpResponse r = test::ParseResponse(raw.ReadUntilClose());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "content=hello");
}

TEST_F(HttpServerTest, StopThenStartServesOnTheSamePortWithTheSameModules) {
  const uint16_t port = Port();
  ASSERT_EQ(Get("/echo").status, 200);
  FServer.Stop();
  EXPECT_FALSE(FServer.Active());
  EXPECT_THROW(RawConnection{port}, std::runtime_error);
  FServer.SetPort(port);
  FServer.Start();
  EXPECT_TRUE(FServer.Active());
  EXPECT_EQ(FServer.Port(), port);
  EXPECT_EQ(Get("/echo").status, 200);
  EXPECT_EQ(Created(), 1);
  FServer.Start();  // already running: nothing happens
  EXPECT_EQ(FServer.Port(), port);
}

TEST_F(HttpServerTest, StopClosesOpenConnections) {
  RawConnection stalled(Port());
  stalled.Send("GET /echo HTTP/1.1\r\n");  // the head time limit is 10 s
  ASSERT_EQ(Get("/echo").status, 200);
  auto stopping = std::async(std::launch::async, [this] { FServer.Stop(); });
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stalled.ReadUntilClose(1s), "");
  EXPECT_TRUE(stalled.Closed());
  EXPECT_FALSE(FServer.Active());
  EXPECT_EQ(FServer.Port(), 0);
}

TEST_F(HttpServerTest, StartOnAPortInUseThrowsAndStaysStopped) {
  THttpServer second([] { return std::unique_ptr<TWebModule>(); }, TestOptions());
  second.SetPort(Port());
  try {
    second.Start();
    FAIL() << "Start succeeded on a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(Port())), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.Port(), 0);
  EXPECT_EQ(Get("/echo").status, 200);
}

TEST_F(HttpServerTest, AllModulesBusyAnswersThePlainTextBusyPageAtOnce) {
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < 32; ++i)
    slow.push_back(std::async(std::launch::async, [this] { return Get("/wait"); }));
  ASSERT_TRUE(FState.WaitForWaiting(32));

  const HttpResponse busy = Get("/echo");  // answered while all 32 still wait
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(busy.body,
            "Maximum number of concurrent connections exceeded. Please try again later.");

  FState.Release();
  for (auto& f : slow) {
    const HttpResponse r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "waited");
  }
  EXPECT_EQ(Created(), 32);
  EXPECT_EQ(Get("/echo").status, 200);
  EXPECT_EQ(Created(), 32);
}

// Quick reads run on the I/O thread that read them: the server marks them as
// not allowed to wait, passes one that asks for it to a worker, counts them
// against the 32 modules, and sends their answers, large ones too, whole.
THttpServerOptions QuickReadsOptions() {
  THttpServerOptions options = TestOptions();
  options.runsOnIOThread = [](const TWebRequest& request) { return request.path != "/wait"; };
  return options;
}

class HttpServerQuickReadTest : public HttpServerTest {
 protected:
  HttpServerQuickReadTest() : HttpServerTest(QuickReadsOptions()) {}
  std::vector<bool> MayWaitSeen(const std::string& path) {
    std::lock_guard lock(FState.mutex);
    std::vector<bool> seen;
    for (const TWebRequest& request : FState.seen)
      if (request.path == path) seen.push_back(request.mayWait);
    return seen;
  }
};

TEST_F(HttpServerQuickReadTest, QuickReadsMayNotWaitAndMoveToAWorkerWhenTheyMust) {
  EXPECT_EQ(Get("/echo").status, 200);
  EXPECT_EQ(MayWaitSeen("/echo"), std::vector<bool>{false});
  EXPECT_EQ(Request(Port(), "POST", "/echo", {}, "x").body, "content=x");  // a writer: never quick
  EXPECT_EQ(MayWaitSeen("/echo"), (std::vector<bool>{false, true}));

  const HttpResponse moved = Get("/elsewhere");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "ran where it may wait");
  EXPECT_EQ(MayWaitSeen("/elsewhere"), (std::vector<bool>{false, true}));
}

TEST_F(HttpServerQuickReadTest, QuickReadsCountAgainstTheModuleBound) {
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < 32; ++i)
    slow.push_back(std::async(std::launch::async, [this] { return Get("/wait"); }));
  ASSERT_TRUE(FState.WaitForWaiting(32));
  const HttpResponse busy = Get("/echo");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body,
            "Maximum number of concurrent connections exceeded. Please try again later.");
  FState.Release();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(Get("/echo").status, 200);
}

TEST_F(HttpServerQuickReadTest, LargeAnswersGoOutWholeWhileOthersAreServed) {
  test::TempDir dir;
  FState.file = dir.Path() / "data.bin";
  std::string data;
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) data += static_cast<char>(i * 31 % 251);
  std::ofstream(FState.file, std::ios::binary) << data;

  // A client that asks for 8 MiB and reads none of it holds up nobody.
  RawConnection idle(Port());
  ASSERT_TRUE(idle.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(Get("/echo").status, 200);

  const HttpResponse file = Get("/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == data);
  const HttpResponse big = Get("/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 8u * 1024 * 1024);
  EXPECT_EQ(big.body.find_first_not_of('x'), std::string::npos);
}

// Only /wait takes one of the 32 modules; every other path is a static path
// with its own few modules.
THttpServerOptions WaitIsTheOnlyModulePath() {
  THttpServerOptions options = TestOptions();
  options.modulePathPrefix = "/wait";
  options.staticWebModules = 2;
  return options;
}

class HttpServerStaticPoolTest : public HttpServerTest {
 protected:
  HttpServerStaticPoolTest() : HttpServerTest(WaitIsTheOnlyModulePath()) {}
};

TEST_F(HttpServerStaticPoolTest, StaticPathsAreServedWhileEveryModuleIsBusy) {
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < 32; ++i)
    slow.push_back(std::async(std::launch::async, [this] { return Get("/wait"); }));
  ASSERT_TRUE(FState.WaitForWaiting(32));

  const HttpResponse busy = Get("/wait");  // the 33rd module-holding request
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body,
            "Maximum number of concurrent connections exceeded. Please try again later.");
  EXPECT_EQ(busy.Header("X-Content-Type-Options"), "nosniff");
  // More static requests at once than the static pool has modules: they wait
  // their turn instead of being refused.
  std::vector<std::future<HttpResponse>> statics;
  for (int i = 0; i < 6; ++i)
    statics.push_back(std::async(std::launch::async, [this] { return Get("/echo"); }));
  for (auto& f : statics) EXPECT_EQ(f.get().status, 200);

  FState.Release();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_LE(Created(), 32 + 2);
}

// A static file that must move off the I/O thread (its first request, say)
// waits on its worker for a place of the static pool, which the I/O threads
// also take for quick reads of other files meanwhile; it is never refused.
THttpServerOptions StaticQuickReadsOptions() {
  THttpServerOptions options = WaitIsTheOnlyModulePath();
  options.staticWebModules = 1;
  options.runsOnIOThread = [](const TWebRequest& request) { return request.path != "/wait"; };
  return options;
}

class HttpServerStaticQuickReadTest : public HttpServerTest {
 protected:
  HttpServerStaticQuickReadTest() : HttpServerTest(StaticQuickReadsOptions()) {}
};

TEST_F(HttpServerStaticQuickReadTest, MovedStaticReadsWaitForAPlaceBesideQuickOnes) {
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < 12; ++c)
    clients.push_back(std::async(std::launch::async, [this, c] {
      std::vector<int> statuses;
      for (int i = 0; i < 25; ++i) statuses.push_back(Get((c + i) % 2 ? "/elsewhere" : "/echo").status);
      return statuses;
    }));
  for (auto& f : clients)
    for (int status : f.get()) EXPECT_EQ(status, 200);
}

// Writers hold at most their share of the 32 modules: a rush of writers
// stuck inside their modules leaves the rest to reads, the writers beyond the
// share wait (holding no module) and all run once the first ones are done.
// The 33rd module-holding request is still refused with the busy page.
TEST_F(HttpServerTest, WritersBeyondTheirShareWaitWhileReadsAreServed) {
  constexpr int kWriters = 48, kShare = 24;
  std::vector<std::future<HttpResponse>> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(std::async(std::launch::async, [this, i] {
      return Request(Port(),
                     i % 3 == 0   ? "PUT"
                     : i % 3 == 1 ? "POST"
                                  : "DELETE",
                     "/wait", {}, "w" + std::to_string(i), 30s);
    }));
  ASSERT_TRUE(FState.WaitForWaiting(kShare));

  for (int i = 0; i < 20; ++i) ASSERT_EQ(Get("/echo").status, 200) << i;
  // Reads take the modules the writers left, up to the outer bound.
  std::vector<std::future<HttpResponse>> readers;
  for (int i = 0; i < 32 - kShare; ++i)
    readers.push_back(std::async(std::launch::async, [this] { return Get("/wait"); }));
  ASSERT_TRUE(FState.WaitForWaiting(32));
  const HttpResponse busy = Get("/echo");  // the 33rd module-holding request
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body,
            "Maximum number of concurrent connections exceeded. Please try again later.");
  {
    std::lock_guard lock(FState.mutex);
    EXPECT_EQ(FState.waiting, 32);  // no writer beyond the share got a module
  }

  FState.Release();
  for (auto& f : readers) EXPECT_EQ(f.get().status, 200);
  std::set<std::string> contents;
  for (auto& f : writers) {
    const HttpResponse r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "waited");
  }
  {
    std::lock_guard lock(FState.mutex);
    for (const TWebRequest& seen : FState.seen)
      if (seen.path == "/wait" && seen.method != "GET") contents.insert(seen.content);
  }
  EXPECT_EQ(contents.size(), static_cast<size_t>(kWriters));  // each ran once, whole
  EXPECT_LE(Created(), 32);
}

THttpServerOptions OneWriterAndLittleRoom() {
  THttpServerOptions options = TestOptions();
  options.maxWriterModules = 1;
  options.maxWaitingWriterBytes = 100;
  return options;
}

class HttpServerWriterRoomTest : public HttpServerTest {
 protected:
  HttpServerWriterRoomTest() : HttpServerTest(OneWriterAndLittleRoom()) {}
};

// Waiting writers' content is bounded: a writer that would take it beyond
// the bound is answered with the busy page at once.
TEST_F(HttpServerWriterRoomTest, WaitingWritersBeyondTheirRoomGetTheBusyPage) {
  auto first = std::async(std::launch::async,
                          [this] { return Request(Port(), "POST", "/wait", {}, "first", 30s); });
  ASSERT_TRUE(FState.WaitForWaiting(1));
  // Two more writers whose content does not fit the room together: the one
  // that comes later is refused at once, whichever it is.
  std::future<HttpResponse> more[2];
  for (int i = 0; i < 2; ++i)
    more[i] = std::async(std::launch::async, [this, i] {
      return Request(Port(), "POST", "/echo", {}, std::string(50 + 10 * i, 'a' + i), 30s);
    });
  int refused = -1;
  for (int round = 0; round < 1000 && refused < 0; ++round) {
    for (int i = 0; i < 2; ++i)
      if (more[i].wait_for(10ms) == std::future_status::ready) refused = i;
  }
  ASSERT_GE(refused, 0) << "neither writer was refused";
  const HttpResponse busy = more[refused].get();
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body,
            "Maximum number of concurrent connections exceeded. Please try again later.");
  EXPECT_EQ(Get("/echo").status, 200);  // reads pass
  FState.Release();
  EXPECT_EQ(first.get().status, 200);
  const int waited = 1 - refused;
  const HttpResponse r = more[waited].get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "content=" + std::string(50 + 10 * waited, 'a' + waited));
}

TEST_F(HttpServerTest, ClientsThatResetDoNotHurtTheServer) {
  for (int i = 0; i < 5; ++i) {
    {
      RawConnection raw(Port());
      raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
      raw.Reset();
    }
    {
      RawConnection raw(Port());
      raw.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_GE(raw.ReadSome(1000).size(), 1000u);
      raw.Reset();
    }
    {
      RawConnection raw(Port());
      raw.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    }  // closed without reading
  }
  EXPECT_EQ(Get("/echo").status, 200);
}

TEST_F(HttpServerTest, ConnectionLogReportsEachPieceOfTraffic) {
  std::mutex mutex;
  std::vector<std::string> texts;
  FServer.SetConnectionLog([&](const std::string& text) {
    std::lock_guard lock(mutex);
    texts.push_back(text);
  });
  ASSERT_EQ(Get("/throw?msg=boom").status, 500);
  // The last text follows the close, so the client may see the close first.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!texts.empty() && texts.back().find("Disconnected.") != std::string::npos) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  FServer.SetConnectionLog({});
  std::lock_guard lock(mutex);
  ASSERT_EQ(texts.size(), 5u);
  for (const auto& text : texts) {
    EXPECT_TRUE(text.starts_with("127.0.0.1:")) << text;
    EXPECT_TRUE(text.ends_with("\r\n")) << text;
  }
  EXPECT_NE(texts[0].find(" Stat  "), std::string::npos) << texts[0];
  EXPECT_TRUE(texts[0].ends_with(": Connected.\r\n")) << texts[0];
  EXPECT_NE(texts[1].find(" 受信  "), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find(": GET /throw?msg=boom HTTP/1.1<EOL>Host: 127.0.0.1:"), std::string::npos)
      << texts[1];
  EXPECT_TRUE(texts[1].ends_with("<EOL><EOL>\r\n")) << texts[1];
  EXPECT_NE(texts[2].find(" 送信済み  "), std::string::npos) << texts[2];
  EXPECT_NE(texts[2].find(": HTTP/1.1 500 Internal Server Error<EOL>"), std::string::npos)
      << texts[2];
  EXPECT_NE(texts[3].find("Internal Application Error"), std::string::npos) << texts[3];
  EXPECT_NE(texts[3].find("</h1><EOL><p>boom<EOL>"), std::string::npos) << texts[3];
  EXPECT_TRUE(texts[4].ends_with(": Disconnected.\r\n")) << texts[4];
}

size_t ProcessThreads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

// Waits, for at most 10 s, until no other thread of the process is running
// or ready to run: the server's workers have ended their jobs and wait idle.
// (A worker sends its answer within its job, so a client may be answered
// before the worker is idle again.)
void WaitUntilOtherThreadsRest() {
  const std::string self = std::to_string(::gettid());
  for (int i = 0; i < 1000; ++i) {
    bool resting = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const size_t name = stat.rfind(')');  // the state follows the name
      if (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'R') {
        resting = false;
        break;
      }
    }
    if (resting) return;
    std::this_thread::sleep_for(10ms);
  }
}

// Stop joins every thread; the system lists a joined thread a moment longer.
size_t ProcessThreadsAfterStop(size_t expected) {
  for (int i = 0; i < 1000 && ProcessThreads() != expected; ++i) std::this_thread::sleep_for(10ms);
  return ProcessThreads();
}

TEST(HttpServerPoolTest, WorkersStayFewForOneClientAtATimeAndAllEndAtStop) {
  TModuleState state;
  THttpServer server([&state] { return std::make_unique<TTestModule>(state); }, TestOptions());
  const size_t before = ProcessThreads();
  server.Start();
  // The next client, coming once the last worker is idle again, finds it (or
  // the spare one) instead of a new thread.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Request(server.Port(), "GET", "/echo").status, 200);
    WaitUntilOtherThreadsRest();
  }
  EXPECT_LE(ProcessThreads(), before + 4);
  server.Stop();
  EXPECT_EQ(ProcessThreadsAfterStop(before), before);
  server.Start();
  EXPECT_EQ(Request(server.Port(), "GET", "/echo").status, 200);
  server.Stop();
  EXPECT_EQ(ProcessThreadsAfterStop(before), before);
}

// ---- Limits, with short time limits and small caps ----------------------------

THttpServerOptions ShortLimits() {
  THttpServerOptions options = TestOptions();
  options.headerTimeout = 300ms;
  options.bodyTimeout = 300ms;
  options.maxBodyBytes = 1024;
  return options;
}

class HttpServerLimitsTest : public HttpServerTest {
 protected:
  HttpServerLimitsTest() : HttpServerTest(ShortLimits()) {}
};

TEST_F(HttpServerLimitsTest, StalledClientsAreCutOffWhileOthersAreServed) {
  const char* stalls[] = {
      "GET /echo HTTP/1.1\r\nHost: x\r\n",                                // mid-head
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",  // mid-body
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
  };
  for (const char* stall : stalls) {
    SCOPED_TRACE(stall);
    RawConnection raw(Port());
    raw.Send(stall);
    EXPECT_EQ(Get("/echo").status, 200);
    EXPECT_EQ(raw.ReadUntilClose(10s), "");
    EXPECT_TRUE(raw.Closed());
  }
  EXPECT_EQ(SeenCount(), 3u);  // only the three served requests
}

TEST_F(HttpServerLimitsTest, OversizedBodiesAnswer413WithoutBeingRead) {
  // The body is announced but never sent: only a refusal before reading it
  // can answer before the time limit ends the connection.
  RawConnection announced(Port());
  announced.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
  EXPECT_EQ(test::ParseResponse(announced.ReadUntilClose()).status, 413);

  RawConnection chunked(Port());
  chunked.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
               std::string(2048, 'a') + "\r\n0\r\n\r\n");
  EXPECT_EQ(test::ParseResponse(chunked.ReadUntilClose()).status, 413);

  const HttpResponse atLimit = Request(Port(), "POST", "/echo", {}, std::string(1024, 'b'));
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(HttpServerLimitsTest, MalformedAndOversizedHeadsAreRefused) {
  const std::pair<std::string, int> cases[] = {
      {"GET /echo HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /echo HTTP/9.9\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head.substr(0, 40));
    RawConnection raw(Port());
    raw.Send(head);
    EXPECT_EQ(test::ParseResponse(raw.ReadUntilClose()).status, status);
  }
  EXPECT_EQ(SeenCount(), 0u);
}

THttpServerOptions TwoConnections() {
  THttpServerOptions options = TestOptions();
  options.maxConnections = 2;
  return options;
}

class HttpServerConnectionCapTest : public HttpServerTest {
 protected:
  HttpServerConnectionCapTest() : HttpServerTest(TwoConnections()) {}
};

TEST_F(HttpServerConnectionCapTest, ConnectionsBeyondTheCapAreRefusedWith503) {
  auto first = std::make_unique<RawConnection>(Port());
  auto second = std::make_unique<RawConnection>(Port());
  first->Send("GET /echo HTTP/1.1\r\n");
  second->Send("GET /echo HTTP/1.1\r\n");
  // Both workers now hold a stalled client; the next connection is refused.
  HttpResponse refused;
  for (int i = 0; i < 100 && refused.status != 503; ++i) {
    RawConnection third(Port());
    refused = test::ParseResponse(third.ReadUntilClose());
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_EQ(refused.Header("Server"), "Kavreno/9.8");
  EXPECT_EQ(SeenCount(), 0u);

  first.reset();
  second.reset();
  // The workers are free again once they notice the closed clients.
  int status = 0;
  for (int i = 0; i < 500 && status != 200; ++i) {
    status = Get("/echo").status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace kavreno
