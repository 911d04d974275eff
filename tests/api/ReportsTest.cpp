// The usage and attendance reports over HTTP, under a zone with daylight
// saving (America/New_York: 2025-03-09 02:00 becomes 03:00). The minutes are
// checked against SQLite's own reckoning over the stored rows (its 'utc'
// modifier follows the same zone) and against hand-counted fixtures.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <string>
#include <vector>

#include "store/SQLite.h"
#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::HttpResponse;

class ReportsTest : public ::testing::Test {
 protected:
  test::ScopedTZ tz{"America/New_York"};
  test::ApiServer server;

  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = {}, test::HttpHeaders headers = {}) {
    headers.emplace_back("Accept", "application/json");
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::Request(server.Port(), method, target, headers, body);
  }
  void Ok(const std::string& method, const std::string& target, const std::string& body) {
    const HttpResponse r = Send(method, target, body);
    ASSERT_TRUE(r.status == 201 || r.status == 204) << target << " " << body << " " << r.body;
  }
  rapidjson::Document Report(const std::string& target) {
    const HttpResponse r = Send("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    rapidjson::Document d;
    d.Parse(r.body.c_str());
    EXPECT_TRUE(d.IsObject()) << r.body;
    return d;
  }
  // SQL on a file of the server without the request connections' triggers.
  void Exec(const std::string& file, const std::string& sql) {
    TStoreOptions options;
    options.path = (server.Dir() / "data" / file).string();
    TConnection(options).Exec(sql);
  }
  int64_t Id(const std::string& sql) {
    const std::vector<std::string> rows = server.StoredRows(sql);
    return rows.empty() ? -1 : std::stoll(rows.front());
  }

  // A table "Cars" with items A, B and C (C out of use), users u1..u3,
  // a special day on Friday 2025-03-07, and bookings around the range
  // 2025-03-02 (Sunday) to 2025-03-09 (Sunday, the day clocks go forward).
  void MakeBookings() {
    Ok("POST", "/v0/tables", R"({"tables":[{"table_name":"Cars"}]})");
    table = Id("SELECT table_id FROM ReservationTables WHERE table_name = 'Cars'");
    const std::string items = "/v0/items?table_id=" + std::to_string(table);
    Ok("POST", items, R"({"items":[{"item_name":"A"},{"item_name":"B"},{"item_name":"C"}]})");
    for (const char* name : {"A", "B", "C"})
      item[name] = Id(std::string("SELECT item_id FROM Items WHERE item_name = '") + name + "'");
    Ok("PUT", items,
       R"({"items":[{"item_id":)" + std::to_string(item["C"]) +
           R"(,"item_name":"C","disable":1}]})");
    Ok("POST", "/v0/users",
       R"({"users":[{"user_account":"u1","user_name":"One"},{"user_account":"u2","user_name":"Two"},)"
       R"({"user_account":"u3","user_name":"Three"}]})");
    for (const char* account : {"u1", "u2", "u3"})
      user[account] =
          Id(std::string("SELECT user_id FROM Users WHERE user_account = '") + account + "'");
    Ok("PUT", "/v0/calendar?start_date=2025-03-01&end_date=2025-03-31",
       R"({"calendar":[{"date":"2025-03-07","type":"sh"}]})");

    struct TBooking {
      std::vector<const char*> items;
      const char* user;
      const char* start;
      const char* end;
    };
    const TBooking bookings[] = {
        {{"A"},
         "u2",
         "2025-03-01T20:00:00-05:00",
         "2025-03-02T01:00:00-05:00"},  // crosses the start
        {{"A"},
         "u1",
         "2025-03-02T22:00:00-05:00",
         "2025-03-03T02:00:00-05:00"},  // midnight, two weeks
        {{"A"}, "u2", "2025-03-04T10:00:00-05:00", "2025-03-04T12:30:00-05:00"},
        {{"A", "B"}, "u1", "2025-03-05T09:00:00-05:00", "2025-03-05T10:00:00-05:00"},  // bulk
        {{"B"}, "u3", "2025-03-08T23:00:00-05:00", "2025-03-09T04:00:00-04:00"},  // over the change
        {{"B"}, "u2", "2025-03-09T22:00:00-04:00", "2025-03-10T01:00:00-04:00"},  // crosses the end
        {{"C"},
         "u2",
         "2025-03-07T13:00:00-05:00",
         "2025-03-07T14:00:00-05:00"},  // out of use, special day
        {{"A"}, "u3", "2025-03-06T09:00:00-05:00", "2025-03-06T17:00:00-05:00"},  // disabled below
        {{"A"}, "u1", "2025-03-12T09:00:00-04:00", "2025-03-12T10:00:00-04:00"},  // after the range
        {{"A"},
         "u1",
         "2025-03-04T15:00:00-05:00",
         "2025-03-04T14:00:00-05:00"},  // ends before it starts
    };
    std::string body = R"({"reservations":[)";
    for (const TBooking& b : bookings) {
      if (body.back() == '}') body += ',';
      body += R"({"item_ids":[)";
      for (const char* name : b.items) {
        if (body.back() != '[') body += ',';
        body += std::to_string(item[name]);
      }
      body += R"(],"user_id":)";
      body += std::to_string(user[b.user]);
      body += R"(,"start_datetime":")";
      body += b.start;
      body += R"(","end_datetime":")";
      body += b.end;
      body += R"("})";
    }
    body += "]}";
    Ok("POST", "/v0/reservations?table_id=" + std::to_string(table), body);
    Exec("Kavreno.db",
         "UPDATE Reservations SET disable = 1 WHERE start_datetime = '2025-03-06 09:00:00.000';");
  }

  // SQLite's reckoning: per key (item or user), the bookings and minutes
  // inside the range, in UTC seconds from the stored local texts.
  std::map<int64_t, std::pair<int64_t, int64_t>> Reckoned(const std::string& key) {
    const std::string sql =
        "WITH R AS (SELECT " + key +
        " AS k, CAST(strftime('%s', start_datetime, 'utc') AS INTEGER) AS s, "
        "CAST(strftime('%s', end_datetime, 'utc') AS INTEGER) AS e, "
        "CAST(strftime('%s', '2025-03-02', 'utc') AS INTEGER) AS rs, "
        "CAST(strftime('%s', '2025-03-10', 'utc') AS INTEGER) AS re FROM Reservations "
        "WHERE disable = 0 AND table_id = " +
        std::to_string(table) +
        ") SELECT k, COUNT(*), SUM((MIN(e, re) - MAX(s, rs)) / 60) FROM R "
        "WHERE s < re AND e > rs AND s <= e GROUP BY k;";
    std::map<int64_t, std::pair<int64_t, int64_t>> out;
    for (const std::string& row : server.StoredRows(sql)) {
      const size_t a = row.find('|'), b = row.rfind('|');
      out[std::stoll(row.substr(0, a))] = {std::stoll(row.substr(a + 1, b - a - 1)),
                                           std::stoll(row.substr(b + 1))};
    }
    return out;
  }

  std::string UsageTarget(const std::string& more = {}) {
    return "/v0/reports/usage?table_id=" + std::to_string(table) +
           "&start_date=2025-03-02&end_date=2025-03-09" + more;
  }

  int64_t table = 0;
  std::map<std::string, int64_t> item, user;
};

