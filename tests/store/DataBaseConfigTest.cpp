// The configuration operations on a new database at the current schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ScopedTZ;
using test::TempDir;

class TDiscardLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

class DataBaseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDiscardLog log;
    ASSERT_TRUE(CheckSchema(log, options));
  }

  // The answer's rows as "item=value", sorted (the database fixes no order).
  std::vector<std::string> Items(const std::string& json) {
    std::vector<std::string> rows;
    TJSONReaderPack reader(json);
    EXPECT_EQ(reader.ReadArrayMember("config",
                                     [&](TJSONRow& row) {
                                       EXPECT_EQ(row.size(), 2u);
                                       EXPECT_EQ(row[0].key, "item");
                                       EXPECT_EQ(row[1].key, "value");
                                       rows.push_back(row[0].value.scalar.text + "=" +
                                                      row[1].value.scalar.text);
                                       return true;
                                     }),
              TJSONReaderPack::TArrayRead::Ok)
        << json;
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> Get(std::string_view items) {
    std::string json;
    EXPECT_EQ(module.ConfigGet(items, json), 200) << items;
    return Items(json);
  }

  TempDir dir;
  TStoreOptions options{dir / "kavreno.db", 50};
  TDataBaseModule module{options};
};

using Rows = std::vector<std::string>;

TEST_F(DataBaseConfigTest, GetAnswersOneRowPerNamedItem) {
  struct Case {
    const char* items;
    Rows rows;
  } cases[] = {
      {"reservation,inoutboard", {"inoutboard=false", "reservation=true"}},
      {"reservation, inoutboard ", {"inoutboard=false", "reservation=true"}},
      {"\tinoutboard\r\n,reservation", {"inoutboard=false", "reservation=true"}},
      {"Color style", {"Color style=styleGreen"}},
      {"clock-in prefix,clock-out prefix,Account Placeholder",
       {"Account Placeholder=アカウントID", "clock-in prefix=🔵", "clock-out prefix=🚫"}},
      {"DB Version", {"DB Version=71"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.items), c.rows) << c.items;
}

TEST_F(DataBaseConfigTest, GetRefusesAnyNameWithoutExactlyOneRow) {
  for (const char* items : {"", ",", "reservation,nothing", "reservation,reservation",
                            "reservation,,inoutboard", "reservation,", " ", "RESERVATION"}) {
    std::string json = "stale";
    EXPECT_EQ(module.ConfigGet(items, json), 400) << "[" << items << "]";
    EXPECT_TRUE(json.empty()) << "[" << items << "]";
  }
  // A name stored twice is refused as well.
  module.DatabaseConnection().Exec("INSERT INTO Config (item, value) VALUES ('reservation', 'x')");
  std::string json;
  EXPECT_EQ(module.ConfigGet("reservation", json), 400);
}

TEST_F(DataBaseConfigTest, ListsOfEveryLengthAnswerEachTimeAndHoldNoLock) {
  // Forty-one more items, so that lists longer than those whose statements are
  // kept are read as well; each length is asked twice with other names.
  for (int i = 0; i <= 40; ++i)
    module.DatabaseConnection().Exec("INSERT INTO Config (item, value) VALUES ('k" +
                                     std::to_string(i) + "', 'v" + std::to_string(i) + "')");
  for (int shift = 0; shift < 2; ++shift)
    for (int n = 1; n <= 40; ++n) {
      std::string items;
      Rows expected;
      for (int i = shift; i < shift + n; ++i) {
        if (!items.empty()) items += ',';
        const std::string n = std::to_string(i);
        items += "k" + n;
        expected.push_back("k" + n + "=v" + n);
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(Get(items), expected) << items;
      std::string json;
      ASSERT_EQ(module.ConfigGet(items + ",nothing", json), 400) << items;
    }
  // Neither the answered nor the refused reads left a read lock behind:
  // another connection gets the whole file at once.
  TConnection other(options);
  other.Exec("BEGIN EXCLUSIVE; UPDATE Config SET value = 'x' WHERE item = 'k0'; COMMIT;");
  EXPECT_EQ(Get("k0"), (Rows{"k0=x"}));
}

TEST_F(DataBaseConfigTest, NullValueReadsAsEmptyText) {
  module.DatabaseConnection().Exec("UPDATE Config SET value = NULL WHERE item = 'Server name'");
  EXPECT_EQ(Get("Server name"), (Rows{"Server name="}));
}

TEST_F(DataBaseConfigTest, PutChangesTheNamedItems) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* items;
    Rows after;
  } cases[] = {
      {"one item",
       R"({"config": [{"item": "Color style", "value": "styleBlue"}]})",
       204,
       "Color style",
       {"Color style=styleBlue"}},
      {"keys without regard to case",
       R"({"CONFIG": [{"Item": "reservation", "VALUE": "false", "key_id": 9}]})",
       204,
       "reservation",
       {"reservation=false"}},
      {"one of two exists",
       R"({"config": [{"item": "nothing", "value": "1"}, {"item": "inoutboard", "value": "true"}]})",
       204,
       "inoutboard",
       {"inoutboard=true"}},
      {"numbers become their text",
       R"({"config": [{"item": "Server name", "value": 1.50}, {"item": "Color style", "value": 72}]})",
       204,
       "Server name,Color style",
       {"Color style=72", "Server name=1.5"}},
      {"the schema version is refused with the whole batch",
       R"({"config": [{"item": "Server name", "value": "x"}, {"item": "DB Version", "value": 72}]})",
       403,
       "Server name,DB Version",
       {"DB Version=71", "Server name=1.5"}},
      {"missing value clears it",
       R"({"config": [{"item": "Account Placeholder"}]})",
       204,
       "Account Placeholder",
       {"Account Placeholder="}},
      {"unknown item only",
       R"({"config": [{"item": "nothing", "value": "1"}]})",
       404,
       "nothing",
       {}},
      {"empty array", R"({"config": []})", 400, "", {}},
      {"no config member", R"({"items": [{"item": "reservation", "value": "1"}]})", 400, "", {}},
      {"element not an object", R"({"config": ["reservation"]})", 400, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module.ConfigPut(c.body), c.status) << c.name;
    if (!c.after.empty()) {
      EXPECT_EQ(Get(c.items), c.after) << c.name;
    }
  }
  // Nothing was created: still the eight rows of a new database.
  EXPECT_EQ(module.DatabaseConnection().QueryInt("SELECT count(*) FROM Config"), 8);
}

