#include "support/ResourceTest.h"

#include <utility>

#include "store/SQLite.h"
#include "support/JSONListing.h"

namespace kavreno::test {

const HttpHeaders kAcceptJSON = {{"Accept", "application/json"}};
const HttpHeaders kJSONBody = {{"Content-Type", "application/json"}};

std::string Detail(const std::string& problem) {
  for (const auto& [key, value] : JSONMembers(problem))
    if (key == "Detail") return value;
  return "<none>";
}

ResourceTest::ResourceTest(std::string resourceName, std::string arrayKeyName)
    : resource(std::move(resourceName)),
      arrayKey(arrayKeyName.empty() ? resource : std::move(arrayKeyName)) {}

HttpResponse ResourceTest::Send(const std::string& method, const std::string& target,
                                const std::string& body, const HttpHeaders& headers) {
  return Request(server.Port(), method, target, headers, body);
}

HttpResponse ResourceTest::Get(const std::string& query, const HttpHeaders& headers) {
  return Request(server.Port(), "GET", "/v0/" + resource + query, headers);
}

std::vector<TMembers> ResourceTest::Listing(const std::string& query) {
  const HttpResponse r = Get(query);
  EXPECT_EQ(r.status, 200) << query << " " << r.body;
  return ListingRows(r.body, arrayKey);
}

void ResourceTest::Sql(const std::string& sql) {
  TConnection(server.StoreOptions()).Exec(sql);
}

std::vector<std::string> ResourceTest::StoredRows(const std::string& sql) const {
  return server.StoredRows(sql);
}

}  // namespace kavreno::test
