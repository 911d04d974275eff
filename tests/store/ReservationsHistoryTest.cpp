// The reservation listings against the plain queries they stand for: on one
// file of a few thousand reservations (overlapping, long, ending before they
// start, bulk, disabled, of a missing user, on two tables, stored in every
// form the store accepts, with many equal starts and ends), thousands of
// random ranges and moments must list exactly the rows the plain range query
// and the plain grouping by item give, with and without the extra indexes.
// And the start-up check makes those indexes on a file that lacks them.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "support/DataBasePeer.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

class TSilentLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

const char* const kExtraIndexes[] = {"Reservations_span_idx", "Reservations_long_idx",
                                     "Reservations_item_end_idx"};

// The range query and the last-uses grouping in their plain form: every row
// of the table's history is looked at.
const char* const kPlainRange =
    "SELECT R.reservation_id FROM Reservations AS R, Users AS U WHERE R.disable = 0 AND "
    "R.user_id = U.user_id AND R.table_id = :TABLE_ID AND R.start_datetime <= :END_DATETIME AND "
    "R.end_datetime >= :START_DATETIME ORDER BY R.start_datetime;";
const char* const kPlainLastUses =
    "SELECT R.reservation_id, R.item_id, MAX(R.end_datetime) AS end_datetime FROM Reservations "
    "AS R JOIN Users AS U ON R.user_id = U.user_id WHERE R.disable = 0 AND R.table_id = "
    ":TABLE_ID AND R.start_datetime <= :DATETIME GROUP BY R.item_id";

struct TStored {
  int64_t table, item, user;
  std::string start, end;
  int disable;
};