TEST_F(DataBaseConfigTest, PutBodyMalformedBeforeTheMemberEscapes) {
  EXPECT_THROW((void)module.ConfigPut(R"({"x": [}, "config": []})"), EJSONParseError);
  EXPECT_THROW((void)module.ConfigPut("config"), EJSONParseError);
}

TEST_F(DataBaseConfigTest, StampIsTheConfigRowsAndMovesWithAPut) {
  ScopedTZ zone("Asia/Tokyo");
  module.DatabaseConnection().Exec(
      R"(UPDATE LastModified SET modified = '2024-03-01 09:30:00.125' WHERE "table" = 'Config';
         UPDATE LastModified SET modified = '2030-01-01 00:00:00' WHERE "table" <> 'Config';)");
  const TDateTime before = module.ConfigLastModified();
  EXPECT_EQ(before, EncodeDateTime({2024, 3, 1, 0, 30, 0, 125}));

  ASSERT_EQ(module.ConfigPut(R"({"config": [{"item": "Color style", "value": "styleRed"}]})"), 204);
  const TDateTime after = module.ConfigLastModified();
  EXPECT_GT(after, before);
  EXPECT_LE(after, NowUTC());
}

TEST_F(DataBaseConfigTest, BusyDatabaseAnswers503) {
  TConnection other(options);
  other.Exec("BEGIN EXCLUSIVE");
  std::string json;
  EXPECT_EQ(module.ConfigGet("reservation", json), 503);
  EXPECT_TRUE(json.empty());
  EXPECT_EQ(module.ConfigPut(R"({"config": [{"item": "reservation", "value": "x"}]})"), 503);
  EXPECT_THROW(module.ConfigLastModified(), EDatabaseError);
  other.Exec("ROLLBACK");
  EXPECT_EQ(Get("reservation"), (Rows{"reservation=true"}));
}

}  // namespace
}  // namespace kavreno
