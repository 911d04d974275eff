// /v0/attendance over HTTP against a real server in a fresh folder. Besides
// the seed user 1 and board 1, the fixture adds users 2 and 3 and board 2,
// which is listed after board 1; nobody is on a board yet.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "store/DataBase.h"
#include "support/JSONListing.h"
#include "support/ResourceTest.h"
#include "web/Digest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;
using test::ListingColumn;
using test::ListingRows;
using test::TMembers;
using Strings = std::vector<std::string>;

using test::kAcceptJSON;
using test::kJSONBody;

std::string Rows(const std::string& elements) {
  return R"({"attendance":[)" + elements + "]}";
}
std::string Place(int user, int board) {
  return R"({"user_id":)" + std::to_string(user) + R"(,"board_id":)" + std::to_string(board) + "}";
}

class AttendanceTest : public test::ResourceTest {
 protected:
  AttendanceTest() : ResourceTest("attendance") {}
  void SetUp() override {
    Sql("INSERT INTO Users(user_account, user_name, user_prefix, user_ruby, user_suffix) VALUES "
        "('hanako', 'Hanako', '[', 'hanako', ']'), ('taro', 'Taro', NULL, NULL, NULL);"
        "INSERT INTO Inoutboards(board_name) VALUES ('Second');");
  }

  // "user@board" per row, in listing order.
  Strings Places(const std::string& query = "") {
    const std::vector<TMembers> rows = Listing(query);
    const Strings users = ListingColumn(rows, "user_id"), boards = ListingColumn(rows, "board_id");
    Strings places;
    for (size_t i = 0; i < rows.size(); ++i) places.push_back(users[i] + "@" + boards[i]);
    return places;
  }
  // The rows without their last member, "since", after checking that it says
  // when the row was placed: ISO 8601 with milliseconds and the local offset.
  static std::vector<TMembers> WithoutSince(std::vector<TMembers> rows) {
    for (TMembers& row : rows) {
      if (row.empty() || row.back().first != "since") {
        ADD_FAILURE() << "a row without since";
        continue;
      }
      EXPECT_TRUE(std::regex_match(row.back().second,
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+09:00)")))
          << row.back().second;
      row.pop_back();
    }
    return rows;
  }
  int Post(const std::string& elements) {
    return Send("POST", "/v0/attendance", Rows(elements)).status;
  }
  int Put(const std::string& elements) {
    return Send("PUT", "/v0/attendance", Rows(elements)).status;
  }
  int Reorder(const std::string& ids) {
    return Send("PUT", "/v0/attendance/order", R"({"attendance":)" + ids + "}").status;
  }
  // Puts the two stamps the listing follows in the past, so that any later
  // change moves them.
  void AgeStamps() {
    Sql(R"(UPDATE LastModified SET modified = '2024-03-01 09:30:00.000' )"
        R"(WHERE "table" IN ('Attendance', 'Users'))");
  }
  HttpHeaders IfNoneMatch(const std::string& etag) {
    return {{"Accept", "application/json"}, {"If-None-Match", etag}};
  }
};

TEST_F(AttendanceTest, PlacingAUserListsTheRowWithTheUsersName) {
  const HttpResponse empty = Get();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(ListingRows(empty.body, "attendance"), std::vector<TMembers>{});

  const HttpResponse post = Send("POST", "/v0/attendance", Rows(Place(2, 1)));
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, "{}");

