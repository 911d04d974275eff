// Big reads beside small ones: a listing of thousands of bookings passes the
// work a read may do on an I/O thread and is answered whole from a worker
// while small reads go on; held bodies and answers that are never read stay
// within the memory budget of a real kavreno process.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "store/SQLite.h"
#include "support/HttpClient.h"
#include "support/KavrenoProcess.h"
#include "support/ResourceTest.h"
#include "web/StaticFiles.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;

constexpr size_t kMiB = 1024 * 1024;

// rows one-hour bookings of table 1, one an hour from 2026-01-01 00:00, over
// three items.
void AddBookings(TConnection& connection, int rows) {
  connection.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(rows) +
      ") INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
      "reservation_desc) SELECT 1, 1 + i % 3, 1, datetime('2026-01-01', '+' || i || ' hours'), "
      "datetime('2026-01-01', '+' || (i + 1) || ' hours'), 'Meeting of the planning group' "
      "FROM n;");
}

const std::string kYear =
    "/v0/reservations?table_id=1&start_datetime=2026-01-01T00:00:00Z"
    "&end_datetime=2027-01-01T00:00:00Z";
const std::string kYears =
    "/v0/reservations?table_id=1&start_datetime=2026-01-01T00:00:00Z"
    "&end_datetime=2030-01-01T00:00:00Z";
const std::string kWeek =
    "/v0/reservations?table_id=1&start_datetime=2026-03-02T00:00:00Z"
    "&end_datetime=2026-03-09T00:00:00Z";

class BigReadsTest : public test::ResourceTest {
 protected:
  BigReadsTest() : ResourceTest("reservations") {}
  void SetUp() override {
    Sql("INSERT INTO Items(table_id, item_name) VALUES (1,'i2'),(1,'i3');");
    TConnection connection(server.StoreOptions());
    AddBookings(connection, 8000);
    server.WritePublicFile("page.html", "<html>page</html>");
  }

  // The request as the server builds it from "GET target" with Host and Accept.
  static TWebRequest Read(const std::string& target, bool mayWait) {
    TWebRequest request;
    request.methodType = TMethodType::Get;
    request.method = "GET";
    const size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) {
      request.query = target.substr(question + 1);
      size_t at = 0;
      while (at <= request.query.size()) {
        const size_t amp = std::min(request.query.find('&', at), request.query.size());
        const std::string field = request.query.substr(at, amp - at);
        const size_t eq = field.find('=');
        request.queryFields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
        at = amp + 1;
      }
    }
    request.host = "localhost";
    request.accept = "application/json";
    request.headers = {{"Host", "localhost"}, {"Accept", "application/json"}};
    request.remoteAddress = "127.0.0.1";
    request.mayWait = mayWait;
    return request;
  }
};

