// /v0/whereabouts over HTTP against a real server in a fresh folder. The seed
// database holds eleven entries, ids 1 to 11 in display order.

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

using test::kAcceptJSON;
using test::kJSONBody;

// Checks the whereabouts resource end to end through the shared ResourceTest helpers: the seeded
// listing, creating, changing, reordering and deleting entries, attendance rows that keep their
// own text, which stamp a conditional listing follows, and refusals that leave the store
// unchanged. kSeedTexts holds the eleven seed texts in display order, so a test can build an
// expected listing by editing a copy. Each test sends requests through Send or Get and reads
// listings back as rows of member name and value pairs.
const Strings kSeedTexts = {"🚫\u3000休み", "🪑打合せ", "🚪会議室",    "🧰作業場",
                            "💼外回り",     "🏠在宅勤務",     "🧳出張", "🚐車両整備",
                            "🏭工場",       "⌛休憩",         "🏢事務所"};

class WhereaboutsTest : public test::ResourceTest {
 protected:
  WhereaboutsTest() : ResourceTest("whereabouts") {}
  // Returns just the whereabouts column of a listing, in display order; the query picks the
  // variant, e.g. "?with_disable=1" also lists disabled entries.
  Strings Texts(const std::string& query = "") {
    return ListingColumn(Listing(query), "whereabouts");
  }
};

TEST_F(WhereaboutsTest, NewDatabaseListsTheSeedEntriesInOrder) {
  const std::vector<TMembers> rows = Listing();
  EXPECT_EQ(ListingColumn(rows, "whereabouts"), kSeedTexts);
  EXPECT_EQ(ListingColumn(rows, "whereabouts_id"),
            (Strings{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  EXPECT_EQ(ListingColumn(rows, "optGroup"), Strings(11, "0"));
  ASSERT_FALSE(rows.empty());
  // The default listing has three members per row (id, text, optGroup); only the with_disable=1
  // listing adds "disable", as the fourth member.
  EXPECT_EQ(rows[0].size(), 3u);

  const std::vector<TMembers> all = Listing("?with_disable=1");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], (TMembers{{"whereabouts_id", "1"},
                              {"whereabouts", kSeedTexts[0]},
                              {"optGroup", "0"},
                              {"disable", "0"}}));
}

TEST_F(WhereaboutsTest, EntriesAreCreatedChangedReorderedAndDeleted) {
  // Member names match case-blind ("WHEREABOUTS", "OptGroup"), and the number 404 is stored as its
  // text "404"; the new entries get ids 12 and 13 and are listed last.
  const HttpResponse post = Send(
      "POST", "/v0/whereabouts",
      R"({"whereabouts":[{"whereabouts":"🏥通院","optGroup":2},{"WHEREABOUTS":404,"OptGroup":1}]})");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "{}");
  const std::vector<TMembers> created = Listing();
  ASSERT_EQ(created.size(), 13u);
  EXPECT_EQ(created[11],
            (TMembers{{"whereabouts_id", "12"}, {"whereabouts", "🏥通院"}, {"optGroup", "2"}}));
  EXPECT_EQ(created[12],
            (TMembers{{"whereabouts_id", "13"}, {"whereabouts", "404"}, {"optGroup", "1"}}));

  const HttpResponse put = Send(
      "PUT", "/v0/whereabouts",
      R"({"whereabouts":[{"whereabouts_id":12,"whereabouts":"🏥病院","disable":0,"optGroup":5},)"
      R"({"whereabouts_id":13,"whereabouts":"x","disable":1,"optGroup":0}]})");
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(Texts().back(), "🏥病院");
  // Disabling 13 drops it from the default listing, so 13 rows become 12, while the with_disable=1
  // listing still shows it last.
  EXPECT_EQ(Texts().size(), 12u);
  EXPECT_EQ(Texts("?with_disable=1").back(), "x");

  // Two ids are accepted here, while the one-id body [1] below is refused; the expected listing
  // puts 12 first, seed entries 2 to 11 next and 1 last.
  EXPECT_EQ(Send("PUT", "/v0/whereabouts/order", R"({"whereabouts":[12,1]})").status, 204);
  Strings expected = kSeedTexts;
  expected.front() = "🏥病院";
  expected.push_back(kSeedTexts.front());
  EXPECT_EQ(Texts(), expected);

  const HttpResponse deleted = Send("DELETE", "/v0/whereabouts?whereabouts_id=12", "", {});
  EXPECT_EQ(deleted.status, 204);
  expected.erase(expected.begin());
  EXPECT_EQ(Texts(), expected);
  // A second delete of the same id finds nothing and answers 404.
  EXPECT_EQ(Send("DELETE", "/v0/whereabouts?whereabouts_id=12", "", {}).status, 404);
}

