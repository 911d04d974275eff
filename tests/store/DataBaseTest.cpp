// The data module's shared routines on a small table set of their own, in a
// real database file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "store/DataBase.h"
#include "support/DataBasePeer.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ScopedTZ;
using test::TempDir;

// The tables exist only for these tests. Things has a unique, NOT NULL name, which lets a batch be
// refused. Parts references Things, which lets an erase be refused. The seeded LastModified row
// named 'Things' gives ReadLastModified a stamp to find.
const char* const kSchema = R"(
CREATE TABLE LastModified (id INTEGER NOT NULL UNIQUE PRIMARY KEY AUTOINCREMENT,
  "table" TEXT NOT NULL UNIQUE, modified TEXT DEFAULT (datetime('now', 'localtime')));
INSERT INTO LastModified ("table") VALUES ('Things');
CREATE TABLE Things (thing_id INTEGER PRIMARY KEY AUTOINCREMENT,
  thing_name TEXT NOT NULL UNIQUE, thing_desc TEXT, amount INTEGER, ratio REAL,
  view_no INTEGER);
CREATE TABLE Parts (part_id INTEGER PRIMARY KEY AUTOINCREMENT,
  thing_id INTEGER NOT NULL REFERENCES Things(thing_id));
)";

// thing_id is not bound, so the table numbers new rows itself. The batch tests expect JSON members
// to fill these named parameters whatever their letter case, and absent members to leave a
// parameter NULL.
const char* const kInsert =
    "INSERT INTO Things (thing_name, thing_desc, amount, ratio) "
    "VALUES (:thing_name, :thing_desc, :amount, :ratio)";

class DataBaseTest : public ::testing::Test {
 protected:
  // The schema runs on the module's own connection. The database file lives in this fixture's
  // TempDir, so each test starts from the seeded schema only.
  void SetUp() override { Connection().Exec(kSchema); }

  // Statements prepared here share the connection that the peer's routines use. That is why a
  // transaction opened here covers their work, as the caller's-transaction test shows.
  TConnection& Connection() { return module.DatabaseConnection(); }

