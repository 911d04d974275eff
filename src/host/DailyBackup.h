#pragma once
// The running server's daily backup: once a day, at a local time of day, the
// database is copied (BackupDatabase, with its side files) to
// Kavreno-YYYYMMDD.db in the backup folder; older copies are then removed.
// Each result is one line in the activity log.
//
// A day's backup is due once its time has come and the folder holds no copy
// named after that day, when the server was running at that time or the
// folder holds backups of other days (a day missed while the server was down
// is made up at the next start). So a new installation makes its first
// backup at the first backup time it runs through. A failed backup is tried
// again an hour later.
//
// Nothing is removed on the word of the clock alone: the keepDays newest
// copies dated up to today stay whatever their dates, and a copy dated after
// today (made under a clock that ran ahead) is never removed nor counted
// among them; it is reported once in the activity log. A date's side copies
// (Kavreno-YYYYMMDD-history.db, ...) go with its copy.
//
// Tick() decides and copies on the calling thread; Start() runs it on a
// thread of its own every 20 seconds until the object goes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/DateTime.h"
#include "store/Backup.h"
#include "store/DBCheck.h"

namespace kavreno {

// "HH:MM" (00:00 to 23:59; one or two digits for the hour) as minutes after
// midnight; nullopt for any other text.
std::optional<int> ParseBackupTime(std::string_view text);

class TDailyBackup {
 public:
  using TClock = std::function<TDateTime()>;

  // database: the file to copy; folder: where the backups go (created when
  // needed); minuteOfDay: the backup time; keepDays: backups dated keepDays
  // days or more before today are removed, as long as keepDays newer ones
  // stay (0 or less: none are). The folder is read once here for whether it
  // holds backups; copies dated after today are logged.
  TDailyBackup(std::filesystem::path database, std::filesystem::path folder, int minuteOfDay,
               int keepDays, TLogTarget& log, TClock clock = NowLocal, TBackupOptions options = {});
  // Stops the thread (a copy under way ends after its current step).
  ~TDailyBackup();
  TDailyBackup(const TDailyBackup&) = delete;
  TDailyBackup& operator=(const TDailyBackup&) = delete;

  void Start();
  // Makes today's backup when it is due. Returns true when it tried.
  bool Tick();

  // "Kavreno-YYYYMMDD.db" for the date.
  static std::string FileName(TDateTime date);
  // The date a backup's file name holds; nullopt for any other name.
  static std::optional<TDateTime> DateOfFileName(std::string_view name);

 private:
  // Removes the expired backups with their side copies, side copies left
  // without a backup, and copies that a crash left; returns how many
  // backups went.
  int RemoveExpired(TDateTime today);
  // Logs the copies dated after today, the first time there are any.
  void NoteFutureCopies(TDateTime today);

  std::filesystem::path FDatabase;
  std::filesystem::path FFolder;
  int FMinuteOfDay;
  int FKeepDays;
  TLogTarget& FLog;
  TClock FClock;
  TBackupOptions FOptions;
  TDateTime FStartedAt;
  bool FHadBackups = false;  // the folder held a backup when this object began
  bool FNotedFuture = false;
  std::optional<TDateTime> FRetryAt;
  std::jthread FThread;
};

}  // namespace kavreno