  const TMembers row = {{"user_id", "2"},        {"board_id", "1"},       {"clock_status", "0"},
                        {"whereabouts", ""},     {"description", ""},     {"user_prefix", "["},
                        {"user_name", "Hanako"}, {"user_ruby", "hanako"}, {"user_suffix", "]"}};
  TMembers withDisable = row;
  withDisable.emplace_back("disable", "0");
  const HttpResponse listing = Get();
  EXPECT_EQ(listing.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(WithoutSince(ListingRows(listing.body, "attendance")), std::vector<TMembers>{row});
  EXPECT_EQ(WithoutSince(Listing("?with_disable=1")), std::vector<TMembers>{withDisable});
  EXPECT_EQ(WithoutSince(Listing("?user_id=2")), std::vector<TMembers>{withDisable});
  EXPECT_EQ(Listing("?user_id=3"), std::vector<TMembers>{});
}

TEST_F(AttendanceTest, MovingKeepsTheStatusAndListsBoardByBoard) {
  ASSERT_EQ(Post(Place(1, 1)), 201);
  ASSERT_EQ(Put(R"({"user_id":1,"clock_status":1,"whereabouts":"🏠在宅勤務","description":"pm"})"),
            204);

  EXPECT_EQ(Post(Place(1, 2)), 201);
  const std::vector<TMembers> rows = Listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(TMembers(rows[0].begin(), rows[0].begin() + 5), (TMembers{{"user_id", "1"},
                                                                      {"board_id", "2"},
                                                                      {"clock_status", "1"},
                                                                      {"whereabouts", "🏠在宅勤務"},
                                                                      {"description", "pm"}}));

  // Boards are listed in their display order, the seed board first.
  ASSERT_EQ(Post(Place(3, 1)), 201);
  EXPECT_EQ(Places(), (Strings{"3@1", "1@2"}));
  ASSERT_EQ(Send("PUT", "/v0/inoutboards/order", R"({"inoutboards":[2,1]})").status, 204);
  EXPECT_EQ(Places(), (Strings{"1@2", "3@1"}));
}

// The first rows of a board get no position, and reordering rows without one
// hands out 0 to all of them; posting a user to the board they are on gives
// them the place after the board's other numbered rows.
TEST_F(AttendanceTest, OrderWithinABoard) {
  ASSERT_EQ(Post(Place(1, 1) + "," + Place(2, 1) + "," + Place(3, 1)), 201);
  ASSERT_EQ(Reorder("[1,2,3]"), 204);
  for (int user : {1, 2, 3}) ASSERT_EQ(Post(Place(user, 1)), 201);
  EXPECT_EQ(Places(), (Strings{"1@1", "2@1", "3@1"}));

  EXPECT_EQ(Post(Place(1, 1)), 201);
  EXPECT_EQ(Places(), (Strings{"2@1", "3@1", "1@1"}));

  const HttpResponse reorder = Send("PUT", "/v0/attendance/order", R"({"attendance":[3,1,2]})");
  EXPECT_EQ(reorder.status, 204);
  EXPECT_EQ(reorder.body, "");
  EXPECT_EQ(Places(), (Strings{"3@1", "1@1", "2@1"}));

  // A partial list reorders among the positions its users hold.
  EXPECT_EQ(Reorder("[2,3]"), 204);
  EXPECT_EQ(Places(), (Strings{"2@1", "1@1", "3@1"}));

  for (const char* ids : {"[2]", "[]"}) EXPECT_EQ(Reorder(ids), 400) << ids;
  Sql("INSERT INTO Users(user_account, user_name) VALUES ('off', 'Off');");
  for (const char* ids : {"[2,4]", "[2,99]", "[2,1,2]"}) EXPECT_EQ(Reorder(ids), 500) << ids;
  EXPECT_EQ(Places(), (Strings{"2@1", "1@1", "3@1"}));
}

TEST_F(AttendanceTest, PutOverwritesTheThreeStatusColumns) {
  ASSERT_EQ(Post(Place(1, 1) + "," + Place(2, 2)), 201);
  ASSERT_EQ(
      Put(R"({"user_id":1,"clock_status":1,"whereabouts":"🧳出張","description":"Osaka"})"),
      204);
  auto statusOf = [this](int user) {
    const std::vector<TMembers> rows = Listing("?user_id=" + std::to_string(user));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? TMembers{} : TMembers(rows[0].begin() + 1, rows[0].begin() + 5);
  };
  const TMembers before = statusOf(1);

  const struct {
    std::string elements;
    int status;
  } refused[] = {
      {R"({"user_id":1,"whereabouts":"🏭工場","description":""})", 409},
      {R"({"user_id":1,"clock_status":2},{"user_id":2,"whereabouts":"x"})", 409},
      {R"({"user_id":3,"clock_status":2})", 404},
      {R"({"user_id":1,"clock_status":"abc"})", 500},
      {R"({"user_id":"abc","clock_status":2})", 500},
      {"", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.elements);
    EXPECT_EQ(Put(c.elements), c.status);
    EXPECT_EQ(statusOf(1), before);
  }
  EXPECT_EQ(Send("PUT", "/v0/attendance", Rows(R"({"user_id":1,"clock_status":2})"), {}).status,
            415);

  // Members missing from a row write null; a row for a user on no board is
  // passed over.
  EXPECT_EQ(Put(R"({"USER_ID":1,"Clock_Status":0},{"user_id":3,"clock_status":1})"), 204);
  EXPECT_EQ(statusOf(1), (TMembers{{"board_id", "1"},
                                   {"clock_status", "0"},
                                   {"whereabouts", "null"},
                                   {"description", "null"}}));
  EXPECT_EQ(
      statusOf(2),
      (TMembers{
          {"board_id", "2"}, {"clock_status", "0"}, {"whereabouts", ""}, {"description", ""}}));
}

TEST_F(AttendanceTest, DisabledUsersAndBoardsLeaveThePlainListings) {
  ASSERT_EQ(Post(Place(1, 1) + "," + Place(2, 2) + "," + Place(3, 2)), 201);
  // A row without a board is in no listing.
  Sql("INSERT INTO Users(user_account, user_name) VALUES ('nowhere', 'Nowhere');"
      "INSERT INTO Attendance(user_id) VALUES (4);"
      "UPDATE Attendance SET view_no = user_id;");
  AgeStamps();
  const std::string etag = Get().Header("ETag");

  // The listing shows users' names, so a change of a user moves its stamp.
  Sql("UPDATE Users SET disable = 1 WHERE user_id = 3;");
  const HttpResponse afterUser = Get("", IfNoneMatch(etag));
  EXPECT_EQ(afterUser.status, 200);
  EXPECT_EQ(ListingColumn(ListingRows(afterUser.body, "attendance"), "user_id"),
            (Strings{"1", "2"}));
  EXPECT_EQ(ListingColumn(Listing("?with_disable=1"), "disable"), (Strings{"0", "0", "1"}));
  EXPECT_EQ(Listing("?user_id=3"), std::vector<TMembers>{});

  // Changes of boards do not move it: the listing changes under the same ETag.
  AgeStamps();
  const std::string agedTag = Get().Header("ETag");
  ASSERT_EQ(Send("PUT", "/v0/inoutboards",
                 R"({"inoutboards":[{"board_id":2,"board_name":"Second","disable":1}]})")
                .status,
            204);
  EXPECT_EQ(Get("", IfNoneMatch(agedTag)).status, 304);
  EXPECT_EQ(Places(), Strings{"1@1"});
  EXPECT_EQ(Places("?with_disable=1"), (Strings{"1@1", "2@2", "3@2"}));
  EXPECT_EQ(Listing("?user_id=2"), std::vector<TMembers>{});
  // The rows themselves are untouched.
  ASSERT_EQ(Send("PUT", "/v0/inoutboards",
                 R"({"inoutboards":[{"board_id":2,"board_name":"Second","disable":0}]})")
                .status,
            204);
  EXPECT_EQ(Places(), (Strings{"1@1", "2@2"}));
}

TEST_F(AttendanceTest, GetChoosesTheLookupFirst) {
  ASSERT_EQ(Post(Place(2, 1)), 201);
  TDataBaseModule data(server.StoreOptions());
  auto etagOf = [&](const std::string& query) {
    return SHA256Hex(query + StampText(data.AttendanceLastModified()));
  };
  const struct {
    std::string query;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"?user_id=2&with_disable=0", kAcceptJSON, 200},
      {"?with_disable=1&user_id=9", kAcceptJSON, 200},
      {"?with_disable=0", kAcceptJSON, 400},
      {"?user_id=2", {{"Accept", "*/*"}}, 415},
      {"?user_id=abc", kAcceptJSON, 500},
      {"?with_disable=abc", kAcceptJSON, 500},
      // The lookup's key is converted after the conditional check,
      // with_disable before it.
      {"?user_id=abc", IfNoneMatch(etagOf("user_id=abc")), 304},
      {"?with_disable=abc", IfNoneMatch(etagOf("with_disable=abc")), 500},
      {"?with_disable=1", IfNoneMatch(etagOf("with_disable=1")), 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Get(c.query, c.headers).status, c.status);
  }
  EXPECT_EQ(ListingColumn(Listing("?user_id=2&with_disable=0"), "user_id"), Strings{"2"});
}

