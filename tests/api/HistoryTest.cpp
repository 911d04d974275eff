// The history of changes over HTTP: every kind of change of every recorded
// resource leaves exactly its records with the rows before and after, and
// GET /v0/history filters, pages and answers 304.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <string>
#include <vector>

#include "support/ApiServer.h"
#include "support/HttpClient.h"

namespace kavreno {
namespace {

using test::HttpResponse;

class HistoryTest : public ::testing::Test {
 protected:
  test::ApiServer server;

  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = {}, const std::string& account = {}) {
    test::HttpHeaders headers{{"Accept", "application/json"}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!account.empty()) headers.emplace_back("X-Kavreno-Account", account);
    return test::Request(server.Port(), method, target, headers, body);
  }
  // The records of GET /v0/history<query>, parsed.
  rapidjson::Document History(const std::string& query = "") {
    const HttpResponse r = Send("GET", "/v0/history" + query);
    EXPECT_EQ(r.status, 200) << query << r.body;
    rapidjson::Document d;
    d.Parse(r.body.c_str());
    EXPECT_TRUE(d.IsObject() && d.HasMember("history")) << r.body;
    return d;
  }
  int64_t NewestId() {
    rapidjson::Document d = History("?limit=1");
    const auto& list = d["history"];
    return list.Empty() ? 0 : list[0]["history_id"].GetInt64();
  }
};

// A JSON value as compact text, for comparisons that show what differed.
std::string Text(const rapidjson::Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsString()) return v.GetString();
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  return "?";
}

std::string Compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return buffer.GetString();
}

std::string Member(const rapidjson::Value& row, const char* name) {
  if (!row.IsObject()) return "(no row)";
  if (!row.HasMember(name)) return "(missing)";
  return Text(row[name]);
}

struct TChange {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  // The records expected, oldest first: resource, id, operation, and one
  // member of the before- and after-rows with its value ("" for no row).
  struct TRecord {
    const char* resource;
    const char* id;
    const char* operation;
    const char* member;
    const char* before;
    const char* after;
  };
  std::vector<TRecord> records;
};

