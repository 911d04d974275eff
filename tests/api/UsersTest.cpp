// /v0/users and /v0/users/order over HTTP against a real server in a fresh
// folder. The seed database holds user 1 ("superadmin"), reservation table 1
// and its item 1.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "store/DataBase.h"
#include "store/SQLite.h"
#include "support/HttpClient.h"
#include "support/JSONListing.h"
#include "support/ResourceTest.h"
#include "web/Endpoint.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;
using test::ListingColumn;
using test::ListingRows;

const char* const kSeedUser =
    R"({"user_id":1,"user_account":"superadmin","user_prefix":null,"user_name":"システム",)"
    R"("user_ruby":null,"user_suffix":null,"user_desc":"初期ユーザー","user_series":"立上"})";

using Ids = std::vector<std::string>;

class UsersTest : public test::ResourceTest {
 protected:
  UsersTest() : ResourceTest("users") {}

  Ids ListedIds(const std::string& query = "") { return ListingColumn(Listing(query), "user_id"); }

  // Every stored user, disabled ones included, with every column the API
  // writes, in display order.
  std::string Everything() { return ListingText("?with_disable=1"); }

  // Adds users 2 "alice" and 3 "bob"; bob is disabled.
  void AddAliceAndBob() {
    ASSERT_EQ(Send("POST", "",
                   R"({"users":[{"user_account":"alice","user_name":"Alice"},)"
                   R"({"user_account":"bob","user_name":"Bob"}]})")
                  .status,
              201);
    ASSERT_EQ(
        Send("PUT", "",
             R"({"users":[{"user_id":3,"user_account":"bob","user_name":"Bob","disable":1}]})")
            .status,
        204);
  }
};

TEST_F(UsersTest, NewDatabaseListsTheInitialUser) {
  const HttpResponse r = Send("GET", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("ETag").size(), 64u);
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  EXPECT_EQ(ListingText(), std::string("[") + kSeedUser + "]");

  // Only the listing with disabled rows carries "disable", after the others.
  const auto rows = ListingRows(Send("GET", "?with_disable=1").body, "users");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 9u);
  EXPECT_EQ(rows[0][8].first, "disable");
  EXPECT_EQ(rows[0][8].second, "0");
}

TEST_F(UsersTest, QueryKeysChooseTheVariantInOrder) {
  AddAliceAndBob();
  const struct {
    const char* query;
    Ids ids;
  } cases[] = {
      {"", {"1", "2"}},
      {"?with_disable=1", {"1", "2", "3"}},
      {"?user_id=2", {"2"}},
      {"?user_id=3", {}},  // disabled users are not found by id
      {"?user_id=999", {}},
      {"?user_account=alice", {"2"}},
      {"?user_account=Alice", {}},  // the account compares exactly
      {"?user_account=bob", {}},    // nor by account
      {"?user_account=", {}},
      {"?user_id=1&with_disable=1", {"1"}},           // the id wins
      {"?user_account=alice&with_disable=0", {"2"}},  // the account wins
      {"?user_id=2&user_account=superadmin", {"2"}},
      {"?USER_ID=2", {"2"}},  // key names are case-blind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ListedIds(c.query), c.ids);
  }
  EXPECT_EQ(ListingColumn(ListingRows(Send("GET", "?with_disable=1").body, "users"), "disable"),
            (Ids{"0", "0", "1"}));
  EXPECT_EQ(ListingColumn(ListingRows(Send("GET", "?user_id=2").body, "users"), "disable"),
            (Ids{"<missing>"}));
}

