// /v0/reservations over HTTP against a real server in a fresh folder, in
// Tokyo time. The seed database has table 1, item 1 and user 1; the fixture
// adds items 2 to 7 on table 1, table 2 with item 8, and user 2.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "store/DataBase.h"
#include "store/SQLite.h"
#include "support/ResourceTest.h"
#include "web/Endpoint.h"

namespace kavreno {
namespace {

using test::HttpResponse;

// A row as the store holds it.
struct TStored {
  // Fields follow the column order of the SELECT in Stored(), so the brace initialisation there
  // fills them by position. The defaulted == compares every field, which lets a test compare whole
  // store snapshots with one EXPECT_EQ.
  int64_t id, table, item, user;
  std::string start, end, desc;
  int64_t bulk;
  bool operator==(const TStored&) const = default;
};
// Found by argument-dependent lookup, since it sits in the same namespace as TStored. It lets
// gtest print a failed comparison of TStored vectors as readable rows instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const TStored& r) {
  return os << "{" << r.id << " t" << r.table << " i" << r.item << " u" << r.user << " " << r.start
            << " / " << r.end << " '" << r.desc << "' b" << r.bulk << "}";
}

// A row as the listing answers it.
struct TListed {
  // Parse fills these in the order of its initialiser list. No == is defined, so tests compare
  // single fields of listed rows.
  int64_t id, item, user;
  std::string userName, desc, start, end;
  int64_t bulk;
};

// One booking element.
std::string Element(const std::string& itemIds, int user = 1,
                    const std::string& start = "2026-06-01T10:00:00+09:00",
                    const std::string& end = "2026-06-01T11:00:00+09:00",
                    const std::string& desc = "") {
  // Item ids, times and the description are pasted in as given, not escaped. That is how callers
  // build bad bodies: a quoted id, a number past 32 bits, or a description already written with
  // JSON escapes. An empty itemIds gives an empty array.
  std::string e = R"({"item_ids":[)" + itemIds + R"(],"user_id":)" + std::to_string(user) +
                  R"(,"start_datetime":")" + start + R"(","end_datetime":")" + end + "\"";
  // With an empty desc the member is left out altogether. BookingStoresDateTimesInTheStoredForms
  // shows that such a booking is stored with an empty description.
  if (!desc.empty()) e += R"(,"reservation_desc":")" + desc + "\"";
  return e + "}";
}
// Elements must already be joined by commas. Body("") gives an empty array, which the refusal
// cases use.
std::string Body(const std::string& elements) {
  return R"({"reservations":[)" + elements + "]}";
}

// Each test gets a server on the reservations resource from ResourceTest. The helpers below send
// single requests to it and read the store behind it.
class ReservationsTest : public test::ResourceTest {
 protected:
  ReservationsTest() : ResourceTest("reservations") {}
  // The ids the tests use, such as items 2 to 8, table 2 and user 2, follow from the order of
  // these inserts after the seed rows. Reordering them changes what every test below means.
  void SetUp() override {
    Sql("INSERT INTO Items(table_id, item_name) VALUES (1,'i2'),(1,'i3'),(1,'i4'),(1,'i5'),"
        "(1,'i6'),(1,'i7');"
        "INSERT INTO ReservationTables(table_name) VALUES ('t2');"
        "INSERT INTO Items(table_id, item_name) VALUES (2,'i8');"
        "INSERT INTO Users(user_account, user_name) VALUES ('hanako','Hanako');");
  }

  // Reads through a connection of its own rather than over HTTP. It therefore shows disabled rows
  // and the stored date-time text, which the listing never answers. Ordering by reservation_id
  // makes index 0 the row inserted first.
  std::vector<TStored> Stored() {
    TConnection c(server.StoreOptions());
    TStatement s(c,
                 "SELECT reservation_id, table_id, item_id, user_id, start_datetime, end_datetime, "
                 "reservation_desc, bulk_id FROM Reservations ORDER BY reservation_id");
    std::vector<TStored> rows;
    while (s.Step())
      rows.push_back({s.ColumnInt(0), s.ColumnInt(1), s.ColumnInt(2), s.ColumnInt(3),
                      s.ColumnText(4), s.ColumnText(5), s.ColumnText(6), s.ColumnInt(7)});
    return rows;
  }

  // Post, Put and Delete keep only the status. Tests that need headers or the body call Send
  // directly.
  int Post(const std::string& body, const std::string& query = "?table_id=1") {
    return Send("POST", query, body).status;
  }
  int Put(const std::string& body, const std::string& query = "?table_id=1") {
    return Send("PUT", query, body).status;
  }
  int Delete(const std::string& query) { return Send("DELETE", query).status; }

