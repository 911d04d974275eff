// /v0/items and /v0/items/order over HTTP against a real server in a fresh
// folder. Besides the seed (table 1 with item 1, user 1) the fixture adds a
// disabled table 2, item 2 on table 1 (disabled, first in display order) and
// item 3 on table 2.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ResourceTest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

using Rows = std::vector<std::string>;

class ItemsTest : public test::ResourceTest {
 protected:
  ItemsTest() : ResourceTest("items") {}
  void SetUp() override {
    Sql("INSERT INTO ReservationTables(table_name, disable) VALUES ('two', 1);"
        "INSERT INTO Items(table_id, item_name, disable) VALUES (1, 'i2', 1), (2, 'i3', 0);"
        "UPDATE Items SET view_no = 0 WHERE item_id = 2;");
  }

  Rows AllItems() {
    return StoredRows(
        "SELECT item_id, table_id, item_name, typeof(item_name), item_desc, disable, view_no "
        "FROM Items ORDER BY item_id");
  }
};

// ---- listings -----------------------------------------------------------------

TEST_F(ItemsTest, ListingsShowOneTablesItems) {
  const struct {
    const char* query;
    const char* listing;
  } cases[] = {
      {"?table_id=1", R"([{"item_id":1,"item_name":"アイテム1","item_desc":"アイテム1"}])"},
      {"?table_id=1&with_disable=1",
       R"([{"item_id":2,"item_name":"i2","item_desc":null,"disable":1},)"
       R"({"item_id":1,"item_name":"アイテム1","item_desc":"アイテム1","disable":0}])"},
      // Table 2 is disabled; its items are listed all the same.
      {"?table_id=2", R"([{"item_id":3,"item_name":"i3","item_desc":null}])"},
      {"?table_id=5", "[]"},
      {"?table_id=5&with_disable=1", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListingText(c.query), c.listing) << c.query;
}

TEST_F(ItemsTest, ListingRefusals) {
  const struct {
    const char* query;
    int status;
  } cases[] = {
      {"", 400},
      {"?with_disable=1", 400},
      {"?table_id=1&with_disable=2", 400},
      {"?table_id=1&with_disable=0", 400},
      {"?table_id=abc", 500},  // not an integer: the internal-error page
      {"?table_id=1&with_disable=x", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(Send("GET", c.query).status, c.status) << c.query;
  EXPECT_EQ(Send("GET", "?table_id=1", {}, {{"Accept", "*/*"}}).status, 415);
}

// One stamp serves the items of every table.
TEST_F(ItemsTest, AChangeToAnyTablesItemsRenewsEveryItemListingsETag) {
  const std::string etag = Send("GET", "?table_id=1").Header("ETag");
  ASSERT_EQ(etag.size(), 64u);
  const auto conditional = [&] {
    return Send("GET", "?table_id=1", {},
                {{"Accept", "application/json"}, {"If-None-Match", etag}});
  };
  EXPECT_EQ(conditional().status, 304);
  ASSERT_EQ(
      Send("PUT", "?table_id=2", R"({"items":[{"item_id":3,"item_name":"x","disable":0}]})").status,
      204);
  const HttpResponse after = conditional();
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), etag);
}

// ---- create -------------------------------------------------------------------

TEST_F(ItemsTest, PostCreatesItemsOnTheTableOfTheQuery) {
  const HttpResponse r = Send("POST", "?table_id=2",
                              R"({"other":[],"ITEMS":[{"item_name":"a","item_desc":"d"},)"
                              R"({"item_name":12,"item_desc":null,"item_id":99,"disable":1,)"
                              R"("table_id":1,"unknown":{"x":1}}]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(AllItems(), (Rows{
                            "1|1|アイテム1|text|アイテム1|0|1",
                            "2|1|i2|text|NULL|1|0",
                            "3|2|i3|text|NULL|0|3",
                            "4|2|a|text|d|0|4",
                            "5|2|12|text|NULL|0|5",
                        }));
}

TEST_F(ItemsTest, RefusedPostsStoreNothing) {
  const std::string one = R"({"items":[{"item_name":"a"}]})";
  const struct {
    std::string query, body;
    int status;
  } cases[] = {
      // Member names are compared exactly: "Item_Name" leaves the name NULL.
      {"?table_id=1", R"({"items":[{"Item_Name":"a"}]})", 409},
      {"?table_id=1", R"({"items":[{"item_name":"a"},{"item_desc":"no name"}]})", 409},
      {"?table_id=9", one, 409},  // no such table
      {"?table_id=1", R"({"items":[]})", 400},
      {"?table_id=1", R"({"item":[{"item_name":"a"}]})", 400},
      {"?table_id=1", R"({"items":[{"item_name":"a"},[1]]})", 400},
      {"?table_id=1", R"({"items":[{"item_name":"a"},{"item_name":["b"]}]})", 400},
      {"?table_id=1", R"({"items":[{"item_name":{"a":1}}]})", 400},
      {"", one, 400},
      {"?item_id=1", one, 400},
      {"?table_id=abc", one, 500},
      {"?table_id=1", "items", 500},  // not JSON
  };
  for (const auto& c : cases)
    EXPECT_EQ(Send("POST", c.query, c.body).status, c.status) << c.query << " " << c.body;
  EXPECT_EQ(AllItems().size(), 3u);
}