  // Each row as its columns joined by "|", NULL written as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    TStatement st(Connection(), sql);
    std::vector<std::string> rows;
    while (st.Step()) {
      std::string row;
      for (int c = 0; c < st.ColumnCount(); ++c) {
        if (c > 0) row += "|";
        // ColumnIsNull is asked first so that a stored NULL shows as "NULL" and not as an empty
        // text. The expected rows, e.g. "a|null|NULL|...", depend on this.
        row += st.ColumnIsNull(c) ? "NULL" : st.ColumnText(c);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Things 1 "alpha" and 2 "beta".
  void SeedTwo() {
    // Explicit ids let the update, erase and reorder tests address rows 1 and 2 directly.
    Connection().Exec(
        "INSERT INTO Things (thing_id, thing_name, amount) VALUES (1, 'alpha', 5), (2, 'beta', 6)");
  }

  // Members are built in declaration order. options needs dir's path, module needs options, and
  // peer needs module, so this order must stay.
  TempDir dir;
  TStoreOptions options{dir / "kavreno.db", 50};
  TDataBaseModule module{options};
  TDataBaseModulePeer peer{module};
};

// Collects every element of the key's array as a row. A failed read is only an EXPECT, so the
// caller still gets the rows read so far.
std::vector<TJSONRow> ParseArray(const std::string& json, std::string_view key) {
  std::vector<TJSONRow> rows;
  TJSONReaderPack reader(json);
  EXPECT_EQ(reader.ReadArrayMember(key,
                                   [&](TJSONRow& row) {
                                     rows.push_back(row);
                                     return true;
                                   }),
            TJSONReaderPack::TArrayRead::Ok)
      << json;
  return rows;
}

// ---- kept answers -------------------------------------------------------------

// A kept read is given back only while the files' change counters are those
// it was kept under, which a commit of another connection moves. At most eight
// keys and 1 MiB of answers are kept per connection, the oldest going first; a
// larger answer is kept without its text.
TEST_F(DataBaseTest, KeptReadsFollowTheFilesAndStayBounded) {
  SeedTwo();
  // Each keep runs inside a read transaction that first reads Things. The answer is therefore kept
  // under the counters of a read that really touched the file.
  auto keep = [this](const std::string& key, std::optional<std::string> answer) {
    TTransaction read(module.DatabaseConnection());
    Rows("SELECT * FROM Things");
    module.KeepRead(key, TDateTime{1500}, "etag-" + key, std::move(answer));
  };
  EXPECT_EQ(module.RecallRead("/things?"), nullptr);
  keep("/things?", "[1,2]");
  const auto* kept = module.RecallRead("/things?");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->answer, "[1,2]");
  EXPECT_EQ(kept->etag, "etag-/things?");
  EXPECT_EQ(kept->stamp, TDateTime{1500});
  EXPECT_EQ(module.RecallRead("/other?"), nullptr);

  // The commit comes from a separate connection, so it moves the file's change counter. The answer
  // kept earlier no longer matches and is not given back.
  TConnection(options).Exec("INSERT INTO Things (thing_name) VALUES ('gamma')");
  EXPECT_EQ(module.RecallRead("/things?"), nullptr);

  // Nine keys into a limit of eight push out the oldest, /k0. /k1 through /k8 stay.
  for (int i = 0; i < 9; ++i) keep("/k" + std::to_string(i), "x");
  EXPECT_EQ(module.RecallRead("/k0"), nullptr);
  EXPECT_NE(module.RecallRead("/k1"), nullptr);
  EXPECT_NE(module.RecallRead("/k8"), nullptr);

  // 700 KiB twice is 1400 KiB, over the 1 MiB budget, so the older /big1 is dropped.
  const std::string big(700 * 1024, 'b');
  keep("/big1", big);
  keep("/big2", big);
  EXPECT_EQ(module.RecallRead("/big1"), nullptr);
  ASSERT_NE(module.RecallRead("/big2"), nullptr);
  // One byte over the whole 1 MiB budget: the key is kept without its text, and /big2 keeps its
  // answer.
  keep("/huge", std::string(1024 * 1024 + 1, 'h'));
  ASSERT_NE(module.RecallRead("/huge"), nullptr);
  EXPECT_FALSE(module.RecallRead("/huge")->answer.has_value());
  EXPECT_EQ(module.RecallRead("/big2")->answer, big);

  // A handle opened again forgets what the old one read.
  module.DatabaseConnection().Close();
  // Handle opens the connection again after Close. The reopened handle recalls nothing from
  // before.
  module.DatabaseConnection().Handle();
  EXPECT_EQ(module.RecallRead("/big2"), nullptr);
}

// ---- QueryToJSON ------------------------------------------------------------

TEST_F(DataBaseTest, ListingWritesEachStoredFormAsItsJSONForm) {
  // Row 1 holds quotes, a newline and non-ASCII text for escaping. Its amount is 2^53 + 1 =
  // 9007199254740993, which a double cannot hold exactly. Row 2 holds NULLs and a negative number.
  Connection().Exec(
      "INSERT INTO Things (thing_id, thing_name, thing_desc, amount, ratio) VALUES "
      "(1, 'say \"hi\"\n日本', '2024-03-01 09:30:00.250', 9007199254740993, 2.5),"
      "(2, 'plain', NULL, -1, NULL)");
  // The expected keys are thing_id and name. The T. prefix is not part of the key, and the alias
  // replaces the column name.
  TStatement query(Connection(),
                   "SELECT T.thing_id, thing_name AS name, thing_desc, amount, ratio "
                   "FROM Things T ORDER BY thing_id");
  std::string json;
  ASSERT_EQ(peer.QueryToJSON(query, "things", json), 200);

  auto rows = ParseArray(json, "things");
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> keys = {"thing_id", "name", "thing_desc", "amount", "ratio"};
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(row[i].key, keys[i]);
  }
  using K = TJSONScalar::Kind;
  const auto& first = rows[0];
  EXPECT_EQ(first[0].value.scalar.kind, K::Int);
  EXPECT_EQ(first[0].value.scalar.integer, 1);
  EXPECT_EQ(first[1].value.scalar.kind, K::String);
  EXPECT_EQ(first[1].value.scalar.text, "say \"hi\"\n日本");
  // A stored date-time text is listed as the same string, not converted.
  EXPECT_EQ(first[2].value.scalar.text, "2024-03-01 09:30:00.250");
  EXPECT_EQ(first[3].value.scalar.kind, K::Int);
  EXPECT_EQ(first[3].value.scalar.integer, 9007199254740993);  // no detour through a double
  EXPECT_EQ(first[4].value.scalar.kind, K::Real);
  EXPECT_EQ(first[4].value.scalar.real, 2.5);
  EXPECT_EQ(rows[1][2].value.scalar.kind, K::Null);
  EXPECT_EQ(rows[1][3].value.scalar.integer, -1);
  EXPECT_EQ(rows[1][4].value.scalar.kind, K::Null);

