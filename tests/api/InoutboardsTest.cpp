// /v0/inoutboards over HTTP against a real server in a fresh folder. The seed
// database holds one board, 1 "グループ", whose display position is empty.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/JSONListing.h"
#include "support/ResourceTest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;
using test::ListingColumn;
using test::ListingRows;
using test::TMembers;
using Strings = std::vector<std::string>;

using test::Detail;
using test::kAcceptJSON;
using test::kJSONBody;

class InoutboardsTest : public test::ResourceTest {
 protected:
  InoutboardsTest() : ResourceTest("inoutboards") {}
  Strings Names(const std::string& query = "") {
    return ListingColumn(Listing(query), "board_name");
  }
};

TEST_F(InoutboardsTest, NewDatabaseListsTheSeedBoard) {
  const HttpResponse r = Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("ETag").size(), 64u);
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  EXPECT_EQ(ListingRows(r.body, "inoutboards"),
            (std::vector<TMembers>{{{"board_id", "1"}, {"board_name", "グループ"}}}));

  const HttpResponse all = Get("?with_disable=1");
  EXPECT_EQ(
      ListingRows(all.body, "inoutboards"),
      (std::vector<TMembers>{{{"board_id", "1"}, {"board_name", "グループ"}, {"disable", "0"}}}));
  EXPECT_NE(all.Header("ETag"), r.Header("ETag"));
}

TEST_F(InoutboardsTest, NewBoardsFollowTheSeedBoardUntilReordered) {
  // One request, several rows; a name is text whatever its JSON type.
  const HttpResponse post =
      Send("POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"A"},{"board_name":7}]})");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(Listing(), (std::vector<TMembers>{{{"board_id", "1"}, {"board_name", "グループ"}},
                                              {{"board_id", "2"}, {"board_name", "A"}},
                                              {{"board_id", "3"}, {"board_name", "7"}}}));

  // The seed board's empty position sorts first and is handed out as 0.
  const struct {
    const char* path;
    const char* ids;
    Strings names;
  } steps[] = {
      {"/v0/inoutboards/order", "[3,1]", {"7", "A", "グループ"}},
      {"/v0/Inoutboards/order", "[1,3]", {"グループ", "A", "7"}},
      {"/v0/INOUTBOARDS/ORDER", "[3,2,1]", {"7", "A", "グループ"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    const HttpResponse r = Send("PUT", s.path, std::string(R"({"inoutboards":)") + s.ids + "}");
    EXPECT_EQ(r.status, 204);
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Names(), s.names);
  }
}

TEST_F(InoutboardsTest, DisabledBoardsLeaveOnlyThePlainListing) {
  ASSERT_EQ(Send("POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"A"}]})").status, 201);
  const HttpResponse put = Send(
      "PUT", "/v0/inoutboards",
      R"({"inoutboards":[{"board_id":1,"board_name":"グループ","disable":1},{"board_id":9,"board_name":"x","disable":0}]})");
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(Names(), Strings{"A"});
  EXPECT_EQ(ListingColumn(Listing("?with_disable=1"), "disable"), (Strings{"1", "0"}));

  ASSERT_EQ(Send("PUT", "/v0/inoutboards",
                 R"({"inoutboards":[{"board_id":2,"board_name":"A","disable":true}]})")
                .status,
            204);
  EXPECT_EQ(Listing(), std::vector<TMembers>{});
  EXPECT_EQ(Names("?with_disable=1"), (Strings{"グループ", "A"}));
}

TEST_F(InoutboardsTest, ListingsFollowTheBoardsStampOnly) {
  Sql(R"(UPDATE LastModified SET modified = '2024-03-01 09:30:00.000' WHERE "table" = 'Inoutboards')");
  const HttpResponse first = Get();
  EXPECT_EQ(first.Header("Last-Modified"), "Fri, 01 Mar 2024 00:30:00 GMT");
  const HttpHeaders conditional = {{"Accept", "application/json"},
                                   {"If-None-Match", first.Header("ETag")}};

  // Other tables' changes leave the boards' stamp alone.
  Sql("INSERT INTO Users(user_account, user_name) VALUES ('u2', 'U2');"
      "INSERT INTO Attendance(user_id, board_id) VALUES (2, 1);"
      "UPDATE Whereabouts SET optGroup = 3;");
  const HttpResponse same = Get("", conditional);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");

  ASSERT_EQ(Send("POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"A"}]})").status, 201);
  const HttpResponse changed = Get("", conditional);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), first.Header("ETag"));
  EXPECT_EQ(ListingColumn(ListingRows(changed.body, "inoutboards"), "board_name"),
            (Strings{"グループ", "A"}));
}

