// Store-level cases of the reservations: how the listing converts stored
// date-times, and what a stored text that does not read does to it. The HTTP
// behaviour is in tests/api/ReservationsTest.cpp.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "base/DateTime.h"
#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

class TSilentLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

class DataBaseReservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.path = dir / "Kavreno.db";
    TSilentLog log;
    ASSERT_TRUE(CheckSchema(log, options));
  }

  // Stores one reservation of item 1 by user 1 on table 1 with the texts as given.
  void Store(const std::string& start, const std::string& end) {
    TConnection c(options);
    c.Exec(
        "INSERT INTO Reservations(table_id, item_id, user_id, start_datetime, end_datetime, "
        "reservation_desc) VALUES(1, 1, 1, '" +
        start + "', '" + end + "', '')");
  }

  test::TempDir dir;
  TStoreOptions options;
};

// Every start and end of the listing, in order, as pairs.
std::vector<std::pair<std::string, std::string>> ListedRanges(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  std::vector<std::pair<std::string, std::string>> ranges;
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("reservations")) return ranges;
  for (const auto& row : doc["reservations"].GetArray())
    ranges.emplace_back(row["start_datetime"].GetString(), row["end_datetime"].GetString());
  return ranges;
}

// The listing looks the zone's offset up once per day; on the days the offset
// changes, every value must still carry its own offset, exactly as
// LocalToISO8601 writes it.
TEST_F(DataBaseReservationsTest, ListingWritesEachDateTimeWithTheOffsetInEffectThen) {
  struct Zone {
    const char* tz;
    std::vector<std::string> stored;  // starts; each row ends at the next value
  };
  const Zone zones[] = {
      {"America/New_York",
       {"2026-03-07 23:59:59.999", "2026-03-08", "2026-03-08 01:59:59.000",
        "2026-03-08 03:00:00.000", "2026-03-08 23:00:00.000", "2026-10-31 12:00:00.000",
        "2026-11-01 00:30:00.000", "2026-11-01 02:00:00.000", "2026-11-01 23:59:59.999"}},
      {"Europe/London",
       {"2026-01-15 09:30:00.000", "2026-03-29 00:59:00.000", "2026-03-29 02:00:00.000",
        "2026-06-01"}},
      {"Asia/Tokyo", {"2024-03-01 09:30:00.000", "2024-03-01"}},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    test::ScopedTZ tz(zone.tz);
    TConnection(options).Exec("DELETE FROM Reservations");
    for (size_t i = 0; i + 1 < zone.stored.size(); ++i) Store(zone.stored[i], zone.stored[i + 1]);

    TDataBaseModule db(options);
    std::string json;
    ASSERT_EQ(200, db.ReservationsGet(1, json, EncodeDateTime({2000, 1, 1, 0, 0, 0, 0}),
                                      EncodeDateTime({2099, 1, 1, 0, 0, 0, 0})));
    auto ranges = ListedRanges(json);
    ASSERT_EQ(zone.stored.size() - 1, ranges.size()) << json;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(LocalToISO8601(FieldAsDateTime(zone.stored[i])), ranges[i].first);
      EXPECT_EQ(LocalToISO8601(FieldAsDateTime(zone.stored[i + 1])), ranges[i].second);
    }
  }
}

TEST_F(DataBaseReservationsTest, ListingShowsTheExpectedTextsInTokyo) {
  test::ScopedTZ tz("Asia/Tokyo");
  Store("2024-03-01 09:30:00.000", "2024-03-02");
  TDataBaseModule db(options);
  std::string json;
  ASSERT_EQ(200, db.ReservationsGet(1, json, EncodeDateTime({2024, 3, 1, 0, 0, 0, 0}),
                                    EncodeDateTime({2024, 3, 31, 0, 0, 0, 0})));
  auto ranges = ListedRanges(json);
  ASSERT_EQ(1u, ranges.size());
  EXPECT_EQ("2024-03-01T09:30:00.000+09:00", ranges[0].first);
  EXPECT_EQ("2024-03-02T00:00:00.000+09:00", ranges[0].second);
}

// The store's CHECK lets any text that begins like a date through; a stored
// value the reader cannot take fails the listing with 500 and no JSON.
TEST_F(DataBaseReservationsTest, StoredDateTimeThatDoesNotReadAnswers500) {
  test::ScopedTZ tz("Asia/Tokyo");
  Store("2026-06-01 10:00:00.000", "2026-06-01 11:00:00.000");
  Store("2026-06-01 12:00:00.000", "2026-06-01 25:00:00.000");
  TDataBaseModule db(options);
  std::string json = "left over";
  EXPECT_EQ(500, db.ReservationsGet(1, json, EncodeDateTime({2026, 6, 1, 0, 0, 0, 0}),
                                    EncodeDateTime({2026, 6, 2, 0, 0, 0, 0})));
  EXPECT_EQ("", json);
  // The module stays usable afterwards.
  EXPECT_EQ(200, db.ReservationsGet(1, json, EncodeDateTime({2026, 6, 1, 0, 0, 0, 0}),
                                    EncodeDateTime({2026, 6, 1, 11, 0, 0, 0})));
  EXPECT_EQ(1u, ListedRanges(json).size());
}

}  // namespace
}  // namespace kavreno
