// /v0/tables and /v0/tables/order over HTTP against a real server in a fresh
// folder. The seed database holds table 1 ("練習") with item 1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ResourceTest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

const char* const kSeedRow =
    R"({"table_id":1,"table_name":"練習","table_custom":0,"table_uri":"dt",)"
    R"("table_desc":"操作練習用","item_name":"テスト","item_bulk":0,"duration_days":null})";

class ReservationTablesTest : public test::ResourceTest {
 protected:
  ReservationTablesTest() : ResourceTest("tables") {}

  std::vector<std::string> AllTables() {
    return StoredRows(
        "SELECT table_id, table_name, table_custom, typeof(table_custom), table_uri, table_desc, "
        "item_name, item_bulk, duration_days, disable, view_no FROM ReservationTables ORDER BY "
        "table_id");
  }
};

// ---- listings -----------------------------------------------------------------

TEST_F(ReservationTablesTest, ListingsChooseByTableIdThenWithDisable) {
  // Table 2 is disabled; table 3 comes before table 1 in display order.
  Sql("INSERT INTO ReservationTables(table_name, disable) VALUES ('off', 1), ('早い', 0);"
      "UPDATE ReservationTables SET view_no = 0 WHERE table_id = 3;");
  const std::string third =
      R"({"table_id":3,"table_name":"早い","table_custom":null,"table_uri":null,)"
      R"("table_desc":null,"item_name":null,"item_bulk":0,"duration_days":null})";
  const std::string thirdOpen = third.substr(0, third.size() - 1);  // without its "}"
  const std::string seed = kSeedRow;
  const struct {
    const char* query;
    std::string listing;
  } cases[] = {
      {"", "[" + third + "," + seed + "]"},
      {"?table_id=1", "[" + seed + "]"},
      {"?table_id=2", "[]"},  // disabled
      {"?table_id=7", "[]"},  // unknown
      {"?table_id=1&with_disable=1", "[" + seed + "]"},
      {"?with_disable=2&table_id=1", "[" + seed + "]"},
      {"?table_id=1&with_disable=abc", "[" + seed + "]"},  // not even converted
      {"?WITH_DISABLE=1",
       "[" + thirdOpen + R"(,"disable":0},)" +
           R"({"table_id":1,"table_name":"練習","table_custom":0,"table_uri":"dt",)"
           R"("table_desc":"操作練習用","item_name":"テスト","item_bulk":0,"duration_days":null,)"
           R"("disable":0},)"
           R"({"table_id":2,"table_name":"off","table_custom":null,"table_uri":null,)"
           R"("table_desc":null,"item_name":null,"item_bulk":0,"duration_days":null,)"
           R"("disable":1}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListingText(c.query), c.listing) << c.query;
}

TEST_F(ReservationTablesTest, EmptyStoreListsAnEmptyArray) {
  Sql("DELETE FROM Items; DELETE FROM ReservationTables;");
  EXPECT_EQ(ListingText(), "[]");
  EXPECT_EQ(ListingText("?with_disable=1"), "[]");
}

// with_disable other than 1 answers 400, as the other listings do.
TEST_F(ReservationTablesTest, ListingRefusals) {
  const struct {
    const char* query;
    int status;
  } cases[] = {
      {"?with_disable=2", 400},   {"?with_disable=0", 400}, {"?with_disable=-1", 400},
      {"?with_disable=", 500},  // not an integer: the internal-error page
      {"?with_disable=yes", 500}, {"?table_id=abc", 500},   {"?table_id=1.0", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(Send("GET", c.query).status, c.status) << c.query;

  EXPECT_EQ(Send("GET", "", {}, {{"Accept", "*/*"}}).status, 415);
}

TEST_F(ReservationTablesTest, EveryWriteRenewsTheListingsETag) {
  const std::string etag = Send("GET", "").Header("ETag");
  ASSERT_EQ(etag.size(), 64u);
  const auto conditional = [&] {
    return Send("GET", "", {}, {{"Accept", "application/json"}, {"If-None-Match", etag}});
  };
  EXPECT_EQ(conditional().status, 304);
  ASSERT_EQ(Send("POST", "", R"({"tables":[{"table_name":"new"}]})").status, 201);
  const HttpResponse after = conditional();
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), etag);
}

// ---- create -------------------------------------------------------------------

TEST_F(ReservationTablesTest, PostCreatesEveryElementWithViewNoEqualToItsId) {
  const HttpResponse r = Send("POST", "",
                              R"({"other":{"tables":1},"TABLES":[)"
                              R"({"Table_Name":"会議室","table_custom":"5","table_uri":"room",)"
                              R"("table_desc":"desc","item_name":"部屋","item_bulk":1,)"
                              R"("duration_days":0,"unknown":true,"table_id":99,"disable":1},)"
                              R"({"table_name":"車","table_custom":7,"duration_days":365},)"
                              R"({"table_name":"備品"}]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");

  // Neither table_id nor disable is written by a create; a missing member
  // stores NULL (item_bulk too, whatever its column default).
  EXPECT_EQ(AllTables(), (std::vector<std::string>{
                             "1|練習|0|integer|dt|操作練習用|テスト|0|NULL|0|1",
                             "2|会議室|5|integer|room|desc|部屋|1|0|0|2",
                             "3|車|7|integer|NULL|NULL|NULL|NULL|365|0|3",
                             "4|備品|NULL|null|NULL|NULL|NULL|NULL|NULL|0|4",
                         }));
}

TEST_F(ReservationTablesTest, RefusedPostsStoreNothing) {
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({"tables":[{"table_name":"a"},{"table_desc":"no name"}]})", 409},
      {R"({"tables":[{"table_name":"a"},{"table_name":null}]})", 409},
      {R"({"tables":[{"table_name":"a","duration_days":366}]})", 409},
      {R"({"tables":[{"table_name":"a","duration_days":-1}]})", 409},
      {R"({"tables":[{"table_name":"a","duration_days":"366"}]})", 409},
      // An integer member whose text is no whole integer does not convert.
      {R"({"tables":[{"table_name":"a"},{"table_name":"b","item_bulk":"abc"}]})", 500},
      {R"({"tables":[{"table_name":"a","duration_days":"abc"}]})", 500},
      {R"({"tables":[{"table_name":"a","duration_days":"1.5"}]})", 500},
      {R"({"tables":[]})", 400},
      {R"({"table":[{"table_name":"a"}]})", 400},
      {R"({})", 400},
      {R"([{"table_name":"a"}])", 400},
      {R"({"tables":{"table_name":"a"}})", 400},
      {R"({"tables":[{"table_name":"a"},"b"]})", 400},
      {R"({"tables":[{"table_name":["a"]}]})", 400},
      {R"(tables)", 500},  // not JSON: the internal-error page
  };
  for (const auto& c : cases) EXPECT_EQ(Send("POST", "", c.body).status, c.status) << c.body;
  EXPECT_EQ(Send("POST", "", R"({"tables":[{"table_name":"a"}]})", {{"Content-Type", "text/plain"}})
                .status,
            415);
  EXPECT_EQ(AllTables().size(), 1u);
}

// ---- change -------------------------------------------------------------------

TEST_F(ReservationTablesTest, PutRewritesEveryColumnAndDisableHidesTheTable) {
  Sql("INSERT INTO ReservationTables(table_name) VALUES ('two');");
  const HttpResponse r = Send("PUT", "",
                              R"({"tables":[{"table_id":2,"table_name":"二","table_custom":3,)"
                              R"("item_bulk":"2","duration_days":365,"disable":1},)"
                              R"({"table_id":1,"table_name":"練習","table_desc":"d","disable":0},)"
                              R"({"table_id":42,"table_name":"none","disable":0}]})");
  EXPECT_EQ(r.status, 204);  // 42 matched nothing; the others did
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(AllTables(), (std::vector<std::string>{
                             "1|練習|NULL|null|NULL|d|NULL|NULL|NULL|0|1",
                             "2|二|3|integer|NULL|NULL|NULL|2|365|1|2",
                         }));
  EXPECT_EQ(ListingText(), R"([{"table_id":1,"table_name":"練習","table_custom":null,)"
                           R"("table_uri":null,"table_desc":"d","item_name":null,"item_bulk":null,)"
                           R"("duration_days":null}])");
  EXPECT_EQ(ListingText("?table_id=2"), "[]");
}

TEST_F(ReservationTablesTest, RefusedPutsChangeNothing) {
  const std::vector<std::string> before = AllTables();
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({"tables":[{"table_id":42,"table_name":"x","disable":0}]})", 404},
      {R"({"tables":[{"table_id":1,"table_name":"x"}]})", 409},  // no disable
      {R"({"tables":[{"table_id":1,"disable":0}]})", 409},       // no table_name
      {R"({"tables":[{"table_id":1,"table_name":"x","disable":0,"duration_days":366}]})", 409},
      {R"({"tables":[{"table_id":1,"table_name":"x","disable":0},)"
       R"({"table_id":1,"table_name":"y"}]})",
       409},  // the second element undoes the first
      {R"({"tables":[]})", 400},
      {R"({})", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(Send("PUT", "", c.body).status, c.status) << c.body;
  EXPECT_EQ(AllTables(), before);
}

// ---- delete -------------------------------------------------------------------

TEST_F(ReservationTablesTest, DeleteIsRefusedWhileItemsOrReservationsReferToTheTable) {
  EXPECT_EQ(Send("DELETE", "?table_id=1").status, 409);  // its item 1

  // Table 2 has no items, but a reservation names it.
  Sql("INSERT INTO ReservationTables(table_name) VALUES ('two');"
      "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
      "reservation_desc) VALUES (2, 1, 1, '2026-06-01 10:00:00', '2026-06-01 11:00:00', '');");
  EXPECT_EQ(Send("DELETE", "?table_id=2").status, 409);
  EXPECT_EQ(AllTables().size(), 2u);

  Sql("DELETE FROM Reservations; DELETE FROM Items;");
  const HttpResponse r = Send("DELETE", "?table_id=1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(Send("DELETE", "?table_id=1").status, 404);
  EXPECT_EQ(StoredRows("SELECT table_id FROM ReservationTables"), std::vector<std::string>{"2"});
}

TEST_F(ReservationTablesTest, DeleteNeedsAnIntegerTableId) {
  EXPECT_EQ(Send("DELETE", "").status, 400);
  EXPECT_EQ(Send("DELETE", "?id=1").status, 400);
  EXPECT_EQ(Send("DELETE", "?table_id=x").status, 500);
  EXPECT_EQ(AllTables().size(), 1u);
}

// ---- display order --------------------------------------------------------------

TEST_F(ReservationTablesTest, ReorderHandsOutThePositionsInRequestOrder) {
  Sql("INSERT INTO ReservationTables(table_name) VALUES ('two'), ('three');");
  const HttpResponse r = Send("PUT", "/order", R"({"Tables":[3,1,2]})");
  EXPECT_EQ(r.status, 204);  // answered in the JSON form, but a 204 carries no body
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(StoredRows("SELECT table_id FROM ReservationTables ORDER BY view_no"),
            (std::vector<std::string>{"3", "1", "2"}));

  const struct {
    const char* body;
    int status;
  } refusals[] = {
      {R"({"tables":[1]})", 400},
      {R"({"tables":[1,9]})", 500},
      {R"({"tables":[1,1]})", 500},
  };
  for (const auto& c : refusals) EXPECT_EQ(Send("PUT", "/order", c.body).status, c.status);
  EXPECT_EQ(StoredRows("SELECT table_id FROM ReservationTables ORDER BY view_no"),
            (std::vector<std::string>{"3", "1", "2"}));
}

}  // namespace
}  // namespace kavreno
