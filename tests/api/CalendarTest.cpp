// /v0/calendar over HTTP against a real server in a fresh folder. The seed
// database holds 55 special days of type "sh", among them 2024-01-01,
// 2024-01-08, 2024-04-29, 2024-05-03 and 2024-05-06.

#include <gtest/gtest.h>

#include <string>

#include "store/SQLite.h"
#include "support/ResourceTest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

using test::kAcceptJSON;
using test::kJSONBody;

const char* const kTokyo = "Asia/Tokyo";
const char* const kNewYork = "America/New_York";

// April and May 2024 of the seed database.
const char* const kSeedAprilMay =
    R"([{"date":"2024-04-29","type":"sh"},{"date":"2024-05-03","type":"sh"},)"
    R"({"date":"2024-05-06","type":"sh"}])";

class CalendarTest : public test::ResourceTest {
 protected:
  CalendarTest() : ResourceTest("calendar", {}, 300) {}
  HttpResponse Put(const std::string& query, const std::string& body,
                   const HttpHeaders& headers = kJSONBody) {
    return Send("PUT", query, body, headers);
  }

  // The "calendar" array of a 200 answer as compact JSON; records a failure
  // otherwise.
  std::string Days(const std::string& start, const std::string& end) {
    return ListingText("?start_date=" + start + "&end_date=" + end);
  }
  std::string AprilMay() { return Days("2024-04-01", "2024-05-31"); }
};

TEST_F(CalendarTest, GetListsTheDaysOfTheRangeBothEndsIncluded) {
  const HttpResponse r = Get("?start_date=2024-01-01&end_date=2024-01-31");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("ETag").size(), 64u);
  EXPECT_FALSE(r.Header("Last-Modified").empty());

  const struct {
    const char* start;
    const char* end;
    const char* days;
  } cases[] = {
      {"2024-01-01", "2024-01-31",
       R"([{"date":"2024-01-01","type":"sh"},{"date":"2024-01-08","type":"sh"}])"},
      {"2024-01-01", "2024-01-08",
       R"([{"date":"2024-01-01","type":"sh"},{"date":"2024-01-08","type":"sh"}])"},
      {"2024-01-02", "2024-01-07", "[]"},
      {"2024-01-08", "2024-01-01", "[]"},
      {"2025-11-24", "2099-12-31", R"([{"date":"2025-11-24","type":"sh"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ".." + c.end);
    EXPECT_EQ(Days(c.start, c.end), c.days);
  }
}

TEST_F(CalendarTest, RefusedRequests) {
  const struct {
    const char* method;
    const char* query;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"GET", "?start_date=2024-01-01", kAcceptJSON, 400},
      {"GET", "?end_date=2024-01-31", kAcceptJSON, 400},
      {"GET", "", kAcceptJSON, 400},
      {"GET", "?start_date=2024-01-01&end_date=2024-01-31", {{"Accept", "*/*"}}, 415},
      {"GET", "?start_date=2024-01-01", {{"Accept", "text/html"}}, 415},
      {"GET", "?start_date=abc&end_date=2024-01-31", kAcceptJSON, 500},
      {"GET", "?start_date=2024-01-01&end_date=2024-02-30", kAcceptJSON, 500},
      {"GET", "?start_date=2024-01-01&end_date=", kAcceptJSON, 500},
      {"PUT", "?start_date=2024-05-01", kJSONBody, 400},
      {"PUT", "?end_date=2024-05-31", kJSONBody, 400},
      {"PUT", "?start_date=2024-05-01&end_date=2024-05-31", {{"Content-Type", "text/plain"}}, 415},
      {"PUT", "?start_date=2024-05-01&end_date=31.5.2024", kJSONBody, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    const HttpResponse r =
        c.method == std::string("GET")
            ? Get(c.query, c.headers)
            : Put(c.query, R"({"calendar":[{"date":"2024-05-10","type":"sh"}]})", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"),
              c.status == 500 ? "text/html; charset=utf-8" : "application/problem+json");
  }
  EXPECT_EQ(test::JSONMembers(Get("?start_date=2024-01-01").body)[1],
            (std::pair<std::string, std::string>("Detail", "Check the URI resource, query..")));
  EXPECT_EQ(AprilMay(), kSeedAprilMay);
}

