// /v0/co_hosts over HTTP against a real server in a fresh folder: the list of
// co-hosts, built like the boards list, with with_url in place of
// with_disable. The relay endpoints are in RelayTest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/JSONListing.h"
#include "support/ResourceTest.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

// Each row as "member=value,..." in member order.
std::vector<std::string> Joined(const std::vector<test::TMembers>& rows) {
  std::vector<std::string> texts;
  for (const test::TMembers& row : rows) {
    std::string text;
    for (const auto& [name, value] : row) {
      if (!text.empty()) text += ',';
      text += name;
      text += '=';
      text += value;
    }
    texts.push_back(text);
  }
  return texts;
}

// The rows of a co_hosts listing; records a failure for any other shape.
std::vector<std::string> Rows(const std::string& body) {
  return Joined(test::ListingRows(body, "co_hosts"));
}

class CoHostsTest : public test::ResourceTest {
 protected:
  CoHostsTest() : ResourceTest("co_hosts") {}
  void SetUp() override {
    ASSERT_EQ(201, Send("POST", "", R"({"co_hosts":[
        {"host_name":"north","host_host":"192.0.2.7","host_port":8080},
        {"host_name":"south","host_host":"south.example","host_port":9000}]})")
                       .status);
  }

  std::vector<std::string> List(const std::string& query = "") { return Joined(Listing(query)); }
};

// Every row is listed: disable is never looked at.
TEST_F(CoHostsTest, ListingAddsAddressesOnlyWithUrlSetTo1) {
  Sql("UPDATE CoHosts SET disable = 1 WHERE host_id = 2");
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
