#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/ServerControl.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ReadBytes;

// A base folder with its settings file and database in a fresh temporary
// folder, and a list that collects the flushed log lines.
struct Host {
  test::TempDir dir;
  TLogListMemory list;

  TServerControlOptions Options() {
    TServerControlOptions o;
    o.basePath = dir.Path();
    o.settingsPath = dir.Path() / "kavreno.ini";
    o.storeOptions.path = (dir.Path() / "data" / "Kavreno.db").string();
    return o;
  }
  void Settings(const std::string& text) { std::ofstream(dir.Path() / "kavreno.ini") << text; }
  // The messages of the flushed host lines ("...: Start Kavreno/0.7" -> "Start").
  std::vector<std::string> Messages(TServerControl& c) {
    c.ShowLog(list);
    std::vector<std::string> out;
    for (const std::string& line : list.Items()) {
      size_t colon = line.find(": ", line.find(" Stat "));
      size_t blank = line.rfind(' ');
      out.push_back(line.substr(colon + 2, blank - colon - 2));
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST(ServerControl, FirstStartInAnEmptyFolder) {
  Host h;
  TServerControl c(h.Options());
  EXPECT_EQ(c.PortText(), "8080");
  EXPECT_TRUE(c.StartupProblems().empty());
  EXPECT_FALSE(std::filesystem::exists(h.dir.Path() / "kavreno.ini"));

  EXPECT_TRUE(c.CheckAndStartOnce());
  EXPECT_FALSE(c.Active());  // START is false by default
  EXPECT_EQ(h.Messages(c), (Strings{"DB Create", "DB Version 0.7.1"}));

  EXPECT_EQ(c.Shutdown(h.list), "");
  EXPECT_EQ(ReadBytes(h.dir.Path() / "kavreno.ini"), "[httpd]\nPORT=8080\nSTART=0\nMEMO=\n");
  EXPECT_EQ(h.Messages(c), (Strings{"DB Create", "DB Version 0.7.1", "Quit"}));
  std::string dayFiles;
  for (auto& e : std::filesystem::directory_iterator(h.dir.Path() / "log"))
    dayFiles += ReadBytes(e.path());
  EXPECT_NE(dayFiles.find(": Quit "), std::string::npos) << dayFiles;
}

TEST(ServerControl, ServerLeftRunningStartsAfterTheCheckAndIsRecordedAtShutdown) {
  Host h;
  h.Settings("[httpd]\nPORT=0\nSTART=1\nMEMO=受付\n");
  {
    TServerControl c(h.Options());
    EXPECT_TRUE(c.CheckAndStartOnce());
    ASSERT_TRUE(c.Active());
    EXPECT_NE(c.BoundPort(), 0);
    c.SetMemoText("受付 2F");
    EXPECT_EQ(c.Shutdown(h.list), "");
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(h.Messages(c), (Strings{"DB Create", "DB Version 0.7.1", "Start", "Quit"}));
  }
  EXPECT_EQ(ReadBytes(h.dir.Path() / "kavreno.ini"), "[httpd]\nPORT=0\nSTART=1\nMEMO=受付 2F\n");
  // The server software text of a started server ends the host lines.
  EXPECT_NE(h.list.Item(2).find(" Start " + ServerSoftwareText(ReadVersion())), std::string::npos);
}

TEST(ServerControl, ImmediateStartHappensAtMostOnce) {
  Host h;
  h.Settings("[httpd]\nPORT=0\nSTART=1\n");
  TServerControl c(h.Options());
  ASSERT_TRUE(c.CheckAndStartOnce());
  c.Stop();
  ASSERT_TRUE(c.CheckAndStartOnce());
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(h.Messages(c),
            (Strings{"DB Create", "DB Version 0.7.1", "Start", "End", "DB Version 0.7.1"}));
}

TEST(ServerControl, FailedSchemaCheckBlocksTheImmediateStartOnly) {
  Host h;
  h.Settings("[httpd]\nPORT=0\nSTART=1\n");
  std::filesystem::create_directories(h.dir.Path() / "data");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((h.dir.Path() / "data" / "Kavreno.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA user_version=56; CREATE TABLE Config(item TEXT, value TEXT);"
                         "INSERT INTO Config VALUES('DB Version','55');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  TServerControl c(h.Options());
  EXPECT_FALSE(c.CheckAndStartOnce());
  EXPECT_FALSE(c.Active());
  Strings messages = h.Messages(c);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "DB Version 55 is Unknown.");
  c.Start();  // the operator still can
  EXPECT_TRUE(c.Active());
}

TEST(ServerControl, StartThatCannotHappenIsAClearErrorAndLogsNothing) {
  Host h;
  // A port taken by another listener.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string takenPort = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string port;
    std::string inMessage;
  };
  const Case cases[] = {
      {"80a", "'80a' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {"8080.0", "not a valid integer"},
      {"70000", "out of range"},
      {"-1", "out of range"},
      {takenPort, takenPort},
  };
  TServerControl c(h.Options());
  for (const Case& k : cases) {
    c.SetPortText(k.port);
    try {
      c.Start();
      ADD_FAILURE() << "started on '" << k.port << "'";
    } catch (const EServerStartError& e) {
      EXPECT_NE(std::string(e.what()).find(k.inMessage), std::string::npos) << e.what();
    }
    EXPECT_FALSE(c.Active()) << k.port;
  }
  close(taken);
  EXPECT_TRUE(h.Messages(c).empty());
}

TEST(ServerControl, DayFilesOffOrImpossibleStillLeaveTheLogList) {
  {
    Host h;
    h.Settings("[httpd]\nLogFileLiveDays=0\n");
    TServerControl c(h.Options());
    c.ActivityLog().WriteLog("hello");
    EXPECT_EQ(h.Messages(c), Strings{"hello"});
    EXPECT_TRUE(c.StartupProblems().empty());
    EXPECT_FALSE(std::filesystem::exists(h.dir.Path() / "log"));
  }
  {
    Host h;
    std::ofstream(h.dir.Path() / "log") << "a file where the folder should be";
    TServerControl c(h.Options());
    ASSERT_EQ(c.StartupProblems().size(), 1u);
    EXPECT_NE(c.StartupProblems()[0].find("log"), std::string::npos);
    c.ActivityLog().WriteLog("hello");
    EXPECT_EQ(h.Messages(c), Strings{"hello"});
  }
}

TEST(ServerControl, OpenFileLimitIsRaisedForTheConnectionsOrTheirNumberLowered) {
  std::string note;
  EXPECT_EQ(FitOpenFileLimit(3000, &note), 3000u);
  EXPECT_EQ(note, "");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_GE(limit.rlim_cur, 3000u);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 100'000'000) GTEST_SKIP();
  const size_t beyond = limit.rlim_max + 10;
  const size_t fitting = FitOpenFileLimit(beyond, &note);
  EXPECT_LT(fitting, limit.rlim_max);
  EXPECT_GT(fitting, 0u);
  EXPECT_NE(note.find("at most " + std::to_string(fitting) + " connections"), std::string::npos)
      << note;
  EXPECT_NE(note.find("MaxConnections"), std::string::npos) << note;
}

TEST(ServerControl, VersionTexts) {
  TVersionRecord v{0, 7, 1, 9};
  EXPECT_EQ(ServerSoftwareText(v), "Kavreno/0.7");
  EXPECT_EQ(CaptionText(v), "Kavreno ver.0.7.1");
  EXPECT_EQ(CaptionText(TVersionRecord{}), "Kavreno ver.0.0.0");
  auto addresses = LocalIPv4Addresses();
  ASSERT_FALSE(addresses.empty());
  for (const std::string& a : addresses) {
    if (a.rfind("127.", 0) == 0) {
      EXPECT_EQ(addresses, Strings{"127.0.0.1"});
    }
  }
}

}  // namespace
}  // namespace kavreno