TEST_F(CalendarTest, PutReplacesTheRange) {
  const std::string etag = Get("?start_date=2024-01-01&end_date=2024-01-31").Header("ETag");

  const HttpResponse r = Put("?start_date=2024-05-01&end_date=2024-05-31",
                             R"({"Calendar":[{"date":"2024-05-03","type":"sh"},)"
                             R"({"date":"2024-05-04T00:00:00+09:00","type":"sh"},)"
                             R"({"type":7,"date":"2024-05-20","other":1},)"
                             R"({"date":"2024-05-21"},)"
                             R"({"date":"2024-05-22","type":"a","type":"b"},)"
                             R"({"date":"2024-06-30","type":"sh"}]})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));

  // 6 May is gone; a day outside the range is inserted as well; a missing
  // type reads as "", a number as its text, a repeated member by its last.
  EXPECT_EQ(Days("2024-04-01", "2024-06-30"),
            R"([{"date":"2024-04-29","type":"sh"},{"date":"2024-05-03","type":"sh"},)"
            R"({"date":"2024-05-04","type":"sh"},{"date":"2024-05-20","type":"7"},)"
            R"({"date":"2024-05-21","type":""},{"date":"2024-05-22","type":"b"},)"
            R"({"date":"2024-06-30","type":"sh"}])");

  // Every calendar listing has a new ETag.
  const HttpResponse after = Get("?start_date=2024-01-01&end_date=2024-01-31",
                                 {{"Accept", "application/json"}, {"If-None-Match", etag}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), etag);
}

// An empty array deletes the range's days, the last one too, and nothing
// outside the range.
TEST_F(CalendarTest, PutWithAnEmptyArrayClearsTheRange) {
  EXPECT_EQ(Put("?start_date=2024-05-03&end_date=2024-05-03", R"({"calendar":[]})").status, 204);
  EXPECT_EQ(AprilMay(), R"([{"date":"2024-04-29","type":"sh"},{"date":"2024-05-06","type":"sh"}])");
  EXPECT_EQ(Put("?start_date=2024-04-01&end_date=2024-05-31", R"({"calendar":[]})").status, 204);
  EXPECT_EQ(AprilMay(), "[]");
  EXPECT_EQ(Days("2024-01-01", "2024-01-01"), R"([{"date":"2024-01-01","type":"sh"}])");
}

TEST_F(CalendarTest, RefusedPutChangesNothing) {
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({})", 400},
      {R"({"days":[{"date":"2024-05-10"}]})", 400},
      {R"({"calendar":{"date":"2024-05-10"}})", 400},
      {R"({"calendar":[{"date":"2024-05-10"},5]})", 400},
      {R"({"calendar":[{"date":"2024-05-10"},{"date":"10 May 2024"}]})", 400},
      {R"({"calendar":[{"date":"2024-05-10"},{"date":"2024-05-32"}]})", 400},
      {R"({"calendar":[{"date":"2024-05-10"},{"date":20240510}]})", 400},
      {R"({"calendar":[{"date":"2024-05-10","type":{"name":"sh"}}]})", 400},
      {"", 400},
      {"calendar", 500},  // not JSON before the array
      // The range is deleted before the inserts fail: all of it rolls back.
      {R"({"calendar":[{"date":"2024-05-10"},{"Date":"2024-05-11","type":"sh"}]})", 409},
      {R"({"calendar":[{"date":"2024-05-10"},{"date":"2024-04-29"}]})", 409},
      {R"({"calendar":[{"date":"2024-05-10"},{"date":"2024-05-10"}]})", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Put("?start_date=2024-05-01&end_date=2024-05-31", c.body).status, c.status);
    EXPECT_EQ(AprilMay(), kSeedAprilMay);
  }
}