  // The prepared query is reusable and gives the same text again.
  std::string again;
  // The same prepared statement runs a second time. The listing must therefore leave it ready to
  // step from its first row again.
  ASSERT_EQ(peer.QueryToJSON(query, "things", again), 200);
  EXPECT_EQ(again, json);
}

TEST_F(DataBaseTest, ListingWithoutRowsIsAnEmptyArray) {
  // No row has id 42, so the query yields no rows, yet the key must still be written.
  TStatement query(Connection(), "SELECT thing_id FROM Things WHERE thing_id = :ID");
  query.BindInt("ID", 42);
  std::string json;
  ASSERT_EQ(peer.QueryToJSON(query, "things", json), 200);
  EXPECT_TRUE(ParseArray(json, "things").empty());
  EXPECT_NE(json.find("\"things\""), std::string::npos);
}

TEST_F(DataBaseTest, ListingThatFailsAnswersItsStatusAndNoText) {
  // Preparing against a missing table fails. 409 is the status the failure table gives
  // SQLITE_ERROR, and json is cleared of "stale".
  TStatement query(Connection(), "SELECT * FROM Nothing");
  std::string json = "stale";
  EXPECT_EQ(peer.QueryToJSON(query, "things", json), 409);
  EXPECT_TRUE(json.empty());
}

// ---- BatchInsert ------------------------------------------------------------

TEST_F(DataBaseTest, InsertBindsEachJSONValueByItsKind) {
  TStatement insert(Connection(), kInsert);
  // The "other" member, with its nested array and object, is skipped before "things". "THINGS" and
  // "Thing_Name" must match the lowercase names, and "unknown" binds nothing. null binds NULL, and
  // true and false bind 1 and 0. The 3 in the REAL column ratio is read back as 3.0. Absent
  // members stay NULL.
  ASSERT_EQ(peer.BatchInsert(insert, R"({"other": [1, {"a": 2}], "THINGS": [
      {"Thing_Name": "a", "thing_desc": null, "amount": 7, "ratio": 1.25, "unknown": [1]},
      {"thing_name": "b", "amount": true, "ratio": 3},
      {"thing_name": "c", "amount": false, "thing_desc": "42"}]})",
                             "things"),
            201);
  EXPECT_EQ(
      Rows("SELECT thing_name, typeof(thing_desc), thing_desc, typeof(amount), amount, "
           "typeof(ratio), ratio FROM Things ORDER BY thing_id"),
      (std::vector<std::string>{"a|null|NULL|integer|7|real|1.25", "b|null|NULL|integer|1|real|3.0",
                                "c|text|42|integer|0|null|NULL"}));
}