TEST_F(UsersTest, RefusedRequests) {
  const struct {
    const char* method;
    const char* target;
    const char* body;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"GET", "?with_disable=0", "", {}, 400},
      {"GET", "?with_disable=2", "", {}, 400},
      {"GET", "", "", {{"Accept", "*/*"}}, 415},
      {"GET", "?with_disable=abc", "", {}, 500},
      {"GET", "?user_id=abc", "", {}, 500},
      {"GET", "?user_id=", "", {}, 500},
      {"POST",
       "",
       R"({"users":[{"user_account":"x","user_name":"X"}]})",
       {{"Content-Type", "text/plain"}},
       415},
      {"PUT", "", R"({"users":[]})", {{"Accept", "application/json"}}, 415},
      {"PUT", "/order", "[1,2]", {{"Content-Type", "text/json"}}, 415},
      {"DELETE", "", "", {}, 400},
      {"DELETE", "?user_id=x", "", {}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpResponse r = c.headers.empty() ? Send(c.method, c.target, c.body)
                                             : Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"),
              c.status == 500 ? "text/html; charset=utf-8" : "application/problem+json");
  }
  EXPECT_EQ(test::JSONMembers(Send("DELETE", "").body)[1],
            (std::pair<std::string, std::string>("Detail", "Check the URI resource, query.")));
  EXPECT_EQ(ListingText(), std::string("[") + kSeedUser + "]");
}

TEST_F(UsersTest, ConditionalGetAnswers304UntilAUserChanges) {
  const HttpResponse first = Send("GET", "");
  const std::string etag = first.Header("ETag");
  EXPECT_NE(Send("GET", "?with_disable=1").Header("ETag"), etag);

  const HttpResponse again =
      Send("GET", "", {}, {{"Accept", "application/json"}, {"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_FALSE(again.HasHeader("ETag"));

  // The id is converted only when the data is read: a matching ETag answers
  // 304 even for a value that would not convert.
  const std::string badIdTag =
      ListingETag("user_id=abc", TDataBaseModule(server.StoreOptions()).UsersLastModified());
  EXPECT_EQ(
      Send("GET", "?user_id=abc", {}, {{"Accept", "application/json"}, {"If-None-Match", badIdTag}})
          .status,
      304);

  // A change that rewrites a row with the same values still moves the stamp.
  ASSERT_EQ(Send("PUT", "",
                 R"({"users":[{"user_id":1,"user_account":"superadmin","user_name":"システム",)"
                 R"("user_desc":"初期ユーザー","user_series":"立上","disable":0}]})")
                .status,
            204);
  const HttpResponse changed =
      Send("GET", "", {}, {{"Accept", "application/json"}, {"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), etag);
  EXPECT_EQ(ListingText(), std::string("[") + kSeedUser + "]");
}

TEST_F(UsersTest, PostCreatesUsersLastWithTheirTexts) {
  const HttpResponse r = Send(
      "POST", "",
      R"({"Users":[{"user_id":1,"USER_ACCOUNT":"alice","user_name":"Alice","user_prefix":"Dr.",)"
      R"("user_ruby":"ありす","user_suffix":"san","user_desc":123,"user_series":1.5,"other":[1]},)"
      R"({"user_account":"bob","user_name":"Bob"}]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");
  // A user_id in the body is ignored; numbers are stored as their text.
  EXPECT_EQ(ListingText(),
            std::string("[") + kSeedUser +
                R"(,{"user_id":2,"user_account":"alice","user_prefix":"Dr.",)"
                R"("user_name":"Alice","user_ruby":"ありす","user_suffix":"san",)"
                R"("user_desc":"123","user_series":"1.5"},)"
                R"({"user_id":3,"user_account":"bob","user_prefix":null,"user_name":"Bob",)"
                R"("user_ruby":null,"user_suffix":null,"user_desc":null,"user_series":null}])");
}

TEST_F(UsersTest, RefusedPostStoresNothing) {
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({"users":[{"user_account":"x","user_name":"X"},{"user_account":"x","user_name":"Y"}]})",
       409},
      {R"({"users":[{"user_account":"y","user_name":"Y"},{"user_account":"superadmin","user_name":"Z"}]})",
       409},
      {R"({"users":[{"user_account":"x"}]})", 409},
      {R"({"users":[{"user_name":"X"}]})", 409},
      {R"({"users":[]})", 400},
      {R"({"user":[{"user_account":"x","user_name":"X"}]})", 400},
      {R"({"users":[{"user_account":"x","user_name":"X"},7]})", 400},
      {R"({"users":{"user_account":"x","user_name":"X"}})", 400},
      {"", 400},
      {"users", 500},  // not JSON before the array member
  };
  const std::string before = Everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Send("POST", "", c.body).status, c.status);
    EXPECT_EQ(Everything(), before);
  }
}

TEST_F(UsersTest, PutAssignsEveryColumnAndDisableHides) {
  AddAliceAndBob();
  ASSERT_EQ(
      Send(
          "PUT", "",
          R"({"users":[{"user_id":2,"user_account":"alice","user_name":"Alice","user_desc":"d",)"
          R"("user_series":"s","user_prefix":"p","user_ruby":"r","user_suffix":"x","disable":0}]})")
          .status,
      204);
  // A member left out clears its column.
  EXPECT_EQ(
      Send("PUT", "",
           R"({"users":[{"user_id":2,"user_account":"ally","user_name":"Ally","disable":0}]})")
          .status,
      204);
  EXPECT_EQ(ListingText("?user_id=2"),
            R"([{"user_id":2,"user_account":"ally","user_prefix":null,"user_name":"Ally",)"
            R"("user_ruby":null,"user_suffix":null,"user_desc":null,"user_series":null}])");

  // Enabling bob again brings him back; disabling alice hides her.
  EXPECT_EQ(Send("PUT", "",
                 R"({"users":[{"user_id":3,"user_account":"bob","user_name":"Bob","disable":0},)"
                 R"({"user_id":2,"user_account":"ally","user_name":"Ally","disable":1},)"
                 R"({"user_id":999,"user_account":"nobody","user_name":"N","disable":0}]})")
                .status,
            204);
  EXPECT_EQ(ListedIds(), (Ids{"1", "3"}));

  const struct {
    const char* body;
    int status;
  } refused[] = {
      {R"({"users":[{"user_id":999,"user_account":"n","user_name":"N","disable":0}]})", 404},
      {R"({"users":[{"user_id":3,"user_account":"bob","disable":0}]})", 409},
      {R"({"users":[{"user_id":3,"user_account":"superadmin","user_name":"Bob","disable":0}]})",
       409},
      {R"({"users":[{"user_id":3,"user_account":"bob","user_name":"Bob"}]})", 409},  // disable NULL
      {R"({"users":[{"user_id":3,"user_account":"bobby","user_name":"Bobby","disable":0},)"
       R"({"user_id":2,"user_account":"ally","disable":0}]})",
       409},
      {R"({"users":[]})", 400},
  };
  const std::string before = Everything();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Send("PUT", "", c.body).status, c.status);
    EXPECT_EQ(Everything(), before);
  }
}