TEST_F(BigReadsTest, ReadsBeyondTheQuickBudgetRunAgainWhereTheyMayTakeTheirTime) {
  TWebContext context;
  context.publicPath = server.PublicDir();
  context.storeOptions = server.StoreOptions();
  context.staticFileCache = std::make_shared<TStaticFileCache>();
  TWebAPIModule module(context);
  struct Case {
    const char* name;
    std::string target;
    bool moves;     // on a thread that may not wait
    bool runsLong;  // ... because it passed its budget
  };
  const Case cases[] = {
      {"a year of bookings", kYear, true, true},
      {"a week of bookings", kWeek, false, false},
      {"users", "/v0/users", false, false},
      {"configuration", "/v0/configuration?items=reservation", false, false},
      {"a static file not yet hashed", "/page.html", true, false},
      {"the same file, hashed since", "/page.html", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWebResponse quick;
    module.HandleRequest(Read(c.target, false), quick);
    EXPECT_EQ(quick.runElsewhere, c.moves);
    EXPECT_EQ(quick.runsLong, c.runsLong);
    if (c.moves) {
      EXPECT_TRUE(quick.content.empty());  // nothing of it made
    }
    TWebResponse full;
    module.HandleRequest(Read(c.target, true), full);
    EXPECT_FALSE(full.runElsewhere);
    EXPECT_EQ(full.statusCode, 200);
    if (!c.moves) {
      EXPECT_TRUE(quick.content == full.content);
    }
  }
  // The module reads as before after a read was stopped.
  TWebResponse week;
  module.HandleRequest(Read(kWeek, false), week);
  EXPECT_EQ(week.statusCode, 200);
}

TEST_F(BigReadsTest, AListingFloodLeavesSmallReadsAnsweredAndEveryListingWhole) {
  const std::string year = ListingText(kYear);
  ASSERT_GT(year.size(), kMiB / 2);
  std::vector<std::future<std::vector<std::string>>> flood;
  for (int c = 0; c < 4; ++c)
    flood.push_back(std::async(std::launch::async, [this] {
      std::vector<std::string> got;
      for (int i = 0; i < 2; ++i) got.push_back(ListingText(kYear));
      return got;
    }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Send("GET", "/v0/users").status, 200);
    EXPECT_EQ(Send("GET", "/v0/configuration?items=reservation").status, 200);
    EXPECT_EQ(Send("GET", kWeek).status, 200);
  }
  for (auto& f : flood)
    for (const std::string& got : f.get()) EXPECT_TRUE(got == year);
}

// ---- a real process within its memory budget ------------------------------------

// Sends what the socket takes without waiting for the server to read it.
void SendSome(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// "503" and the like once the answer's status line is in; "" when none came.
std::string Status(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (got.size() < 12 && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[12];
    const ssize_t n = ::recv(fd, buffer, 12 - got.size(), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got.size() == 12 ? got.substr(9, 3) : "";
}

size_t ProcMiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoul(line.substr(field.size() + 1)) / 1024;
  return 0;
}

TEST(MemoryBudget, HeldBodiesAndUnreadAnswersStayWithinTheBudgetOfARealProcess) {
  test::ScopedTZ tz{"Asia/Tokyo"};
  test::Installation inst;
  std::ofstream(inst.SettingsFile()) << "[httpd]\nMemoryBudget=16\nLogFileLiveDays=0\n";
  // The sanitizer's quarantine would keep every freed listing buffer.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=1";
  test::KavrenoProcess k(inst.exe, inst.work, {"--headless", "--port", "0"},
                         {{"ASAN_OPTIONS", asan}});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  const uint16_t port = k.ListeningPort();
  {
    TStoreOptions store;
    store.path = (inst.work / "data" / "Kavreno.db").string();
    TConnection connection(store);
    connection.Exec("INSERT INTO Items(table_id, item_name) VALUES (1,'i2'),(1,'i3');");
    AddBookings(connection, 30000);  // a listing of about 7 MiB
  }
  const test::HttpHeaders json = {{"Accept", "application/json"}};
  const HttpResponse first = test::Request(port, "GET", kYears, json, {}, 60s);
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 6 * kMiB);
  auto drainOutput = [&k] { k.WaitUntil([] { return false; }, 10ms); };
  drainOutput();
  std::ofstream("/proc/" + std::to_string(k.Pid()) + "/clear_refs") << "5";  // the peak from here
  const size_t before = ProcMiB(k.Pid(), "VmRSS:");

  // 30 bodies of 2 MiB held before their last bytes, 10 listings never read:
  // 140 MiB if all were held.
  const std::string head =
      "POST /v0/users HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(2 * kMiB) + "\r\n\r\n";
  std::vector<int> bodies, listings;
  for (int i = 0; i < 30; ++i) {
    const int fd = test::ConnectLoopback(port, true);
    ASSERT_GE(fd, 0);
    SendSome(fd, head + std::string(2 * kMiB - 1, ' '));
    bodies.push_back(fd);
  }
  for (int i = 0; i < 10; ++i) {
    const int fd = test::ConnectLoopback(port, true);
    ASSERT_GE(fd, 0);
    SendSome(fd,
             "GET " + kYears + " HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n");
    listings.push_back(fd);
  }
  // A normal read is answered meanwhile.
  EXPECT_EQ(test::Request(port, "GET", "/v0/users", json).status, 200);
  int bodiesRefused = 0, listingsRefused = 0, listingsSent = 0;
  for (int fd : bodies) bodiesRefused += Status(fd, 100ms) == "503";
  for (int fd : listings) {
    const std::string status = Status(fd, 30s);  // each listing is made in turn
    listingsRefused += status == "503";
    listingsSent += status == "200";
  }
  drainOutput();
  const size_t peak = ProcMiB(k.Pid(), "VmHWM:");
  EXPECT_EQ(test::Request(port, "GET", "/v0/users", json).status, 200);
  for (int fd : bodies) ::close(fd);
  for (int fd : listings) ::close(fd);

  EXPECT_GE(bodiesRefused, 20);   // 12 MiB of bodies at most: 6 held
  EXPECT_GE(listingsRefused, 7);  // 15 MiB of big answers at most
  EXPECT_EQ(listingsSent + listingsRefused, 10);
  // The budget, the listing being made and its buffers: far below the 140.
  EXPECT_LT(peak - before, 64u) << "before " << before << " MiB, peak " << peak << " MiB";
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kavreno