TEST_F(DataBaseTest, FixedParameterTypesConvertBeforeBinding) {
  TStatement insert(Connection(), kInsert);
  // The fixed types convert before binding, as traced by the expected rows below. 12 becomes text
  // "12", and 1.50 becomes "1.5". "42" becomes integer 42. true becomes "1" and 1, and false
  // becomes "0". "-7" becomes -7, and 3.0 becomes integer 3. An absent member stays NULL even
  // though a type is fixed for it.
  const TParamTypes types = {{"THING_NAME", TMemberType::Text},
                             {"THING_DESC", TMemberType::Text},
                             {"AMOUNT", TMemberType::Integer}};
  ASSERT_EQ(peer.BatchInsert(insert, R"({"things": [
      {"thing_name": 12, "thing_desc": 1.50, "amount": "42"},
      {"thing_name": true, "thing_desc": false, "amount": true},
      {"thing_name": "x", "amount": "-7"},
      {"thing_name": "y", "amount": 3.0}]})",
                             "things", types),
            201);
  EXPECT_EQ(
      Rows("SELECT typeof(thing_name), thing_name, typeof(thing_desc), thing_desc, "
           "typeof(amount), amount FROM Things ORDER BY thing_id"),
      (std::vector<std::string>{"text|12|text|1.5|integer|42", "text|1|text|0|integer|1",
                                "text|x|null|NULL|integer|-7", "text|y|null|NULL|integer|3"}));

  // A value that is no whole integer is a conversion failure, and nothing of
  // the batch is stored: not stored as text, nor as a real by the affinity.
  for (const char* amount : {"2.5", R"("many")", R"("1.5")", R"("")", R"(" 3")", R"("3x")",
                             R"("99999999999999999999")"}) {
    // The first element is valid, so the count below checks that the whole batch, and not just the
    // bad row, is undone.
    const std::string body = std::string(R"({"things": [{"thing_name": "ok", "amount": 1},)") +
                             R"({"thing_name": "z", "amount": )" + amount + "}]}";
    // 500 is the status that the failure table gives a conversion failure.
    EXPECT_EQ(peer.BatchInsert(insert, body, "things", types), 500) << amount;
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM Things WHERE thing_name IN ('ok', 'z')")[0], "0");
}

// Each body has the wrong shape for a batch. Every case answers 400, and no row is stored.
TEST_F(DataBaseTest, UnusableInsertBodiesAnswer400AndStoreNothing) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"empty body", ""},
      {"blank body", "  \n"},
      {"root is an array", R"([{"things": [{"thing_name": "a"}]}])"},
      {"no array member", R"({"thing": [{"thing_name": "a"}]})"},
      {"empty array", R"({"things": []})"},
      {"member is not an array", R"({"things": {"thing_name": "a"}})"},
      {"element is not an object", R"({"things": [{"thing_name": "a"}, 1]})"},
      {"bound member is an array", R"({"things": [{"thing_name": ["a"]}]})"},
      {"bound member is an object", R"({"things": [{"thing_name": {"a": 1}}]})"},
      {"broken inside the array", R"({"things": [{"thing_name": "a"}, {"thing_name": )"},
  };
  // One prepared statement serves every case, so each failed call must leave it reusable.
  TStatement insert(Connection(), kInsert);
  for (const auto& c : cases) {
    EXPECT_EQ(peer.BatchInsert(insert, c.body, "things"), 400) << c.name;
  }
  EXPECT_TRUE(Rows("SELECT thing_name FROM Things").empty());
}

// These bodies break before the array is reached. The error leaves both routines as an exception
// and is not answered as a status, unlike "broken inside the array", which answers 400. The
// failure table below rethrows EJSONParseError too.
TEST_F(DataBaseTest, BodyMalformedBeforeTheArrayEscapes) {
  TStatement insert(Connection(), kInsert);
  for (const char* body : {"not json", R"({"other": [1,, "things": [{"thing_name": "a"}]})",
                           R"({"other" 1, "things": []})"}) {
    EXPECT_THROW((void)peer.BatchInsert(insert, body, "things"), EJSONParseError) << body;
    EXPECT_THROW((void)peer.BatchUpdate(insert, body, "things"), EJSONParseError) << body;
  }
}

