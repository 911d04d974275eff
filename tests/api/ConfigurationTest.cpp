// /v0/configuration over HTTP against a real server in a fresh folder, in
// Tokyo time: the read and write patterns as the configuration values use
// them.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <string>

#include "base/DateTime.h"
#include "store/DataBase.h"
#include "support/JSONMembers.h"
#include "support/ResourceTest.h"
#include "web/Digest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;
using test::JSONMembers;

using test::kAcceptJSON;
using test::kJSONBody;

// item -> value of a configuration answer; records a failure for any other shape.
std::map<std::string, std::string> ConfigRows(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  std::map<std::string, std::string> rows;
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("config") ||
      !doc["config"].IsArray()) {
    ADD_FAILURE() << "not a configuration listing: " << body;
    return rows;
  }
  for (const auto& row : doc["config"].GetArray())
    rows[row["item"].GetString()] = row["value"].GetString();
  return rows;
}

class ConfigurationTest : public test::ResourceTest {
 protected:
  ConfigurationTest() : ResourceTest("configuration", "config") {}
  HttpResponse Put(const std::string& body, const HttpHeaders& headers = kJSONBody) {
    return Send("PUT", "", body, headers);
  }
  void SetStamp(const std::string& modified) {
    Sql("UPDATE LastModified SET modified = '" + modified + "' WHERE \"table\" = 'Config'");
  }
};

