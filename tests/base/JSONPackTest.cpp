/*
 * Checks the JSON writer and the streaming row reader. TJSONWriterPack is driven by Begin/End, Key
 * and value calls and renders text indented four spaces a level, which ToJSONString reads and
 * TakeJSONString moves out. TJSONReaderPack finds one top-level member by name without regard to
 * ASCII case and hands each object of its array to a callback as a TJSONRow of key/value members.
 * The outcome enum tells how the search ended, and malformed text met before the array throws
 * EJSONParseError. ReadIntegerArray reads a member's array of integers in one call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/JSONPack.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using TArrayRead = TJSONReaderPack::TArrayRead;

// ===========================================================================
// Writer

TEST(JSONWriter, WritesNestedDocumentsIndentedFourSpacesALevel) {
  // Empty arrays and objects are written as [] and {} on the key's line, and each key is followed
  // by a colon and one space.
  TJSONWriterPack w;
  w.BeginObject();
  w.Key("users");
  w.BeginArray();
  w.BeginObject();
  w.Key("user_id");
  w.Int(1);
  w.Key("user_name");
  w.String("Ann");
  w.Key("disable");
  w.Bool(false);
  w.Key("user_desc");
  w.Null();
  w.Key("ids");
  w.BeginArray();
  w.Int(1);
  w.Int(2);
  w.EndArray();
  w.Key("none");
  w.BeginArray();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.BeginObject();
  w.Key("user_id");
  w.Int(2);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.ToJSONString(),
            "{\n"
            "    \"users\": [\n"
            "        {\n"
            "            \"user_id\": 1,\n"
            "            \"user_name\": \"Ann\",\n"
            "            \"disable\": false,\n"
            "            \"user_desc\": null,\n"
            "            \"ids\": [\n"
            "                1,\n"
            "                2\n"
            "            ],\n"
            "            \"none\": [],\n"
            "            \"empty\": {}\n"
            "        },\n"
            "        {\n"
            "            \"user_id\": 2\n"
            "        }\n"
            "    ]\n"
            "}");
}

TEST(JSONWriter, EndAllClosesWhatIsOpen) {
  TJSONWriterPack w;
  w.BeginObject();
  w.Key("calendar");
  w.BeginArray();
  // EndAll closes every container still open, innermost first, so a writer stopped part way still
  // yields complete text.
  w.EndAll();
  EXPECT_EQ(w.ToJSONString(), "{\n    \"calendar\": []\n}");
  TJSONWriterPack empty;
  empty.BeginObject();
  empty.EndAll();
  EXPECT_EQ(empty.ToJSONString(), "{}");
}

TEST(JSONWriter, TakeMovesTheTextOutAndStartsOver) {
  TJSONWriterPack w;
  w.BeginObject();
  w.Key("users");
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  w.EndObject();
  const std::string written = w.ToJSONString();
  // After the take the writer holds no text, and the next document starts at the outer level with
  // no comma pending.
  EXPECT_EQ(w.TakeJSONString(), written);
  EXPECT_EQ(w.ToJSONString(), "");
  // A second text from the same writer has no separator or indent left over.
  w.BeginArray();
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(w.TakeJSONString(), "[\n    2\n]");
}

std::string WrittenString(std::string_view value) {
  TJSONWriterPack w;
  w.String(value);
  return w.ToJSONString();
}

TEST(JSONWriter, EscapesQuoteBackslashControlsAndLineSeparators) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only quote, backslash, controls below 0x20, U+0085, U+2028 and U+2029 are escaped; the slash,
  // DEL and other non-ASCII text are copied, and a UTF-8 sequence cut short at the end is copied
  // byte for byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"/", "\"/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"x\u0085y", "\"x\\u0085y\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      // Neighbours of the escaped characters stay as they are.
      {"\u0084\u00e9\u2027\u202a", "\"\u0084\u00e9\u2027\u202a\""},
      {"日本語 émoji 😀", "\"日本語 émoji 😀\""},
      // Truncated sequences at the end are copied, not read past.
      {"\xc2", "\"\xc2\""},
      {"\xe2\x80", "\"\xe2\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(WrittenString(c.in), c.out) << c.in;

  TJSONWriterPack w;
  w.BeginObject();
  w.Key("a\"\n");
  w.Int(0);
  w.EndObject();
  // Keys are escaped the same way as string values.
  EXPECT_EQ(w.ToJSONString(), "{\n    \"a\\\"\\n\": 0\n}");
}

TEST(JSONWriter, WritesNumbersExactlyAndDoublesSoTheyReadBack) {
  TJSONWriterPack w;
  w.BeginArray();
  w.Int(0);
  w.Int(-42);
  w.Int(std::numeric_limits<int64_t>::max());
  w.Int(std::numeric_limits<int64_t>::min());
  w.Double(0.1);
  w.Double(1.5);
  w.Double(-2.0);
  w.Double(1e300);
  w.Double(std::numeric_limits<double>::quiet_NaN());
  w.Double(std::numeric_limits<double>::infinity());
  w.EndArray();
  // Integers are written in full, both int64 extremes included; doubles use the shortest form that
  // reads back, so -2.0 becomes -2, and NaN and infinity, which JSON cannot hold, become null.
  EXPECT_EQ(w.ToJSONString(),
            "[\n    0,\n    -42,\n    9223372036854775807,\n    -9223372036854775808,\n"
            "    0.1,\n    1.5,\n    -2,\n    1e+300,\n    null,\n    null\n]");

  // Each value, including the smallest subnormal and the most negative finite double, must come
  // back unchanged through strtod.
  for (const double d : {0.1 + 0.2, 1.0 / 3.0, 123456.789, 5e-324, -1.7976931348623157e308}) {
    TJSONWriterPack one;
    one.Double(d);
    EXPECT_EQ(std::strtod(one.ToJSONString().c_str(), nullptr), d) << one.ToJSONString();
  }
}

TEST(JSONWriter, WritesDateTimesWithTheLocalOffset) {
  test::ScopedTZ tz("Asia/Tokyo");
  TJSONWriterPack w;
  w.BeginObject();
  w.Key("start_datetime");
  // A date-time is written as an ISO 8601 string with milliseconds and the zone's offset, here
  // +09:00 for Tokyo.
  w.DateTime(EncodeDateTime({2024, 3, 1, 9, 30, 0, 0}));
  w.EndObject();
  EXPECT_EQ(w.ToJSONString(), "{\n    \"start_datetime\": \"2024-03-01T09:30:00.000+09:00\"\n}");
}

// ===========================================================================
// Reader

struct TReadResult {
  TArrayRead outcome;
  std::vector<TJSONRow> rows;
};

// Keeps a copy of every row; the handler returns true so reading goes on to the array's end.
TReadResult ReadRows(std::string_view body, std::string_view key = "users") {
  TJSONReaderPack reader(body);
  TReadResult r;
  r.outcome = reader.ReadArrayMember(key, [&](TJSONRow& row) {
    r.rows.push_back(row);
    return true;
  });
  return r;
}

TEST(JSONReader, ReadsRowsWithTheirMembersInBodyOrder) {
  const auto r = ReadRows(R"({"other": {"users": [1]}, "x": [[{}]],
    "Users": [
      {"user_id": 1, "user_name": "Ann \u00e9\n", "disable": true, "user_desc": null,
       "item_ids": [1, 2, 3], "deep": {"a": 1}, "mixed": [1, [2]], "ratio": 2.5},
      {}
    ]})");
  ASSERT_EQ(r.outcome, TArrayRead::Ok);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_TRUE(r.rows[1].empty());
  const TJSONRow& row = r.rows[0];
  ASSERT_EQ(row.size(), 8u);
  const char* const keys[] = {"user_id",  "user_name", "disable", "user_desc",
                              "item_ids", "deep",      "mixed",   "ratio"};
  for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i].key, keys[i]);

  EXPECT_EQ(row[0].value.kind, TJSONMemberValue::Kind::Scalar);
  EXPECT_EQ(row[0].value.scalar.kind, TJSONScalar::Kind::Int);
  EXPECT_EQ(row[0].value.scalar.integer, 1);
  EXPECT_EQ(row[1].value.scalar.kind, TJSONScalar::Kind::String);
  EXPECT_EQ(row[1].value.scalar.text, "Ann \xc3\xa9\n");
  EXPECT_EQ(row[2].value.scalar.kind, TJSONScalar::Kind::Bool);
  EXPECT_TRUE(row[2].value.scalar.boolean);
  EXPECT_EQ(row[3].value.scalar.kind, TJSONScalar::Kind::Null);
  ASSERT_EQ(row[4].value.kind, TJSONMemberValue::Kind::Array);
  ASSERT_EQ(row[4].value.items.size(), 3u);
  EXPECT_EQ(row[4].value.items[2].integer, 3);
  EXPECT_EQ(row[5].value.kind, TJSONMemberValue::Kind::Other);
  EXPECT_EQ(row[6].value.kind, TJSONMemberValue::Kind::Other);
  EXPECT_EQ(row[7].value.scalar.kind, TJSONScalar::Kind::Real);
  EXPECT_EQ(row[7].value.scalar.real, 2.5);
}

TEST(JSONReader, ReadsNumbersByKind) {
  struct Case {
    const char* number;
    TJSONScalar::Kind kind;
    int64_t integer;
    double real;
  };
  using K = TJSONScalar::Kind;
  // A number without fraction or exponent that fits int64 is Int; otherwise Real, one past the
  // int64 maximum included. For a Real the integer field holds 2 for 2.0 and 1000 for 1e3 but 0 in
  // the other cases shown, and text keeps the number as spelled.
  const Case cases[] = {
      {"0", K::Int, 0, 0},
      {"-7", K::Int, -7, -7},
      {"9223372036854775807", K::Int, std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"-9223372036854775808", K::Int, std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", K::Real, 0, 9223372036854775808.0},
      {"2.0", K::Real, 2, 2.0},
      {"1e3", K::Real, 1000, 1000.0},
      {"-0.5", K::Real, 0, -0.5},
      {"0.30000000000000004", K::Real, 0, 0.30000000000000004},
  };
  for (const Case& c : cases) {
    const auto r = ReadRows(std::string("{\"users\":[{\"n\":") + c.number + "}]}");
    ASSERT_EQ(r.outcome, TArrayRead::Ok) << c.number;
    const TJSONScalar& s = r.rows.at(0).at(0).value.scalar;
    EXPECT_EQ(s.kind, c.kind) << c.number;
    EXPECT_EQ(s.integer, c.integer) << c.number;
    EXPECT_EQ(s.real, c.real) << c.number;
    EXPECT_EQ(s.text, c.number);
  }
}

TEST(JSONReader, OutcomeByWhereTheTextBreaksOrWhatItHolds) {
  struct Case {
    const char* name;
    const char* body;
    TArrayRead outcome;
  };
  // NoMember covers empty text, a root that is not an object, or no such member at the top level;
  // NotArray covers an object or null value. Once the array has begun, a break or a non-object
  // element gives BadElement without throwing, and text after the array closes is not read, so
  // garbage or a second users member there still gives Ok.
  const Case cases[] = {
      {"empty", "", TArrayRead::NoMember},
      {"blank", " \r\n\t", TArrayRead::NoMember},
      {"root array", "[{\"users\": []}]", TArrayRead::NoMember},
      {"root number", "42", TArrayRead::NoMember},
      {"root string", "\"users\"", TArrayRead::NoMember},
      {"no member", "{\"items\": [{}]}", TArrayRead::NoMember},
      {"member only nested", "{\"a\": {\"users\": [{}]}}", TArrayRead::NoMember},
      {"not an array", "{\"users\": {}}", TArrayRead::NotArray},
      {"null member", "{\"users\": null}", TArrayRead::NotArray},
      {"empty array", "{\"users\": []}", TArrayRead::Ok},
      {"element is a number", "{\"users\": [{}, 1]}", TArrayRead::BadElement},
      {"element is an array", "{\"users\": [[]]}", TArrayRead::BadElement},
      {"element is null", "{\"users\": [null]}", TArrayRead::BadElement},
      {"breaks inside the array", "{\"users\": [{}, }", TArrayRead::BadElement},
      {"breaks inside an element", "{\"users\": [{\"a\": }]}", TArrayRead::BadElement},
      {"ends inside the array", "{\"users\": [{\"a\": 1}", TArrayRead::BadElement},
      {"bad UTF-8 in an element", "{\"users\": [{\"a\": \"\xff\"}]}", TArrayRead::BadElement},
      {"breaks after the array", "{\"users\": [{}] , oops", TArrayRead::Ok},
      {"garbage after the root", "{\"users\": [{}]} garbage", TArrayRead::Ok},
      {"breaks after a root without member", "{\"a\": 1} garbage", TArrayRead::NoMember},
      {"other members after", "{\"users\": [], \"users\": 1}", TArrayRead::Ok},
  };
  for (const Case& c : cases) {
    TReadResult r;
    ASSERT_NO_THROW(r = ReadRows(c.body)) << c.name;
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
  }
}

TEST(JSONReader, TextMalformedBeforeTheArrayThrows) {
  const char* const bodies[] = {
      "abc",
      "{",
      "{\"a\":}",
      "{\"a\": 1,, \"users\": []}",
      "{\"a\": [1 2], \"users\": []}",
      "{'users': []}",
      "{\"a\": \"\xff\", \"users\": []}",  // invalid UTF-8 before the member
      "{\"users\" []}",                    // at the member key
      "{\"users\": }",
      "{\"users\": tru}",
      "{\"users\":",
      "\xef\xbb\xbf{\"users\": []}",  // a byte-order mark is not JSON
  };
  // Faults met before the member's array begins throw instead: broken syntax, single quotes, bad
  // UTF-8 in an earlier value, a bad member value, text ending at the member, and a leading
  // byte-order mark.
  for (const char* body : bodies) EXPECT_THROW(ReadRows(body), EJSONParseError) << body;
}

TEST(JSONReader, DeepNestingIsNotACrash) {
  // 200000 open brackets must end in an error, not a crash: before the member it throws, inside
  // the array it is BadElement, and 100000 balanced levels ahead of the member are skipped so the
  // member is still read.
  const std::string deep = "{\"a\": " + std::string(200000, '[');
  EXPECT_THROW(ReadRows(deep), EJSONParseError);
  const std::string deepInArray = "{\"users\": [{\"a\": " + std::string(200000, '[');
  EXPECT_EQ(ReadRows(deepInArray).outcome, TArrayRead::BadElement);
  const std::string skipped = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') +
                              ", \"users\": [{\"b\": 1}]}";
  const auto r = ReadRows(skipped);
  EXPECT_EQ(r.outcome, TArrayRead::Ok);
  EXPECT_EQ(r.rows.size(), 1u);
}

TEST(JSONReader, MemberKeyMatchesWithoutRegardToAsciiCase) {
  EXPECT_EQ(ReadRows("{\"ITEMS\": [{}]}", "items").rows.size(), 1u);
  EXPECT_EQ(ReadRows("{\"Items\": [{}]}", "items").rows.size(), 1u);
  EXPECT_EQ(ReadRows("{\"items\": [{}]}", "Items").rows.size(), 1u);
  EXPECT_EQ(ReadRows("{\"item\": [{}]}", "items").outcome, TArrayRead::NoMember);
  EXPECT_EQ(ReadRows("{\"itemsx\": [{}]}", "items").outcome, TArrayRead::NoMember);
  // The first matching member is the one read.
  const auto r = ReadRows("{\"Items\": [{\"a\": 1}], \"items\": [{}, {}]}", "items");
  EXPECT_EQ(r.outcome, TArrayRead::Ok);
  EXPECT_EQ(r.rows.size(), 1u);
}

TEST(JSONReader, StopsWhenTheRowHandlerSaysSo) {
  TJSONReaderPack reader("{\"users\": [{\"a\": 1}, {\"a\": 2}, {\"a\": 3}, broken");
  int seen = 0;
  // Returning false after the second row ends reading with Ok, so the third row is never handed
  // over and the broken tail is never reached.
  const auto outcome = reader.ReadArrayMember("users", [&](TJSONRow& row) {
    ++seen;
    EXPECT_EQ(row.at(0).value.scalar.integer, seen);
    return seen < 2;
  });
  EXPECT_EQ(outcome, TArrayRead::Ok);
  EXPECT_EQ(seen, 2);
}

TEST(JSONReader, ReadsIntegerArrays) {
  struct Case {
    const char* body;
    bool ok;
    std::vector<int64_t> ids;
  };
  // Each element must be an integer in the 32-bit signed range, so 2147483648 fails, as do reals,
  // strings and nested values; text after the root is ignored.
  const Case cases[] = {
      {"{\"items\": [3, 1, 2]}", true, {3, 1, 2}},
      {"{\"Items\": []}", true, {}},
      {"{\"items\": [-2147483648, 2147483647]}", true, {-2147483648LL, 2147483647}},
      {"{\"items\": [2147483648]}", false, {}},
      {"{\"items\": [1.5]}", false, {}},
      {"{\"items\": [\"1\"]}", false, {}},
      {"{\"items\": [1, {}]}", false, {}},
      {"{\"items\": [1, [2]]}", false, {}},
      {"{\"items\": [1, 2}", false, {}},
      {"{\"items\": 1}", false, {}},
      {"{\"users\": [1]}", false, {}},
      {"[1, 2]", false, {}},
      {"", false, {}},
      {"not json", false, {}},
      {"{\"items\": [1, 2]} trailing", true, {1, 2}},
  };
  for (const Case& c : cases) {
    TJSONReaderPack reader(c.body);
    // ids starts with 99 so a success shows the vector is replaced, not appended to; its content
    // after a failure is not checked.
    std::vector<int64_t> ids{99};
    EXPECT_EQ(reader.ReadIntegerArray("items", ids), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(ids, c.ids) << c.body;
    }
  }
}

TEST(JSONReader, RoundTripsWhatTheWriterWrites) {
  // The string holds each character the writer escapes, and 0.1 + 0.2 needs seventeen digits to
  // read back, so both must survive writing and reading exactly.
  const std::string text = "q\"\\/\b\f\n\r\t\x01\u0085\u2028\u2029日本";
  TJSONWriterPack w;
  w.BeginObject();
  w.Key("users");
  w.BeginArray();
  w.BeginObject();
  w.Key("s");
  w.String(text);
  w.Key("d");
  w.Double(0.1 + 0.2);
  w.EndAll();
  const auto r = ReadRows(w.ToJSONString());
  ASSERT_EQ(r.outcome, TArrayRead::Ok);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].value.scalar.text, text);
  EXPECT_EQ(r.rows[0][1].value.scalar.real, 0.1 + 0.2);
}

}  // namespace
}  // namespace kavreno