// In every case the first element, "new", is valid on its own. A 409 must therefore roll it back
// together with the refused element.
TEST_F(DataBaseTest, RefusedInsertAnswers409AndLeavesNothingOfTheBatch) {
  SeedTwo();
  TStatement insert(Connection(), kInsert);
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"missing NOT NULL member", R"({"things": [{"thing_name": "new"}, {"amount": 1}]})"},
      {"clash with a stored row", R"({"things": [{"thing_name": "new"}, {"thing_name": "beta"}]})"},
      {"clash inside the batch", R"({"things": [{"thing_name": "new"}, {"thing_name": "new"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer.BatchInsert(insert, c.body, "things"), 409) << c.name;
    EXPECT_EQ(Rows("SELECT thing_name FROM Things ORDER BY thing_id"),
              (std::vector<std::string>{"alpha", "beta"}))
        << c.name;
  }
  // The statement is still usable after a failed batch.
  EXPECT_EQ(peer.BatchInsert(insert, R"({"things": [{"thing_name": "new"}]})", "things"), 201);
}

// ---- BatchUpdate ------------------------------------------------------------

TEST_F(DataBaseTest, UpdateAnswersByRowsChanged) {
  SeedTwo();
  // thing_desc and amount are both bound on each row, so a member left out sets its column to
  // NULL.
  TStatement update(Connection(),
                    "UPDATE Things SET thing_desc = :thing_desc, amount = :amount "
                    "WHERE thing_id = :thing_id");
  // Neither id exists, so no row changes and the answer is 404.
  EXPECT_EQ(peer.BatchUpdate(
                update, R"({"things": [{"thing_id": 8, "amount": 1}, {"thing_id": 9}]})", "things"),
            404);
  // Id 9 changes nothing, but id 1 does. The answer counts rows changed over the whole batch, so
  // it is 204.
  EXPECT_EQ(peer.BatchUpdate(update,
                             R"({"things": [{"thing_id": 9, "amount": 1},
                                            {"thing_id": 1, "thing_desc": "d"}]})",
                             "things"),
            204);
  // The missing member "amount" cleared the column.
  EXPECT_EQ(Rows("SELECT thing_id, thing_desc, amount FROM Things ORDER BY thing_id"),
            (std::vector<std::string>{"1|d|NULL", "2|NULL|6"}));
}

TEST_F(DataBaseTest, RefusedUpdateAnswers409AndLeavesEveryRowAsItWas) {
  SeedTwo();
  // In the first case, the row without thing_name binds NULL into a NOT NULL column.
  TStatement rename(Connection(),
                    "UPDATE Things SET thing_name = :thing_name WHERE thing_id = :thing_id");
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"missing NOT NULL member", R"({"things": [{"thing_id": 1, "thing_name": "x"},
                                                 {"thing_id": 2}]})"},
      {"clash with a stored row", R"({"things": [{"thing_id": 2, "thing_name": "alpha"}]})"},
      {"clash inside the batch", R"({"things": [{"thing_id": 1, "thing_name": "x"},
                                                {"thing_id": 2, "thing_name": "x"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer.BatchUpdate(rename, c.body, "things"), 409) << c.name;
    EXPECT_EQ(Rows("SELECT thing_name FROM Things ORDER BY thing_id"),
              (std::vector<std::string>{"alpha", "beta"}))
        << c.name;
  }
}

TEST_F(DataBaseTest, BatchInsideTheCallersTransactionIsTheCallersToCommit) {
  TStatement insert(Connection(), kInsert);
  {
    // The transaction is never committed. Leaving the scope rolls back the batch's row, which
    // shows the batch did not commit on its own.
    TTransaction transaction(Connection());
    EXPECT_EQ(peer.BatchInsert(insert, R"({"things": [{"thing_name": "a"}]})", "things"), 201);
    EXPECT_TRUE(Connection().InTransaction());
  }  // rolled back
  EXPECT_TRUE(Rows("SELECT thing_name FROM Things").empty());
}

// ---- ReorderRows ------------------------------------------------------------