// On a new database: user 1 (superadmin), table 1 with item 1, board 1,
// whereabouts 1 to 11.
// Each change runs after the ones above it.
const TChange kChanges[] = {
    {"user added",
     "POST",
     "/v0/users",
     R"({"users":[{"user_account":"taro","user_name":"太郎"}]})",
     {{"users", "2", "insert", "user_name", "", "太郎"}}},
    {"user changed",
     "PUT",
     "/v0/users",
     R"({"users":[{"user_id":2,"user_account":"taro","user_name":"太郎丸","disable":0}]})",
     {{"users", "2", "update", "user_name", "太郎", "太郎丸"}}},
    {"table added",
     "POST",
     "/v0/tables",
     R"({"tables":[{"table_name":"会議室"}]})",
     {{"tables", "2", "insert", "table_name", "", "会議室"}}},
    {"items added",
     "POST",
     "/v0/items?table_id=1",
     R"({"items":[{"item_name":"A"},{"item_name":"B"}]})",
     {{"items", "2", "insert", "item_name", "", "A"},
      {"items", "3", "insert", "item_name", "", "B"}}},
    {"booking",
     "POST",
     "/v0/reservations?table_id=1",
     R"({"reservations":[{"item_ids":[1],"user_id":2,"start_datetime":"2026-06-01T10:00:00+09:00","end_datetime":"2026-06-01T11:00:00+09:00","reservation_desc":"定例"}]})",
     {{"reservations", "1", "insert", "reservation_desc", "", "定例"}}},
    // The bulk number is filled in after the rows are made: the records show
    // the rows as the booking left them, and no extra change.
    {"bulk booking",
     "POST",
     "/v0/reservations?table_id=1",
     R"({"reservations":[{"item_ids":[1,2],"user_id":1,"start_datetime":"2026-06-02T10:00:00+09:00","end_datetime":"2026-06-02T11:00:00+09:00"}]})",
     {{"reservations", "2", "insert", "bulk_id", "", "2"},
      {"reservations", "3", "insert", "bulk_id", "", "2"}}},
    {"booking changed",
     "PUT",
     "/v0/reservations?table_id=1",
     R"({"reservations":[{"reservation_id":1,"item_ids":[2],"user_id":2,"start_datetime":"2026-06-01T10:00:00+09:00","end_datetime":"2026-06-01T12:00:00+09:00","reservation_desc":"定例"}]})",
     {{"reservations", "1", "update", "item_id", "1", "2"}}},
    {"booking cancelled",
     "DELETE",
     "/v0/reservations?table_id=1&reservation_id=1",
     "",
     {{"reservations", "1", "delete", "user_id", "2", ""}}},
    {"board added",
     "POST",
     "/v0/inoutboards",
     R"({"inoutboards":[{"board_name":"営業"}]})",
     {{"inoutboards", "2", "insert", "board_name", "", "営業"}}},
    {"placed on a board",
     "POST",
     "/v0/attendance",
     R"({"attendance":[{"user_id":2,"board_id":2}]})",
     {{"attendance", "2", "insert", "board_id", "", "2"}}},
    {"clocked in",
     "PUT",
     "/v0/attendance",
     R"({"attendance":[{"user_id":2,"clock_status":1,"whereabouts":"🪑打合せ","description":""}]})",
     {{"attendance", "2", "update", "clock_status", "0", "1"}}},
    {"whereabouts added",
     "POST",
     "/v0/whereabouts",
     R"({"whereabouts":[{"whereabouts":"🏥通院","optGroup":2}]})",
     {{"whereabouts", "12", "insert", "whereabouts", "", "🏥通院"}}},
    {"whereabouts deleted",
     "DELETE",
     "/v0/whereabouts?whereabouts_id=12",
     "",
     {{"whereabouts", "12", "delete", "whereabouts", "🏥通院", ""}}},
    {"co-host added",
     "POST",
     "/v0/co_hosts",
     R"({"co_hosts":[{"host_name":"B","host_host":"192.0.2.7","host_port":8080}]})",
     {{"co_hosts", "1", "insert", "host_host", "", "192.0.2.7"}}},
    {"configuration",
     "PUT",
     "/v0/configuration",
     R"({"config":[{"item":"inoutboard","value":"true"}]})",
     {{"configuration", "inoutboard", "update", "value", "false", "true"}}},
    {"special day",
     "PUT",
     "/v0/calendar?start_date=2030-05-01&end_date=2030-05-31",
     R"({"calendar":[{"date":"2030-05-03","type":"sh"}]})",
     {{"calendar", "2030-05-03", "insert", "calendar_type", "", "sh"}}},
    // Display order is housekeeping: no record.
    {"users reordered", "PUT", "/v0/users/order", R"({"users":[2,1]})", {}},
    {"taken off the board",
     "DELETE",
     "/v0/attendance?user_id=2",
     "",
     {{"attendance", "2", "delete", "clock_status", "1", ""}}},
};

// A record, once written, never changes: a later change of its row (the
// reorder's housekeeping included) leaves the earlier records as they were.
TEST_F(HistoryTest, EveryKindOfChangeIsRecordedOnceWithItsRows) {
  std::map<int64_t, std::string> written;
  for (const TChange& change : kChanges) {
    SCOPED_TRACE(change.name);
    const int64_t before = NewestId();
    const HttpResponse r = Send(change.method, change.target, change.body, "taro%0A");
    ASSERT_LT(r.status, 300) << r.body;
    rapidjson::Document d = History("?limit=100");
    std::vector<const rapidjson::Value*> added;  // oldest first
    for (const auto& record : d["history"].GetArray()) {
      const int64_t id = record["history_id"].GetInt64();
      if (id > before)
        added.insert(added.begin(), &record);
      else
        EXPECT_EQ(Compact(record), written[id]) << "record " << id << " was rewritten";
      written[id] = Compact(record);
    }
    EXPECT_EQ(written.size(), d["history"].Size()) << "a record went missing";
    ASSERT_EQ(added.size(), change.records.size());
    for (size_t i = 0; i < added.size(); ++i) {
      const rapidjson::Value& got = *added[i];
      const auto& want = change.records[i];
      EXPECT_EQ(Member(got, "resource"), want.resource);
      EXPECT_EQ(Member(got, "id"), want.id);
      EXPECT_EQ(Member(got, "operation"), want.operation);
      EXPECT_EQ(Member(got["before"], want.member), *want.before ? want.before : "(no row)");
      EXPECT_EQ(Member(got["after"], want.member), *want.after ? want.after : "(no row)");
      EXPECT_EQ(Member(got, "client_address"), "127.0.0.1");
      EXPECT_EQ(Member(got, "account"), "taro");  // decoded, the line break dropped
    }
  }
}

