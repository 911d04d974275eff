#pragma once
// A running server in a fresh temporary folder, for HTTP-level tests:
//   <dir>/public/          empty; the test writes the static files it needs
//   <dir>/data/Kavreno.db  created by the schema check (version 71)
// and a THttpServer on an ephemeral port with TWebAPIModule instances that
// share one static-file cache. Everything stops and is removed with the object.
//
//   test::ApiServer server;
//   auto r = test::Request(server.Port(), "GET", "/v0/configuration?items=reservation",
//                          {{"Accept", "application/json"}});

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/SQLite.h"
#include "support/TempDir.h"

namespace kavreno {
class THttpServer;
struct TWebContext;
}  // namespace kavreno

namespace kavreno::test {

class ApiServer {
 public:
  // busyTimeoutMs: the data modules' wait for a locked database (shorten it
  // for tests of 503). configure, when given, may change the web modules'
  // context before the server starts (e.g. the relay's time-outs).
  explicit ApiServer(int busyTimeoutMs = 5000,
                     const std::function<void(TWebContext&)>& configure = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  uint16_t Port() const;
  // The base folder (where public/ and data/ lie).
  const std::filesystem::path& Dir() const { return FDir.Path(); }
  std::filesystem::path PublicDir() const { return FDir.Path() / "public"; }
  // The database every web module opens; open a TConnection on it to set up
  // or inspect rows.
  const TStoreOptions& StoreOptions() const { return FStoreOptions; }
  // Each row of a query on that database as its columns joined by "|", NULL
  // as "NULL": what is stored, compared as text.
  std::vector<std::string> StoredRows(const std::string& sql) const;

  // Writes bytes to public/<relative> (folders created as needed) and returns
  // the file's path.
  std::filesystem::path WritePublicFile(const std::string& relative, std::string_view bytes) const;

 private:
  TempDir FDir;
  TStoreOptions FStoreOptions;
  std::unique_ptr<THttpServer> FServer;
};

}  // namespace kavreno::test