class ReorderTest : public DataBaseTest {
 protected:
  // The view numbers 10 to 40 are spaced out, so the tests can see which number each id receives.
  void SetUp() override {
    DataBaseTest::SetUp();
    Connection().Exec(
        "INSERT INTO Things (thing_id, thing_name, view_no) VALUES "
        "(1, 'a', 10), (2, 'b', 20), (3, 'c', 30), (4, 'd', 40)");
  }
  std::vector<std::string> Order() {
    // Equal view numbers are ordered by id, which fixes the expected order when numbers tie.
    return Rows("SELECT thing_id, view_no FROM Things ORDER BY view_no, thing_id");
  }
  const std::vector<std::string> kUnchanged = {"1|10", "2|20", "3|30", "4|40"};
};

TEST_F(ReorderTest, PermutationHandsOutTheSameNumbersInRequestOrder) {
  // The listed rows' numbers, sorted as 10, 20, 30 and 40, are handed out in request order. So 4
  // gets 10, 2 gets 20, 3 gets 30 and 1 gets 40. "Things" must match "things".
  EXPECT_EQ(peer.ReorderRows("Things", "thing_id", "things", R"({"Things": [4, 2, 3, 1]})"), 204);
  EXPECT_EQ(Order(), (std::vector<std::string>{"4|10", "2|20", "3|30", "1|40"}));
}

TEST_F(ReorderTest, PartialListReordersWithinTheListedPositions) {
  // Ids 3 and 1 hold 30 and 10. Sorted, those give 3 the number 10 and 1 the number 30. Rows 2 and
  // 4 are not touched.
  EXPECT_EQ(peer.ReorderRows("Things", "thing_id", "things", R"({"things": [3, 1]})"), 204);
  EXPECT_EQ(Order(), (std::vector<std::string>{"3|10", "2|20", "1|30", "4|40"}));
}

TEST_F(ReorderTest, NullNumbersComeBackAsZero) {
  Connection().Exec("UPDATE Things SET view_no = NULL WHERE thing_id IN (1, 2)");
  // Ids 3, 2 and 1 hold 30, NULL and NULL. Sorted with NULL first, 3 gets 0, 2 gets 0 and 1 gets
  // 30. The tie at 0 then lists 2 before 3.
  EXPECT_EQ(peer.ReorderRows("Things", "thing_id", "things", R"({"things": [3, 2, 1]})"), 204);
  EXPECT_EQ(Order(), (std::vector<std::string>{"2|0", "3|0", "1|30", "4|40"}));
}

// A request of the wrong shape answers 400. An id that is unknown or repeated answers 500. Either
// way nothing changes, and no transaction is left open.
TEST_F(ReorderTest, UnusableOrInconsistentRequestsChangeNothing) {
  struct Case {
    const char* name;
    const char* body;
    int status;
  } cases[] = {
      {"not JSON", "4, 3", 400},
      {"no member", R"({"thing": [2, 1]})", 400},
      {"empty list", R"({"things": []})", 400},
      {"one id", R"({"things": [1]})", 400},
      {"not integers", R"({"things": ["2", "1"]})", 400},
      {"unknown id", R"({"things": [2, 99]})", 500},
      {"repeated id", R"({"things": [2, 1, 2]})", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer.ReorderRows("Things", "thing_id", "things", c.body), c.status) << c.name;
    EXPECT_EQ(Order(), kUnchanged) << c.name;
    EXPECT_FALSE(Connection().InTransaction()) << c.name;
  }
}

// ---- EraseRow ---------------------------------------------------------------

TEST_F(DataBaseTest, EraseAnswersByRowsDeletedAndRefusesReferencedRows) {
  SeedTwo();
  // The Parts row references thing 1, so the foreign key refuses its erase with 409.
  Connection().Exec("INSERT INTO Parts (thing_id) VALUES (1)");
  EXPECT_EQ(peer.EraseRow("Things", "thing_id", 2), 204);
  // Row 2 is already gone, so deleting it again deletes nothing and answers 404.
  EXPECT_EQ(peer.EraseRow("Things", "thing_id", 2), 404);
  EXPECT_EQ(peer.EraseRow("Things", "thing_id", 1), 409);
  EXPECT_EQ(Rows("SELECT thing_name FROM Things"), (std::vector<std::string>{"alpha"}));
}

