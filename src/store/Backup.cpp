#include "store/Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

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

TBackupResult BackupDatabase(const std::filesystem::path& source,
                             const std::filesystem::path& target, const TBackupOptions& options) {
  struct stat sourceStat {};
  if (::stat(source.c_str(), &sourceStat) != 0)
    throw EBackupError("Cannot read the database " + Quoted(source) + ": " + std::strerror(errno));
  if (!S_ISREG(sourceStat.st_mode))
    throw EBackupError("The database " + Quoted(source) + " is not a file");

  // Opened for writing as every connection is, so that a journal left by a
  // crash is rolled back rather than copied; never created.
  TDb from = Open(source, SQLITE_OPEN_READWRITE, "the database");
  sqlite3_busy_timeout(from.get(), 0);  // a locked file is waited for below
  TTemporaryCopy copy(target, sourceStat.st_mode & 0666);
  TBackupResult result;
  {
    TDb to = Open(copy.Path(), SQLITE_OPEN_READWRITE, "the backup");
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (!backup)
      throw EBackupError("Cannot start the backup to " + Quoted(target) + ": " +
                         sqlite3_errmsg(to.get()));
    int step = options.pagesPerStep > 0 ? options.pagesPerStep : 1;
    int copied = 0;
    int rc = SQLITE_OK;
    auto lastProgress = TClock::now();
    while (true) {
      if (options.stop.stop_requested()) {
        sqlite3_backup_finish(backup);
        throw EBackupError("The backup to " + Quoted(target) + " was stopped");
      }
      rc = sqlite3_backup_step(backup, step);
      ++result.steps;
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_OK) {
        const int done = sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup);
        // Without a restart a step adds exactly `step` pages; a restart
        // copied them from the first page again.
        if (copied > 0 && done < copied + step) {
          ++result.restarts;
          if (step <= INT_MAX / 2) step *= 2;
        }
        copied = done;
        lastProgress = TClock::now();
      } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (TClock::now() - lastProgress > options.busyLimit) break;
      } else {
        break;
      }
      std::this_thread::sleep_for(options.pause);
    }
    result.pages = sqlite3_backup_pagecount(backup);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      throw EBackupError(
          "Cannot copy the database " + Quoted(source) + " to " + Quoted(target) + ": " +
          (rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? "the database stayed locked"
                                                    : std::string(sqlite3_errstr(rc))));
    }
    from.reset();
    const std::string check = Check(to.get(), target);
    if (check != "ok")
      throw EBackupError("The backup " + Quoted(target) + " failed its integrity check: " + check);
  }
  SyncFile(copy.Path(), false);
  copy.RenameTo(target);
  SyncFile(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path(), true);
  std::error_code ec;
  result.bytes = std::filesystem::file_size(target, ec);
  return result;
}

}  // namespace kavreno