TEST_F(InoutboardsTest, GetRefusals) {
  const struct {
    const char* query;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"?with_disable=0", kAcceptJSON, 400},
      {"?with_disable=2", kAcceptJSON, 400},
      {"?with_disable=1", {{"Accept", "*/*"}}, 415},
      {"?with_disable=0", {{"Accept", "text/html"}}, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = Get(c.query, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_FALSE(r.HasHeader("ETag"));
  }
  // A value that is no integer is converted before the conditional check.
  for (const char* query : {"?with_disable=abc", "?with_disable="}) {
    SCOPED_TRACE(query);
    const HttpResponse r = Get(query);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(InoutboardsTest, WriteRefusalsChangeNothing) {
  ASSERT_EQ(Send("POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"A"}]})").status, 201);
  const struct {
    const char* method;
    const char* target;
    std::string body;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"POST", "/v0/inoutboards", R"({"inoutboards":[]})", kJSONBody, 400},
      {"POST", "/v0/inoutboards", R"({"boards":[{"board_name":"B"}]})", kJSONBody, 400},
      // The row before the clash is not kept either.
      {"POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"B"},{"board_name":"A"}]})",
       kJSONBody, 409},
      {"POST", "/v0/inoutboards", R"({"inoutboards":[{"name":"B"}]})", kJSONBody, 409},
      {"POST",
       "/v0/inoutboards",
       R"({"inoutboards":[{"board_name":"B"}]})",
       {{"Content-Type", "text/plain"}},
       415},
      {"PUT", "/v0/inoutboards", R"({"inoutboards":[{"board_id":9,"board_name":"B","disable":0}]})",
       kJSONBody, 404},
      {"PUT", "/v0/inoutboards",
       R"({"inoutboards":[{"board_id":2,"board_name":"グループ","disable":0}]})", kJSONBody, 409},
      {"PUT", "/v0/inoutboards", R"({"inoutboards":[{"board_id":2,"board_name":"B"}]})", kJSONBody,
       409},
      {"PUT", "/v0/inoutboards/order", R"({"inoutboards":[2]})", kJSONBody, 400},
      {"PUT", "/v0/inoutboards/order", R"({"inoutboards":[2,9]})", kJSONBody, 500},
      {"PUT", "/v0/inoutboards/order", R"({"inoutboards":[2,1,2]})", kJSONBody, 500},
      {"PUT", "/v0/inoutboards/order", R"({"inoutboards":[2,1]})", {}, 415},
      {"DELETE", "/v0/inoutboards", "", {}, 400},
      {"DELETE", "/v0/inoutboards?whereabouts_id=2", "", {}, 400},
      {"DELETE", "/v0/inoutboards?board_id=9", "", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const HttpResponse r = Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  }
  EXPECT_EQ(
      Listing("?with_disable=1"),
      (std::vector<TMembers>{{{"board_id", "1"}, {"board_name", "グループ"}, {"disable", "0"}},
                             {{"board_id", "2"}, {"board_name", "A"}, {"disable", "0"}}}));

  const HttpResponse notInteger = Send("DELETE", "/v0/inoutboards?board_id=abc", "", {});
  EXPECT_EQ(notInteger.status, 500);
  EXPECT_EQ(notInteger.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(InoutboardsTest, BoardWithUsersCannotBeDeleted) {
  Sql("INSERT INTO Attendance(user_id, board_id) VALUES (1, 1);");
  const HttpResponse refused = Send("DELETE", "/v0/inoutboards?board_id=1", "", {});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Detail(refused.body), "Check the database restrictions.");
  EXPECT_EQ(Names(), Strings{"グループ"});

  ASSERT_EQ(Send("DELETE", "/v0/attendance?user_id=1", "", {}).status, 204);
  const HttpResponse deleted = Send("DELETE", "/v0/inoutboards?board_id=1", "", {});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Listing(), std::vector<TMembers>{});
}

}  // namespace
}  // namespace kavreno