TEST_F(CalendarTest, PutWhileTheDatabaseIsHeldAnswers503AndChangesNothing) {
  {
    TConnection holder(server.StoreOptions());
    holder.Exec("BEGIN IMMEDIATE");
    EXPECT_EQ(Put("?start_date=2024-05-01&end_date=2024-05-31",
                  R"({"calendar":[{"date":"2024-05-10","type":"sh"}]})")
                  .status,
              503);
  }
  EXPECT_EQ(AprilMay(), kSeedAprilMay);
}

// A bare date names that local date in every zone; a date-time names the
// local date of its instant.
TEST_F(CalendarTest, DatesAreLocalDatesInEveryZone) {
  const struct {
    const char* zone;
    const char* date;    // in the body
    const char* stored;  // the special day that results
  } bodies[] = {
      {kTokyo, "2024-05-03", "2024-05-03"},
      {kNewYork, "2024-05-03", "2024-05-03"},
      {kTokyo, "2024-05-04T00:00:00+09:00", "2024-05-04"},
      {kNewYork, "2024-05-04T00:00:00+09:00", "2024-05-03"},
      {kNewYork, "2024-05-04T02:00:00Z", "2024-05-03"},
      {kNewYork, "2024-05-04T02:00:00", "2024-05-03"},  // no zone: UTC
      {kTokyo, "2024-05-04T20:00:00Z", "2024-05-05"},
      {kNewYork, "2024-05-04T23:30:00-04:00", "2024-05-04"},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    test::ScopedTZ zone(c.zone);
    ASSERT_EQ(Put("?start_date=2024-05-01&end_date=2024-05-31",
                  std::string(R"({"calendar":[{"date":")") + c.date + R"(","type":"x"}]})")
                  .status,
              204);
    const std::string day = std::string(R"([{"date":")") + c.stored + R"(","type":"x"}])";
    EXPECT_EQ(Days("2024-05-01", "2024-05-31"), day);
    EXPECT_EQ(Days(c.stored, c.stored), day);
  }
}

TEST_F(CalendarTest, RangeBoundsAreLocalDatesInEveryZone) {
  const struct {
    const char* zone;
    const char* start;
    const char* end;
    const char* days;
  } cases[] = {
      {kTokyo, "2024-05-03", "2024-05-03", R"([{"date":"2024-05-03","type":"sh"}])"},
      {kNewYork, "2024-05-03", "2024-05-03", R"([{"date":"2024-05-03","type":"sh"}])"},
      {kNewYork, "2024-05-06", "2024-05-06", R"([{"date":"2024-05-06","type":"sh"}])"},
      {kTokyo, "2024-05-04T02:00:00Z", "2024-05-06", R"([{"date":"2024-05-06","type":"sh"}])"},
      {kNewYork, "2024-05-04T02:00:00Z", "2024-05-06",
       R"([{"date":"2024-05-03","type":"sh"},{"date":"2024-05-06","type":"sh"}])"},
      {kNewYork, "2024-05-01", "2024-05-06T03:00:00Z", R"([{"date":"2024-05-03","type":"sh"}])"},
      {kTokyo, "2024-05-01", "2024-05-05T15:00:00Z",
       R"([{"date":"2024-05-03","type":"sh"},)"
       R"({"date":"2024-05-06","type":"sh"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.start + ".." + c.end);
    test::ScopedTZ zone(c.zone);
    EXPECT_EQ(Days(c.start, c.end), c.days);
  }

  // The bounds of a change are local dates too: in New York, 3 May to 3 May
  // replaces 3 May and leaves 2 May alone.
  test::ScopedTZ zone(kNewYork);
  Sql("INSERT INTO Calendar(calendar_date, calendar_type) VALUES('2024-05-02', 'sh')");
  ASSERT_EQ(Put("?start_date=2024-05-03&end_date=2024-05-03",
                R"({"calendar":[{"date":"2024-05-03","type":"new"}]})")
                .status,
            204);
  EXPECT_EQ(Days("2024-05-01", "2024-05-05"),
            R"([{"date":"2024-05-02","type":"sh"},{"date":"2024-05-03","type":"new"}])");
}

}  // namespace
}  // namespace kavreno
