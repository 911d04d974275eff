// The front door over real HTTP: what a hostile web page, a foreign host name
// (DNS rebinding) or an oversized body can do to a real server. Each case
// starts from a request that once got in and now fails safe.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/DBCheck.h"
#include "support/JSONMembers.h"
#include "support/ResourceTest.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

constexpr const char* kUserBody = R"({"users":[{"user_account":"mallory","user_name":"M"}]})";

std::string Member(const HttpResponse& r, const std::string& name) {
  for (const auto& [key, value] : test::JSONMembers(r.body))
    if (key == name) return value;
  return "";
}

// The server knows two names besides its addresses; requests go to /v0/users
// unless they name their own target.
class FrontDoorTest : public test::ResourceTest {
 protected:
  FrontDoorTest()
      : ResourceTest("users", {}, 5000, [](TWebContext& context) {
          context.knownHosts = std::make_shared<TKnownHosts>(
              TKnownHosts::ParseList(" kavreno.office.example ,, Other.Example"));
        }) {}
  std::string Self() const { return "127.0.0.1:" + std::to_string(server.Port()); }
  size_t Users() const { return StoredRows("SELECT user_id FROM Users").size(); }
  HttpResponse PostUser(const HttpHeaders& headers, const std::string& body = kUserBody) {
    return Send("POST", "", body, headers);
  }
};

// A page of any site may send a POST whose type is not application/json
// without asking the server first; such a body must never be taken.
TEST_F(FrontDoorTest, WritesTakeOnlyTheJSONMediaTypeItself) {
  const struct {
    const char* contentType;
    int status;
  } cases[] = {
      {"text/plain; x=application/json", 415},
      {"text/plain;application/json", 415},
      {"application/x-www-form-urlencoded; charset=application/json", 415},
      {"multipart/form-data; boundary=application/json", 415},
      {"application/json-patch+json", 415},
      {"application/jsonx", 415},
      {"text/plain", 415},
      {"", 415},
      {"application/json", 201},
      {"Application/JSON; charset=utf-8", 201},
      {" application/json ; charset=UTF-8", 201},
  };
  size_t stored = Users();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    const std::string body =
        R"({"users":[{"user_account":"u)" + std::to_string(++n) + R"(","user_name":"U"}]})";
    HttpHeaders headers;
    if (*c.contentType) headers.emplace_back("Content-Type", c.contentType);
    EXPECT_EQ(c.status, PostUser(headers, body).status);
    if (c.status == 201) ++stored;
    EXPECT_EQ(stored, Users());
  }
}

