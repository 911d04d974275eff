// The web module over HTTP: routing and letter case, problem answers on /v0
// paths, and the static-file server with its mapping, media types, charsets
// and conditional answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/DateTime.h"
#include "store/SQLite.h"
#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "support/JSONMembers.h"
#include "web/Digest.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;
using test::JSONMembers;
using test::TMembers;

const std::string kIndex = "<html><body>トップ</body></html>";
// "あいう" in Shift-JIS: 0x82 in a lead position fails the lead-byte scan.
const std::string kShiftJIS = "<html><body>\x82\xa0\x82\xa2\x82\xa4</body></html>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// gtest builds a new fixture for each test, so each test gets its own server object and SetUp
// writes the files again, and a file rewritten or retimed in one test does not carry into the
// next.
class WebAPIModuleTest : public ::testing::Test {
 protected:
  // The 404 rows of the mapping test rely on these files existing, so that a refusal there comes
  // from the name rule and not from a missing file.
  void SetUp() override {
    server.WritePublicFile("index.html", kIndex);
    server.WritePublicFile("about.html", "about");
    server.WritePublicFile("registry/index.html", "registry");
    server.WritePublicFile("sjis.html", kShiftJIS);
    server.WritePublicFile("logo.png", kPng);
    server.WritePublicFile("style.css", "body{}");
    server.WritePublicFile("icon.svg", "<svg/>");
    server.WritePublicFile("data.json", "{}");
    // A name that ends in a bare dot lets the media-type test reach the 415 answer.
    server.WritePublicFile("odd.", "odd");
    // This file exists so the routing test can show that /v0x/page is still taken as an API path
    // and not served, even though the .html fallback would find it.
    server.WritePublicFile("v0x/page.html", "not an api page");
    // Files whose names the mapping must refuse although they exist.
    server.WritePublicFile("star*.html", "star");
    server.WritePublicFile("q?.html", "question");
    server.WritePublicFile("back\\slash.html", "backslash");
    // Tests request this name as %09, so the decoded name holds a control character.
    server.WritePublicFile("tab\t.html", "tab");
    // A folder whose name looks like a file with an extension, so the mapping has to check the
    // entry's type as well as its name.
    std::filesystem::create_directories(server.PublicDir() / "folder.d");
    // A pipe: opening it to read would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((server.PublicDir() / "pipe.html").c_str(), 0644), 0);
    // Outside the public folder: beside it, and in a sibling named like it.
    WriteFile(server.Dir() / "secret.html", "secret");
    // A containment check that only compares path prefixes as strings would accept
    // /../public2/secret.html, and this file is there to catch that.
    WriteFile(server.Dir() / "public2" / "secret.html", "secret2");
  }

  // Creates the parent folders first because ofstream does not create them. Binary mode keeps the
  // bytes unchanged, and opening the stream truncates an existing file, which the changed-file
  // test relies on.
  static void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // Every request goes to this fixture's server port. Headers and body default to empty.
  HttpResponse Send(const std::string& method, const std::string& target,
                    const HttpHeaders& headers = {}, const std::string& body = {}) {
    return test::Request(server.Port(), method, target, headers, body);
  }

  // Reads the Config row through a store connection of its own, bypassing HTTP, so a test can
  // prove that an endpoint did not run. Returns "(none)" when no row matches.
  std::string ConfigValue(const std::string& item) {
    TConnection connection(server.StoreOptions());
    TStatement select(connection, "SELECT value FROM Config WHERE item = :ITEM");
    select.BindText("ITEM", item);
    return select.Step() ? select.ColumnText(0) : "(none)";
  }

  // 192.0.2.10 stands for a name the office lists in HostNames.
  test::ApiServer server{
      5000, [](TWebContext& context) {
        context.knownHosts = std::make_shared<TKnownHosts>(std::vector<std::string>{"192.0.2.10"});
      }};
};

// Compares the whole Content-Type exactly, so a problem type that carried parameters would not
// count.
bool IsProblem(const HttpResponse& r) {
  return r.Header("Content-Type") == "application/problem+json";
}