TEST_F(UsersTest, PutOrderRewritesTheDisplayOrder) {
  AddAliceAndBob();
  EXPECT_EQ(Send("PUT", "/order", R"({"users":[3,2,1]})").status, 204);
  EXPECT_EQ(ListedIds("?with_disable=1"), (Ids{"3", "2", "1"}));
  EXPECT_EQ(ListedIds(), (Ids{"2", "1"}));

  const struct {
    const char* body;
    int status;
  } refused[] = {
      {R"({"users":[1]})", 400},    {R"({"users":[]})", 400},      {R"({"users":"1,2"})", 400},
      {R"({"tables":[1,2]})", 400}, {R"({"users":[1,999]})", 500}, {R"({"users":[1,1]})", 500},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Send("PUT", "/order", c.body).status, c.status);
    EXPECT_EQ(ListedIds("?with_disable=1"), (Ids{"3", "2", "1"}));
  }
}

TEST_F(UsersTest, DeleteRemovesOnlyUnreferencedUsers) {
  AddAliceAndBob();
  const struct {
    const char* name;
    const char* reference;
  } references[] = {
      {"reservation",
       "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
       "reservation_desc) VALUES(1, 1, 2, '2024-05-01 09:00:00.000', '2024-05-01 10:00:00.000', "
       "'x')"},
      {"disabled reservation",
       "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
       "reservation_desc, disable) VALUES(1, 1, 2, '2024-05-01', '2024-05-02', 'x', 1)"},
      {"attendance row", "INSERT INTO Attendance(user_id, board_id) VALUES(2, 1)"},
  };
  for (const auto& c : references) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM Reservations; DELETE FROM Attendance;");
    Sql(c.reference);
    EXPECT_EQ(Send("DELETE", "?user_id=2").status, 409);
    EXPECT_EQ(ListedIds("?user_id=2"), (Ids{"2"}));
  }
  Sql("DELETE FROM Reservations; DELETE FROM Attendance;");

  const HttpResponse deleted = Send("DELETE", "?user_id=2");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.HasHeader("Content-Type"));
  EXPECT_EQ(Send("DELETE", "?user_id=2").status, 404);
  EXPECT_EQ(Send("DELETE", "?user_id=3").status, 204);  // disabled users too
  EXPECT_EQ(ListedIds("?with_disable=1"), (Ids{"1"}));

  // Ids are never handed out again.
  ASSERT_EQ(Send("POST", "", R"({"users":[{"user_account":"carol","user_name":"Carol"}]})").status,
            201);
  EXPECT_EQ(ListedIds(), (Ids{"1", "4"}));
}