TEST_F(ReportsTest, UsageAgreesWithTheStoredRowsReckonedApart) {
  MakeBookings();
  const rapidjson::Document d = Report(UsageTarget());

  // Per item: A and B in display order; C only because it was booked.
  const auto byItem = Reckoned("item_id");
  const auto& usage = d["usage"];
  ASSERT_EQ(usage.Size(), 3u);
  EXPECT_EQ(usage[0]["item_id"].GetInt64(), item["A"]);
  EXPECT_EQ(usage[1]["item_id"].GetInt64(), item["B"]);
  EXPECT_EQ(usage[2]["item_id"].GetInt64(), item["C"]);
  EXPECT_EQ(usage[2]["disable"].GetInt(), 1);
  int64_t total = 0;
  for (const auto& row : usage.GetArray()) {
    const auto& [bookings, minutes] = byItem.at(row["item_id"].GetInt64());
    SCOPED_TRACE(row["item_name"].GetString());
    EXPECT_EQ(row["bookings"].GetInt64(), bookings);
    EXPECT_EQ(row["booked_minutes"].GetInt64(), minutes);
    total += minutes;
  }
  // By hand: A 60 + 240 + 150 + 60; B 60 + 240 (four real hours over the
  // change) + 120; C 60.
  EXPECT_EQ(usage[0]["booked_minutes"].GetInt64(), 510);
  EXPECT_EQ(usage[1]["booked_minutes"].GetInt64(), 420);

  // Open hours: Monday to Thursday, 09:00-18:00 (Friday is a special day).
  EXPECT_EQ(d["open_minutes"].GetInt64(), 4 * 540);
  EXPECT_EQ(usage[0]["booked_open_minutes"].GetInt64(), 150 + 60);
  EXPECT_DOUBLE_EQ(usage[0]["share"].GetDouble(), 210.0 / 2160.0);
  EXPECT_EQ(usage[1]["booked_open_minutes"].GetInt64(), 60);
  EXPECT_EQ(usage[2]["booked_open_minutes"].GetInt64(), 0);

  // The grid adds up; Sunday 02:00-03:00 did not exist on the 9th.
  int64_t grid = 0;
  for (const auto& day : d["weekday_hours"].GetArray()) {
    ASSERT_EQ(day.Size(), 24u);
    for (const auto& cell : day.GetArray()) grid += cell.GetInt64();
  }
  EXPECT_EQ(grid, total);
  EXPECT_EQ(d["weekday_hours"][6][2].GetInt64(), 0);
  EXPECT_EQ(d["weekday_hours"][6][3].GetInt64(), 60);
  EXPECT_EQ(d["weekday_hours"][5][23].GetInt64(), 60);

  // Weeks: Sunday the 2nd alone, then Monday to Sunday; each booking in the
  // week where it starts (inside the range), minutes where they fall.
  const auto& weeks = d["weeks"];
  ASSERT_EQ(weeks.Size(), 2u);
  EXPECT_STREQ(weeks[0]["week"].GetString(), "2025-W09");
  EXPECT_STREQ(weeks[0]["start_date"].GetString(), "2025-03-02");
  EXPECT_STREQ(weeks[0]["end_date"].GetString(), "2025-03-02");
  EXPECT_EQ(weeks[0]["bookings"].GetInt64(), 2);
  EXPECT_EQ(weeks[0]["booked_minutes"].GetInt64(), 60 + 120);
  EXPECT_STREQ(weeks[1]["week"].GetString(), "2025-W10");
  EXPECT_EQ(weeks[0]["booked_minutes"].GetInt64() + weeks[1]["booked_minutes"].GetInt64(), total);

  // People by minutes, as reckoned per user.
  const auto byUser = Reckoned("user_id");
  const auto& people = d["people"];
  ASSERT_EQ(people.Size(), byUser.size());
  for (size_t i = 0; i < people.Size(); ++i) {
    const auto& [bookings, minutes] = byUser.at(people[i]["user_id"].GetInt64());
    EXPECT_EQ(people[i]["bookings"].GetInt64(), bookings);
    EXPECT_EQ(people[i]["booked_minutes"].GetInt64(), minutes);
    if (i) {
      EXPECT_GE(people[i - 1]["booked_minutes"].GetInt64(), minutes);
    }
  }
  EXPECT_STREQ(people[0]["user_name"].GetString(), "Two");  // 60 + 150 + 120 + 60

  // Other open hours move only the shares.
  const rapidjson::Document late = Report(UsageTarget("&open=10:00-24:00"));
  EXPECT_EQ(late["open_minutes"].GetInt64(), 4 * 840);
  EXPECT_EQ(late["usage"][0]["booked_open_minutes"].GetInt64(), 150);
  EXPECT_EQ(late["usage"][0]["booked_minutes"].GetInt64(), 510);
}