// Matching on the resource name ignores letter case, but the "/v0" prefix itself is
// case-sensitive: "/V0" falls through to static files. A trailing slash or an extra letter misses
// the route. Problem answers carry no-cache for GET and no-store for DELETE and POST, and a static
// 404 carries no Cache-Control at all.
TEST_F(WebAPIModuleTest, RoutesMatchWholePathsCaseBlindUnderAnExactV0Prefix) {
  const HttpHeaders json = {{"Accept", "application/json"}};
  const struct {
    const char* method;
    const char* target;
    int status;
    bool problem;
    const char* cacheControl;
  } cases[] = {
      {"GET", "/v0/configuration?items=reservation", 200, false, "no-cache"},
      {"GET", "/v0/CONFIGURATION?items=reservation", 200, false, "no-cache"},
      {"GET", "/v0/TABLES", 200, false, "no-cache"},
      {"GET", "/v0/Configuration/?items=reservation", 404, true, "no-cache"},
      {"GET", "/v0/configurations?items=reservation", 404, true, "no-cache"},
      {"GET", "/v0/", 404, true, "no-cache"},
      {"GET", "/v0", 404, true, "no-cache"},
      {"GET", "/v0/nothing", 404, true, "no-cache"},
      {"GET", "/v0x/page", 404, true, "no-cache"},  // an API path although the file exists
      {"DELETE", "/v0/configuration", 404, true, "no-store"},
      {"POST", "/v0/configuration", 404, true, "no-store"},
      // Capital V: a static path, served (and refused) as a file.
      {"GET", "/V0/configuration?items=reservation", 404, false, ""},
      {"GET", "/V0/nothing", 404, false, ""},
  };
  // SCOPED_TRACE tags any failure with the row's method and target.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpResponse r = Send(c.method, c.target, json);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(IsProblem(r), c.problem) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), c.cacheControl);
  }
}