TEST_F(HistoryTest, FiltersPagesAndAnswersNotModified) {
  ASSERT_EQ(
      Send("POST", "/v0/users", R"({"users":[{"user_account":"jiro","user_name":"次郎"}]})").status,
      201);
  ASSERT_EQ(Send("POST", "/v0/tables", R"({"tables":[{"table_name":"車"}]})").status, 201);
  ASSERT_EQ(Send("POST", "/v0/items?table_id=1", R"({"items":[{"item_name":"A"}]})").status, 201);
  for (int i = 0; i < 6; ++i) {
    const std::string body = R"({"reservations":[{"item_ids":[1],"user_id":)" +
                             std::to_string(i % 2 + 1) + R"(,"start_datetime":"2026-07-0)" +
                             std::to_string(i + 1) + R"(T10:00:00Z","end_datetime":"2026-07-0)" +
                             std::to_string(i + 1) + R"(T11:00:00Z"}]})";
    ASSERT_EQ(Send("POST", "/v0/reservations?table_id=1", body).status, 201);
  }
  ASSERT_EQ(Send("DELETE", "/v0/reservations?table_id=1&reservation_id=3").status, 204);

  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    rapidjson::Document d = History(query);
    for (const auto& record : d["history"].GetArray())
      out.push_back(Member(record, "resource") + ":" + Member(record, "id") + ":" +
                    Member(record, "operation"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("?resource=reservations&id=3"),
            (V{"reservations:3:delete", "reservations:3:insert"}));
  // User 2 (jiro): the user's own record and the bookings that name them.
  EXPECT_EQ(ids("?user_id=2"), (V{"reservations:6:insert", "reservations:4:insert",
                                  "reservations:2:insert", "users:2:insert"}));
  EXPECT_EQ(ids("?resource=tables"), (V{"tables:2:insert"}));
  EXPECT_TRUE(ids("?end_datetime=2020-01-01T00:00:00Z").empty());
  EXPECT_EQ(ids("?start_datetime=2020-01-01T00:00:00Z&resource=items"), (V{"items:2:insert"}));

  // Pages of three, newest first, each continuing where the last ended.
  std::vector<int64_t> seen;
  std::string query = "?limit=3";
  for (int page = 0; page < 10; ++page) {
    rapidjson::Document d = History(query);
    const auto& list = d["history"];
    ASSERT_LE(list.Size(), 3u);
    for (const auto& record : list.GetArray()) seen.push_back(record["history_id"].GetInt64());
    if (!d["more"].GetBool()) break;
    query = "?limit=3&before=" + std::to_string(seen.back());
  }
  std::vector<int64_t> expected;
  for (int64_t id = 10; id >= 1; --id) expected.push_back(id);  // 3 setup + 6 + 1 records
  EXPECT_EQ(seen, expected);

  // 304 while nothing changed; a change gives a new ETag.
  const HttpResponse first = Send("GET", "/v0/history?user_id=2");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  ASSERT_FALSE(etag.empty());
  auto conditional = [&] {
    return test::Request(server.Port(), "GET", "/v0/history?user_id=2",
                         {{"Accept", "application/json"}, {"If-None-Match", etag}});
  };
  EXPECT_EQ(conditional().status, 304);
  ASSERT_EQ(Send("DELETE", "/v0/reservations?table_id=1&reservation_id=1").status, 204);
  const HttpResponse after = conditional();
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), etag);
}

TEST_F(HistoryTest, UnreadableValuesAreRefused) {
  for (const char* query : {"?resource=nothing", "?id=1", "?resource=users&id=", "?user_id=x",
                            "?user_id=0", "?limit=0", "?limit=1001", "?limit=ten", "?before=-4",
                            "?start_datetime=yesterday", "?end_datetime=2026-13-01"}) {
    SCOPED_TRACE(query);
    const HttpResponse r = Send("GET", std::string("/v0/history") + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Detail"), std::string::npos);
  }
  EXPECT_EQ(test::Request(server.Port(), "GET", "/v0/history").status, 415);
}

}  // namespace
}  // namespace kavreno