// A listing is kept per connection and given again while the database file
// is unchanged; what decides is the file, not the stamp: a change made behind
// the server's back that leaves the stamp as it was still shows at once.
TEST_F(UsersTest, KeptListingsFollowTheFileNotTheStamp) {
  const std::string before = ListingText();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ListingText(), before);
  const std::vector<std::string> stamp =
      StoredRows(R"(SELECT modified FROM LastModified WHERE "table" = 'Users')");
  ASSERT_EQ(stamp.size(), 1u);
  Sql("UPDATE Users SET user_name = 'Renamed' WHERE user_id = 1; "
      R"(UPDATE LastModified SET modified = ')" +
      stamp[0] + R"(' WHERE "table" = 'Users';)");
  const std::string after = ListingText();
  EXPECT_NE(after.find("\"user_name\":\"Renamed\""), std::string::npos) << after;
  EXPECT_EQ(ListingText(), after);
}

// The stamp of a 304 is kept too, and a conditional read is answered from it
// without a transaction while the files are unchanged; a commit made by
// another program shows at once on every connection of the pool.
TEST_F(UsersTest, ConditionalReadsSeeAnotherProgramsCommitAtOnce) {
  const std::string etag = Send("GET", "").Header("ETag");
  const HttpHeaders conditional{{"Accept", "application/json"}, {"If-None-Match", etag}};
  constexpr int kRequests = 12;  // more than the pool's modules
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Send("GET", "", {}, conditional).status, 304);
  Sql("UPDATE Users SET user_name = 'Renamed' WHERE user_id = 1;");
  for (int i = 0; i < kRequests; ++i) {
    const HttpResponse r = Send("GET", "", {}, conditional);
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_NE(r.body.find("Renamed"), std::string::npos) << r.body;
    EXPECT_NE(r.Header("ETag"), etag);
  }
}

// Reads first try without waiting for the database; one that finds it locked
// waits for the lock like any read, and is answered once the lock goes, while
// other requests are served meanwhile.
TEST_F(UsersTest, ReadsWaitForALockHeldElsewhereWhileOthersAreServed) {
  server.WritePublicFile("page.txt", "plain");
  TConnection holder(server.StoreOptions());
  holder.Exec("BEGIN EXCLUSIVE");
  auto pending = std::async(std::launch::async, [this] { return Send("GET", ""); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const HttpResponse page = test::Request(server.Port(), "GET", "/page.txt", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "plain");
  holder.Exec("COMMIT");
  const HttpResponse listing = pending.get();
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("superadmin"), std::string::npos);
}

}  // namespace
}  // namespace kavreno
