// Bookings from several clients at once, and a writer that keeps the
// database locked past the busy timeout, over HTTP against a real server.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/SQLite.h"
#include "store/WriteQueue.h"
#include "support/ResourceTest.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

std::string Booking(const std::string& itemIds, int user) {
  return R"({"reservations":[{"item_ids":[)" + itemIds + R"(],"user_id":)" + std::to_string(user) +
         R"(,"start_datetime":"2026-06-01T10:00:00+09:00","end_datetime":"2026-06-01T11:00:00+09:00"}]})";
}

struct TRow {
  int64_t id, item, user, bulk;
  std::string start;
  bool operator==(const TRow&) const = default;
};

class ReservationsConcurrencyTest : public test::ResourceTest {
 protected:
  explicit ReservationsConcurrencyTest(int busyTimeoutMs = 5000,
                                       const std::function<void(TWebContext&)>& configure = {})
      : ResourceTest("reservations", {}, busyTimeoutMs, configure) {
    requestTimeout = std::chrono::seconds(30);  // requests wait on each other here
  }

  void SetUp() override {
    Sql("INSERT INTO Items(table_id, item_name) VALUES (1,'i2'),(1,'i3'),(1,'i4'),(1,'i5'),"
        "(1,'i6');"
        "INSERT INTO Users(user_account, user_name) VALUES ('hanako','Hanako');");
  }

  // The status of one request (see ResourceTest::Send).
  int Status(const char* method, const std::string& query, const std::string& body = {}) {
    return Send(method, query, body).status;
  }

  std::vector<TRow> Rows() {
    TConnection c(server.StoreOptions());
    TStatement s(c,
                 "SELECT reservation_id, item_id, user_id, bulk_id, start_datetime FROM "
                 "Reservations ORDER BY reservation_id");
    std::vector<TRow> rows;
    while (s.Step())
      rows.push_back(
          {s.ColumnInt(0), s.ColumnInt(1), s.ColumnInt(2), s.ColumnInt(3), s.ColumnText(4)});
    return rows;
  }
};

// Each bulk is numbered inside its own booking's transaction, so bookings that
// race each other still get their own, disjoint bulks, and no other
// connection ever sees the marker.
TEST_F(ReservationsConcurrencyTest, BulksBookedAtTheSameTimeStayApart) {
  constexpr int kBookings = 15;
  std::atomic<bool> done{false};
  std::atomic<int64_t> markersSeen{0};
  std::thread watcher([&] {
    TConnection c(server.StoreOptions());
    TStatement s(c, "SELECT count(*) FROM Reservations WHERE bulk_id < 0");
    while (!done) {
      try {
        if (s.Step()) markersSeen += s.ColumnInt(0);
        s.Reset();
      } catch (const EDatabaseError&) {
        s.Reset();
      }
    }
  });
  std::vector<int> statusA, statusB;
  std::thread a([&] {
    for (int i = 0; i < kBookings; ++i)
      statusA.push_back(Status("POST", "?table_id=1", Booking("1,2,3", 1)));
  });
  std::thread b([&] {
    for (int i = 0; i < kBookings; ++i)
      statusB.push_back(Status("POST", "?table_id=1", Booking("4,5,6", 2)));
  });
  a.join();
  b.join();
  done = true;
  watcher.join();

  EXPECT_EQ(std::vector<int>(kBookings, 201), statusA);
  EXPECT_EQ(std::vector<int>(kBookings, 201), statusB);
  EXPECT_EQ(0, markersSeen.load());

  const auto rows = Rows();
  ASSERT_EQ(6u * kBookings, rows.size());
  std::map<int64_t, std::vector<TRow>> bulks;
  for (const TRow& r : rows) bulks[r.bulk].push_back(r);
  ASSERT_EQ(2u * kBookings, bulks.size());
  for (const auto& [bulk, members] : bulks) {
    SCOPED_TRACE("bulk " + std::to_string(bulk));
    ASSERT_EQ(3u, members.size());
    EXPECT_EQ(bulk, members[0].id);
    const int64_t firstItem = members[0].user == 1 ? 1 : 4;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(members[0].id + static_cast<int64_t>(k), members[k].id);
      EXPECT_EQ(members[0].user, members[k].user);
      EXPECT_EQ(firstItem + static_cast<int64_t>(k), members[k].item);
    }
  }
}