  // The range listing of table 1, parsed; records a failure unless 200.
  std::vector<TListed> List(const std::string& start, const std::string& end,
                            const std::string& table = "1") {
    // The bounds go into the query as given. That is why callers write the '+' of an offset as
    // %2B.
    HttpResponse r =
        Send("GET", "?table_id=" + table + "&start_datetime=" + start + "&end_datetime=" + end);
    // A status other than 200 is recorded but does not stop the test. The body is still parsed,
    // and Parse adds its own failure unless that body has a reservations member.
    EXPECT_EQ(200, r.status) << r.body;
    return Parse(r.body);
  }
  // Static, so that tests can also parse bodies they got from Send. A body that is not an object
  // with a reservations member gives an empty vector and a recorded failure.
  static std::vector<TListed> Parse(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    std::vector<TListed> rows;
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("reservations")) {
      ADD_FAILURE() << "not a listing: " << json;
      return rows;
    }
    // Nothing here checks that each of the eight members exists or has the type read, so a listing
    // row missing a member is not turned into a clean test failure.
    for (const auto& r : doc["reservations"].GetArray())
      rows.push_back({r["reservation_id"].GetInt64(), r["item_id"].GetInt64(),
                      r["user_id"].GetInt64(), r["user_name"].GetString(),
                      r["reservation_desc"].GetString(), r["start_datetime"].GetString(),
                      r["end_datetime"].GetString(), r["bulk_id"].GetInt64()});
    return rows;
  }
};

// ---- booking ------------------------------------------------------------------

