// RejectOverlaps over HTTP against a real server in Tokyo time: bookings and
// changes that overlap another reservation of the same item answer 409 and
// store nothing; without the setting they are stored as given. The seed
// database has table 1, item 1 and user 1; the fixture adds items 2 to 5.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/SQLite.h"
#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "support/TempDir.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

// One booking element on 2026-06-01 (Tokyo) from hour `from` to hour `to`.
std::string Element(const std::string& itemIds, const std::string& from, const std::string& to,
                    const std::string& id = "") {
  std::string element = "{";
  if (!id.empty()) element.append(R"("reservation_id":)").append(id).append(",");
  element.append(R"("item_ids":[)").append(itemIds);
  element.append(R"(],"user_id":1,"start_datetime":"2026-06-01T)").append(from);
  element.append(R"(:00+09:00","end_datetime":"2026-06-01T)").append(to).append(R"(:00+09:00"})");
  return element;
}
std::string Body(const std::string& elements) {
  return R"({"reservations":[)" + elements + "]}";
}

class ReservationOverlapsTest : public ::testing::Test {
 protected:
  explicit ReservationOverlapsTest(bool reject = true)
      : server(5000, [reject](TWebContext& c) { c.rejectOverlaps = reject; }) {}

  void SetUp() override {
    Sql("INSERT INTO Items(table_id, item_name) VALUES (1,'Room 2'),(1,'Room 3'),(1,'Room 4'),"
        "(1,'Room 5');");
  }

  void Sql(const std::string& sql) { TConnection(server.StoreOptions()).Exec(sql); }
  std::vector<std::string> Rows() {
    return server.StoredRows(
        "SELECT reservation_id, item_id, start_datetime, end_datetime, bulk_id FROM Reservations "
        "ORDER BY reservation_id");
  }

  test::HttpResponse Send(const char* method, const std::string& body) {
    return test::Request(server.Port(), method, "/v0/reservations?table_id=1",
                         {{"Content-Type", "application/json"}}, body, std::chrono::seconds(30));
  }
  static std::string Detail(const test::HttpResponse& r) {
    rapidjson::Document doc;
    doc.Parse(r.body.c_str(), r.body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("Detail")) return {};
    return doc["Detail"].GetString();
  }

  test::ScopedTZ tz{"Asia/Tokyo"};
  test::ApiServer server;
};

class ReservationOverlapsAllowedTest : public ReservationOverlapsTest {
 protected:
  ReservationOverlapsAllowedTest() : ReservationOverlapsTest(false) {}
};