TEST_F(FrontDoorTest, RequestsFromAnotherOriginAreRefusedAndChangeNothing) {
  const size_t before = Users();
  const std::string self = Self();
  const struct {
    const char* name;
    std::string origin;  // "" sends none
    int status;
  } cases[] = {
      {"another site", "http://evil.example", 403},
      {"same host, other port", "http://127.0.0.1:1", 403},
      {"opaque origin", "null", 403},
      {"garbage", "127.0.0.1", 403},
      {"own origin", "http://" + self, 201},
      {"no Origin (scripts, co-hosts)", "", 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders headers{{"Content-Type", "application/json"}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    const std::string body =
        R"({"users":[{"user_account":"o)" + std::to_string(++n) + R"(","user_name":"U"}]})";
    const HttpResponse r = PostUser(headers, body);
    EXPECT_EQ(c.status, r.status);
    if (c.status == 403) {
      EXPECT_EQ("application/problem+json", r.Header("Content-Type"));
      EXPECT_EQ("403", Member(r, "Status"));
      EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
    }
  }
  EXPECT_EQ(before + 2, Users());
  // Reads and static files from a foreign page are refused too.
  server.WritePublicFile("index.html", "<p>hi</p>");
  for (const char* target : {"/v0/users", "/index.html"})
    EXPECT_EQ(403,
              test::Request(server.Port(), "GET", target,
                            {{"Accept", "application/json"}, {"Origin", "http://evil.example"}})
                  .status)
        << target;
}

// The machine's first address that is not loopback (IPv4 or IPv6 in
// brackets), "" when it has none.
std::string OwnNonLoopbackAddress() {
  std::string found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* e = list; e && found.empty(); e = e->ifa_next) {
    if (!e->ifa_addr || !(e->ifa_flags & IFF_UP) || (e->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN];
    if (e->ifa_addr->sa_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, text,
                  sizeof text))
      found = text;
    else if (e->ifa_addr->sa_family == AF_INET6 &&
             inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr,
                       text, sizeof text))
      found = "[" + std::string(text) + "]";
  }
  freeifaddrs(list);
  return found;
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(FrontDoorTest, OnlyRequestsThatNameThisServerAreServed) {
  server.WritePublicFile("index.html", "<p>hi</p>");
  const std::string port = std::to_string(server.Port());
  std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"127.0.0.2:" + port, 200},  // every loopback address, not only the interface's own
      {"127.255.255.254", 200},
      {"[::1]:" + port, 200},
      {"[0:0:0:0:0:0:0:1]", 200},
      {"localhost:" + port, 200},
      {"LOCALHOST.", 200},
      {HostName() + ":" + port, 200},
      {HostName() + ".local", 200},
      {"kavreno.office.example:" + port, 200},
      {"other.example", 200},
      {"rebind.attacker.example:8080", 421},
      {"kavreno.office.example.attacker.example", 421},
      {"192.0.2.1", 421},
      {"", 400},
      {"a b", 400},
      {"host:port", 400},
  };
  if (const std::string own = OwnNonLoopbackAddress(); !own.empty())
    cases.emplace_back(own + ":" + port, 200);
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE("Host: " + host);
    for (const char* target : {"/v0/users", "/index.html"}) {
      const HttpResponse r = test::Request(server.Port(), "GET", target,
                                           {{"Accept", "application/json"}, {"Host", host}});
      EXPECT_EQ(status, r.status) << target;
      if (status == 421) {
        EXPECT_NE(std::string::npos, Member(r, "Detail").find("HostNames")) << r.body;
      }
    }
  }

  // A foreign name changes nothing either.
  const HttpResponse put = test::Request(
      server.Port(), "PUT", "/v0/configuration",
      {{"Content-Type", "application/json"}, {"Host", "rebind.attacker.example:8080"}},
      R"({"config":[{"item":"reservation","value":"changed"}]})");
  EXPECT_EQ(421, put.status);
  EXPECT_TRUE(server.StoredRows("SELECT item FROM Config WHERE value = 'changed'").empty());

  // A request without Host, or with two, names no server.
  for (const char* head : {"GET /v0/users HTTP/1.1\r\n",
                           "GET /v0/users HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n",
                           "GET /v0/users HTTP/1.0\r\n"}) {
    test::RawConnection raw(server.Port());
    raw.Send(std::string(head) + "Accept: application/json\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(400, test::ParseResponse(raw.ReadUntilClose()).status) << head;
  }
}

TEST_F(FrontDoorTest, SchemaVersionIsNotWritableOverHTTP) {
  const auto version = [this] {
    return server.StoredRows("SELECT value FROM Config WHERE item = 'DB Version'");
  };
  const std::vector<std::string> before = version();
  for (const char* item : {"DB Version", "db version"}) {
    SCOPED_TRACE(item);
    const HttpResponse r = test::Request(
        server.Port(), "PUT", "/v0/configuration", {{"Content-Type", "application/json"}},
        R"({"config":[{"item":"reservation","value":"changed"},{"item":")" + std::string(item) +
            R"(","value":"999"}]})");
    EXPECT_EQ(403, r.status);
    EXPECT_NE(std::string::npos, Member(r, "Detail").find("DB Version"));
  }
  EXPECT_EQ(before, version());
  EXPECT_TRUE(server.StoredRows("SELECT item FROM Config WHERE value = 'changed'").empty());
  // The file still opens at the next start.
  class TDiscardLog : public TLogTarget {
   public:
    void WriteLog(const std::string&) override {}
  } log;
  EXPECT_TRUE(CheckSchema(log, server.StoreOptions()));
}