TEST_F(WhereaboutsTest, AttendanceKeepsTheTextOfChangedOrDeletedEntries) {
  // The attendance row holds the text itself, so renaming and then deleting entry 7 leaves its
  // stored text as it was.
  Sql("INSERT INTO Attendance(user_id, board_id, whereabouts) VALUES (1, 1, '🧳出張');");
  ASSERT_EQ(
      Send(
          "PUT", "/v0/whereabouts",
          R"({"whereabouts":[{"whereabouts_id":7,"whereabouts":"✈出張","disable":0,"optGroup":0}]})")
          .status,
      204);
  ASSERT_EQ(Send("DELETE", "/v0/whereabouts?whereabouts_id=7", "", {}).status, 204);
  const HttpResponse r = Send("GET", "/v0/attendance?user_id=1");
  EXPECT_EQ(ListingColumn(ListingRows(r.body, "attendance"), "whereabouts"), Strings{"🧳出張"});
}

TEST_F(WhereaboutsTest, ListingsFollowTheWhereaboutsStampOnly) {
  Sql(R"(UPDATE LastModified SET modified = '2024-03-01 09:30:00.000' WHERE "table" = 'Whereabouts')");
  const HttpResponse first = Get();
  const HttpHeaders conditional = {{"Accept", "application/json"},
                                   {"If-None-Match", first.Header("ETag")}};
  // Creating a board changes only another table's stamp, so the conditional read still answers
  // 304; reordering whereabouts moves this resource's stamp and the ETag changes.
  ASSERT_EQ(Send("POST", "/v0/inoutboards", R"({"inoutboards":[{"board_name":"A"}]})").status, 201);
  EXPECT_EQ(Get("", conditional).status, 304);

  ASSERT_EQ(Send("PUT", "/v0/whereabouts/order", R"({"whereabouts":[2,1]})").status, 204);
  const HttpResponse changed = Get("", conditional);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), first.Header("ETag"));
}

TEST_F(WhereaboutsTest, RefusalsChangeNothing) {
  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/v0/whereabouts?with_disable=0", "", 400},
      {"POST", "/v0/whereabouts", R"({"whereabouts":[]})", 400},
      {"POST", "/v0/whereabouts", R"({"whereabouts":{"whereabouts":"x","optGroup":0}})", 400},
      {"POST", "/v0/whereabouts", R"({"whereabouts":[{"whereabouts":"🧳出張","optGroup":0}]})",
       409},
      {"POST", "/v0/whereabouts", R"({"whereabouts":[{"whereabouts":"x"}]})", 409},
      {"PUT", "/v0/whereabouts",
       R"({"whereabouts":[{"whereabouts_id":99,"whereabouts":"x","disable":0,"optGroup":0}]})",
       404},
      {"PUT", "/v0/whereabouts",
       R"({"whereabouts":[{"whereabouts_id":1,"whereabouts":"🧳出張","disable":0,"optGroup":0}]})",
       409},
      {"PUT", "/v0/whereabouts",
       R"({"whereabouts":[{"whereabouts_id":1,"whereabouts":"x","optGroup":0}]})", 409},
      {"PUT", "/v0/whereabouts/order", R"({"whereabouts":[1]})", 400},
      {"PUT", "/v0/whereabouts/order", R"({"whereabouts":[1,99]})", 500},
      {"DELETE", "/v0/whereabouts?board_id=1", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // GET cases send the JSON Accept header and the others the JSON body headers, so each refusal
    // comes from the query or body; every case here, the 500 one included, answers problem+json.
    const HttpHeaders headers = std::string(c.method) == "GET" ? kAcceptJSON : kJSONBody;
    const HttpResponse r = Send(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  }
  // After all the refusals the full listing, disabled entries included, still equals the seed.
  EXPECT_EQ(Texts("?with_disable=1"), kSeedTexts);
}

}  // namespace
}  // namespace kavreno