// A booking waits out the busy timeout and answers 503; a change and a cancel
// answer 503 as well. Nothing of any of them is stored, and the server books
// again as soon as the lock is gone.
TEST_F(ReservationsConcurrencyTest, WriterHeldPastTheBusyTimeoutGives503AndWritesNothing) {
  ASSERT_EQ(201, Status("POST", "?table_id=1", Booking("1,2,3", 1)));
  ASSERT_EQ(201, Status("POST", "?table_id=1", Booking("4", 1)));
  const auto before = Rows();
  const std::string change = R"({"reservations":[{"reservation_id":)" +
                             std::to_string(before[0].id) +
                             R"(,"item_ids":[4,5,6],"user_id":2,"start_datetime":"2026-06-02",)"
                             R"("end_datetime":"2026-06-02"}]})";

  TConnection holder(server.StoreOptions());
  holder.Exec("BEGIN IMMEDIATE");
  int post = 0, put = 0, erase = 0;
  std::thread tPost([&] { post = Status("POST", "?table_id=1", Booking("2,3,4", 2)); });
  std::thread tPut([&] { put = Status("PUT", "?table_id=1", change); });
  std::thread tErase([&] {
    erase = Status("DELETE", "?table_id=1&reservation_id=" + std::to_string(before[3].id));
  });
  // The lock is held until every request has answered: the booking only
  // after waiting out the busy timeout.
  tPost.join();
  tPut.join();
  tErase.join();
  holder.Exec("ROLLBACK");

  EXPECT_EQ(503, post);
  EXPECT_EQ(503, put);
  EXPECT_EQ(503, erase);
  EXPECT_EQ(before, Rows());
  EXPECT_EQ(201, Status("POST", "?table_id=1", Booking("2,3", 2)));
  EXPECT_EQ(before.size() + 2, Rows().size());
}

// The server as the product runs it: writers take turns in the process's
// queue before they ask for the write lock. The busy timeout is short (a
// second, where the product waits five), so a booking that had to wait for it
// behind this server's own writers would answer 503; it is not shorter, since
// a commit still waits for the read locks of connections that are opening,
// and a loaded test machine can stretch that past a tenth of a second.
class QueuedBookingsTest : public ReservationsConcurrencyTest {
 protected:
  QueuedBookingsTest()
      : ReservationsConcurrencyTest(1000, [](TWebContext& context) {
          context.storeOptions.writeQueue = std::make_shared<TWriteQueue>();
        }) {}
};

// As many bookers as there are web modules, all at once, each booking bulks
// in a row: every booking is stored whole, none is turned away.
TEST_F(QueuedBookingsTest, BookersAsManyAsModulesAllBookWithoutWaitingOutTheBusyTimeout) {
  constexpr int kBookers = 32, kEach = 3;
  std::barrier start(kBookers);
  std::vector<std::vector<int>> statuses(kBookers);
  std::vector<std::thread> bookers;
  for (int b = 0; b < kBookers; ++b)
    bookers.emplace_back([&, b] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i)
        statuses[static_cast<size_t>(b)].push_back(
            Status("POST", "?table_id=1", Booking(b % 2 ? "4,5,6" : "1,2,3", 1 + b % 2)));
    });
  for (std::thread& t : bookers) t.join();

  for (int b = 0; b < kBookers; ++b)
    EXPECT_EQ(std::vector<int>(kEach, 201), statuses[static_cast<size_t>(b)]) << "booker " << b;
  const auto rows = Rows();
  ASSERT_EQ(3u * kBookers * kEach, rows.size());
  std::map<int64_t, std::vector<TRow>> bulks;
  for (const TRow& r : rows) bulks[r.bulk].push_back(r);
  ASSERT_EQ(static_cast<size_t>(kBookers * kEach), bulks.size());
  for (const auto& [bulk, members] : bulks) {
    SCOPED_TRACE("bulk " + std::to_string(bulk));
    ASSERT_EQ(3u, members.size());
    EXPECT_EQ(bulk, members[0].id);
    const int64_t firstItem = members[0].user == 1 ? 1 : 4;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(members[0].id + static_cast<int64_t>(k), members[k].id);
      EXPECT_EQ(members[0].user, members[k].user);
      EXPECT_EQ(firstItem + static_cast<int64_t>(k), members[k].item);
    }
  }
}

// The queue does not shield the server from another process: while another
// connection holds the file, each queued booking in turn waits out the busy
// timeout and answers 503, none waits longer, and booking works again as
// soon as the file is free.
TEST_F(QueuedBookingsTest, AnotherProcessHoldingTheFileStillMeetsTheBusyTimeout) {
  TConnection holder(server.StoreOptions());  // outside the server's queue
  holder.Exec("BEGIN IMMEDIATE");
  std::vector<int> statuses(3);
  std::vector<std::thread> bookers;
  for (size_t b = 0; b < statuses.size(); ++b)
    bookers.emplace_back(
        [&, b] { statuses[b] = Status("POST", "?table_id=1", Booking("1,2", 1)); });
  for (std::thread& t : bookers) t.join();
  holder.Exec("ROLLBACK");

  EXPECT_EQ(std::vector<int>(3, 503), statuses);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(201, Status("POST", "?table_id=1", Booking("1,2", 1)));
}

}  // namespace
}  // namespace kavreno
