// The endpoint patterns on their own, against a real database: the order of
// their decisions and what escapes them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Errors.h"
#include "store/DBCheck.h"
#include "support/TempDir.h"
#include "web/Endpoint.h"

namespace kavreno {
namespace {

TEST(EndpointTest, IntegerQueryValuesConvertStrictly) {
  const struct {
    const char* text;
    int32_t value;
  } valid[] = {{"0", 0},
               {"12", 12},
               {"-5", -5},
               {"+7", 7},
               {"007", 7},
               {"2147483647", 2147483647},
               {"-2147483648", -2147483647 - 1}};
  for (const auto& c : valid) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;

  for (const char* text : {"", "abc", "1.5", " 1", "1 ", "0x10", "$10", "1e3", "+", "-", "+-1",
                           "2147483648", "-2147483649", "99999999999999999999"})
    EXPECT_THROW(StrToInt(text), EConvertError) << "'" << text << "'";
}

TEST(EndpointTest, MediaCheckIsACaseBlindSubstringTest) {
  const struct {
    const char* header;
    bool passes;
  } cases[] = {{"application/json", true},
               {"Application/JSON;q=0.9", true},
               {"text/html, application/json", true},
               {"application/json; charset=utf-8", true},
               {"*/*", false},
               {"application/*", false},
               {"", false},
               {"text/plain", false}};
  for (const auto& c : cases) EXPECT_EQ(IsJSONMediaType(c.header), c.passes) << c.header;
}

class EndpointPatternTest : public ::testing::Test {
 protected:
  EndpointPatternTest() {
    options.path = (dir.Path() / "data" / "Kavreno.db").string();
    struct : TLogTarget {
      void WriteLog(const std::string&) override {}
    } log;
    EXPECT_TRUE(CheckSchema(log, options));
    db = std::make_unique<TDataBaseModule>(options);
    request.methodType = TMethodType::Get;
    request.accept = "application/json";
    request.query = "table_id=abc";
    request.queryFields = {{"table_id", "abc"}};
  }

  // A read of one integer key, like the listings by id.
  void ReadById() {
    ReadPattern(*db, request, response, &TDataBaseModule::ConfigLastModified, {"table_id"},
                [&](std::string& strJSON) {
                  strJSON = "{\"id\":" + std::to_string(QueryInt(request, "table_id")) + "}";
                  return 200;
                });
  }

  std::string CurrentETag() { return ListingETag(request.query, db->ConfigLastModified()); }

  test::TempDir dir;
  TStoreOptions options;
  std::unique_ptr<TDataBaseModule> db;
  TWebRequest request;
  TWebResponse response;
};

TEST_F(EndpointPatternTest, ValueThatDoesNotConvertEscapesUnlessTheETagMatches) {
  EXPECT_THROW(ReadById(), EConvertError);
  EXPECT_FALSE(db->DatabaseConnection().InTransaction());

  request.ifNoneMatch = CurrentETag();
  ReadById();
  EXPECT_EQ(response.statusCode, 304);
  EXPECT_EQ(response.content, "");
  EXPECT_TRUE(response.headers.empty());
}

TEST_F(EndpointPatternTest, FailedStampReadEscapesAndLeavesNoTransactionOpen) {
  db->DatabaseConnection().Exec("DELETE FROM LastModified WHERE \"table\" = 'Config'");
  request.queryFields = {{"table_id", "1"}};
  EXPECT_THROW(ReadById(), EApplicationError);
  EXPECT_FALSE(db->DatabaseConnection().InTransaction());
}

TEST_F(EndpointPatternTest, ChosenStatusIsAnsweredWithoutConditionalCheckOrRead) {
  request.ifNoneMatch = CurrentETag();
  bool read = false;
  ReadPattern(*db, request, response, &TDataBaseModule::ConfigLastModified, {},
              TReadChooser([&]() -> TReadChoice {
                if (QueryText(request, "table_id") == "abc") return TReadChoice::Answer(400);
                return {[&](std::string&) {
                  read = true;
                  return 200;
                }};
              }));
  EXPECT_EQ(response.statusCode, 400);
  EXPECT_FALSE(read);
}

TEST_F(EndpointPatternTest, ReadAnswerCarriesValidatorsOnlyWithAJSONText) {
  request.queryFields = {{"table_id", "7"}};
  ReadById();
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.content, "{\"id\":7}");
  EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(response.Header("ETag"), CurrentETag());
  EXPECT_EQ(response.Header("Last-Modified"), HttpDate(db->ConfigLastModified()));

  TWebResponse empty;
  ReadPattern(*db, request, empty, &TDataBaseModule::ConfigLastModified, {},
              [](std::string&) { return 503; });
  EXPECT_EQ(empty.statusCode, 503);
  EXPECT_EQ(empty.contentType, "");
  EXPECT_TRUE(empty.headers.empty());
}

TEST_F(EndpointPatternTest, WriteAndDeletePatterns) {
  request.methodType = TMethodType::Post;
  request.contentType = "application/json";
  request.content = "{\"tables\":[]}";
  std::string passed;
  WritePattern(request, response, {"table_id"}, TAnswerForm::JSON, [&](const std::string& body) {
    passed = body;
    return 201;
  });
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(passed, request.content);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_EQ(response.content, "{}");

  const struct {
    const char* contentType;
    std::initializer_list<std::string_view> keys;
    int status;
  } refusals[] = {{"text/plain", {"table_id"}, 415},
                  {"text/plain", {"item_id"}, 415},
                  {"application/json", {"table_id", "item_id"}, 400}};
  for (const auto& c : refusals) {
    request.contentType = c.contentType;
    TWebResponse r;
    bool ran = false;
    WritePattern(request, r, c.keys, TAnswerForm::Empty, [&](const std::string&) {
      ran = true;
      return 204;
    });
    EXPECT_EQ(r.statusCode, c.status) << c.contentType;
    EXPECT_FALSE(ran);
  }

  request.contentType.clear();  // no media check on a delete
  TWebResponse deleted;
  DeletePattern(request, deleted, {"table_id"}, [] { return 204; });
  EXPECT_EQ(deleted.statusCode, 204);
  TWebResponse missing;
  DeletePattern(request, missing, {"item_id"}, [] { return 204; });
  EXPECT_EQ(missing.statusCode, 400);
}

}  // namespace
}  // namespace kavreno
