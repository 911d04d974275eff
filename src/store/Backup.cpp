#include "store/Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "store/History.h"

namespace kavreno {

namespace {

using TClock = std::chrono::steady_clock;

struct TCloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using TDb = std::unique_ptr<sqlite3, TCloseDb>;

std::string Quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

TDb Open(const std::filesystem::path& file, int flags, const std::string& what) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  TDb owned(db);
  if (rc != SQLITE_OK)
    throw EBackupError("Cannot open " + what + " " + Quoted(file) + ": " +
                       (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  return owned;
}

// Runs PRAGMA integrity_check; "ok" or the problems, at most ten.
std::string Check(sqlite3* db, const std::filesystem::path& file) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(10)", -1, &stmt, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, &sqlite3_finalize);
  std::string result;
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!result.empty()) result += "; ";
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    result += text ? reinterpret_cast<const char*>(text) : "";
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE)
    throw EBackupError("Cannot check " + Quoted(file) + ": " + sqlite3_errmsg(db));
  return result;
}

void SyncFile(const std::filesystem::path& file, bool directory) {
  int fd = ::open(file.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw EBackupError("Cannot sync " + Quoted(file) + ": " + std::strerror(err));
  }
  ::close(fd);
}

// The temporary file beside the target: made here (so its name is ours),
// removed by the destructor unless it was renamed.
class TTemporaryCopy {
 public:
  TTemporaryCopy(const std::filesystem::path& target, mode_t mode) {
    std::string name = target.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd < 0)
      throw EBackupError("Cannot write the backup " + Quoted(target) + ": " + std::strerror(errno));
    ::fchmod(fd, mode);
    ::close(fd);
    FPath = name;
  }
  ~TTemporaryCopy() {
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TTemporaryCopy(const TTemporaryCopy&) = delete;
  TTemporaryCopy& operator=(const TTemporaryCopy&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  void RenameTo(const std::filesystem::path& target) {
    if (::rename(FPath.c_str(), target.c_str()) != 0)
      throw EBackupError("Cannot rename the backup to " + Quoted(target) + ": " +
                         std::strerror(errno));
    FPath.clear();
  }

 private:
  std::filesystem::path FPath;
};

}  // namespace

std::string IntegrityCheck(const std::filesystem::path& file) {
  TDb db = Open(file, SQLITE_OPEN_READONLY, "the database");
  return Check(db.get(), file);
}

namespace {

// One file of the set being copied: its source schema on the reading
// connection, its temporary copy and the copy's progress.
struct TFileCopy {
  std::string schema;  // "main" or "history"
  std::filesystem::path source, target;
  std::unique_ptr<TTemporaryCopy> temporary;
  TDb to;
  sqlite3_backup* backup = nullptr;
  int step = 1;
  int copied = 0;
  int remaining = 0;
  bool started = false;

