// The co-host lookups that the relay relies on, on a new database.

#include <gtest/gtest.h>

#include <string>

#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

class TDiscardLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

class DataBaseCoHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDiscardLog log;
    ASSERT_TRUE(CheckSchema(log, options));
    ASSERT_EQ(201, module.CoHostsPost(R"({"co_hosts":[
        {"host_name":"north","host_host":"192.0.2.7","host_port":8080},
        {"host_name":"south","host_host":"south.example","host_port":9000}]})"));
  }

  test::TempDir dir;
  TStoreOptions options{dir / "kavreno.db", 50};
  TDataBaseModule module{options};
};

std::string AddressText(const std::optional<TCoHostAddress>& address) {
  if (!address) return "none";
  return address->host + ":" + std::to_string(address->port);
}

TEST_F(DataBaseCoHostsTest, AddressIsHostAndPortOfTheRow) {
  EXPECT_EQ("192.0.2.7:8080", AddressText(module.CoHostGetAddress(1)));
  EXPECT_EQ("south.example:9000", AddressText(module.CoHostGetAddress(2)));
  EXPECT_EQ("none", AddressText(module.CoHostGetAddress(3)));
  EXPECT_EQ("none", AddressText(module.CoHostGetAddress(-1)));
}

// Rows written before the checks existed (or by other tools) are read, but a
// row the relay could not use safely gives port 0: it is never contacted.
TEST_F(DataBaseCoHostsTest, StoredRowsThatFailTheChecksGiveNoAddress) {
  const struct {
    const char* host;
    const char* port;  // SQL literal
  } rows[] = {
      {"127.0.0.1:18099/internal/admin?x&", "1"},
      {"a b", "80"},
      {"user@host", "80"},
      {"host", "0"},
      {"host", "70000"},
      {"host", "-1"},
      {"host", "'8o'"},
      {"", "80"},
  };
  TConnection connection(options);
  int id = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " " + row.port);
    TStatement insert(connection,
                      "INSERT INTO CoHosts(host_id, host_name, host_host, host_port) "
                      "VALUES (" +
                          std::to_string(id) + ", 'r" + std::to_string(id) + "', :host, " +
                          row.port + ");");
    insert.Bind(1, TValue::Text(row.host));
    insert.Step();
    EXPECT_EQ(":0", AddressText(module.CoHostGetAddress(id)));
    ++id;
  }
}

TEST_F(DataBaseCoHostsTest, ExistsComparesHostAsTextAndPortExactly) {
  const struct {
    const char* host;
    int port;
    bool exists;
  } cases[] = {
      {"192.0.2.7", 8080, true},      {"south.example", 9000, true},
      {"192.0.2.7", 8081, false},     {"192.0.2.70", 8080, false},
      {"South.example", 9000, false}, {"192.0.2.7 ", 8080, false},
      {"south.example", 8080, false}, {"", 8080, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.exists, module.CoHostsExists(c.host, c.port)) << c.host << ":" << c.port;
}

// The lookups reset their statements: nothing stays open that would hold a
// read lock against another connection's write.
TEST_F(DataBaseCoHostsTest, LookupsLeaveNoReadLockBehind) {
  ASSERT_TRUE(module.CoHostsExists("192.0.2.7", 8080));
  ASSERT_EQ("192.0.2.7:8080", AddressText(module.CoHostGetAddress(1)));
  TDataBaseModule other(options);
  EXPECT_EQ(204, other.CoHostsErase(1));
  EXPECT_FALSE(module.CoHostsExists("192.0.2.7", 8080));
  EXPECT_EQ("none", AddressText(module.CoHostGetAddress(1)));
}

}  // namespace
}  // namespace kavreno