TEST_F(AttendanceTest, PostAndDeleteRefusals) {
  ASSERT_EQ(Post(Place(2, 1)), 201);
  const struct {
    std::string elements;
    int status;
  } posts[] = {
      {Place(9, 1), 409},
      {Place(3, 9), 409},
      {Place(3, 1) + "," + Place(1, 9), 409},  // the first row is not kept either
      {"", 400},
  };
  for (const auto& c : posts) {
    SCOPED_TRACE(c.elements);
    EXPECT_EQ(Post(c.elements), c.status);
  }
  EXPECT_EQ(Send("POST", "/v0/attendance", R"({"users":[{"user_id":3,"board_id":1}]})").status,
            400);
  EXPECT_EQ(
      Send("POST", "/v0/attendance", Rows(Place(3, 1)), {{"Content-Type", "text/plain"}}).status,
      415);
  EXPECT_EQ(Places("?with_disable=1"), Strings{"2@1"});

  const struct {
    const char* target;
    int status;
  } deletes[] = {
      {"/v0/attendance?user_id=3", 404},
      {"/v0/attendance", 400},
      {"/v0/attendance?board_id=1", 400},
      {"/v0/attendance?user_id=x", 500},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Send("DELETE", c.target, "", {}).status, c.status);
  }
  EXPECT_EQ(Places(), Strings{"2@1"});
}

