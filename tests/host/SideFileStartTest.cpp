// Side files the server's user cannot write, as after maintenance done as
// root: the history file stops the start with a line that names it and the
// fix; the board's times of the earlier side file are read once into the
// history file, and attendance is written as usual.
//
// The server runs as a plain user: as root, through setpriv as nobody (root
// would write any file), otherwise as the test's own user with the file made
// read-only.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "store/SQLite.h"
#include "support/HttpClient.h"
#include "support/KavrenoProcess.h"

namespace kavreno {
namespace {

using test::Installation;
using Kavreno = test::KavrenoProcess;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The installation handed to the plain user, except file, which stays the
// test's own and read-only for anyone else.
void LeaveUnwritable(const Installation& inst, const fs::path& file) {
  if (geteuid() != 0) {
    fs::permissions(file, fs::perms(0444));
    return;
  }
  fs::permissions(inst.dir.Path(), fs::perms(0755));
  for (const fs::path& top : {inst.bin, inst.work}) {
    ASSERT_EQ(chown(top.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(top))
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  fs::permissions(file, fs::perms(0644));
}

std::unique_ptr<Kavreno> StartAsPlainUser(const Installation& inst) {
  std::vector<std::string> args{"--headless", "--port", "0"};
  if (geteuid() != 0) return std::make_unique<Kavreno>(inst.exe, inst.work, args);
  args.insert(args.begin(),
              {"--reuid=65534", "--regid=65534", "--clear-groups", inst.exe.string()});
  return std::make_unique<Kavreno>(kSetpriv, inst.work, args);
}

// A first run as the installing user: the database, the history file, and
// user 1 placed on board 1.
void Install(const Installation& inst) {
  Kavreno k(inst.exe, inst.work, {"--headless", "--port", "0"});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stderr();
  auto r = test::Request(k.ListeningPort(), "POST", "/v0/attendance",
                         {{"Content-Type", "application/json"}},
                         R"({"attendance":[{"user_id":1,"board_id":1}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  k.Signal(SIGTERM);
  ASSERT_EQ(k.Wait(), 0) << k.Stderr();
}

TEST(SideFileStart, AHistoryFileThatCannotBeWrittenStopsTheStartAndSaysHow) {
  if (geteuid() == 0 && access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  Installation inst;
  Install(inst);
  LeaveUnwritable(inst, inst.work / "data/Kavreno-history.db");
  auto k = StartAsPlainUser(inst);
  EXPECT_EQ(k->Wait(), 1) << k->Stdout();
  EXPECT_NE(k->Stdout().find("The history file 'data/Kavreno-history.db' cannot be written"),
            std::string::npos)
      << k->Stdout();
  EXPECT_NE(k->Stdout().find("needs write access to the file and to its folder 'data'"),
            std::string::npos)
      << k->Stdout();
  EXPECT_EQ(k->Stdout().find("Listening on port"), std::string::npos);
}

TEST(SideFileStart, TheEarlierBoardFileIsReadOnceAndAttendanceIsWritten) {
  if (geteuid() == 0 && access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  Installation inst;
  Install(inst);
  const fs::path board = inst.work / "data/Kavreno-board.db";
  {
    // As an earlier server left them: the times in the board file only.
    TConnection history({(inst.work / "data/Kavreno-history.db").string(), 5000});
    history.Exec("DELETE FROM AttendanceSince;");
    TConnection c({board.string(), 5000});
    c.Exec(
        "CREATE TABLE AttendanceSince(user_id INTEGER PRIMARY KEY, since TEXT NOT NULL);"
        "INSERT INTO AttendanceSince VALUES (1, '2026-06-01 09:12:00.000'), "
        "(7, '2026-06-01 08:00:00.000');");
  }
  LeaveUnwritable(inst, board);
  auto k = StartAsPlainUser(inst);
  ASSERT_TRUE(k->WaitForOutput("Listening on port ")) << k->Stdout() << k->Stderr();
  EXPECT_NE(k->Stdout().find("read into the history file (1 people)"), std::string::npos)
      << k->Stdout();
  EXPECT_FALSE(fs::exists(board));
  EXPECT_TRUE(fs::exists(inst.work / "data/Kavreno-board.db.retired"));

  const uint16_t port = k->ListeningPort();
  auto get = test::Request(port, "GET", "/v0/attendance", {{"Accept", "application/json"}});
  EXPECT_EQ(get.status, 200) << get.body;
  EXPECT_NE(get.body.find("\"since\": \"2026-06-01T09:12:00.000"), std::string::npos) << get.body;
  const std::pair<const char*, int> writes[] = {{"POST", 201}, {"PUT", 204}};
  for (const auto& [method, status] : writes) {
    SCOPED_TRACE(method);
    auto r = test::Request(port, method, "/v0/attendance", {{"Content-Type", "application/json"}},
                           R"({"attendance":[{"user_id":1,"board_id":1,"clock_status":1}]})");
    EXPECT_EQ(r.status, status) << r.body;
  }
  get = test::Request(port, "GET", "/v0/attendance", {{"Accept", "application/json"}});
  EXPECT_EQ(get.body.find("2026-06-01T09:12"), std::string::npos) << "the clock-in moved it";
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Stderr();
}

}  // namespace
}  // namespace kavreno
