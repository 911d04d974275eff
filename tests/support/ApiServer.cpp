#include "support/ApiServer.h"

#include <fstream>
#include <stdexcept>

#include "store/DBCheck.h"
#include "web/HttpServer.h"
#include "web/StaticFiles.h"
#include "web/WebAPI.h"

namespace kavreno::test {

namespace {

class TSilentLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

}  // namespace

ApiServer::ApiServer(int busyTimeoutMs, const std::function<void(TWebContext&)>& configure) {
  std::filesystem::create_directories(PublicDir());
  FStoreOptions.path = (FDir.Path() / "data" / "Kavreno.db").string();
  FStoreOptions.busyTimeoutMs = busyTimeoutMs;
  TSilentLog log;
  if (!CheckSchema(log, FStoreOptions)) throw std::runtime_error("schema check failed");

  TWebContext context{PublicDir(), FStoreOptions, std::make_shared<TStaticFileCache>()};
  context.storeOptions.recordHistory = true;
  if (configure) configure(context);
  THttpServerOptions options;
  options.port = 0;
  options.runsOnIOThread = RunsWithoutWaiting;  // as the product runs
  FServer = std::make_unique<THttpServer>(
      [context] { return std::make_unique<TWebAPIModule>(context); }, options);
  FServer->Start();
}

ApiServer::~ApiServer() {
  FServer->Stop();
}

uint16_t ApiServer::Port() const {
  return FServer->Port();
}

std::filesystem::path ApiServer::WritePublicFile(const std::string& relative,
                                                 std::string_view bytes) const {
  const std::filesystem::path file = PublicDir() / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::vector<std::string> ApiServer::StoredRows(const std::string& sql) const {
  TConnection connection(FStoreOptions);
  TStatement s(connection, sql);
  std::vector<std::string> rows;
  while (s.Step()) {
    std::string row;
    for (int c = 0; c < s.ColumnCount(); ++c) {
      if (c) row += '|';
      row += s.ColumnIsNull(c) ? std::string("NULL") : s.ColumnText(c);
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace kavreno::test
