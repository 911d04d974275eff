// The HTTP server over real loopback connections, with a small web module
// whose behaviour each test picks by path.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/HttpClient.h"
#include "support/TempDir.h"
#include "web/HttpServer.h"
#include "web/TextEncoding.h"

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
    if (path == "/throw") throw std::runtime_error(request.QueryField("msg").value_or("failed"));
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
    if (path == "/big") {
      response.content.assign(8 * 1024 * 1024, 'x');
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

}  // namespace
}  // namespace kavreno
