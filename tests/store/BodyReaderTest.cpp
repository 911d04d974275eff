// The one reader of write bodies: what each member type takes and refuses,
// and how a body's elements become rows.

#include <gtest/gtest.h>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "store/BodyReader.h"

namespace kavreno {
namespace {

using T = TMemberType;

// The body {"a":[{"v": <json>}]} read with one member "v" of the type.
int ReadOne(T type, const std::string& json, TValue& value) {
  const TBodyMember members[] = {{"v", "", type}};
  std::vector<TBodyRow> rows;
  const int status = ReadBody(R"({"a":[{"v":)" + json + "}]}", "a", members, {}, rows);
  if (status == 0) value = rows.at(0).values.at(0);
  return status;
}

TEST(BodyReaderTest, EachTypeConvertsWhatItTakesAndRefusesTheRest) {
  const TDateTime noon = ISO8601ToLocal("2024-03-01T12:00:00Z");
  struct Case {
    T type;
    std::string json;
    int status;
    TValue value;
  };
  const Case cases[] = {
      {T::Any, "true", 0, TValue::Int(1)},
      {T::Any, R"("7")", 0, TValue::Text("7")},
      {T::Any, "[1]", 400, {}},
      {T::Text, "1.50", 0, TValue::Text("1.5")},
      {T::Text, "false", 0, TValue::Text("0")},
      {T::Integer, R"("-12")", 0, TValue::Int(-12)},
      {T::Integer, "3.0", 0, TValue::Int(3)},
      {T::Real, R"("2.5")", 0, TValue::Real(2.5)},
      {T::Int32, "null", 0, TValue::Null()},
      {T::Int32, "2147483648", 400, {}},
      {T::Int32, R"("5")", 400, {}},
      {T::Id, "5", 0, TValue::Int(5)},
      {T::Id, "null", 400, {}},
      {T::Label, "1.50", 0, TValue::Text("1.50")},
      {T::Label, "true", 0, TValue::Text("true")},
      {T::Written, "1.50", 0, TValue::Text("1.50")},
      {T::Written, "true", 400, {}},
      {T::Written, "null", 400, {}},
      {T::DateTime, R"("2024-03-01T12:00:00Z")", 0, TValue::Int(noon.ms)},
      {T::DateTime, R"("tomorrow")", 400, {}},
      {T::Date, R"("2024-03-01")", 0, TValue::Text("2024-03-01")},
      {T::Date, R"("2024-02-30")", 400, {}},
      {T::Date, "20240301", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    TValue value;
    ASSERT_EQ(ReadOne(c.type, c.json, value), c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(value.kind, c.value.kind);
    EXPECT_EQ(value.integer, c.value.integer);
    EXPECT_EQ(value.real, c.value.real);
    EXPECT_EQ(value.text, c.value.text);
  }
}

TEST(BodyReaderTest, NumberTextThatDoesNotConvertIsAFailureNotABadBody) {
  TValue value;
  EXPECT_THROW(ReadOne(T::Integer, R"("abc")", value), EConvertError);
  EXPECT_THROW(ReadOne(T::Integer, "1.5", value), EConvertError);
  EXPECT_THROW(ReadOne(T::Real, R"("1,5")", value), EConvertError);
}

const TBodyMember kMembers[] = {
    {"id", "", T::Id, TNameMatch::Exact, true},
    {"Name", "", T::Text, TNameMatch::CaseBlind},
    {"ids", "", T::Int32List, TNameMatch::Exact},
};

TEST(BodyReaderTest, ElementsAreRowsUnlessTheyMakeOneChange) {
  const std::string body =
      R"({"A":[{"id":1,"name":"x","ids":[1,2]},{"ID":9,"id":4,"NAME":"y","ids":[3]},{"id":2}]})";
  std::vector<TBodyRow> rows;
  ASSERT_EQ(ReadBody(body, "a", kMembers, {}, rows), 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].values[1].text, "x");
  EXPECT_EQ(rows[0].integers, (std::vector<int64_t>{1, 2}));
  // "ID" is not "id" (exact); "NAME" is "Name" (case-blind).
  EXPECT_EQ(rows[1].values[0].integer, 4);
  EXPECT_EQ(rows[1].values[1].text, "y");
  EXPECT_EQ(rows[2].values[1].kind, TValue::Kind::Null);

  ASSERT_EQ(ReadBody(body, "a", kMembers, {.oneChange = true}, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values[0].integer, 2);
  EXPECT_EQ(rows[0].values[1].text, "y");
  EXPECT_EQ(rows[0].integers, (std::vector<int64_t>{1, 2, 3}));
}

TEST(BodyReaderTest, UnusableBodiesAnswer400AndLeaveNoRows) {
  struct Case {
    std::string body;
    TBodyShape shape;
    int status;
  };
  const Case cases[] = {
      {R"({"a":[{"name":"x"}]})", {}, 400},           // required member missing
      {R"({"a":[{"id":1},{"name":"x"}]})", {}, 400},  // ... in any element
      {R"({"a":[{"id":1},{"name":"x"}]})", {.oneChange = true}, 0},
      {R"({"a":[{"name":"x"}]})", {.oneChange = true}, 400},  // ... in every element
      {R"({"a":[]})", {}, 400},
      {R"({"a":[]})", {.emptyAllowed = true}, 0},
      {R"({"a":[{"id":1,"ids":[1,"2"]}]})", {}, 400},
      {R"({"a":[{"id":1,"ids":5}]})", {}, 400},
      {R"({"a":[{"id":1,"name":{"x":1}}]})", {}, 400},
      {R"({"a":[{"id":1}, 5]})", {}, 400},
      {R"({"a":{"id":1}})", {}, 400},
      {R"({"b":[{"id":1}]})", {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<TBodyRow> rows(1);
    EXPECT_EQ(ReadBody(c.body, "a", kMembers, c.shape, rows), c.status);
    if (c.status != 0) {
      EXPECT_TRUE(rows.empty());
    }
  }
  std::vector<TBodyRow> rows;
  EXPECT_THROW((void)ReadBody(R"({"x":tru, "a":[]})", "a", kMembers, {}, rows), EJSONParseError);
}

}  // namespace
}  // namespace kavreno
