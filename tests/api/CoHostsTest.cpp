// /v0/co_hosts over HTTP against a real server in a fresh folder: the list of
// co-hosts, built like the boards list, with with_url in place of
// with_disable. The relay endpoints are in RelayTest.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "store/SQLite.h"
#include "support/ApiServer.h"
#include "support/HttpClient.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

const HttpHeaders kAcceptJSON = {{"Accept", "application/json"}};
const HttpHeaders kJSONBody = {{"Content-Type", "application/json"}};

// Each row of a co_hosts listing as "member=value,..." in member order;
// records a failure for any other shape.
std::vector<std::string> Rows(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  std::vector<std::string> rows;
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 1 ||
      !doc.HasMember("co_hosts") || !doc["co_hosts"].IsArray()) {
    ADD_FAILURE() << "not a co_hosts listing: " << body;
    return rows;
  }
  for (const auto& row : doc["co_hosts"].GetArray()) {
    std::string text;
    for (const auto& m : row.GetObject()) {
      if (!text.empty()) text += ',';
      text += m.name.GetString();
      text += '=';
      text += m.value.IsString() ? m.value.GetString() : std::to_string(m.value.GetInt64());
    }
    rows.push_back(text);
  }
  return rows;
}

class CoHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(201, Send("POST", "", R"({"co_hosts":[
        {"host_name":"north","host_host":"192.0.2.7","host_port":8080},
        {"host_name":"south","host_host":"south.example","host_port":9000}]})")
                       .status);
  }

  HttpResponse Send(const char* method, const std::string& target, const std::string& body = {},
                    HttpHeaders headers = {}) {
    const std::string m = method;
    if (headers.empty())
      headers = m == "GET" ? kAcceptJSON : m == "DELETE" ? HttpHeaders{} : kJSONBody;
    return test::Request(server.Port(), method, "/v0/co_hosts" + target, headers, body);
  }
  std::vector<std::string> List(const std::string& query = "") {
    const HttpResponse r = Send("GET", query);
    EXPECT_EQ(200, r.status) << r.body;
    return Rows(r.body);
  }

  test::ApiServer server;
};

// Every row is listed: disable is never looked at.
TEST_F(CoHostsTest, ListingAddsAddressesOnlyWithUrlSetTo1) {
  TConnection(server.StoreOptions()).Exec("UPDATE CoHosts SET disable = 1 WHERE host_id = 2");
  EXPECT_EQ(List(),
            (std::vector<std::string>{"host_id=1,host_name=north", "host_id=2,host_name=south"}));
  EXPECT_EQ(List("?with_url=1"),
            (std::vector<std::string>{
                "host_id=1,host_name=north,host_host=192.0.2.7,host_port=8080",
                "host_id=2,host_name=south,host_host=south.example,host_port=9000"}));

  const struct {
    const char* query;
    int status;
  } refused[] = {
      {"?with_url=2", 400}, {"?with_url=0", 400}, {"?with_url=", 500}, {"?with_url=yes", 500}};
  for (const auto& c : refused) {
    const HttpResponse r = Send("GET", c.query);
    EXPECT_EQ(c.status, r.status) << c.query;
    if (c.status == 500) {
      EXPECT_NE(r.body.find("Internal Application Error"), std::string::npos) << c.query;
    }
  }
}

TEST_F(CoHostsTest, ListingIsConditionalOnTheCoHostsStamp) {
  const HttpResponse first = Send("GET", "");
  ASSERT_EQ(200, first.status);
  const HttpResponse again = Send(
      "GET", "", {}, {{"Accept", "application/json"}, {"If-None-Match", first.Header("ETag")}});
  EXPECT_EQ(304, again.status);
  EXPECT_EQ("", again.body);

  ASSERT_EQ(204, Send("PUT", "",
                      R"({"co_hosts":[{"host_id":2,"host_name":"south2",)"
                      R"("host_host":"south.example","host_port":9001}]})")
                     .status);
  const HttpResponse changed = Send(
      "GET", "", {}, {{"Accept", "application/json"}, {"If-None-Match", first.Header("ETag")}});
  EXPECT_EQ(200, changed.status);
  EXPECT_NE(first.Header("ETag"), changed.Header("ETag"));
  EXPECT_EQ(Rows(changed.body)[1], "host_id=2,host_name=south2");
}

TEST_F(CoHostsTest, WritesAnswerWithTheStatusOfTheirOperation) {
  const struct {
    const char* method;
    const char* body;
    int status;
  } cases[] = {
      {"POST", R"({"co_hosts":[{"host_name":"east","host_host":"10.0.0.3","host_port":80}]})", 201},
      {"POST", R"({"co_hosts":[{"host_name":"north","host_host":"10.0.0.4","host_port":80}]})",
       409},
      {"POST", R"({"co_hosts":[{"host_name":"west","host_host":"10.0.0.5"}]})", 409},
      {"POST", R"({"co_hosts":[]})", 400},
      {"PUT",
       R"({"co_hosts":[{"host_id":1,"host_name":"north","host_host":"10.0.0.9","host_port":81}]})",
       204},
      {"PUT", R"({"co_hosts":[{"host_id":1,"host_name":"south","host_host":"x","host_port":1}]})",
       409},
      {"PUT", R"({"co_hosts":[{"host_id":99,"host_name":"none","host_host":"x","host_port":1}]})",
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    const HttpResponse r = Send(c.method, "", c.body);
    EXPECT_EQ(c.status, r.status);
    // A 204 goes out without body or Content-Type, whatever the endpoint set.
    if (c.status == 201) {
      EXPECT_EQ("application/json", r.Header("Content-Type"));
      EXPECT_EQ("{}", r.body);
    } else if (c.status >= 400) {
      EXPECT_EQ("application/problem+json", r.Header("Content-Type"));
    }
  }
  EXPECT_EQ(
      List("?with_url=1"),
      (std::vector<std::string>{"host_id=1,host_name=north,host_host=10.0.0.9,host_port=81",
                                "host_id=2,host_name=south,host_host=south.example,host_port=9000",
                                "host_id=3,host_name=east,host_host=10.0.0.3,host_port=80"}));
}

TEST_F(CoHostsTest, ReorderAndDelete) {
  HttpResponse r = Send("PUT", "/order", R"({"co_hosts":[2,1]})");
  EXPECT_EQ(204, r.status);
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(List(),
            (std::vector<std::string>{"host_id=2,host_name=south", "host_id=1,host_name=north"}));
  EXPECT_EQ(400, Send("PUT", "/order", R"({"co_hosts":[2]})").status);
  EXPECT_EQ(500, Send("PUT", "/order", R"({"co_hosts":[2,7]})").status);

  EXPECT_EQ(400, Send("DELETE", "").status);
  EXPECT_EQ(204, Send("DELETE", "?host_id=2").status);
  EXPECT_EQ(404, Send("DELETE", "?host_id=2").status);
  EXPECT_EQ(List(), (std::vector<std::string>{"host_id=1,host_name=north"}));
}

}  // namespace
}  // namespace kavreno