// ---- ReadLastModified -------------------------------------------------------

TEST_F(DataBaseTest, StampIsReadAsLocalTimeAndGivenAsUTC) {
  // The stamp is read in the zone in effect at read time. Tokyo at +9 turns 09:30 into 00:30.
  // Berlin's summer time at +2 turns 12:00 into 10:00, and its winter time at +1 into 11:00. New
  // York after the switch back, at -5, turns 00:30 into 05:30. A stamp without milliseconds reads
  // as 0 ms.
  struct Case {
    const char* zone;
    const char* stamp;
    TDateParts utc;
  } cases[] = {
      {"Asia/Tokyo", "2024-03-01 09:30:00.250", {2024, 3, 1, 0, 30, 0, 250}},
      {"Asia/Tokyo", "2024-03-01 09:30:00", {2024, 3, 1, 0, 30, 0, 0}},         // insertion default
      {"Europe/Berlin", "2024-07-01 12:00:00.005", {2024, 7, 1, 10, 0, 0, 5}},  // summer time
      {"Europe/Berlin", "2024-01-15 12:00:00.000", {2024, 1, 15, 11, 0, 0, 0}},
      {"America/New_York", "2024-11-04 00:30:00.000", {2024, 11, 4, 5, 30, 0, 0}},
  };
  for (const auto& c : cases) {
    ScopedTZ zone(c.zone);
    TStatement set(Connection(),
                   "UPDATE LastModified SET modified = :M WHERE \"table\" = 'Things'");
    set.BindText("M", c.stamp);
    set.Execute();
    EXPECT_EQ(peer.ReadLastModified("Things"), EncodeDateTime(c.utc)) << c.zone << " " << c.stamp;
  }
}

TEST_F(DataBaseTest, StampFailuresEscape) {
  ScopedTZ zone("Asia/Tokyo");
  // Each failure leaves as its own exception type. No row and NULL are application errors, a text
  // in another layout is a conversion error, and a dropped table is a database error.
  EXPECT_THROW(peer.ReadLastModified("Nothing"), EApplicationError);  // no row
  Connection().Exec("UPDATE LastModified SET modified = NULL");
  EXPECT_THROW(peer.ReadLastModified("Things"), EApplicationError);
  Connection().Exec("UPDATE LastModified SET modified = '01/03/2024 09:30'");
  EXPECT_THROW(peer.ReadLastModified("Things"), EConvertError);
  Connection().Exec("DROP TABLE LastModified");
  EXPECT_THROW(peer.ReadLastModified("Things"), EDatabaseError);
}

// ---- failure table ----------------------------------------------------------

TEST(FailureStatusTest, MapsEachFailureToItsStatus) {
  // FailureStatus is called inside the catch and maps the exception being handled. Busy, locked,
  // I/O and cannot-open answer 503. Full, corrupt, not-a-database, constraint and SQL errors
  // answer 409. Anything else answers 500.
  struct Case {
    const char* name;
    void (*raise)();
    int status;
  } cases[] = {
      {"busy", [] { throw EDatabaseError(5 /*SQLITE_BUSY*/, "busy"); }, 503},
      {"locked", [] { throw EDatabaseError(6 /*SQLITE_LOCKED*/, "locked"); }, 503},
      {"I/O error", [] { throw EDatabaseError(10 /*SQLITE_IOERR*/, "gone"); }, 503},
      {"cannot open", [] { throw EDatabaseError(14 /*SQLITE_CANTOPEN*/, "gone"); }, 503},
      {"disk full", [] { throw EDatabaseError(13 /*SQLITE_FULL*/, "full"); }, 409},
      {"corrupt", [] { throw EDatabaseError(11 /*SQLITE_CORRUPT*/, "malformed"); }, 409},
      {"not a database", [] { throw EDatabaseError(26 /*SQLITE_NOTADB*/, "not a db"); }, 409},
      {"constraint", [] { throw EDatabaseError(19 /*SQLITE_CONSTRAINT*/, "unique"); }, 409},
      {"SQL error", [] { throw EDatabaseError(1 /*SQLITE_ERROR*/, "no such table"); }, 409},
      {"conversion", [] { throw EConvertError("not a number"); }, 500},
      {"other", [] { throw std::runtime_error("internal"); }, 500},
  };
  for (const auto& c : cases) {
    int status = 0;
    try {
      c.raise();
    } catch (...) {
      status = TDataBaseModulePeer::FailureStatus();
    }
    EXPECT_EQ(status, c.status) << c.name;
  }
  // A JSON parse error is not mapped to a status. FailureStatus lets it leave.
  EXPECT_THROW(
      {
        try {
          throw EJSONParseError("broken");
        } catch (...) {
          (void)TDataBaseModulePeer::FailureStatus();
        }
      },
      EJSONParseError);
}

