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

ResourceTest::ResourceTest(std::string resourceName, std::string arrayKeyName, int busyTimeoutMs,
                           const std::function<void(TWebContext&)>& configure)
    : resource(std::move(resourceName)),
      arrayKey(arrayKeyName.empty() ? resource : std::move(arrayKeyName)),
      server(busyTimeoutMs, configure) {}

HttpResponse ResourceTest::Send(const std::string& method, const std::string& target,
                                const std::string& body) {
  if (method == "GET" || method == "HEAD") return Send(method, target, body, kAcceptJSON);
  if (method == "DELETE") return Send(method, target, body, {});
  return Send(method, target, body, kJSONBody);
}

HttpResponse ResourceTest::Send(const std::string& method, const std::string& target,
                                const std::string& body, const HttpHeaders& headers) {
  const std::string path = target.starts_with("/v0/") ? target : "/v0/" + resource + target;
  return Request(server.Port(), method, path, headers, body, requestTimeout);
}

HttpResponse ResourceTest::Get(const std::string& query, const HttpHeaders& headers) {
  return Send("GET", query, {}, headers);
}

namespace {

// The listing's text when the answer is one; records a failure otherwise.
const std::string* ListingBody(const HttpResponse& r, const std::string& query) {
  EXPECT_EQ(r.status, 200) << query << " " << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << query;
  return r.status == 200 ? &r.body : nullptr;
}

}  // namespace

std::vector<TMembers> ResourceTest::Listing(const std::string& query) {
  const HttpResponse r = Get(query);
  const std::string* body = ListingBody(r, query);
  return body ? ListingRows(*body, arrayKey) : std::vector<TMembers>{};
}

std::string ResourceTest::ListingText(const std::string& query) {
  const HttpResponse r = Get(query);
  const std::string* body = ListingBody(r, query);
  if (!body) return {};
  const TMembers members = JSONMembers(*body);
  if (members.size() != 1 || members[0].first != arrayKey) {
    ADD_FAILURE() << "not a listing under \"" << arrayKey << "\": " << *body;
    return {};
  }
  return members[0].second;
}

void ResourceTest::Sql(const std::string& sql) {
  TConnection(server.StoreOptions()).Exec(sql);
}

std::vector<std::string> ResourceTest::StoredRows(const std::string& sql) const {
  return server.StoredRows(sql);
}

}  // namespace kavreno::test