// ---- change -------------------------------------------------------------------

TEST_F(ItemsTest, PutRewritesEveryColumnOfTheTablesItems) {
  const HttpResponse r = Send("PUT", "?table_id=1",
                              R"({"Items":[{"item_id":1,"item_name":"x","disable":1},)"
                              R"({"item_id":2,"item_name":3,"item_desc":"d","disable":0},)"
                              R"({"item_id":3,"item_name":"other table","disable":1}]})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(AllItems(), (Rows{
                            "1|1|x|text|NULL|1|1",  // the missing description is cleared
                            "2|1|3|text|d|0|0",
                            "3|2|i3|text|NULL|0|3",  // on another table: untouched
                        }));
  EXPECT_EQ(ListingText("?table_id=1"), R"([{"item_id":2,"item_name":"3","item_desc":"d"}])");
  EXPECT_EQ(ListingText("?table_id=1&with_disable=1"),
            R"([{"item_id":2,"item_name":"3","item_desc":"d","disable":0},)"
            R"({"item_id":1,"item_name":"x","item_desc":null,"disable":1}])");
}

TEST_F(ItemsTest, RefusedPutsChangeNothing) {
  const Rows before = AllItems();
  const struct {
    std::string query, body;
    int status;
  } cases[] = {
      {"?table_id=2", R"({"items":[{"item_id":1,"item_name":"x","disable":0}]})", 404},
      {"?table_id=1", R"({"items":[{"item_id":9,"item_name":"x","disable":0}]})", 404},
      {"?table_id=1",
       R"({"items":[{"item_id":1,"item_name":"x","disable":0},)"
       R"({"item_id":"2","item_name":"y","disable":0}]})",
       400},
      {"?table_id=1", R"({"items":[{"item_id":1,"item_name":"x","disable":"0"}]})", 400},
      {"?table_id=1", R"({"items":[{"item_id":1.5,"item_name":"x","disable":0}]})", 400},
      // 2^32 + 1 is no 32-bit integer; it must not reach item 1.
      {"?table_id=1", R"({"items":[{"item_id":4294967297,"item_name":"x","disable":0}]})", 400},
      {"?table_id=1", R"({"items":[{"item_id":1,"item_name":"x"}]})", 409},
      {"?table_id=1", R"({"items":[{"item_id":1,"Item_Name":"x","disable":0}]})", 409},
      {"?table_id=1",
       R"({"items":[{"item_id":1,"item_name":"x","disable":0},{"item_id":2,"disable":0}]})", 409},
      {"?table_id=1", R"({"items":[]})", 400},
      {"", R"({"items":[{"item_id":1,"item_name":"x","disable":0}]})", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Send("PUT", c.query, c.body).status, c.status) << c.query << " " << c.body;
  EXPECT_EQ(AllItems(), before);
}

// ---- delete -------------------------------------------------------------------

TEST_F(ItemsTest, DeleteTakesTheItemOfTheNamedTable) {
  const struct {
    const char* query;
    int status;
  } refusals[] = {
      {"?table_id=1", 400},
      {"?item_id=1", 400},
      {"?table_id=2&item_id=1", 404},
      {"?table_id=1&item_id=x", 500},
  };
  for (const auto& c : refusals) EXPECT_EQ(Send("DELETE", c.query).status, c.status) << c.query;

  Sql("INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
      "reservation_desc) VALUES (1, 1, 1, '2026-06-01 10:00:00', '2026-06-01 11:00:00', '');");
  EXPECT_EQ(Send("DELETE", "?table_id=1&item_id=1").status, 409);
  EXPECT_EQ(AllItems().size(), 3u);

  Sql("DELETE FROM Reservations;");
  const HttpResponse r = Send("DELETE", "?table_id=1&item_id=1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(Send("DELETE", "?table_id=1&item_id=1").status, 404);
  EXPECT_EQ(StoredRows("SELECT item_id FROM Items ORDER BY item_id"), (Rows{"2", "3"}));
}

// ---- display order --------------------------------------------------------------

// The ids may come from any table; they exchange the positions they hold
// (0, 1 and 3 here).
TEST_F(ItemsTest, ReorderTakesItsArrayUnderEitherSpelling) {
  for (const char* key : {"items", "Items"}) {
    SCOPED_TRACE(key);
    Sql("UPDATE Items SET view_no = item_id; UPDATE Items SET view_no = 0 WHERE item_id = 2;");
    const HttpResponse r = Send("PUT", "/order", std::string(R"({")") + key + R"(":[3,1,2]})");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(StoredRows("SELECT item_id, view_no FROM Items ORDER BY view_no"),
              (Rows{"3|0", "1|1", "2|3"}));
  }

  const struct {
    const char* body;
    int status;
  } refusals[] = {
      {R"({"items":[1]})", 400},
      {R"({"items":[1,9]})", 500},
      {R"({"items":[1,"2"]})", 400},
  };
  for (const auto& c : refusals) EXPECT_EQ(Send("PUT", "/order", c.body).status, c.status);
  EXPECT_EQ(StoredRows("SELECT item_id FROM Items ORDER BY view_no"), (Rows{"3", "1", "2"}));
}

}  // namespace
}  // namespace kavreno
