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
        {"host_name":"south","host_host":"south.example","host_port":"9000"}]})"));
  }

  test::TempDir dir;
  TStoreOptions options{dir / "kavreno.db", 50};
  TDataBaseModule module{options};
};

TEST_F(DataBaseCoHostsTest, URLIsSchemeHostAndPortOnly) {
  EXPECT_EQ("http://192.0.2.7:8080", module.CoHostGetURL(1));
  // A numeric text posted as the port is stored as an integer.
  EXPECT_EQ("http://south.example:9000", module.CoHostGetURL(2));
  EXPECT_EQ("", module.CoHostGetURL(3));
  EXPECT_EQ("", module.CoHostGetURL(-1));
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
  ASSERT_EQ("http://192.0.2.7:8080", module.CoHostGetURL(1));
  TDataBaseModule other(options);
  EXPECT_EQ(204, other.CoHostsErase(1));
  EXPECT_FALSE(module.CoHostsExists("192.0.2.7", 8080));
  EXPECT_EQ("", module.CoHostGetURL(1));
}

}  // namespace
}  // namespace kavreno