TEST_F(FrontDoorTest, ConfigurationReadTakesAtMost64Names) {
  const auto get = [this](const std::string& items) {
    return test::Request(server.Port(), "GET", "/v0/configuration?items=" + items,
                         {{"Accept", "application/json"}})
        .status;
  };
  std::string names = "reservation";
  EXPECT_EQ(200, get(names));
  for (int i = 1; i < 64; ++i) names += ",x";
  EXPECT_EQ(400, get(names));  // 64 names, unknown ones among them
  EXPECT_EQ(400, get(names + ",x"));
  EXPECT_EQ(400, get(std::string(40'000, ',')));
}

TEST_F(FrontDoorTest, ProblemEchoesAtMost4KiBOfTheBody) {
  std::string body = "a";
  while (body.size() < 1024 * 1024) body += "\xC3\xA9";  // é
  const HttpResponse r = test::Request(server.Port(), "POST", "/v0/users", {}, body);
  EXPECT_EQ(415, r.status);
  // Cut back to a whole character: 4095 bytes.
  EXPECT_EQ(body.substr(0, 4095), Member(r, "Content"));
  EXPECT_LT(r.body.size(), 8u * 1024);
}

TEST_F(FrontDoorTest, BodyReaderBoundsWhatOneRequestHolds) {
  std::string wide = R"({"users":[{"user_account":"wide","user_name":"W")";
  for (int i = 0; i < 62; ++i) wide += ",\"m" + std::to_string(i) + "\":1";
  std::string wider = wide + R"(,"one_more":1}]})";
  wide += "}]}";
  std::string many = R"({"users":[)";
  for (int i = 0; i < 10'001; ++i)
    many += (i ? "," : "") + std::string(R"({"user_account":"m)") + std::to_string(i) +
            R"(","user_name":"M"})";
  many += "]}";
  const struct {
    const char* name;
    const std::string& body;
    int status;
  } cases[] = {
      {"64 members", wide, 201},
      {"65 members", wider, 400},
      {"10001 elements", many, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, PostUser({{"Content-Type", "application/json"}}, c.body).status);
  }
  EXPECT_TRUE(server.StoredRows("SELECT user_id FROM Users WHERE user_account = 'm0'").empty());
  // Beyond the body limit the body is not read at all.
  test::RawConnection raw(server.Port());
  raw.Send(
      "POST /v0/users HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097153\r\n\r\n");
  EXPECT_EQ(413, test::ParseResponse(raw.ReadUntilClose()).status);
}

TEST_F(FrontDoorTest, TextThatIsNotValidIsRefused) {
  const struct {
    const char* name;
    const char* userName;  // as written in JSON
    int status;
  } cases[] = {
      {"lone low surrogate", R"(a\udc00b)", 400},
      {"lone high surrogate", R"(a\ud800b)", 400},
      {"NUL", R"(a\u0000b)", 400},
      {"surrogate pair", R"(a\ud83d\ude00b)", 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"users":[{"user_account":"t)" + std::to_string(++n) +
                             R"(","user_name":")" + c.userName + R"("}]})";
    EXPECT_EQ(c.status, PostUser({{"Content-Type", "application/json"}}, body).status);
  }
  EXPECT_EQ(std::vector<std::string>{"a\xF0\x9F\x98\x80"
                                     "b"},
            server.StoredRows("SELECT user_name FROM Users WHERE user_account LIKE 't%'"));
}

TEST_F(FrontDoorTest, AnswersForbidSniffingAndFramingByOtherSites) {
  server.WritePublicFile("index.html", "<p>hi</p>");
  server.WritePublicFile("app.css", "p{}");
  const struct {
    const char* target;
    bool html;
  } cases[] = {
      {"/index.html", true},
      {"/app.css", false},
      {"/v0/users", false},
      {"/v0/nothing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r =
        test::Request(server.Port(), "GET", c.target, {{"Accept", "application/json"}});
    EXPECT_EQ("nosniff", r.Header("X-Content-Type-Options"));
    EXPECT_EQ("same-origin", r.Header("Referrer-Policy"));
    EXPECT_EQ(c.html ? "frame-ancestors 'self'" : "", r.Header("Content-Security-Policy"));
    EXPECT_EQ(c.html ? "SAMEORIGIN" : "", r.Header("X-Frame-Options"));
  }
}

}  // namespace
}  // namespace kavreno