// The rows of each element are numbered before the next element's rows are
// inserted, so every bulk gets its own first row's id and a single item gets 0.
TEST_F(ReservationsTest, BookingNumbersEachElementsBulkByItsFirstRow) {
  struct Case {
    const char* name;
    std::vector<std::string> elements;  // item ids of each element
    std::vector<int> bulkOf;  // per stored row: index of the row whose id is its bulk_id, -1 for 0
  };
  // Example, single then bulk: element "1" stores row 0 with bulk 0, and element "2,3" stores rows
  // 1 and 2, both with bulk rows[1].id, hence {-1, 1, 1}. The last two cases show that a repeated
  // item is not merged and that an element without items is skipped, not refused.
  const Case cases[] = {
      {"one item", {"4"}, {-1}},
      {"three items", {"4,7,2"}, {0, 0, 0}},
      {"bulk then single", {"1,2", "3"}, {0, 0, -1}},
      {"single then bulk", {"1", "2,3"}, {-1, 1, 1}},
      {"two bulks", {"1,2", "3,4"}, {0, 0, 2, 2}},
      {"repeated item kept", {"5,5"}, {0, 0}},
      {"element without items books nothing", {"", "6"}, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectations are row indexes, not ids, so they do not depend on which ids the store
    // hands out after this delete.
    Sql("DELETE FROM Reservations");
    std::string elements;
    std::vector<int64_t> items;
    for (const std::string& ids : c.elements) {
      if (!elements.empty()) elements += ',';
      elements += Element(ids);
      // Walks the comma list. stoll reads the number at p and stops at the next comma, then p
      // jumps just past that comma. For "4,7,2" p goes 0, 2, 4 and reads 4, 7, 2. The break is
      // needed: after the last number find gives npos, and npos + 1 wraps to 0, which would loop
      // forever. An empty list never enters the loop, just as its element stores no row.
      for (size_t p = 0; p < ids.size(); p = ids.find(',', p) + 1) {
        items.push_back(std::stoll(ids.substr(p)));
        if (ids.find(',', p) == std::string::npos) break;
      }
    }
    ASSERT_EQ(201, Post(Body(elements)));
    auto rows = Stored();
    ASSERT_EQ(c.bulkOf.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(items[i], rows[i].item) << "items are stored in body order";
      if (i > 0) {
        // Ids inside one request must follow each other, which is what lets bulkOf name a bulk's
        // first row by its index.
        EXPECT_EQ(rows[i - 1].id + 1, rows[i].id);
      }
      // -1 stands for bulk 0. Any other value expects the id the store gave that row; in "two
      // bulks", rows 2 and 3 both expect rows[2].id.
      EXPECT_EQ(c.bulkOf[i] < 0 ? 0 : rows[static_cast<size_t>(c.bulkOf[i])].id, rows[i].bulk);
    }
  }
}

TEST_F(ReservationsTest, BookingAnswersTheJSONFormAndIsListedWithEveryMember) {
  // The end is sent in UTC: 01:30:00.250Z is 10:30:00.250 at +09:00, which is how the listing
  // answers it. The description's quotes are sent JSON-escaped and come back unescaped.
  HttpResponse r = Send("POST", "?table_id=1",
                        Body(Element("2,3", 2, "2026-06-01T10:00:00+09:00",
                                     "2026-06-01T01:30:00.250Z", "会議 \\\"A\\\"")));
  EXPECT_EQ(201, r.status);
  EXPECT_EQ("application/json", r.Header("Content-Type"));
  // A booking answers an empty JSON object, not the new ids, so tests read the ids from Stored().
  EXPECT_EQ("{}", r.body);

  HttpResponse get = Send("GET", "?table_id=1&start_datetime=2026-06-01&end_datetime=2026-06-02");
  ASSERT_EQ(200, get.status);
  EXPECT_EQ("application/json; charset=utf-8", get.Header("Content-Type"));
  // The listing is validated by its ETag alone: no Last-Modified is sent, and no-cache makes
  // clients revalidate every time.
  EXPECT_FALSE(get.Header("ETag").empty());
  EXPECT_FALSE(get.HasHeader("Last-Modified"));
  EXPECT_EQ("no-cache", get.Header("Cache-Control"));
  auto rows = Parse(get.body);
  ASSERT_EQ(2u, rows.size());
  auto stored = Stored();
  // Compared as text, member by member and in listing order. Times come back with milliseconds and
  // the +09:00 offset, and the bulk id equals the id of the bulk's first row.
  const test::TMembers expected = {
      {"reservation_id", std::to_string(stored[0].id)},
      {"item_id", "2"},
      {"user_id", "2"},
      {"user_name", "Hanako"},
      {"reservation_desc", "会議 \"A\""},
      {"start_datetime", "2026-06-01T10:00:00.000+09:00"},
      {"end_datetime", "2026-06-01T10:30:00.250+09:00"},
      {"bulk_id", std::to_string(stored[0].id)},
  };
  // The first row object of the listing, members in their order.
  std::string first = get.body.substr(get.body.find('{', get.body.find('[')));
  // The first '{' after the '[' opens the first row, and the first '}' after it closes that row.
  // This holds only while rows contain no nested objects and no braces inside their strings.
  first = first.substr(0, first.find('}') + 1);
  EXPECT_EQ(expected, test::JSONMembers(first));
}

// Date-times are stored as local text; a local midnight as the date alone.
TEST_F(ReservationsTest, BookingStoresDateTimesInTheStoredForms) {
  struct Case {
    const char* sent;
    const char* stored;
  };
  // Example traces. 15:00Z on 31 May is midnight of 1 June in Tokyo, so it is stored as the date
  // alone. A bare date is midnight UTC, which is 09:00 local. 00:00-0300 is 03:00Z, which is 12:00
  // local. Fractions are padded to three digits, so .5 becomes .500.
  const Case cases[] = {
      {"2026-06-01T00:00:00+09:00", "2026-06-01"},
      {"2026-05-31T15:00:00Z", "2026-06-01"},
      {"2026-06-01T01:02:03.456Z", "2026-06-01 10:02:03.456"},
      {"2026-06-01T10:00:00.5+09:00", "2026-06-01 10:00:00.500"},
      {"2026-06-01", "2026-06-01 09:00:00.000"},  // no zone: UTC
      {"2026-06-01T12:00:00", "2026-06-01 21:00:00.000"},
      {"2026-06-01T00:00:00-0300", "2026-06-01 12:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Sql("DELETE FROM Reservations");
    // The same value is sent as start and end, so one booking checks both columns. No description
    // is sent, and it is stored as empty text.
    ASSERT_EQ(201, Post(Body(Element("1", 1, c.sent, c.sent))));
    auto rows = Stored();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.stored, rows[0].start);
    EXPECT_EQ(c.stored, rows[0].end);
    EXPECT_EQ("", rows[0].desc);
  }
}

TEST_F(ReservationsTest, BookingStoresOverlapsAndReversedRangesAsGiven) {
  // The second booking takes the same item 4 over an overlapping hour and ends before it starts;
  // neither is refused.
  ASSERT_EQ(201, Post(Body(Element("4"))));
  ASSERT_EQ(201,
            Post(Body(Element("4", 1, "2026-06-01T10:30:00+09:00", "2026-06-01T09:00:00+09:00"))));
  auto listed = List("2026-06-01T00:00:00%2B09:00", "2026-06-02T00:00:00%2B09:00");
  ASSERT_EQ(2u, listed.size());
  // The reversed row is listed second, after the 10:00 row, because the listing sorts by start.
  EXPECT_EQ("2026-06-01T10:30:00.000+09:00", listed[1].start);
  EXPECT_EQ("2026-06-01T09:00:00.000+09:00", listed[1].end);
}

// Whatever is refused leaves the store as it was.
TEST_F(ReservationsTest, BookingRefusalsStoreNothing) {
  // A row is stored first, so that "nothing stored" is checked against a store that is not empty.
  ASSERT_EQ(201, Post(Body(Element("1"))));
  const auto before = Stored();
  const std::string ok = Element("2,3");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string query = "?table_id=1";
  };
  // 4294967298 is 2^32 + 2. Cut to 32 bits it would become 2, an existing item, so a 201 there
  // would show truncation. "bulk stored, then a failing element" shows that the whole request is
  // undone, not just the element that fails. Breaks inside the array answer 400, while those that
  // come before it answer 500 (next test).
  const Case cases[] = {
      {"no reservations member", R"({"items":[]})", 400},
      {"empty array", Body(""), 400},
      {"reservations not an array", R"({"reservations":{}})", 400},
      {"element not an object", Body("1"), 400},
      {"no item ids", Body(Element("")), 400},
      {"item_ids not an array",
       Body(R"({"item_ids":2,"user_id":1,)"
            R"("start_datetime":"2026-06-01","end_datetime":"2026-06-01"})"),
       400},
      {"item id as text", Body(Element(R"("2")")), 400},
      {"item id beyond 32 bits", Body(Element("4294967298")), 400},
      {"user_id as text",
       Body(R"({"item_ids":[2],"user_id":"1","start_datetime":"2026-06-01",)"
            R"("end_datetime":"2026-06-01"})"),
       400},
      {"start not ISO 8601", Body(Element("2", 1, "2026/06/01 10:00")), 400},
      {"end not a date", Body(Element("2", 1, "2026-06-01", "2026-02-30")), 400},
      {"description an object",
       Body(Element("2").substr(0, Element("2").size() - 1) + R"(,"reservation_desc":{}})"), 400},
      // Each element names its own user and range.
      {"second element without user",
       Body(ok + R"(,{"item_ids":[4],"start_datetime":"2026-06-01","end_datetime":"2026-06-01"})"),
       400},
      {"element without start", Body(R"({"item_ids":[4],"user_id":1,"end_datetime":"2026-06-01"})"),
       400},
      {"element without end",
       Body(ok + R"(,{"item_ids":[4],"user_id":1,)"
                 R"("start_datetime":"2026-06-01"})"),
       400},
      {"malformed inside the array", R"({"reservations":[)" + ok + ",", 400},
      {"unknown item", Body(Element("2,99")), 409},
      {"unknown user", Body(Element("2", 99)), 409},
      {"unknown table", Body(Element("2")), 409, "?table_id=99"},
      {"bulk stored, then a failing element", Body(ok + "," + Element("99")), 409},
      {"no table_id", Body(ok), 400, "?tableid=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Send("POST", c.query, c.body);
    EXPECT_EQ(c.status, r.status) << r.body;
    // Every refusal here, 409s included, answers with a problem document, unlike the 500 page in
    // the next test.
    EXPECT_EQ("application/problem+json", r.Header("Content-Type"));
    EXPECT_EQ(before, Stored());
  }
}

// A body that breaks before its array, or a table_id that is no integer,
// escapes the endpoint: the internal-error page.
TEST_F(ReservationsTest, UnreadableBodyOrTableIdGivesTheInternalErrorPage) {
  // The second body breaks inside the "x" member, before the reservations array is reached. A
  // table_id that is present but not an integer gives 500, while a missing one gave 400 above.
  const std::pair<std::string, std::string> cases[] = {
      {"?table_id=1", "not json"},
      {"?table_id=1", R"({"x":[}, "reservations":[]})"},
      {"?table_id=one", Body(Element("1"))},
  };
  for (const auto& [query, body] : cases) {
    SCOPED_TRACE(query + " " + body);
    HttpResponse r = Send("POST", query, body);
    EXPECT_EQ(500, r.status);
    EXPECT_NE(std::string::npos, r.Header("Content-Type").find("text/html"));
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(ReservationsTest, WritesWithoutJSONContentTypeAnswer415) {
  for (const char* method : {"POST", "PUT"}) {
    HttpResponse r =
        Send(method, "?table_id=1", Body(Element("1")), {{"Content-Type", "text/plain"}});
    EXPECT_EQ(415, r.status) << method;
  }
  EXPECT_TRUE(Stored().empty());
}

// ---- listing ------------------------------------------------------------------

// Both bounds are inclusive, and a midnight, stored as the date alone, still
// sorts as the start of its day.
TEST_F(ReservationsTest, RangeListingIncludesBothBounds) {
  ASSERT_EQ(201,
            Post(Body(Element("1", 1, "2026-06-02T00:00:00+09:00", "2026-06-02T10:00:00+09:00"))));
  ASSERT_EQ(201,
            Post(Body(Element("2", 1, "2026-06-01T08:00:00+09:00", "2026-06-01T09:00:00+09:00"))));
  ASSERT_EQ(201,
            Post(Body(Element("3", 1, "2026-06-01T12:00:00+09:00", "2026-06-01T13:00:00+09:00"))));
  ASSERT_EQ("2026-06-02", Stored()[0].start);
  struct Case {
    const char* start;
    const char* end;
    std::vector<int64_t> items;  // listed, by start
  };
  // 15:00Z is exactly the midnight at which item 1 starts, so even an empty range there lists it.
  // Moving both bounds 1 ms into the gap drops items 2 and 3, which the case before keeps: the
  // bounds are inclusive. The whole month lists items by start: 2, 3, then 1.
  const Case cases[] = {
      {"2026-06-01T15:00:00Z", "2026-06-01T15:00:00Z", {1}},                // exactly the midnight
      {"2026-06-01T20:00:00%2B09:00", "2026-06-02T00:00:00%2B09:00", {1}},  // ends at it
      {"2026-06-02T00:00:00%2B09:00", "2026-06-02T05:00:00%2B09:00", {1}},  // starts at it
      {"2026-06-01T09:00:00%2B09:00", "2026-06-01T12:00:00%2B09:00", {2, 3}},  // touch both
      {"2026-06-01T09:00:00.001%2B09:00", "2026-06-01T11:59:59.999%2B09:00", {}},
      {"2026-06-01T10:00:00%2B09:00", "2026-06-01T11:00:00%2B09:00", {}},
      {"2026-05-31", "2026-06-30", {2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.end);
    std::vector<int64_t> items;
    for (const TListed& r : List(c.start, c.end)) items.push_back(r.item);
    EXPECT_EQ(c.items, items);
  }
  auto listed = List("2026-06-02", "2026-06-02");
  ASSERT_EQ(1u, listed.size());
  // The midnight stored as a date alone is answered as a full time at +09:00.
  EXPECT_EQ("2026-06-02T00:00:00.000+09:00", listed[0].start);
}

TEST_F(ReservationsTest, RangeListingSkipsOtherTablesDisabledRowsAndMissingUsers) {
  ASSERT_EQ(201, Post(Body(Element("1"))));
  ASSERT_EQ(201, Post(Body(Element("8")), "?table_id=2"));
  ASSERT_EQ(201, Post(Body(Element("2"))));
  ASSERT_EQ(201, Post(Body(Element("3", 2))));
  // Rows: 0 is item 1 on table 1; 1 is item 8 on table 2; 2 is item 2, disabled next; 3 is item 3
  // of user 2, whose user row is deleted below. Only row 0 remains listable on table 1.
  auto rows = Stored();
  Sql("UPDATE Reservations SET disable = 1 WHERE reservation_id = " + std::to_string(rows[2].id));
  // A user row that is gone (possible only with foreign keys off).
  Sql("PRAGMA foreign_keys = OFF; DELETE FROM Users WHERE user_id = 2;");
  auto listed = List("2026-06-01", "2026-06-02");
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(rows[0].id, listed[0].id);
  EXPECT_EQ(1u, List("2026-06-01", "2026-06-02", "2").size());
  // An unknown table answers an empty listing with 200, not an error.
  EXPECT_TRUE(List("2026-06-01", "2026-06-02", "3").empty());
}

TEST_F(ReservationsTest, ListingRequestsWithoutTheirKeysAnswer400) {
  // A range listing needs table_id and both bounds. A last-uses listing needs table_id and
  // datetime.
  const char* queries[] = {
      "",
      "?start_datetime=2026-06-01&end_datetime=2026-06-02",
      "?table_id=1&end_datetime=2026-06-02",
      "?table_id=1&start_datetime=2026-06-01",
      "?last_uses=1&table_id=1",
      "?last_uses=1&datetime=2026-06-01",
      "?last_uses=0&start_datetime=2026-06-01&end_datetime=2026-06-02",
  };
  for (const char* q : queries) {
    HttpResponse r = Send("GET", q);
    EXPECT_EQ(400, r.status) << q;
    EXPECT_EQ("application/problem+json", r.Header("Content-Type")) << q;
  }
  HttpResponse wrongAccept = Send("GET", "", {}, {{"Accept", "*/*"}});
  // With an empty query, the Accept header alone turns the 400 into a 415, so Accept is checked
  // before the keys.
  EXPECT_EQ(415, wrongAccept.status);
}

TEST_F(ReservationsTest, ListingValueThatDoesNotConvertGivesTheInternalErrorPage) {
  const char* queries[] = {
      "?table_id=x&start_datetime=2026-06-01&end_datetime=2026-06-02",
      "?table_id=1&start_datetime=June&end_datetime=2026-06-02",
      "?last_uses=1&table_id=1&datetime=2026-06-01T25:00",
  };
  for (const char* q : queries) {
    HttpResponse r = Send("GET", q);
    EXPECT_EQ(500, r.status) << q;
    EXPECT_NE(std::string::npos, r.Header("Content-Type").find("text/html")) << q;
    // The ETag is tested before any value is converted.
    const TDateTime stamp = TDataBaseModule(server.StoreOptions()).ReservationsLastModified();
    HttpResponse cached =
        Send("GET", q, {},
             {{"Accept", "application/json"}, {"If-None-Match", ListingETag(q + 1, stamp)}});
    EXPECT_EQ(304, cached.status) << q;
  }
}

// ---- last uses ------------------------------------------------------------------

TEST_F(ReservationsTest, LastUsesTakeEveryMemberFromTheRowWithTheGreatestEnd) {
  // Item 1: ends 12:00 (booked first, by user 2) and 10:00; item 2: ends
  // 11:00, and a later one starts after the moment; item 3: only after it;
  // item 8 is on table 2.
  ASSERT_EQ(201, Post(Body(Element("1", 2, "2026-06-01T08:00:00+09:00", "2026-06-01T12:00:00+09:00",
                                   "long"))));
  ASSERT_EQ(201, Post(Body(Element("1,2", 1, "2026-06-01T09:00:00+09:00",
                                   "2026-06-01T10:00:00+09:00", "short"))));
  ASSERT_EQ(
      201,
      Post(Body(Element("2", 1, "2026-06-01T09:30:00+09:00", "2026-06-01T11:00:00+09:00", "mid"))));
  ASSERT_EQ(201, Post(Body(Element("2,3", 1, "2026-06-01T09:30:00.001+09:00",
                                   "2026-06-01T18:00:00+09:00", "after"))));
  ASSERT_EQ(201,
            Post(Body(Element("8", 1, "2026-06-01T08:00:00+09:00", "2026-06-01T20:00:00+09:00")),
                 "?table_id=2"));
  // At 09:30: item 1 has rows[0] ending at 12:00 and rows[1] ending at 10:00, so rows[0] wins with
  // all its members. Item 2 has rows[2] ending at 10:00 and rows[3] ending at 11:00, so rows[3]
  // wins. rows[4] and rows[5] start 1 ms after the moment, so item 3 is absent. rows[6] is on
  // table 2.
  auto rows = Stored();

  // last_uses is given with an empty value: having the key is enough to select this form.
  HttpResponse r = Send("GET", "?last_uses=&table_id=1&datetime=2026-06-01T09:30:00%2B09:00");
  ASSERT_EQ(200, r.status);
  EXPECT_FALSE(r.HasHeader("Last-Modified"));
  auto listed = Parse(r.body);
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ(rows[0].id, listed[0].id);
  EXPECT_EQ(1, listed[0].item);
  EXPECT_EQ(2, listed[0].user);
  EXPECT_EQ("Hanako", listed[0].userName);
  EXPECT_EQ("long", listed[0].desc);
  EXPECT_EQ("2026-06-01T08:00:00.000+09:00", listed[0].start);
  EXPECT_EQ("2026-06-01T12:00:00.000+09:00", listed[0].end);
  EXPECT_EQ(0, listed[0].bulk);
  EXPECT_EQ(rows[3].id, listed[1].id);
  EXPECT_EQ(2, listed[1].item);
  EXPECT_EQ("mid", listed[1].desc);
  // rows[3] starts exactly at the moment and is still taken, so the moment bound is inclusive.
  EXPECT_EQ("2026-06-01T09:30:00.000+09:00", listed[1].start);

  // A moment before every start: nothing.
  HttpResponse none = Send("GET", "?last_uses=1&table_id=1&datetime=2026-06-01T07:00:00%2B09:00");
  ASSERT_EQ(200, none.status);
  EXPECT_TRUE(Parse(none.body).empty());
}

// ---- change -------------------------------------------------------------------

TEST_F(ReservationsTest, ChangeOfABulkRewritesEveryRowInOrder) {
  ASSERT_EQ(201, Post(Body(Element("1,2,3", 1, "2026-06-01T10:00:00+09:00",
                                   "2026-06-01T11:00:00+09:00", "old"))));
  // One bulk of three rows, all with bulk = rows[0].id.
  auto rows = Stored();
  const int64_t bulk = rows[0].id;
  // Named through its middle row; items for the rows in reservation_id order.
  std::string change =
      R"({"reservations":[{"reservation_id":)" + std::to_string(rows[1].id) +
      R"(,"item_ids":[7,5,6],"user_id":2,"start_datetime":"2026-06-03T00:00:00+09:00",)"
      R"("end_datetime":"2026-06-03T09:15:00+09:00","reservation_desc":"new"}]})";
  // Items go to rows in reservation_id order, whichever member is named: rows 0, 1 and 2 get 7, 5
  // and 6. The local midnight start is stored as the date alone, and the bulk id stays the same.
  HttpResponse r = Send("PUT", "?table_id=1", change);
  EXPECT_EQ(204, r.status);
  EXPECT_EQ("", r.body);
  // A change answers 204 with no body and no Content-Type.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  const std::vector<TStored> expected = {
      {rows[0].id, 1, 7, 2, "2026-06-03", "2026-06-03 09:15:00.000", "new", bulk},
      {rows[1].id, 1, 5, 2, "2026-06-03", "2026-06-03 09:15:00.000", "new", bulk},
      {rows[2].id, 1, 6, 2, "2026-06-03", "2026-06-03 09:15:00.000", "new", bulk},
  };
  EXPECT_EQ(expected, Stored());
}

// Several elements make one change: all their item ids, and for every other
// member the last element that gives it.
TEST_F(ReservationsTest, ChangeSpreadOverElementsActsAsOne) {
  ASSERT_EQ(201, Post(Body(Element("1,2"))));
  auto rows = Stored();
  std::string change =
      R"({"reservations":[{"reservation_id":)" + std::to_string(rows[0].id) +
      R"(,"item_ids":[3],"user_id":2,"start_datetime":"2026-06-05T10:00:00+09:00",)"
      R"("end_datetime":"2026-06-05T11:00:00+09:00","reservation_desc":"first"},)"
      R"({"item_ids":[4],"user_id":1,"reservation_desc":"second"}]})";
  // Item ids from both elements give 3 and 4, one per row. The user and description come from the
  // second element; the times only from the first, which is the only one that gives them.
  EXPECT_EQ(204, Put(change));
  auto after = Stored();
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(3, after[0].item);
  EXPECT_EQ(4, after[1].item);
  EXPECT_EQ(1, after[1].user);
  EXPECT_EQ("second", after[1].desc);
  EXPECT_EQ("2026-06-05 10:00:00.000", after[1].start);
}

TEST_F(ReservationsTest, ChangeOfAReservationOfItsOwnKeepsTheLastItem) {
  ASSERT_EQ(201, Post(Body(Element("1"))));
  const int64_t id = Stored()[0].id;
  std::string change =
      R"({"reservations":[{"reservation_id":)" + std::to_string(id) +
      R"(,"item_ids":[5,6],"user_id":1,"start_datetime":"2026-06-01T10:00:00+09:00",)"
      R"("end_datetime":"2026-06-01T11:00:00+09:00"}]})";
  // Two items for a single reservation keep it as one row: the last item, 6, wins and the bulk
  // stays 0. A bulk, by contrast, must get exactly one item per row.
  EXPECT_EQ(204, Put(change));
  auto rows = Stored();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(6, rows[0].item);
  EXPECT_EQ(0, rows[0].bulk);
}

TEST_F(ReservationsTest, ChangeRefusalsChangeNothing) {
  ASSERT_EQ(201, Post(Body(Element("1,2,3"))));
  ASSERT_EQ(201, Post(Body(Element("4"))));
  const auto before = Stored();
  const std::string bulkId = std::to_string(before[0].id);
  const std::string ownId = std::to_string(before[3].id);
  auto change = [](const std::string& id, const std::string& items,
                   const std::string& rest = R"(,"user_id":1,"start_datetime":"2026-06-01",)"
                                             R"("end_datetime":"2026-06-01")") {
    // An empty id leaves the reservation_id member out. Any other id is pasted in raw, which lets
    // a case send it quoted as text.
    std::string idMember = id.empty() ? "" : R"("reservation_id":)" + id + ",";
    return R"({"reservations":[{)" + idMember + R"("item_ids":[)" + items + "]" + rest + "}]}";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string query = "?table_id=1";
  };
  // A bulk given the wrong number of items answers 500, not a 4xx, yet nothing is changed. The
  // reservation of its own is refused under table 2, and so is the bulk.
  const Case cases[] = {
      {"bulk given two items for three rows", change(bulkId, "5,6"), 500},
      {"bulk given four items", change(bulkId, "5,6,7,1"), 500},
      {"unknown reservation", change("9999", "5"), 404},
      {"reservation of another table", change(ownId, "5"), 404, "?table_id=2"},
      {"bulk on another table", change(bulkId, "5,6,7"), 404, "?table_id=2"},
      {"unknown item", change(ownId, "99"), 409},
      {"unknown user",
       change(ownId, "5",
              R"(,"user_id":99,"start_datetime":"2026-06-01",)"
              R"("end_datetime":"2026-06-01")"),
       409},
      // A change must name what it changes.
      {"no reservation_id", change("", "5"), 400},
      {"empty array", Body(""), 400},
      {"no user",
       change(ownId, "5", R"(,"start_datetime":"2026-06-01","end_datetime":"2026-06-01")"), 400},
      {"no end", change(ownId, "5", R"(,"user_id":1,"start_datetime":"2026-06-01")"), 400},
      {"reservation_id as text", change("\"" + ownId + "\"", "5"), 400},
      {"bad date", change(ownId, "5", R"(,"user_id":1,"start_datetime":"x","end_datetime":"x")"),
       400},
      {"no reservations member", R"({"reservation":[]})", 400},
      {"no table_id", change(ownId, "5"), 400, "?reservation_id=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Send("PUT", c.query, c.body);
    EXPECT_EQ(c.status, r.status) << r.body;
    EXPECT_EQ(before, Stored());
  }
}

// ---- cancel -------------------------------------------------------------------

TEST_F(ReservationsTest, CancelOfAnyMemberRemovesTheWholeBulk) {
  // Rows: 0 is item 1 alone; 1 to 3 are the bulk of items 2, 3 and 4 with bulk = rows[1].id; 4 is
  // item 5 alone.
  ASSERT_EQ(201, Post(Body(Element("1") + "," + Element("2,3,4") + "," + Element("5"))));
  auto rows = Stored();
  ASSERT_EQ(5u, rows.size());
  // The middle member, named with another table's id.
  EXPECT_EQ(204, Delete("?table_id=2&reservation_id=" + std::to_string(rows[2].id)));
  auto after = Stored();
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(rows[0], after[0]);
  EXPECT_EQ(rows[4], after[1]);
  // rows[1] went with its bulk, so naming it now finds nothing.
  EXPECT_EQ(404, Delete("?table_id=1&reservation_id=" + std::to_string(rows[1].id)));
}

TEST_F(ReservationsTest, CancelOfAReservationOfItsOwnNeedsItsTable) {
  ASSERT_EQ(201, Post(Body(Element("1"))));
  const std::string id = std::to_string(Stored()[0].id);
  EXPECT_EQ(404, Delete("?table_id=2&reservation_id=" + id));
  EXPECT_EQ(1u, Stored().size());
  HttpResponse r = Send("DELETE", "?table_id=1&reservation_id=" + id);
  EXPECT_EQ(204, r.status);
  // A cancel is marked no-store.
  EXPECT_EQ("no-store", r.Header("Cache-Control"));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(404, Delete("?table_id=1&reservation_id=" + id));
  // Missing either key answers 400, while a reservation_id that is no integer answers 500.
  EXPECT_EQ(400, Delete("?table_id=1"));
  EXPECT_EQ(400, Delete("?reservation_id=" + id));
  EXPECT_EQ(500, Delete("?table_id=1&reservation_id=x"));
}

// ---- stamps -------------------------------------------------------------------

// The listing shows user names, but its stamp follows only the reservations.
TEST_F(ReservationsTest, UserRenameKeepsTheListingsETag) {
  ASSERT_EQ(201, Post(Body(Element("1", 2))));
  const std::string query = "?table_id=1&start_datetime=2026-06-01&end_datetime=2026-06-02";
  HttpResponse first = Send("GET", query);
  ASSERT_EQ(200, first.status);
  const std::string etag = first.Header("ETag");

  // Changed through SQL, so only the Users table changes, not the reservations.
  Sql("UPDATE Users SET user_name = 'Hanako Y' WHERE user_id = 2");
  HttpResponse cached =
      Send("GET", query, {}, {{"Accept", "application/json"}, {"If-None-Match", etag}});
  EXPECT_EQ(304, cached.status);
  // A 304 carries no body.
  EXPECT_EQ("", cached.body);
  HttpResponse fresh = Send("GET", query);
  EXPECT_EQ(etag, fresh.Header("ETag"));
  EXPECT_EQ("Hanako Y", Parse(fresh.body)[0].userName);

  // A new booking changes the reservations and thus the tag, so the old If-None-Match now gets the
  // full listing.
  ASSERT_EQ(201, Post(Body(Element("2"))));
  HttpResponse changed =
      Send("GET", query, {}, {{"Accept", "application/json"}, {"If-None-Match", etag}});
  EXPECT_EQ(200, changed.status);
  EXPECT_NE(etag, changed.Header("ETag"));
}

// If-Modified-Since is not looked at: a date equal to the stamp still gets
// the listing.
TEST_F(ReservationsTest, IfModifiedSinceEqualToTheStampStillGetsTheListing) {
  ASSERT_EQ(201, Post(Body(Element("1"))));
  // Fixes the stamp at a known local time. In Tokyo time, 12:00 local is 03:00 UTC, which is what
  // HttpDate receives below.
  Sql("UPDATE LastModified SET modified = '2026-06-01 12:00:00.000' WHERE \"table\" = "
      "'Reservations'");
  const std::string date = HttpDate(LocalToUTC(EncodeDateTime({2026, 6, 1, 12, 0, 0, 0})));
  for (const char* q : {"?table_id=1&start_datetime=2026-06-01&end_datetime=2026-06-02",
                        "?last_uses=1&table_id=1&datetime=2026-06-02"}) {
    HttpResponse r =
        Send("GET", q, {}, {{"Accept", "application/json"}, {"If-Modified-Since", date}});
    // Both listing forms still answer 200 with the row, though the date equals the stamp.
    EXPECT_EQ(200, r.status) << q;
    EXPECT_EQ(1u, Parse(r.body).size()) << q;
    EXPECT_FALSE(r.HasHeader("Last-Modified")) << q;
    // The ETag still answers 304.
    HttpResponse again =
        Send("GET", q, {}, {{"Accept", "application/json"}, {"If-None-Match", r.Header("ETag")}});
    EXPECT_EQ(304, again.status) << q;
  }
}

}  // namespace
}  // namespace kavreno
