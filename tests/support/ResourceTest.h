#pragma once
// The fixture of the API tests of one resource: a running server in a fresh
// folder (test::ApiServer), the time zone Asia/Tokyo for its life, and the
// requests and look-ups those tests make.
//
//   class InoutboardsTest : public test::ResourceTest {
//    protected:
//     InoutboardsTest() : ResourceTest("inoutboards") {}
//   };
//   TEST_F(InoutboardsTest, ...) {
//     EXPECT_EQ(Send("PUT", "/order", R"({"inoutboards":[2,1]})").status, 204);
//     EXPECT_EQ(Listing().size(), 2u);
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "support/JSONMembers.h"
#include "support/TempDir.h"

namespace kavreno {
struct TWebContext;
}  // namespace kavreno

namespace kavreno::test {

extern const HttpHeaders kAcceptJSON;  // Accept: application/json
extern const HttpHeaders kJSONBody;    // Content-Type: application/json

// The "Detail" of a problem body; "<none>" when it has none.
std::string Detail(const std::string& problem);

class ResourceTest : public ::testing::Test {
 protected:
  // resource: the path under /v0 ("inoutboards"); arrayKey: the member that
  // holds a listing's rows, when it is not the resource's name;
  // busyTimeoutMs and configure: how the server starts (see ApiServer).
  explicit ResourceTest(std::string resource, std::string arrayKey = {}, int busyTimeoutMs = 5000,
                        const std::function<void(TWebContext&)>& configure = {});

  // One request. A target that begins with "/v0/" is sent as it is; any
  // other ("?table_id=1", "/order", "") follows the resource's path. Without
  // headers, those a page sends for the method: Accept: application/json for
  // GET and HEAD, none for DELETE, Content-Type: application/json otherwise.
  // Given headers (even none) are sent exactly.
  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = {});
  HttpResponse Send(const std::string& method, const std::string& target, const std::string& body,
                    const HttpHeaders& headers);
  // GET /v0/<resource><query>.
  HttpResponse Get(const std::string& query = "", const HttpHeaders& headers = kAcceptJSON);
  // The rows of the listing GET answers. A status other than 200, another
  // Content-Type than JSON in UTF-8, or any other shape fails the test.
  std::vector<TMembers> Listing(const std::string& query = "");
  // The same listing's array as compact JSON, for comparing whole rows as
  // text ("[]" when empty, "" after a failure).
  std::string ListingText(const std::string& query = "");
  // Runs SQL on the server's database (set-up, or a change behind its back).
  void Sql(const std::string& sql);
  // What is stored: see ApiServer::StoredRows.
  std::vector<std::string> StoredRows(const std::string& sql) const;

  const std::string resource;
  const std::string arrayKey;
  // How long a request may take before the test fails; lengthen it for
  // requests that wait on others.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  ScopedTZ tz{"Asia/Tokyo"};
  ApiServer server;
};

}  // namespace kavreno::test
