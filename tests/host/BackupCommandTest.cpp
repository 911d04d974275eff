// kavreno --backup against a live server that 32 clients keep booking on,
// and a server started on the restored copy; kavreno --restore of a backup
// set, and a database restored by hand without its history.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "store/Backup.h"
#include "store/SQLite.h"
#include "support/HttpClient.h"
#include "support/KavrenoProcess.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::Installation;
using Kavreno = test::KavrenoProcess;
using TSteady = std::chrono::steady_clock;

std::string Booking(const std::string& desc) {
  return R"({"reservations":[{"item_ids":[1],"user_id":1,"reservation_desc":")" + desc +
         R"(","start_datetime":"2026-06-01T10:00:00Z","end_datetime":"2026-06-01T11:00:00Z"}]})";
}

std::set<std::string> StoredDescriptions(const std::filesystem::path& file) {
  TConnection c({file.string(), 5000});
  TStatement s(c, "SELECT reservation_desc FROM Reservations");
  std::set<std::string> descs;
  while (s.Step()) descs.insert(s.ColumnText(0));
  return descs;
}

TEST(BackupCommand, CopiesALiveServersBookingsAndTheCopyServes) {
  constexpr int kClients = 32;
  Installation live;
  Kavreno server(live.exe, live.work, {"--headless", "--port", "0"});
  ASSERT_TRUE(server.WaitForOutput("Listening on port ")) << server.Stderr();
  const uint16_t port = server.ListeningPort();

  std::mutex m;
  std::vector<std::pair<std::string, TSteady::time_point>> answered;  // 201s and when
  std::atomic<int> other{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int k = 0; !stop; ++k) {
        const std::string client = std::to_string(c);
        const std::string desc = "c" + client + "-" + std::to_string(k);
        try {
          auto r = test::Request(port, "POST", "/v0/reservations?table_id=1",
                                 {{"Content-Type", "application/json"}}, Booking(desc), 30s);
          if (r.status == 201) {
            std::lock_guard lock(m);
            answered.emplace_back(desc, TSteady::now());
          } else {
            ++other;
          }
        } catch (const std::exception&) {
          ++other;
        }
      }
    });
  auto count = [&] {
    std::lock_guard lock(m);
    return answered.size();
  };
  const auto deadline = TSteady::now() + 60s;
  while (count() < 100 && TSteady::now() < deadline) std::this_thread::sleep_for(10ms);

  const std::filesystem::path copy = live.dir.Path() / "copy.db";
  const TSteady::time_point began = TSteady::now();
  Kavreno backup(live.exe, live.work, {"--backup", copy.string()});
  EXPECT_EQ(backup.Wait(), 0) << backup.Stderr();
  EXPECT_NE(backup.Stdout().find("written to " + copy.string()), std::string::npos)
      << backup.Stdout();
  // Bookings go on after the copy: a client has one booking under way at a
  // time, so of kClients + 1 answered from here on, one was sent after it.
  const size_t afterCopy = count() + kClients + 1;
  const auto later = TSteady::now() + 60s;
  while (count() < afterCopy && TSteady::now() < later) std::this_thread::sleep_for(10ms);
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);

  EXPECT_EQ(IntegrityCheck(copy), "ok");
  const std::set<std::string> inCopy = StoredDescriptions(copy);
  size_t before = 0;
  for (const auto& [desc, when] : answered)
    if (when < began) {
      ++before;
      EXPECT_TRUE(inCopy.contains(desc)) << desc << " was answered 201 before the backup began";
    }
  EXPECT_GE(before, 100u);
  EXPECT_LT(inCopy.size(), answered.size()) << "the later bookings are not in the copy";
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();

  // Restored: the copy as another server's data/Kavreno.db.
  Installation restored;
  std::filesystem::create_directories(restored.work / "data");
  std::filesystem::copy_file(copy, restored.work / "data" / "Kavreno.db");
  Kavreno second(restored.exe, restored.work, {"--headless", "--port", "0"});
  ASSERT_TRUE(second.WaitForOutput("Listening on port ")) << second.Stderr();
  auto r = test::Request(second.ListeningPort(), "GET",
                         "/v0/reservations?table_id=1&start_datetime=2026-06-01T00:00:00Z"
                         "&end_datetime=2026-06-02T00:00:00Z",
                         {{"Accept", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  size_t served = 0;
  for (size_t at = 0; (at = r.body.find("\"reservation_desc\"", at)) != std::string::npos; ++at)
    ++served;
  EXPECT_EQ(served, inCopy.size());
  for (const auto& [desc, when] : answered)
    if (when < began) {
      EXPECT_NE(r.body.find("\"" + desc + "\""), std::string::npos) << desc << " is not served";
    }
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

TEST(BackupCommand, FailsWithAClearMessage) {
  Installation inst;  // no database in its working folder
  Kavreno k(inst.exe, inst.work, {"--backup", (inst.dir.Path() / "copy.db").string()});
  EXPECT_EQ(k.Wait(), 1);
  EXPECT_EQ(
      k.Stderr().rfind("kavreno: backup failed: Cannot read the database 'data/Kavreno.db'", 0), 0u)
      << k.Stderr();
  EXPECT_FALSE(std::filesystem::exists(inst.dir.Path() / "copy.db"));
  EXPECT_FALSE(std::filesystem::exists(inst.work / "data"));  // nothing created
}

// Bookings 1 ("kept") before a backup and 2 ("lost") after it; then the
// database goes back to the backup, by hand alone or with --restore, and a
// new booking takes id 2 again. Its history must not show the lost booking.
TEST(RestoreCommand, ARestoredDatabaseNeverSharesAHistoryWithTheLostPeriod) {
  Installation inst;
  const std::filesystem::path data = inst.work / "data";
  const std::filesystem::path copy = inst.dir.Path() / "Kavreno-20261212.db";
  auto start = [&] {
    auto k = std::make_unique<Kavreno>(inst.exe, inst.work,
                                       std::vector<std::string>{"--headless", "--port", "0"});
    EXPECT_TRUE(k->WaitForOutput("Listening on port ")) << k->Stdout() << k->Stderr();
    return k;
  };
  auto book = [](Kavreno& k, const std::string& desc) {
    auto r = test::Request(k.ListeningPort(), "POST", "/v0/reservations?table_id=1",
                           {{"Content-Type", "application/json"}}, Booking(desc));
    EXPECT_EQ(r.status, 201) << r.body;
  };
  auto historyOf = [](Kavreno& k, int id) {
    auto r = test::Request(k.ListeningPort(), "GET",
                           "/v0/history?resource=reservations&id=" + std::to_string(id),
                           {{"Accept", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  auto stop = [](std::unique_ptr<Kavreno>& k) {
    k->Signal(SIGTERM);
    EXPECT_EQ(k->Wait(), 0) << k->Stderr();
  };

  auto k = start();
  book(*k, "kept");
  Kavreno backup(inst.exe, inst.work, {"--backup", copy.string()});
  ASSERT_EQ(backup.Wait(), 0) << backup.Stderr();
  EXPECT_TRUE(std::filesystem::exists(inst.dir.Path() / "Kavreno-20261212-history.db"));
  book(*k, "lost");
  stop(k);
  const std::string lostHistory = test::ReadBytes(data / "Kavreno-history.db");

  {
    SCOPED_TRACE("the database alone copied back by hand");
    std::filesystem::copy_file(copy, data / "Kavreno.db",
                               std::filesystem::copy_options::overwrite_existing);
    k = start();
    EXPECT_NE(k->Stdout().find("does not belong to the database"), std::string::npos)
        << k->Stdout();
    book(*k, "new");
    const std::string h = historyOf(*k, 2);
    EXPECT_NE(h.find("new"), std::string::npos) << h;
    EXPECT_EQ(h.find("lost"), std::string::npos) << h;
    stop(k);
  }
  // The history that was moved aside is whole, in a dated folder in data/.
  int asideWithLost = 0;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().starts_with("aside-") &&
        test::ReadBytes(e.path() / "Kavreno-history.db") == lostHistory)
      ++asideWithLost;
  EXPECT_EQ(asideWithLost, 1);

  {
    SCOPED_TRACE("the set put back with --restore");
    Kavreno restore(inst.exe, inst.work, {"--restore", copy.string()});
    ASSERT_EQ(restore.Wait(), 0) << restore.Stderr();
    EXPECT_NE(restore.Stdout().find("and data/Kavreno-history.db from"), std::string::npos)
        << restore.Stdout();
    EXPECT_NE(restore.Stdout().find("The replaced files are in data/aside-"), std::string::npos)
        << restore.Stdout();
    k = start();
    EXPECT_EQ(k->Stdout().find("does not belong"), std::string::npos) << k->Stdout();
    EXPECT_NE(historyOf(*k, 1).find("kept"), std::string::npos);
    book(*k, "again");
    const std::string h = historyOf(*k, 2);
    EXPECT_NE(h.find("again"), std::string::npos) << h;
    EXPECT_EQ(h.find("lost"), std::string::npos) << h;
    EXPECT_EQ(h.find("\"new\""), std::string::npos) << h;
    stop(k);
  }
}

// A restore that would put a damaged or missing copy in place changes
// nothing.
TEST(RestoreCommand, RefusesACopyThatIsNotWholeAndLeavesTheFilesAlone) {
  Installation inst;
  Kavreno first(inst.exe, inst.work, {"--headless", "--port", "0"});
  ASSERT_TRUE(first.WaitForOutput("Listening on port ")) << first.Stderr();
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0);
  const std::filesystem::path data = inst.work / "data";
  const std::string before = test::ReadBytes(data / "Kavreno.db");

  const std::filesystem::path good = inst.dir.Path() / "good.db";
  Kavreno backup(inst.exe, inst.work, {"--backup", good.string()});
  ASSERT_EQ(backup.Wait(), 0) << backup.Stderr();
  std::string damaged = test::ReadBytes(good);
  damaged.resize(damaged.size() / 2);  // a copy cut short
  std::ofstream(inst.dir.Path() / "cut.db", std::ios::binary) << damaged;
  std::ofstream(inst.dir.Path() / "text.db") << "not a database";
  std::filesystem::copy_file(good, inst.dir.Path() / "badhistory.db");
  std::ofstream(inst.dir.Path() / "badhistory-history.db") << "not a database either";

  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"missing.db", "Cannot read the backup"},
      {"cut.db", "integrity"},
      {"text.db", "not a database"},
      {"badhistory.db", "The history copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Kavreno restore(inst.exe, inst.work, {"--restore", (inst.dir.Path() / c.file).string()});
    EXPECT_EQ(restore.Wait(), 1);
    EXPECT_EQ(restore.Stderr().rfind("kavreno: restore failed: ", 0), 0u) << restore.Stderr();
    EXPECT_NE(restore.Stderr().find(c.message), std::string::npos) << restore.Stderr();
  }
  EXPECT_EQ(test::ReadBytes(data / "Kavreno.db"), before);
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with("aside-")) << e.path();
}

}  // namespace
}  // namespace kavreno