TEST_F(AttendanceTest, AUserOnABoardIsDeletedOnlyAfterLeavingIt) {
  ASSERT_EQ(Post(Place(2, 1)), 201);
  ASSERT_EQ(Put(R"({"user_id":2,"clock_status":1,"whereabouts":"⌛休憩","description":"x"})"), 204);
  EXPECT_EQ(Send("DELETE", "/v0/users?user_id=2", "", {}).status, 409);

  const HttpResponse off = Send("DELETE", "/v0/attendance?user_id=2", "", {});
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(off.body, "");
  EXPECT_EQ(Listing("?with_disable=1"), std::vector<TMembers>{});
  EXPECT_EQ(Send("DELETE", "/v0/attendance?user_id=2", "", {}).status, 404);

  // Placed again, the user starts afresh.
  ASSERT_EQ(Post(Place(2, 1)), 201);
  const std::vector<TMembers> rows = Listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ListingColumn(rows, "clock_status"), Strings{"0"});
  EXPECT_EQ(ListingColumn(rows, "whereabouts"), Strings{""});
  ASSERT_EQ(Send("DELETE", "/v0/attendance?user_id=2", "", {}).status, 204);
  EXPECT_EQ(Send("DELETE", "/v0/users?user_id=2", "", {}).status, 204);
}

}  // namespace
}  // namespace kavreno