TEST_F(WebAPIModuleTest, UnknownApiPathAnswersProblemNamingTheRequest) {
  const HttpResponse r = Send("GET", "/v0/nothing", {{"Host", "192.0.2.10:8080"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(JSONMembers(r.body), (TMembers{{"Title", "Not Found"},
                                           {"Detail", "Check the URI resource, query.."},
                                           {"Instance", "http://192.0.2.10/v0/nothing?"},
                                           {"Status", "404"}}));
}

// Although a body is sent, the problem has no Title and no Content member. With no Host header,
// the Instance is built on 127.0.0.1.
TEST_F(WebAPIModuleTest, MethodsWithoutActionsOnApiPathsAnswer501) {
  for (const char* method : {"OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = Send(method, "/v0/configuration?x=1", {}, "{\"config\":[]}");
    EXPECT_EQ(r.status, 501);
    EXPECT_TRUE(IsProblem(r));
    EXPECT_EQ(JSONMembers(r.body), (TMembers{{"Detail", "Check the Method Type."},
                                             {"Instance", "http://127.0.0.1/v0/configuration?x=1"},
                                             {"Status", "501"}}));
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // HEAD on an API path is also refused with 501, and its answer has no body.
  const HttpResponse head = Send("HEAD", "/v0/configuration");
  EXPECT_EQ(head.status, 501);
  EXPECT_EQ(head.body, "");
}

// Capital V makes this a static path. The write is answered 501 with a plain body, not a problem,
// and the stored value staying styleGreen shows that no configuration endpoint ran.
TEST_F(WebAPIModuleTest, WriteToAStaticPathRunsNoEndpoint) {
  const HttpResponse r = Send("PUT", "/V0/configuration", {{"Content-Type", "application/json"}},
                              R"({"config":[{"item":"Color style","value":"styleRed"}]})");
  EXPECT_EQ(r.status, 501);
  EXPECT_FALSE(IsProblem(r));
  EXPECT_EQ(ConfigValue("Color style"), "styleGreen");
}

// "/" and a trailing slash map to index.html, and a name without an extension gets ".html"
// appended. "." and ".." segments resolve, but never above the public folder, even when the dots
// are percent-encoded. Names holding *, ?, a backslash or a tab are refused.
TEST_F(WebAPIModuleTest, StaticPathsMapToFilesInsideThePublicFolderOnly) {
  const struct {
    const char* target;
    int status;
    const char* body;  // expected file contents when 200
  } cases[] = {
      {"/", 200, nullptr},  // index.html, checked below
      {"/registry/", 200, "registry"},
      {"/about", 200, "about"},
      {"/about.html", 200, "about"},
      {"/registry/../about", 200, "about"},
      {"/./about", 200, "about"},
      {"/registry", 404, nullptr},  // registry.html does not exist
      {"/folder.d", 404, nullptr},  // a folder, not a file
      {"/pipe", 404, nullptr},      // a pipe, not a file; answered at once
      {"/missing.html", 404, nullptr},
      {"/../secret.html", 404, nullptr},
      {"/../secret", 404, nullptr},
      {"/%2e%2e/secret.html", 404, nullptr},
      {"/registry/../../secret.html", 404, nullptr},
      {"/../public2/secret.html", 404, nullptr},
      {"/..", 404, nullptr},
      {"/star*.html", 404, nullptr},
      {"/q%3F.html", 404, nullptr},
      {"/back%5Cslash.html", 404, nullptr},
      {"/tab%09.html", 404, nullptr},
  };
  // Every static answer, including each 404, has a non-problem body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(IsProblem(r));
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The root must serve index.html's bytes exactly, including the multibyte text.
  EXPECT_EQ(Send("GET", "/").body, kIndex);
}

// The media type comes from the extension. HTML gets a charset from its bytes: kIndex is answered
// utf-8, and kShiftJIS fails the UTF-8 scan and is answered shift-jis. JSON goes out as
// octet-stream. The ETag is the bare SHA-256 hex of the contents.
TEST_F(WebAPIModuleTest, StaticAnswerCarriesMediaTypeCharsetAndValidators) {
  const struct {
    const char* target;
    const char* contentType;
    const std::string& contents;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8", kIndex},
      {"/sjis.html", "text/html; charset=shift-jis", kShiftJIS},
      {"/logo.png", "image/x-png", kPng},
      {"/icon.svg", "image/svg+xml; charset=utf-8", "<svg/>"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/data.json", "application/octet-stream", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = Send("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, c.contents);
    EXPECT_EQ(r.Header("ETag"), SHA256Hex(c.contents));
    EXPECT_EQ(r.Header("Cache-Control"), "max-age=3600");
    EXPECT_TRUE(ParseHttpDate(r.Header("Last-Modified")).has_value());
  }
  // A name ending in a bare "." has no media type.
  EXPECT_EQ(Send("GET", "/odd.").status, 415);
}

// HEAD keeps the validators and Cache-Control but sends no Content-Type. Other methods get a plain
// 501 without an ETag.
TEST_F(WebAPIModuleTest, HeadAnswersHeadersOnlyAndOtherMethodsAnswer501) {
  const HttpResponse head = Send("HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.HasHeader("Content-Type"));
  EXPECT_EQ(head.Header("ETag"), SHA256Hex(kIndex));
  EXPECT_FALSE(head.Header("Last-Modified").empty());
  EXPECT_EQ(head.Header("Cache-Control"), "max-age=3600");

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = Send(method, "/index.html");
    EXPECT_EQ(r.status, 501);
    EXPECT_FALSE(IsProblem(r));
    EXPECT_FALSE(r.HasHeader("ETag"));
  }
}

TEST_F(WebAPIModuleTest, ConditionalStaticRequestsAnswer304) {
  const HttpResponse first = Send("GET", "/about");
  const std::string etag = first.Header("ETag");

  // An If-None-Match holding the exact tag gives 304, and that answer repeats neither validator.
  const HttpResponse byTag = Send("GET", "/about", {{"If-None-Match", etag}});
  EXPECT_EQ(byTag.status, 304);
  EXPECT_EQ(byTag.body, "");
  EXPECT_FALSE(byTag.HasHeader("ETag"));
  EXPECT_FALSE(byTag.HasHeader("Last-Modified"));
  // Only the bare digest matches.
  EXPECT_EQ(Send("GET", "/about", {{"If-None-Match", "\"" + etag + "\""}}).status, 200);

  // A last-write time with a fraction of a second never equals an HTTP date.
  const std::filesystem::path file = server.PublicDir() / "about.html";
  // The first timespec sets the access time and the second the modification time. Both get the
  // same second plus 250 ms.
  const timespec fractional[2] = {{1709253000, 250'000'000}, {1709253000, 250'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), fractional, 0), 0);
  const std::string date = Send("GET", "/about").Header("Last-Modified");
  EXPECT_EQ(date, "Fri, 01 Mar 2024 00:30:00 GMT");
  // The Last-Modified date is whole seconds, so it no longer equals the file time and the answer
  // stays 200.
  EXPECT_EQ(Send("GET", "/about", {{"If-Modified-Since", date}}).status, 200);

  const timespec whole[2] = {{1709253000, 0}, {1709253000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), whole, 0), 0);
  EXPECT_EQ(Send("GET", "/about", {{"If-Modified-Since", date}}).status, 304);
  // A date one second after the file time still gets 200, so the server tests the dates for
  // equality rather than order.
  EXPECT_EQ(Send("GET", "/about", {{"If-Modified-Since", "Fri, 01 Mar 2024 00:30:01 GMT"}}).status,
            200);
}

// Each change below alters only one of size and modification time, and both must lead to a fresh
// read with a new body and ETag.
TEST_F(WebAPIModuleTest, ChangedFileIsAnsweredWithItsNewContentsAndETag) {
  const std::filesystem::path file = server.PublicDir() / "about.html";
  EXPECT_EQ(Send("GET", "/about").Header("ETag"), SHA256Hex("about"));

  // Same size, another modification time.
  WriteFile(file, "ABOUT");
  const timespec later[2] = {{1709253000, 0}, {1709253000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  HttpResponse r = Send("GET", "/about");
  EXPECT_EQ(r.body, "ABOUT");
  EXPECT_EQ(r.Header("ETag"), SHA256Hex("ABOUT"));

  // Another size, the same modification time.
  WriteFile(file, "about us");
  // Writing the file moved its modification time, so the earlier time is set again to keep only
  // the size different.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  r = Send("GET", "/about");
  EXPECT_EQ(r.body, "about us");
  EXPECT_EQ(r.Header("ETag"), SHA256Hex("about us"));
}

}  // namespace
}  // namespace kavreno
