// The real kavreno executable, run headless in a fresh folder (see
// support/KavrenoProcess.h).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/HttpClient.h"
#include "support/KavrenoProcess.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;

using test::Installation;
using test::ReadBytes;
using Kavreno = test::KavrenoProcess;

TEST(Headless, RunsInAFreshFolderAndShutsDownOnSIGTERM) {
  Installation inst;
  Kavreno k(inst.exe, inst.work, {"--headless", "--port", "0"});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  EXPECT_TRUE(std::filesystem::exists(inst.work / "data" / "Kavreno.db"));
  for (const char* message : {": DB Create ", ": DB Version 0.7.1 ", ": Start Kavreno/"})
    EXPECT_NE(k.Stdout().find(message), std::string::npos) << message << "\n" << k.Stdout();
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "kavreno.ini"));  // not created at start

  auto r = test::Request(k.ListeningPort(), "GET", "/v0/configuration?items=reservation",
                         {{"Accept", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The connection log reaches standard output through the flush thread.
  EXPECT_TRUE(k.WaitForOutput("GET /v0/configuration?items=reservation HTTP/1.1", 10s))
      << k.Stdout();

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_EQ(ReadBytes(inst.bin / "kavreno.ini"), "[httpd]\nPORT=0\nSTART=1\nMEMO=\n");
  std::string dayFiles = inst.DayFiles();
  EXPECT_NE(dayFiles.find(": Quit Kavreno/"), std::string::npos) << dayFiles;
  EXPECT_NE(dayFiles.find("受信  "), std::string::npos) << dayFiles;
  EXPECT_NE(dayFiles.find("\r\n"), std::string::npos);
  EXPECT_NE(k.Stdout().find(": Quit Kavreno/"), std::string::npos) << k.Stdout();
}

TEST(Headless, PortOptionOverridesTheSettingsAndIsWrittenBack) {
  Installation inst;
  std::ofstream(inst.bin / "kavreno.ini")
      << "; kept\n[httpd]\nPORT=not a port\nSTART=0\nMEMO=受付\nLogFileLiveDays=0\n[mine]\nx=1\n";
  Kavreno k(inst.exe, inst.work, {"--port=0", "--headless"});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  k.Signal(SIGINT);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_EQ(ReadBytes(inst.bin / "kavreno.ini"),
            "; kept\n[httpd]\nPORT=0\nSTART=1\nMEMO=受付\nLogFileLiveDays=0\n[mine]\nx=1\n");
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "log"));  // day files switched off
}

TEST(Headless, PathOptionsPutSettingsPagesAndDayFilesWhereTheyName) {
  Installation inst;
  const std::filesystem::path etc = inst.dir.Path() / "etc", pages = inst.dir.Path() / "pages",
                              logs = inst.dir.Path() / "logs";
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(pages);
  std::ofstream(etc / "site.ini") << "[httpd]\nPORT=1\nMEMO=edited\n";
  std::ofstream(pages / "index.html") << "<html>the installed pages";
  Kavreno k(inst.exe, inst.work,
            {"--headless", "--port", "0", "--settings", (etc / "site.ini").string(),
             "--public=" + pages.string(), "--log", logs.string()});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  auto page = test::Request(k.ListeningPort(), "GET", "/", {{"Accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>the installed pages");
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_EQ(ReadBytes(etc / "site.ini"), "[httpd]\nPORT=0\nMEMO=edited\nSTART=1\n");
  bool dayFile = false;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    dayFile = dayFile || entry.path().extension() == ".log";
  EXPECT_TRUE(dayFile);
  // Nothing beside the executable.
  EXPECT_FALSE(std::filesystem::exists(inst.SettingsFile()));
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "log"));
}

TEST(Headless, FailuresAtStartExitWithCode1AndSayWhy) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);

  struct Case {
    const char* name;
    std::string port;
    bool unknownSchema;
    const char* onStderr;
  };
  const Case cases[] = {
      {"schema check fails", "0", true, "schema check failed"},
      {"port in use", std::to_string(ntohs(addr.sin_port)), false, "cannot start the server"},
  };
  for (const Case& c : cases) {
    Installation inst;
    if (c.unknownSchema) {
      std::filesystem::create_directories(inst.work / "data");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((inst.work / "data" / "Kavreno.db").c_str(), &db), SQLITE_OK);
      sqlite3_exec(db,
                   "PRAGMA user_version=56; CREATE TABLE Config(item TEXT, value TEXT);"
                   "INSERT INTO Config VALUES('DB Version','55');",
                   nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    Kavreno k(inst.exe, inst.work, {"--headless", "--port", c.port});
    EXPECT_EQ(k.Wait(), 1) << c.name << "\n" << k.Stdout() << k.Stderr();
    EXPECT_NE(k.Stderr().find(c.onStderr), std::string::npos) << c.name << ": " << k.Stderr();
    EXPECT_EQ(k.Stdout().find(": Start "), std::string::npos) << c.name;
    if (c.unknownSchema) {
      EXPECT_NE(k.Stdout().find(": DB Version 55 is Unknown. "), std::string::npos) << k.Stdout();
    }
  }
  close(taken);
}

TEST(Headless, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<const char*> mentions;  // on stdout for 0, on stderr otherwise
  };
  const Case cases[] = {
      {{"--help"},
       0,
       {"--headless", "--port N", "--version", "--settings FILE", "--public DIR", "--log DIR",
        "data/Kavreno.db", "kavreno.ini", "log/", "public/"}},
      {{"--headless", "--verbose"}, 2, {"unknown option '--verbose'", "--help"}},
      {{"--port"}, 2, {"--port"}},
      {{"--port", "80a"}, 2, {"'80a'"}},
      {{"--port=65536"}, 2, {"'65536'"}},
      {{"--headless", "--settings"}, 2, {"option --settings needs a file name"}},
      {{"--public="}, 2, {"option --public needs a folder name"}},
      {{"--log", ""}, 2, {"option --log needs a folder name"}},
  };
  Installation inst;
  for (const Case& c : cases) {
    Kavreno k(inst.exe, inst.work, c.args);
    EXPECT_EQ(k.Wait(), c.exitCode) << c.args[0];
    const std::string& text = c.exitCode == 0 ? k.Stdout() : k.Stderr();
    for (const char* m : c.mentions)
      EXPECT_NE(text.find(m), std::string::npos) << m << "\n" << text;
  }
  {
    // Exactly the version line, from the project's version.
    Kavreno k(inst.exe, inst.work, {"--version"});
    EXPECT_EQ(k.Wait(), 0);
    EXPECT_EQ(k.Stdout(), "Kavreno ver." + std::to_string(KAVRENO_VERSION_MAJOR) + "." +
                              std::to_string(KAVRENO_VERSION_MINOR) + "." +
                              std::to_string(KAVRENO_VERSION_PATCH) + "\n");
    EXPECT_EQ(k.Stderr(), "");
  }
  // None of them ran the server.
  EXPECT_FALSE(std::filesystem::exists(inst.work / "data"));
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "kavreno.ini"));
}

}  // namespace
}  // namespace kavreno