  ~TFileCopy() {
    if (backup) sqlite3_backup_finish(backup);
  }
};

mode_t ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    throw EBackupError("Cannot read the database " + Quoted(file) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw EBackupError("The database " + Quoted(file) + " is not a file");
  return st.st_mode & 0666;
}

std::string LiteralOf(const std::filesystem::path& file) {
  std::string out = "'";
  for (char c : file.string()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

bool IsBusy(int rc) {
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The copying loop: steps of every copy with pauses (in which waiting writers
// commit), never the last page outside the read transaction of the end.
// Throws EBackupError.
void CopyFiles(sqlite3* from, std::vector<TFileCopy>& copies, const TBackupOptions& options,
               TBackupResult& result) {
  auto lastProgress = TClock::now();
  auto fail = [&](TFileCopy& c, const std::string& cause) {
    throw EBackupError("Cannot copy the database " + Quoted(c.source) + " to " + Quoted(c.target) +
                       ": " + cause);
  };
  while (true) {
    if (options.stop.stop_requested())
      throw EBackupError("The backup to " + Quoted(copies.front().target) + " was stopped");
    bool busy = false;
    for (TFileCopy& c : copies) {
      // The first step copies nothing and tells the size.
      const int n = c.started ? std::min(c.step, c.remaining - 1) : 0;
      if (c.started && n <= 0) continue;
      const int rc = sqlite3_backup_step(c.backup, n);
      ++result.steps;
      if (rc == SQLITE_OK || rc == SQLITE_DONE) {
        const int done = sqlite3_backup_pagecount(c.backup) - sqlite3_backup_remaining(c.backup);
        // Without a restart a step adds exactly n pages; a restart copied
        // them from the first page again.
        if (c.started && done < c.copied + n) {
          ++result.restarts;
          if (c.step <= INT_MAX / 2) c.step *= 2;
        }
        c.copied = done;
        c.remaining = sqlite3_backup_remaining(c.backup);
        c.started = true;
        lastProgress = TClock::now();
      } else if (IsBusy(rc)) {
        busy = true;
      } else {
        fail(c, sqlite3_errstr(rc));
      }
    }
    bool nearEnd = !busy;
    for (const TFileCopy& c : copies) nearEnd = nearEnd && c.started && c.remaining <= c.step;
    if (nearEnd) {
      // The end of every copy under one read transaction over all files. A
      // commit since the steps above shows as a restart (all pages remain):
      // then the transaction ends and the steps go on, larger.
      std::string read = "BEGIN;";
      for (const TFileCopy& c : copies)
        read += " SELECT COUNT(*) FROM " + c.schema + ".sqlite_master;";
      int rc = sqlite3_exec(from, read.c_str(), nullptr, nullptr, nullptr);
      bool restarted = false;
      for (TFileCopy& c : copies) {
        if (rc != SQLITE_OK) break;
        rc = sqlite3_backup_step(c.backup, 0);
        if (rc == SQLITE_OK && sqlite3_backup_remaining(c.backup) > c.remaining) {
          restarted = true;
          ++result.restarts;
          if (c.step <= INT_MAX / 2) c.step *= 2;
          c.copied = 0;
          c.remaining = sqlite3_backup_remaining(c.backup);
        }
      }
      if (rc == SQLITE_OK && !restarted) {
        for (TFileCopy& c : copies) {
          rc = sqlite3_backup_step(c.backup, -1);
          ++result.steps;
          if (rc != SQLITE_DONE) {
            sqlite3_exec(from, "ROLLBACK;", nullptr, nullptr, nullptr);
            fail(c, sqlite3_errstr(rc));
          }
        }
        sqlite3_exec(from, "COMMIT;", nullptr, nullptr, nullptr);
        return;
      }
      sqlite3_exec(from, "ROLLBACK;", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK && !IsBusy(rc)) fail(copies.front(), sqlite3_errstr(rc));
      if (rc == SQLITE_OK) lastProgress = TClock::now();
    }
    if (TClock::now() - lastProgress > options.busyLimit)
      fail(copies.front(), "the database stayed locked");
    std::this_thread::sleep_for(options.pause);
  }
}

}  // namespace

TBackupResult BackupDatabase(const std::filesystem::path& source,
                             const std::filesystem::path& target, const TBackupOptions& options) {
  const mode_t mode = ModeOf(source);
  const std::filesystem::path historySource = HistoryPathFor(source);
  std::error_code ec;
  const bool withHistory = std::filesystem::is_regular_file(historySource, ec);

  // Opened for writing as every connection is, so that a journal left by a
  // crash is rolled back rather than copied; never created.
  TDb from = Open(source, SQLITE_OPEN_READWRITE, "the database");
  sqlite3_busy_timeout(from.get(), 5000);  // attaching reads the file once
  std::vector<TFileCopy> copies(withHistory ? 2 : 1);
  copies[0].schema = "main";
  copies[0].source = source;
  copies[0].target = target;
  if (withHistory) {
    const std::string attach = "ATTACH DATABASE " + LiteralOf(historySource) + " AS history;";
    if (sqlite3_exec(from.get(), attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw EBackupError("Cannot open the history file " + Quoted(historySource) + ": " +
                         sqlite3_errmsg(from.get()));
    copies[1].schema = "history";
    copies[1].source = historySource;
    copies[1].target = HistoryPathFor(target);
  }
  sqlite3_busy_timeout(from.get(), 0);  // a locked file is waited for below
  for (TFileCopy& c : copies) {
    c.temporary =
        std::make_unique<TTemporaryCopy>(c.target, c.schema == "main" ? mode : ModeOf(c.source));
    c.to = Open(c.temporary->Path(), SQLITE_OPEN_READWRITE, "the backup");
    c.backup = sqlite3_backup_init(c.to.get(), "main", from.get(), c.schema.c_str());
    if (!c.backup)
      throw EBackupError("Cannot start the backup to " + Quoted(c.target) + ": " +
                         sqlite3_errmsg(c.to.get()));
    c.step = options.pagesPerStep > 0 ? options.pagesPerStep : 1;
  }
  TBackupResult result;
  CopyFiles(from.get(), copies, options, result);
  result.pages = sqlite3_backup_pagecount(copies[0].backup);
  for (TFileCopy& c : copies) {
    sqlite3_backup_finish(c.backup);
    c.backup = nullptr;
  }
  from.reset();
  for (TFileCopy& c : copies) {
    const std::string check = Check(c.to.get(), c.target);
    if (check != "ok")
      throw EBackupError("The backup " + Quoted(c.target) +
                         " failed its integrity check: " + check);
    c.to.reset();
    SyncFile(c.temporary->Path(), false);
  }
  // The history copy first: a database copy is never newer than its history.
  for (auto c = copies.rbegin(); c != copies.rend(); ++c) c->temporary->RenameTo(c->target);
  if (!withHistory) std::filesystem::remove(HistoryPathFor(target), ec);
  SyncFile(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path(), true);
  result.bytes = std::filesystem::file_size(target, ec);
  if (withHistory) result.historyBytes = std::filesystem::file_size(copies[1].target, ec);
  return result;
}

std::filesystem::path MoveFilesAside(const std::vector<std::filesystem::path>& files,
                                     const std::filesystem::path& beside) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "aside-%Y%m%d-%H%M%S", &local);
  std::filesystem::path folder;
  for (int n = 1;; ++n) {
    folder = beside / (n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n));
    if (::mkdir(folder.c_str(), 0750) == 0) break;
    if (errno != EEXIST)
      throw EBackupError("Cannot make the folder " + Quoted(folder) + ": " + std::strerror(errno));
  }
  for (const std::filesystem::path& file : files) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
    if (::rename(file.c_str(), (folder / file.filename()).c_str()) != 0)
      throw EBackupError("Cannot move " + Quoted(file) + " to " + Quoted(folder) + ": " +
                         std::strerror(errno));
  }
  SyncFile(folder, true);
  SyncFile(beside, true);
  return folder;
}

TRestoreResult RestoreDatabase(const std::filesystem::path& copy,
                               const std::filesystem::path& database) {
  struct stat copyStat {};
  if (::stat(copy.c_str(), &copyStat) != 0)
    throw EBackupError("Cannot read the backup " + Quoted(copy) + ": " + std::strerror(errno));
  if (!S_ISREG(copyStat.st_mode))
    throw EBackupError("Cannot read the backup " + Quoted(copy) + ": not a file");
  // "ok", the problems found, or why the file could not be checked.
  auto checked = [](const std::filesystem::path& file) {
    try {
      return IntegrityCheck(file);
    } catch (const EBackupError& e) {
      return std::string(e.what());
    }
  };
  std::string check = checked(copy);
  if (check != "ok")
    throw EBackupError("The backup " + Quoted(copy) + " failed its integrity check: " + check);
  TRestoreResult result;
  const std::filesystem::path historyCopy = HistoryPathFor(copy);
  std::error_code ec;
  if (std::filesystem::is_regular_file(historyCopy, ec)) {
    check = checked(historyCopy);
    if (check != "ok")
      throw EBackupError("The history copy " + Quoted(historyCopy) +
                         " failed its integrity check: " + check +
                         " (move it away to restore the database alone)");
    TDb pair = Open(copy, SQLITE_OPEN_READONLY, "the backup");
    const std::string attach = "ATTACH DATABASE " + LiteralOf(historyCopy) + " AS history;";
    std::string reason;
    THistoryBinding binding = THistoryBinding::Differs;
    if (sqlite3_exec(pair.get(), attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
      try {
        binding = CheckHistoryBinding(pair.get(), &reason);
      } catch (const std::exception& e) {
        reason = e.what();
      }
    } else {
      reason = sqlite3_errmsg(pair.get());
    }
    result.history = binding == THistoryBinding::Matches;
    if (!result.history)
      result.historySkipped = binding == THistoryBinding::Unbound
                                  ? "it does not say which database it belongs to"
                                  : "it does not belong to the backup (" + reason + ")";
  }

  const std::filesystem::path folder =
      database.parent_path().empty() ? std::filesystem::path(".") : database.parent_path();
  const std::filesystem::path history = HistoryPathFor(database);
  std::filesystem::create_directories(folder, ec);
  // The current files held exclusively while they are replaced: a server or
  // a backup still using them is found, and a journal left by a crash is
  // rolled back before the files are moved aside.
  TDb current;
  if (std::filesystem::exists(database, ec)) {
    current = Open(database, SQLITE_OPEN_READWRITE, "the database");
    sqlite3_busy_timeout(current.get(), 2000);
    std::string hold;
    if (std::filesystem::exists(history, ec))
      hold = "ATTACH DATABASE " + LiteralOf(history) + " AS history; ";
    hold += "BEGIN EXCLUSIVE;";
    if (sqlite3_exec(current.get(), hold.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw EBackupError("The database " + Quoted(database) + " is in use (" +
                         sqlite3_errmsg(current.get()) + "): stop the server first");
  }
  auto put = [](const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
    auto temporary = std::make_unique<TTemporaryCopy>(to, mode);
    std::error_code copyEc;
    std::filesystem::copy_file(from, temporary->Path(),
                               std::filesystem::copy_options::overwrite_existing, copyEc);
    if (copyEc)
      throw EBackupError("Cannot copy " + Quoted(from) + " to " + Quoted(temporary->Path()) + ": " +
                         copyEc.message());
    ::chmod(temporary->Path().c_str(), mode);
    SyncFile(temporary->Path(), false);
    return temporary;
  };
  auto mainCopy = put(copy, database, copyStat.st_mode & 0666);
  std::unique_ptr<TTemporaryCopy> historyPut;
  if (result.history) historyPut = put(historyCopy, history, ModeOf(historyCopy));
  std::filesystem::path journal = database, historyJournal = history;
  journal += "-journal";
  historyJournal += "-journal";
  result.asideFolder = MoveFilesAside({database, journal, history, historyJournal}, folder);
  if (std::filesystem::is_empty(result.asideFolder, ec)) {
    std::filesystem::remove(result.asideFolder, ec);
    result.asideFolder.clear();
  }
  try {
    if (historyPut) historyPut->RenameTo(history);
    mainCopy->RenameTo(database);
  } catch (const EBackupError& e) {
    throw EBackupError(std::string(e.what()) + "; the replaced files are in " +
                       Quoted(result.asideFolder));
  }
  SyncFile(folder, true);
  if (current) sqlite3_exec(current.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
  return result;
}

}  // namespace kavreno