// A file that is no database is refused (409), not answered as a wait (503):
// waiting does not mend it.
TEST(NotADatabaseTest, ReadsAndWritesAnswer409) {
  TempDir dir;
  const std::string path = dir / "kavreno.db";
  {
    // The file holds only plain text, so any attempt to use it as a database fails as not a
    // database.
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < 256; ++i) file << "this is a text file, not a database\n";
  }
  TDataBaseModule module(TStoreOptions{path, 50});
  std::string json;
  // Both a read and a write on that file answer 409, and the read leaves json empty.
  EXPECT_EQ(module.UsersGet(json), 409);
  EXPECT_TRUE(json.empty());
  EXPECT_EQ(module.InoutboardsPost(R"({"inoutboards":[{"board_name":"x"}]})"), 409);
}

TEST_F(DataBaseTest, WritesAndReadsAnswer503WhileAnotherConnectionHoldsTheLock) {
  SeedTwo();
  // view_no gets numbers, so the reorder below has something to change.
  Connection().Exec("UPDATE Things SET view_no = thing_id");
  TStatement insert(Connection(), kInsert);
  TStatement rename(Connection(),
                    "UPDATE Things SET thing_name = :thing_name WHERE thing_id = :thing_id");
  TStatement select(Connection(), "SELECT thing_name FROM Things");
  // Each statement is prepared before the lock is taken, so the failures below come from running
  // them.
  for (TStatement* st : {&insert, &rename, &select}) st->Handle();
  TConnection other(options);
  // While the other connection holds an exclusive transaction, every routine on the module's
  // connection answers 503. ReadLastModified throws EDatabaseError instead, and each call must
  // leave no transaction open.
  other.Exec("BEGIN EXCLUSIVE");

  EXPECT_EQ(peer.BatchInsert(insert, R"({"things": [{"thing_name": "new"}]})", "things"), 503);
  EXPECT_EQ(
      peer.BatchUpdate(rename, R"({"things": [{"thing_id": 1, "thing_name": "new"}]})", "things"),
      503);
  EXPECT_EQ(peer.ReorderRows("Things", "thing_id", "things", R"({"things": [2, 1]})"), 503);
  EXPECT_EQ(peer.EraseRow("Things", "thing_id", 2), 503);
  std::string json;
  EXPECT_EQ(peer.QueryToJSON(select, "things", json), 503);
  EXPECT_TRUE(json.empty());
  EXPECT_THROW(peer.ReadLastModified("Things"), EDatabaseError);
  EXPECT_FALSE(Connection().InTransaction());

  other.Exec("ROLLBACK");
  // After the other connection rolls back, the rows are exactly as seeded. A new insert then
  // succeeds with the same statement.
  EXPECT_EQ(Rows("SELECT thing_id, thing_name, view_no FROM Things ORDER BY thing_id"),
            (std::vector<std::string>{"1|alpha|1", "2|beta|2"}));
  EXPECT_EQ(peer.BatchInsert(insert, R"({"things": [{"thing_name": "new"}]})", "things"), 201);
}

}  // namespace
}  // namespace kavreno