TEST_F(ConfigurationTest, GetAnswersTheNamedItems) {
  const struct {
    const char* query;
    std::map<std::string, std::string> rows;
  } cases[] = {
      {"?items=reservation,inoutboard", {{"reservation", "true"}, {"inoutboard", "false"}}},
      {"?items=reservation,%20inoutboard%20", {{"reservation", "true"}, {"inoutboard", "false"}}},
      {"?ITEMS=Color%20style", {{"Color style", "styleGreen"}}},
      {"?items=Account%20Placeholder,clock-in%20prefix",
       {{"Account Placeholder", "アカウントID"}, {"clock-in prefix", "🔵"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = Get(c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ConfigRows(r.body), c.rows);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("ETag").size(), 64u);
    EXPECT_TRUE(ParseHttpDate(r.Header("Last-Modified")).has_value());
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  }
}

TEST_F(ConfigurationTest, GetRefusals) {
  const struct {
    const char* query;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"", kAcceptJSON, 400},
      {"?items=", kAcceptJSON, 400},
      {"?item=reservation", kAcceptJSON, 400},
      {"?items=reservation,nothing", kAcceptJSON, 400},
      {"?items=reservation,reservation", kAcceptJSON, 400},
      {"?items=reservation,,inoutboard", kAcceptJSON, 400},
      {"?items=reservation", {{"Accept", "*/*"}}, 415},
      {"?items=reservation", {}, 415},
      {"?items=reservation", {{"Accept", "text/html"}}, 415},
      {"", {{"Accept", "text/html"}}, 415},  // the media check comes before the keys
      {"?items=reservation", {{"Accept", "text/html, Application/JSON;q=0.9"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = Get(c.query, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) continue;
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_FALSE(r.HasHeader("ETag"));
    const auto members = JSONMembers(r.body);
    ASSERT_GE(members.size(), 2u);
    EXPECT_EQ(members[1].second, c.status == 400 ? "Check the URI resource, query.."
                                                 : "Accept is application/json only.");
  }
}

TEST_F(ConfigurationTest, ETagDigestsTheRawQueryAndTheStamp) {
  const std::string etag = Get("?items=reservation,inoutboard").Header("ETag");
  EXPECT_EQ(etag, Get("?items=reservation,inoutboard").Header("ETag"));
  EXPECT_NE(etag, Get("?items=inoutboard,reservation").Header("ETag"));
  EXPECT_NE(etag, Get("?items=reservation,%20inoutboard").Header("ETag"));

  TDataBaseModule data(server.StoreOptions());
  EXPECT_EQ(etag, SHA256Hex("items=reservation,inoutboard" + StampText(data.ConfigLastModified())));
}

TEST_F(ConfigurationTest, ConditionalGetAnswers304BeforeRunningTheRead) {
  const std::string etag = Get("?items=reservation,nothing").Header("ETag");
  EXPECT_TRUE(etag.empty());  // an error answer carries none
  const std::string good = Get("?items=reservation").Header("ETag");

  HttpHeaders headers = kAcceptJSON;
  headers.emplace_back("If-None-Match", good);
  HttpResponse r = Get("?items=reservation", headers);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("ETag"));
  EXPECT_FALSE(r.HasHeader("Last-Modified"));
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");

  // The ETag of a query that the read would refuse still answers 304.
  TDataBaseModule data(server.StoreOptions());
  const std::string refusedTag =
      SHA256Hex("items=reservation,nothing" + StampText(data.ConfigLastModified()));
  EXPECT_EQ(Get("?items=reservation,nothing",
                {{"Accept", "application/json"}, {"If-None-Match", refusedTag}})
                .status,
            304);
  // But not before the media check.
  EXPECT_EQ(Get("?items=reservation", {{"If-None-Match", good}}).status, 415);
}

TEST_F(ConfigurationTest, IfModifiedSinceMatchesOnlyAStampOfWholeSeconds) {
  // 2024-03-01 09:30:00 in Tokyo is 00:30:00 GMT.
  SetStamp("2024-03-01 09:30:00.000");
  const HttpResponse first = Get("?items=reservation");
  EXPECT_EQ(first.Header("Last-Modified"), "Fri, 01 Mar 2024 00:30:00 GMT");
  EXPECT_EQ(Get("?items=reservation", {{"Accept", "application/json"},
                                       {"If-Modified-Since", "Fri, 01 Mar 2024 00:30:00 GMT"}})
                .status,
            304);
  EXPECT_EQ(Get("?items=reservation", {{"Accept", "application/json"},
                                       {"If-Modified-Since", "Fri, 01 Mar 2024 00:30:01 GMT"}})
                .status,
            200);
  // If-None-Match that does not match leaves the date test to decide.
  EXPECT_EQ(Get("?items=reservation", {{"Accept", "application/json"},
                                       {"If-None-Match", "stale"},
                                       {"If-Modified-Since", "Fri, 01 Mar 2024 00:30:00 GMT"}})
                .status,
            304);

  SetStamp("2024-03-01 09:30:00.500");
  const HttpResponse fraction = Get("?items=reservation");
  EXPECT_EQ(fraction.Header("Last-Modified"), "Fri, 01 Mar 2024 00:30:00 GMT");
  EXPECT_NE(fraction.Header("ETag"), first.Header("ETag"));
  EXPECT_EQ(Get("?items=reservation", {{"Accept", "application/json"},
                                       {"If-Modified-Since", "Fri, 01 Mar 2024 00:30:00 GMT"}})
                .status,
            200);
}

TEST_F(ConfigurationTest, PutChangesValuesAndEveryETag) {
  const std::string etag = Get("?items=Color%20style").Header("ETag");
  const std::string otherTag = Get("?items=reservation").Header("ETag");

  const HttpResponse put = Put(R"({"config":[{"item":"Color style","value":"styleRed"}]})",
                               {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(put.body, "");
  EXPECT_FALSE(put.HasHeader("Content-Type"));
  EXPECT_EQ(put.Header("Cache-Control"), "no-store");

  HttpHeaders headers = kAcceptJSON;
  headers.emplace_back("If-None-Match", etag);
  const HttpResponse after = Get("?items=Color%20style", headers);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(ConfigRows(after.body),
            (std::map<std::string, std::string>{{"Color style", "styleRed"}}));
  EXPECT_NE(after.Header("ETag"), etag);
  EXPECT_NE(Get("?items=reservation").Header("ETag"), otherTag);
}

TEST_F(ConfigurationTest, PutRefusalsEchoTheBody) {
  const std::string change = R"({"config":[{"item":"Color style","value":"styleRed"}]})";
  const struct {
    HttpHeaders headers;
    std::string body;
    int status;
    const char* detail;
  } cases[] = {
      {{{"Content-Type", "text/plain"}}, change, 415, "Accept is application/json only."},
      {{}, change, 415, "Accept is application/json only."},
      {kJSONBody, R"({"config":[{"item":"nothing","value":"x"}]})", 404,
       "Check the URI resource, query.."},
      {kJSONBody, R"({"settings":[]})", 400, "Check the URI resource, query or JSON schema."},
      {kJSONBody, R"({"config":[]})", 400, "Check the URI resource, query or JSON schema."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = Put(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    const auto members = JSONMembers(r.body);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[1], (std::pair<std::string, std::string>{"Detail", c.detail}));
    EXPECT_EQ(members.back(), (std::pair<std::string, std::string>{"Content", c.body}));
  }
  EXPECT_EQ(ConfigRows(Get("?items=Color%20style").body).at("Color style"), "styleGreen");
}

TEST_F(ConfigurationTest, MalformedPutBodyAnswersTheInternalErrorPage) {
  const HttpResponse r = Put("{\"other\": [1,, \"config\": []}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("Internal Application Error"), std::string::npos);
  EXPECT_FALSE(r.HasHeader("Cache-Control"));  // the after-dispatch step did not run
}

}  // namespace
}  // namespace kavreno
