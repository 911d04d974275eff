#pragma once
// The fixture of the API tests of one resource: a running server in a fresh
// folder (test::ApiServer), the time zone Asia/Tokyo for its life, and the
// requests and look-ups those tests make.
//
//   class InoutboardsTest : public test::ResourceTest {
//    protected:
//     InoutboardsTest() : ResourceTest("inoutboards") {}
//   };
//   TEST_F(InoutboardsTest, ...) { EXPECT_EQ(Listing().size(), 1u); }

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "support/JSONMembers.h"
#include "support/TempDir.h"

namespace kavreno::test {

extern const HttpHeaders kAcceptJSON;  // Accept: application/json
extern const HttpHeaders kJSONBody;    // Content-Type: application/json

// The "Detail" of a problem body; "<none>" when it has none.
std::string Detail(const std::string& problem);

class ResourceTest : public ::testing::Test {
 protected:
  // resource: the path under /v0 ("inoutboards"); arrayKey: the member that
  // holds a listing's rows, when it is not the resource's name.
  explicit ResourceTest(std::string resource, std::string arrayKey = {});

  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = {}, const HttpHeaders& headers = kJSONBody);
  // GET /v0/<resource><query>.
  HttpResponse Get(const std::string& query = "", const HttpHeaders& headers = kAcceptJSON);
  // The rows of the listing GET answers; a status other than 200 fails the test.
  std::vector<TMembers> Listing(const std::string& query = "");
  // Runs SQL on the server's database (set-up, or a change behind its back).
  void Sql(const std::string& sql);
  // What is stored: see ApiServer::StoredRows.
  std::vector<std::string> StoredRows(const std::string& sql) const;

  const std::string resource;
  const std::string arrayKey;
  ScopedTZ tz{"Asia/Tokyo"};
  ApiServer server;
};

}  // namespace kavreno::test