TEST_F(ReportsTest, RefusalsAndConditionalReads) {
  MakeBookings();
  const std::string t = "table_id=" + std::to_string(table);
  struct TCase {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"no table", "/v0/reports/usage?start_date=2025-03-01&end_date=2025-03-02", 400},
      {"no end", "/v0/reports/usage?" + t + "&start_date=2025-03-01", 400},
      {"table not a number",
       "/v0/reports/usage?table_id=x&start_date=2025-03-01&end_date=2025-03-02", 400},
      {"no such date", "/v0/reports/usage?" + t + "&start_date=2025-02-30&end_date=2025-03-02",
       400},
      {"reversed", "/v0/reports/usage?" + t + "&start_date=2025-03-02&end_date=2025-03-01", 400},
      {"too long", "/v0/reports/usage?" + t + "&start_date=2000-01-01&end_date=2025-03-01", 400},
      {"open reversed", UsageTarget("&open=18:00-09:00"), 400},
      {"open unreadable", UsageTarget("&open=9-18"), 400},
      {"unknown table", "/v0/reports/usage?table_id=999&start_date=2025-03-01&end_date=2025-03-02",
       404},
      {"one day", "/v0/reports/usage?" + t + "&start_date=2025-03-09&end_date=2025-03-09", 200},
      {"no board", "/v0/reports/attendance?month=2025-03", 400},
      {"month unreadable", "/v0/reports/attendance?board_id=1&month=2025-3", 400},
      {"month 13", "/v0/reports/attendance?board_id=1&month=2025-13", 400},
      {"unknown board", "/v0/reports/attendance?board_id=999&month=2025-03", 404},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("\"Detail\""), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(test::Request(server.Port(), "GET", UsageTarget(), {}, {}).status, 415);

  // 304 while nothing the report reads changed; a booking, a special day or
  // a renamed item each make a new ETag.
  const std::string changes[] = {
      "/v0/reservations?table_id=" + std::to_string(table),
      "/v0/calendar?start_date=2025-03-01&end_date=2025-03-31",
      "/v0/items?table_id=" + std::to_string(table),
  };
  const std::string bodies[] = {
      R"({"reservations":[{"item_ids":[)" + std::to_string(item["A"]) + R"(],"user_id":)" +
          std::to_string(user["u1"]) +
          R"(,"start_datetime":"2025-03-03T09:00:00-05:00","end_datetime":"2025-03-03T10:00:00-05:00"}]})",
      R"({"calendar":[]})",
      R"({"items":[{"item_id":)" + std::to_string(item["A"]) +
          R"(,"item_name":"A2","disable":0}]})",
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(changes[i]);
    const HttpResponse first = Send("GET", UsageTarget());
    const std::string etag = first.Header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(Send("GET", UsageTarget(), {}, {{"If-None-Match", etag}}).status, 304);
    Ok(i == 0 ? "POST" : "PUT", changes[i], bodies[i]);
    const HttpResponse after = Send("GET", UsageTarget(), {}, {{"If-None-Match", etag}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.Header("ETag"), etag);
  }
}

// The attendance of a board from a history whose oldest records were
// removed: the day of the oldest kept record may have lost some, so the
// report knows the days from the next one.
TEST_F(ReportsTest, AttendanceCountsStaysFromTheHistory) {
  Ok("POST", "/v0/users",
     R"({"users":[{"user_account":"x","user_name":"Ex"},{"user_account":"y","user_name":"Why"},)"
     R"({"user_account":"z","user_name":"Zed"}]})");
  const int64_t x = Id("SELECT user_id FROM Users WHERE user_account = 'x'");
  const int64_t y = Id("SELECT user_id FROM Users WHERE user_account = 'y'");
  const int64_t z = Id("SELECT user_id FROM Users WHERE user_account = 'z'");
  Ok("POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"Other"}]})");
  const int64_t other = Id("SELECT board_id FROM Inoutboards WHERE board_name = 'Other'");
  Ok("POST", "/v0/attendance",
     R"({"attendance":[{"user_id":)" + std::to_string(x) + R"(,"board_id":1},{"user_id":)" +
         std::to_string(y) + R"(,"board_id":1},{"user_id":)" + std::to_string(z) +
         R"(,"board_id":)" + std::to_string(other) + "}]}");

  struct TRecord {
    int64_t userId;
    const char* at;
    int clockStatus;  // -1: taken off the board
    const char* where = "";
  };
  const TRecord records[] = {
      {x, "2025-03-03 08:00:00.000", 1},  // the oldest kept: its day is not known
      {x, "2025-03-03 17:00:00.000", 0},
      {x, "2025-03-04 09:00:00.000", 1},
      {x, "2025-03-04 12:00:00.000", 1, "lunch"},  // still in
      {x, "2025-03-04 17:30:00.000", 0},
      {x, "2025-03-05 09:15:00.000", 1},  // no clock-out within a day
      {x, "2025-03-07 10:00:00.000", 0},
      {x, "2025-03-08 22:00:00.000", 1},  // over midnight and the change
      {x, "2025-03-09 04:00:00.000", 0},
      {y, "2025-03-10 09:00:00.000", 1},  // never clocks out
      {y, "2025-03-31 18:00:00.000", -1},
      {z, "2025-03-04 09:00:00.000", 1},  // on another board
  };
  std::string sql = "DELETE FROM \"History\";";
  int64_t id = 5;
  for (const TRecord& r : records) {
    const std::string after =
        r.clockStatus < 0 ? "NULL"
                          : "json_object('user_id'," + std::to_string(r.userId) +
                                ",'board_id',1,'clock_status'," + std::to_string(r.clockStatus) +
                                ",'whereabouts','" + r.where + "','description','')";
    sql +=
        "INSERT INTO \"History\"(history_id, changed_at, resource, record_id, operation, "
        "\"after\") VALUES(" +
        std::to_string(id++) + ",'" + r.at + "','attendance'," + std::to_string(r.userId) +
        ",'update'," + after + ");";
  }
  Exec("Kavreno-history.db", sql);

  const rapidjson::Document d = Report("/v0/reports/attendance?board_id=1&month=2025-03");
  EXPECT_STREQ(d["known_from"].GetString(), "2025-03-04");
  const auto& people = d["people"];
  ASSERT_EQ(people.Size(), 2u);
  EXPECT_EQ(people[0]["user_id"].GetInt64(), x);
  EXPECT_EQ(people[1]["user_id"].GetInt64(), y);

  struct TDay {
    int day;
    bool known;
    const char* firstIn;  // "" none
    const char* lastOut;
    int minutes;  // -1: null
    bool noClockOut;
  };
  const TDay expected[] = {
      {2, false, "", "", -1, false},
      {3, false, "", "", -1, false},
      {4, true, "2025-03-04T09:00:00.000-05:00", "2025-03-04T17:30:00.000-05:00", 510, false},
      {5, true, "2025-03-05T09:15:00.000-05:00", "", 0, true},
      {6, true, "", "", 0, false},
      {7, true, "", "", 0, false},
      {8, true, "2025-03-08T22:00:00.000-05:00", "", 120, false},
      {9, true, "", "2025-03-09T04:00:00.000-04:00", 180, false},
      {10, true, "", "", 0, false},
  };
  const auto& days = people[0]["days"];
  ASSERT_EQ(days.Size(), 31u);
  auto text = [](const rapidjson::Value& v) { return v.IsNull() ? std::string() : v.GetString(); };
  for (const TDay& e : expected) {
    SCOPED_TRACE(e.day);
    const auto& got = days[e.day - 1];
    EXPECT_EQ(got["known"].GetBool(), e.known);
    EXPECT_EQ(text(got["first_in"]), e.firstIn);
    EXPECT_EQ(text(got["last_out"]), e.lastOut);
    EXPECT_EQ(got["minutes_in"].IsNull() ? -1 : got["minutes_in"].GetInt(), e.minutes);
    EXPECT_EQ(got["no_clock_out"].GetBool(), e.noClockOut);
  }
  EXPECT_EQ(people[0]["days_in"].GetInt(), 4);
  EXPECT_EQ(people[0]["minutes_in"].GetInt(), 510 + 120 + 180);
  EXPECT_STREQ(people[0]["average_first_in"].GetString(), "13:25");  // 09:00, 09:15, 22:00
  EXPECT_STREQ(people[0]["average_last_out"].GetString(), "10:45");  // 17:30, 04:00

  // y clocked in on the 10th and was taken off the board weeks later.
  EXPECT_EQ(people[1]["days_in"].GetInt(), 1);
  EXPECT_EQ(people[1]["minutes_in"].GetInt(), 0);
  EXPECT_TRUE(people[1]["days"][9]["no_clock_out"].GetBool());
}

}  // namespace
}  // namespace kavreno