bool Readable(const std::string& text) {
  try {
    FieldAsDateTime(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// (reservation_id, item_id) of each listed row, in order.
std::vector<std::pair<int64_t, int64_t>> Listed(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  std::vector<std::pair<int64_t, int64_t>> rows;
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("reservations")) return rows;
  for (const auto& row : doc["reservations"].GetArray())
    rows.emplace_back(row["reservation_id"].GetInt64(), row["item_id"].GetInt64());
  return rows;
}

// One file for every test of this file: made once, copied for each test.
class ReservationsHistoryTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    FDir = new test::TempDir;
    FOptions.path = *FDir / "Kavreno.db";
    TSilentLog log;
    ASSERT_TRUE(CheckSchema(log, FOptions));
    FRows = new std::map<int64_t, TStored>;
    Fill();
  }
  static void TearDownTestSuite() {
    delete FRows;
    delete FDir;
  }

  void SetUp() override {
    options.path = dir / "Kavreno.db";
    std::filesystem::copy_file(FOptions.path, options.path);
    if (!GetParam()) {
      TConnection c(options);
      for (const char* index : kExtraIndexes) c.Exec(std::string("DROP INDEX ") + index);
    }
  }

  // A few thousand reservations over about a year, on a grid of times so
  // that starts and ends often coincide.
  static void Fill() {
    std::mt19937_64 random(20261213);
    auto pick = [&random](int64_t low, int64_t high) {
      return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    TConnection c(FOptions);
    c.Exec(
        "INSERT INTO ReservationTables(table_name) VALUES('two');"
        "INSERT INTO Users(user_account, user_name) VALUES('a', 'A'), ('b', 'B'), ('c', 'C');");
    for (int i = 2; i <= 9; ++i)
      c.Exec("INSERT INTO Items(table_id, item_name) VALUES(" + std::to_string(i <= 6 ? 1 : 2) +
             ", 'item')");
    // Rows of a user that does not exist are stored as another server may
    // have left them.
    c.Exec("PRAGMA foreign_keys = OFF");
    TTransaction t(c);
    TStatement insert(c,
                      "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, "
                      "end_datetime, reservation_desc, disable, bulk_id) VALUES(:T, :I, :U, :S, "
                      ":E, '', :X, :B)");
    auto add = [&](const TStored& row, int64_t bulk) {
      insert.BindInt("T", row.table);
      insert.BindInt("I", row.item);
      insert.BindInt("U", row.user);
      insert.BindText("S", row.start);
      insert.BindText("E", row.end);
      insert.BindInt("X", row.disable);
      insert.BindInt("B", bulk);
      insert.Execute();
      insert.Reset();
      const int64_t id = sqlite3_last_insert_rowid(c.Handle());
      (*FRows)[id] = row;
      return id;
    };

    const int64_t first = EncodeDateTime({2025, 1, 1, 0, 0, 0, 0}).ms;
    const int64_t times[] = {0, 9 * kHour, 9 * kHour + 30 * 60000, 13 * kHour,
                             kDay - 1};  // 23:59:59.999
    const int64_t spans[] = {0,          kHour / 2, kHour,     3 * kHour, 15 * kHour, kDay,
                             2 * kDay,   3 * kDay,  31 * kDay, 32 * kDay, 40 * kDay,  90 * kDay,
                             400 * kDay, -kHour,    -3 * kDay, -40 * kDay};
    while (FRows->size() < 3000) {
      const int64_t start = first + pick(0, 364) * kDay + times[pick(0, 4)];
      // Mostly short; the rest spread over every span class and its edges.
      const int64_t span = pick(0, 9) < 6 ? spans[pick(0, 4)] : spans[pick(0, 15)];
      TStored row{pick(1, 9) <= 7 ? 1 : 2,
                  pick(1, 9),
                  pick(0, 99) == 0 ? 99 : pick(1, 4),
                  DateTimeToStoreText(TDateTime{start}),
                  DateTimeToStoreText(TDateTime{start + span}),
                  pick(0, 19) == 0 ? 1 : 0};
      // Readable forms other than the server's own: seconds without the
      // fraction, and a time of midnight written out.
      if (pick(0, 49) == 0 && row.start.size() > 10) row.start.resize(19);
      if (pick(0, 49) == 0 && row.end.size() == 10) row.end += " 00:00:00.000";
      const int items = pick(0, 9) == 0 ? static_cast<int>(pick(2, 4)) : 1;
      int64_t bulk = 0;
      for (int k = 0; k < items; ++k) {
        int64_t id = add(row, items > 1 ? (bulk ? bulk : -1) : 0);
        if (items > 1 && k == 0) {
          bulk = id;
          c.Exec("UPDATE Reservations SET bulk_id = reservation_id WHERE bulk_id = -1");
        }
        row.item = row.item % 9 + 1;
      }
    }
    // Texts the store's CHECK lets through that are no date of the listing's
    // form (each listing that meets one answers 500), with ends unlike any other.
    for (auto [start, end] : std::vector<std::pair<std::string, std::string>>{
             {"2025-03-10T10:00:00", "2025-03-10T11:00:00"},
             {"2025-02-30 10:00:00.000", "2025-03-02 10:00:00.001"},
             {"abcd-ef-gh", "2025-09-01 10:00:00.001"},
             {"2025-07-01 10:00:00.000", "2025-13-01 10:00:00.001"},
             {"2025-08-01", "2026-08-1 10:00"}}) {
      add({1, 1, 1, start, end, 0}, 0);
    }
    t.Commit();
  }

  TDateTime RandomMoment(std::mt19937_64& random) {
    auto pick = [&random](int64_t low, int64_t high) {
      return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    const int64_t first = EncodeDateTime({2025, 1, 1, 0, 0, 0, 0}).ms;
    const int64_t kind = pick(0, 2);
    if (kind == 0) {  // a stored value, to meet the inclusive bounds
      auto it = FRows->lower_bound(pick(1, FRows->rbegin()->first));
      const std::string& text = pick(0, 1) ? it->second.start : it->second.end;
      if (Readable(text)) return FieldAsDateTime(text);
    }
    if (kind <= 1)  // on the grid: midnight or a full half hour
      return TDateTime{first + pick(-60, 500) * kDay + pick(0, 1) * pick(0, 47) * kHour / 2};
    return TDateTime{first + pick(-60 * kDay, 500 * kDay)};
  }

  static inline test::TempDir* FDir = nullptr;
  static inline TStoreOptions FOptions;
  static inline std::map<int64_t, TStored>* FRows = nullptr;

  test::TempDir dir;
  TStoreOptions options;
};

// Every listed row, in an order of non-decreasing start, and nothing else.
TEST_P(ReservationsHistoryTest, RangeListingListsTheRowsOfThePlainQuery) {
  std::mt19937_64 random(1);
  auto pick = [&random](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const int64_t lengths[] = {0, 1, kHour, kDay, 7 * kDay, 31 * kDay, 32 * kDay, 200 * kDay, -kDay};
  std::vector<std::pair<TDateTime, TDateTime>> ranges;
  // Years outside the four digits: no bound can be drawn from them.
  ranges.push_back(
      {EncodeDateTime({-1, 12, 1, 0, 0, 0, 0}), EncodeDateTime({2025, 6, 1, 0, 0, 0, 0})});
  ranges.push_back(
      {EncodeDateTime({10000, 1, 1, 0, 0, 0, 0}), EncodeDateTime({10001, 1, 1, 0, 0, 0, 0})});
  ranges.push_back(
      {EncodeDateTime({0, 1, 1, 0, 0, 0, 0}), EncodeDateTime({9999, 12, 31, 0, 0, 0, 0})});
  const int count = GetParam() ? 3000 : 300;
  while (ranges.size() < static_cast<size_t>(count)) {
    const TDateTime start = RandomMoment(random);
    const TDateTime end =
        pick(0, 3) == 0 ? RandomMoment(random) : TDateTime{start.ms + lengths[pick(0, 8)]};
    ranges.push_back({start, end});
  }

  TDataBaseModule db(options);
  TConnection plainConnection(options);
  TStatement plain(plainConnection, kPlainRange);
  int listedSome = 0, failedSome = 0;
  for (int64_t table : {1, 2}) {
    for (const auto& [start, end] : ranges) {
      plain.BindInt("TABLE_ID", table);
      plain.BindText("START_DATETIME", DateTimeToStoreText(start));
      plain.BindText("END_DATETIME", DateTimeToStoreText(end));
      std::vector<int64_t> expected;
      bool readable = true;
      while (plain.Step()) {
        expected.push_back(plain.ColumnInt(0));
        const TStored& row = FRows->at(expected.back());
        readable = readable && Readable(row.start) && Readable(row.end);
      }
      plain.Reset();

      std::string json;
      const int status = db.ReservationsGet(static_cast<int>(table), json, start, end);
      SCOPED_TRACE("table " + std::to_string(table) + " from " + DateTimeToStoreText(start) +
                   " to " + DateTimeToStoreText(end));
      if (!readable) {
        ASSERT_EQ(500, status);
        ++failedSome;
        continue;
      }
      ASSERT_EQ(200, status);
      std::vector<int64_t> listed;
      for (auto [id, item] : Listed(json)) listed.push_back(id);
      for (size_t i = 1; i < listed.size(); ++i)
        ASSERT_LE(FRows->at(listed[i - 1]).start, FRows->at(listed[i]).start) << json;
      std::sort(expected.begin(), expected.end());
      std::sort(listed.begin(), listed.end());
      ASSERT_EQ(expected, listed);
      if (!listed.empty()) ++listedSome;
    }
  }
  // The ranges reached rows, and the rows that do not read.
  EXPECT_GT(listedSome, count / 2);
  EXPECT_GT(failedSome, 0);
}

// One row per item in ascending item_id, each with the greatest end among its
// item's rows that began at or before the moment (any of several that share
// it), and the same items as the plain grouping.
TEST_P(ReservationsHistoryTest, LastUsesAnswerThePlainGrouping) {
  std::mt19937_64 random(2);
  std::vector<TDateTime> moments = {EncodeDateTime({-1, 1, 1, 0, 0, 0, 0}),
                                    EncodeDateTime({10000, 1, 1, 0, 0, 0, 0})};
  const int count = GetParam() ? 2000 : 200;
  while (moments.size() < static_cast<size_t>(count)) moments.push_back(RandomMoment(random));

  TDataBaseModule db(options);
  TConnection plainConnection(options);
  TStatement plain(plainConnection, kPlainLastUses);
  int answeredSome = 0;
  for (int64_t table : {1, 2, 3}) {
    for (const TDateTime moment : moments) {
      const std::string at = DateTimeToStoreText(moment);
      plain.BindInt("TABLE_ID", table);
      plain.BindText("DATETIME", at);
      std::vector<std::pair<int64_t, std::string>> expected;  // item, greatest end
      bool readable = true;
      while (plain.Step()) {
        expected.emplace_back(plain.ColumnInt(1), plain.ColumnText(2));
        const TStored& row = FRows->at(plain.ColumnInt(0));
        readable = readable && Readable(row.start) && Readable(row.end);
      }
      plain.Reset();

      std::string json;
      const int status = db.ReservationsGetLastUse(static_cast<int>(table), json, moment);
      SCOPED_TRACE("table " + std::to_string(table) + " at " + at);
      // Rows that do not read have ends no other row shares, so both forms
      // answer them for the same items.
      if (!readable) {
        ASSERT_EQ(500, status);
        continue;
      }
      ASSERT_EQ(200, status);
      auto listed = Listed(json);
      ASSERT_EQ(expected.size(), listed.size()) << json;
      for (size_t i = 0; i < listed.size(); ++i) {
        const auto [id, item] = listed[i];
        const TStored& row = FRows->at(id);
        EXPECT_EQ(expected[i].first, item);
        EXPECT_EQ(item, row.item);
        EXPECT_EQ(expected[i].second, row.end);
        EXPECT_EQ(table, row.table);
        EXPECT_EQ(0, row.disable);
        EXPECT_NE(99, row.user);
        EXPECT_LE(row.start, at);
      }
      if (!listed.empty()) ++answeredSome;
    }
  }
  EXPECT_GT(answeredSome, count / 2);
}

INSTANTIATE_TEST_SUITE_P(ExtraIndexes, ReservationsHistoryTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "With" : "Without");
                         });

// Every query plan line of sql, joined.
std::string Plan(TConnection& c, const std::string& sql) {
  TStatement plan(c, "EXPLAIN QUERY PLAN " + sql);
  std::string lines;
  while (plan.Step()) lines += plan.ColumnText(3) + "\n";
  return lines;
}

// A file that a server without the extra indexes left: the next start-up
// check makes them, and the listings read through them rather than the
// table's whole history (an index on an expression is used only where the
// query repeats that expression to the letter).
TEST(ReservationsHistoryCheckTest, StartUpCheckMakesTheExtraIndexesAndTheListingsUseThem) {
  test::TempDir dir;
  TStoreOptions options;
  options.path = dir / "Kavreno.db";
  TSilentLog log;
  ASSERT_TRUE(CheckSchema(log, options));
  auto indexes = [&options] {
    TConnection c(options);
    TStatement q(c,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                 "'Reservations' ORDER BY name");
    std::vector<std::string> names;
    while (q.Step()) names.push_back(q.ColumnText(0));
    return names;
  };
  const std::vector<std::string> all = {"Reservations_bulk_idx", "Reservations_item_end_idx",
                                        "Reservations_long_idx", "Reservations_span_idx",
                                        "Schedules_idx"};
  ASSERT_EQ(all, indexes());
  {
    TConnection c(options);
    c.Exec(
        "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
        "reservation_desc) VALUES(1, 1, 1, '2025-01-01 10:00:00.000', '2025-01-01 "
        "11:00:00.000', '')");
    for (const char* index : kExtraIndexes) c.Exec(std::string("DROP INDEX ") + index);
    c.Exec("DROP INDEX Reservations_bulk_idx");
  }
  ASSERT_EQ(std::vector<std::string>{"Schedules_idx"}, indexes());
  ASSERT_TRUE(CheckSchema(log, options));
  EXPECT_EQ(all, indexes());

  TConnection c(options);
  const std::string range = Plan(c, TDataBaseModulePeer::ReservationsSelectSQL());
  EXPECT_NE(std::string::npos, range.find("Reservations_span_idx (table_id=? AND <expr>=? AND "
                                          "start_datetime>? AND start_datetime<?)"))
      << range;
  EXPECT_NE(std::string::npos, range.find("Reservations_long_idx (table_id=? AND end_datetime>?)"))
      << range;
  EXPECT_EQ(std::string::npos, range.find("SCAN R")) << range;
  const std::string lastUses = Plan(c, TDataBaseModulePeer::ReservationSelectLastUsesSQL());
  EXPECT_NE(std::string::npos,
            lastUses.find("SEARCH L USING INDEX Reservations_item_end_idx (table_id=? AND "
                          "item_id=?)"))
      << lastUses;
  // Each item's reservations are read in the index's order, not sorted: the
  // only sort is that of the few answered rows.
  EXPECT_EQ(lastUses.find("TEMP B-TREE"), lastUses.rfind("TEMP B-TREE")) << lastUses;
  EXPECT_EQ(std::string::npos, lastUses.find("SCAN R")) << lastUses;
}

}  // namespace
}  // namespace kavreno