// Against one stored booking of Room 2 from 10:00 to 11:00.
TEST_F(ReservationOverlapsTest, BookingOverlappingAnotherOfTheSameItemIsRefusedAsAWhole) {
  struct Case {
    const char* name;
    std::string elements;
    int status;
  };
  const Case cases[] = {
      {"inside", Element("2", "10:15", "10:45"), 409},
      {"around", Element("2", "09:00", "12:00"), 409},
      {"over the start", Element("2", "09:30", "10:30"), 409},
      {"ends touching before", Element("2", "09:00", "10:00"), 201},
      {"ends touching after", Element("2", "11:00", "12:00"), 201},
      {"another item", Element("3", "10:00", "11:00"), 201},
      {"bulk with the item", Element("3,2", "10:30", "11:30"), 409},
      {"one element of a batch",
       Element("4", "10:00", "11:00") + "," + Element("2", "10:59", "11:30"), 409},
      {"two elements of the batch overlap",
       Element("4", "10:00", "11:00") + "," + Element("4", "10:30", "11:30"), 409},
      {"a bulk naming one item twice", Element("5,5", "10:00", "11:00"), 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM Reservations");
    ASSERT_EQ(201, Send("POST", Body(Element("2", "10:00", "11:00"))).status);
    const auto before = Rows();
    test::HttpResponse r = Send("POST", Body(c.elements));
    EXPECT_EQ(c.status, r.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(before, Rows()) << "nothing of the batch is stored";
      EXPECT_EQ("application/problem+json", r.Header("Content-Type"));
      EXPECT_NE(std::string::npos, Detail(r).find("\"Room ")) << Detail(r);
    }
  }
}

TEST_F(ReservationOverlapsTest, DetailNamesTheItemAndTheOtherBookingsTime) {
  ASSERT_EQ(201, Send("POST", Body(Element("2", "10:00", "11:00"))).status);
  test::HttpResponse r = Send("POST", Body(Element("2", "10:30", "11:30")));
  ASSERT_EQ(409, r.status);
  EXPECT_EQ(
      "\"Room 2\" (item 2) is already booked from 2026-06-01T10:00:00.000+09:00 to "
      "2026-06-01T11:00:00.000+09:00 (reservation 1); nothing was stored.",
      Detail(r));
}

TEST_F(ReservationOverlapsTest, DisabledReservationsDoNotCount) {
  ASSERT_EQ(201, Send("POST", Body(Element("2", "10:00", "11:00"))).status);
  Sql("UPDATE Reservations SET disable = 1");
  EXPECT_EQ(201, Send("POST", Body(Element("2", "10:00", "11:00"))).status);
}

// Reservation 1: Room 2 10-11; bulk 2: Rooms 3 and 4 12-13; reservation 4: Room 3 14-15.
TEST_F(ReservationOverlapsTest, ChangesAreCheckedWithoutTheirOwnRows) {
  struct Case {
    const char* name;
    std::string change;
    int status;
  };
  const Case cases[] = {
      {"a reservation over its own old range", Element("2", "10:30", "11:30", "1"), 204},
      {"a bulk over its own old range", Element("3,4", "12:30", "13:30", "2"), 204},
      {"a bulk swapping its items", Element("4,3", "12:00", "13:00", "3"), 204},
      {"a reservation onto another item's booking", Element("3", "12:30", "12:45", "1"), 409},
      {"a bulk onto another booking of one of its items", Element("3,4", "13:30", "14:30", "2"),
       409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM Reservations; DELETE FROM sqlite_sequence WHERE name = 'Reservations';");
    ASSERT_EQ(201, Send("POST", Body(Element("2", "10:00", "11:00") + "," +
                                     Element("3,4", "12:00", "13:00") + "," +
                                     Element("3", "14:00", "15:00")))
                       .status);
    const auto before = Rows();
    test::HttpResponse r = Send("PUT", Body(c.change));
    EXPECT_EQ(c.status, r.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(before, Rows());
    } else {
      EXPECT_NE(before, Rows());
    }
  }
}

// The check runs inside the write transaction: of many clients booking one
// slot at once, exactly one gets it.
TEST_F(ReservationOverlapsTest, OfSixteenClientsRacingForOneSlotExactlyOneBooks) {
  constexpr int kClients = 16;
  std::vector<int> statuses(kClients);
  std::barrier start(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        statuses[i] = Send("POST", Body(Element("2", "10:00", "11:00"))).status;
      } catch (const std::exception&) {
        statuses[i] = -1;
      }
    });
  for (auto& t : clients) t.join();
  int booked = 0, refused = 0;
  for (int s : statuses) {
    booked += s == 201;
    refused += s == 409;
  }
  EXPECT_EQ(1, booked);
  EXPECT_EQ(kClients - 1, refused);
  EXPECT_EQ(1u, Rows().size());
}

TEST_F(ReservationOverlapsTest, ListingsTellThePagesThatOverlapsAreRefused) {
  const std::string target =
      "/v0/reservations?table_id=1&start_datetime=2026-06-01&end_datetime=2026-06-02";
  test::HttpResponse r =
      test::Request(server.Port(), "GET", target, {{"Accept", "application/json"}});
  ASSERT_EQ(200, r.status);
  EXPECT_EQ("1", r.Header("X-Kavreno-Reject-Overlaps"));
  test::HttpResponse again =
      test::Request(server.Port(), "GET", target,
                    {{"Accept", "application/json"}, {"If-None-Match", r.Header("ETag")}});
  ASSERT_EQ(304, again.status);
  EXPECT_EQ("1", again.Header("X-Kavreno-Reject-Overlaps"));
}

TEST_F(ReservationOverlapsAllowedTest, WithoutTheSettingOverlapsAreStoredAndNotAnnounced) {
  ASSERT_EQ(201, Send("POST", Body(Element("2", "10:00", "11:00"))).status);
  EXPECT_EQ(201, Send("POST", Body(Element("2", "10:30", "11:30"))).status);
  EXPECT_EQ(204, Send("PUT", Body(Element("2", "10:00", "11:00", "2"))).status);
  EXPECT_EQ(2u, Rows().size());
  test::HttpResponse r =
      test::Request(server.Port(), "GET",
                    "/v0/reservations?table_id=1&start_datetime=2026-06-01&end_datetime=2026-06-02",
                    {{"Accept", "application/json"}});
  EXPECT_EQ(200, r.status);
  EXPECT_FALSE(r.HasHeader("X-Kavreno-Reject-Overlaps"));
}

}  // namespace
}  // namespace kavreno
