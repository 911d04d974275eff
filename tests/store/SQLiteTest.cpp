// The SQLite layer's own promises that the data module relies on.

#include <gtest/gtest.h>

#include "store/SQLite.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

TEST(SQLiteTest, StatementPreparesAgainAfterItsConnectionClosed) {
  test::TempDir dir;
  TConnection connection({dir / "a.db", 5000});
  connection.Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);");
  TStatement select(connection, "SELECT v FROM t");
  ASSERT_TRUE(select.Step());
  connection.Close();
  select.Reset();
  select.ClearBindings();
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnInt(0), 7);
}

TEST(SQLiteTest, DoubleQuotedLiteralsAndForeignKeysOnEveryConnection) {
  test::TempDir dir;
  TConnection connection({dir / "b.db", 5000});
  connection.Exec(
      R"(CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id));)");
  EXPECT_EQ(connection.QueryInt(R"(SELECT "abc" = 'abc')"), 1);
  EXPECT_THROW(connection.Exec("INSERT INTO c VALUES (5)"), EDatabaseError);
}

TEST(SQLiteTest, TransactionRollsBackUnlessCommitted) {
  test::TempDir dir;
  TConnection connection({dir / "c.db", 5000});
  connection.Exec("CREATE TABLE t (v INTEGER)");
  {
    TTransaction transaction(connection);
    connection.Exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(connection.QueryInt("SELECT COUNT(*) FROM t"), 0);
  {
    TTransaction transaction(connection);
    connection.Exec("INSERT INTO t VALUES (1)");
    transaction.Commit();
  }
  EXPECT_EQ(connection.QueryInt("SELECT COUNT(*) FROM t"), 1);
}

TEST(SQLiteTest, ScriptCountsFailuresAndGoesOn) {
  test::TempDir dir;
  TConnection connection({dir / "d.db", 5000});
  int failed =
      RunScript(connection, {"CREATE TABLE t (v INTEGER NOT NULL)", "INSERT INTO t VALUES (NULL)",
                             "INSERT INTO nowhere VALUES (1)", "INSERT INTO t VALUES (2)"});
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(connection.QueryInt("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace kavreno
