#include "host/DailyBackup.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "host/Ticker.h"

namespace kavreno {

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kRetryMs = 3600000;
constexpr std::string_view kPrefix = "Kavreno-";
constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kTemporary = ".db.tmp-";

TDateTime DateOf(TDateTime t) {
  return TDateTime{t.ms - (t.ms % kMsPerDay + kMsPerDay) % kMsPerDay};
}

bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// The date of a side copy's name, "Kavreno-YYYYMMDD-history.db" (the stem of
// its backup, a dash and the side file's own word); nullopt for any other
// name, a backup's own included.
std::optional<TDateTime> DateOfSideCopyName(std::string_view name) {
  const size_t dash = kPrefix.size() + 8;
  if (name.size() <= dash + 1 + kSuffix.size() || name[dash] != '-' || !name.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view word = name.substr(dash + 1, name.size() - dash - 1 - kSuffix.size());
  for (char c : word)
    if (c < 'a' || c > 'z') return std::nullopt;
  return TDailyBackup::DateOfFileName(std::string(name.substr(0, dash)) + std::string(kSuffix));
}

// What the backup folder holds for one date: its backup, if any, and the
// side copies that belong to it.
struct TDatedCopies {
  std::optional<std::filesystem::path> backup;
  std::vector<std::filesystem::path> sides;
};

// The folder's copies by date (in ms), oldest first. An unreadable folder
// holds none.
std::map<int64_t, TDatedCopies> CopiesIn(const std::filesystem::path& folder) {
  std::map<int64_t, TDatedCopies> copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::optional<TDateTime> date = TDailyBackup::DateOfFileName(name))
      copies[date->ms].backup = it->path();
    else if (std::optional<TDateTime> side = DateOfSideCopyName(name))
      copies[side->ms].sides.push_back(it->path());
  }
  return copies;
}

std::string DateText(TDateTime date) {
  const TDateParts p = DecodeDateTime(date);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", p.year, p.month, p.day);
  return text;
}

}  // namespace

std::optional<int> ParseBackupTime(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3)
    return std::nullopt;
  const std::string_view hh = text.substr(0, colon), mm = text.substr(colon + 1);
  if (!AllDigits(hh) || !AllDigits(mm)) return std::nullopt;
  const int h = std::stoi(std::string(hh)), m = std::stoi(std::string(mm));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::string TDailyBackup::FileName(TDateTime date) {
  TDateParts p = DecodeDateTime(date);
  char name[32];
  std::snprintf(name, sizeof name, "Kavreno-%04d%02d%02d.db", p.year, p.month, p.day);
  return name;
}

std::optional<TDateTime> TDailyBackup::DateOfFileName(std::string_view name) {
  if (name.size() != kPrefix.size() + 8 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size(), 8);
  if (!AllDigits(digits)) return std::nullopt;
  const int year = std::stoi(std::string(digits.substr(0, 4)));
  const int month = std::stoi(std::string(digits.substr(4, 2)));
  const int day = std::stoi(std::string(digits.substr(6, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  TDateTime date = EncodeDateTime({year, month, day, 0, 0, 0, 0});
  TDateParts back = DecodeDateTime(date);
  if (back.month != month || back.day != day) return std::nullopt;  // 20260230
  return date;
}

TDailyBackup::TDailyBackup(std::filesystem::path database, std::filesystem::path folder,
                           int minuteOfDay, int keepDays, TLogTarget& log, TClock clock,
                           TBackupOptions options)
    : FDatabase(std::move(database)),
      FFolder(std::move(folder)),
      FMinuteOfDay(minuteOfDay),
      FKeepDays(keepDays),
      FLog(log),
      FClock(std::move(clock)),
      FOptions(std::move(options)),
      FStartedAt(FClock()) {
  for (const auto& [ms, copies] : CopiesIn(FFolder))
    if (copies.backup) FHadBackups = true;
  NoteFutureCopies(DateOf(FStartedAt));
}

TDailyBackup::~TDailyBackup() {
  if (FThread.joinable()) {
    FThread.request_stop();
    FThread.join();
  }
}

void TDailyBackup::Start() {
  if (FThread.joinable()) return;
  FThread = StartTicking(std::chrono::seconds(20), [this](std::stop_token stop) {
    FOptions.stop = stop;
    Tick();
  });
}

bool TDailyBackup::Tick() {
  const TDateTime now = FClock();
  const TDateTime today = DateOf(now);
  const TDateTime dueAt{today.ms + FMinuteOfDay * kMsPerMinute};
  if (now < dueAt) return false;
  if (FRetryAt && now < *FRetryAt) return false;
  // Today's copy decides, not the newest name: a copy dated ahead by a wrong
  // clock must not stand for today's.
  const std::filesystem::path target = FFolder / FileName(today);
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) return false;
  // Ran through the backup time, or makes up for a day it was down.
  if (FStartedAt > dueAt && !FHadBackups) return false;

  try {
    std::filesystem::create_directories(FFolder, ec);
    if (ec)
      throw EBackupError("Cannot create the folder '" + FFolder.string() + "': " + ec.message());
    TBackupResult result = BackupDatabase(FDatabase, target, FOptions);
    FRetryAt.reset();
    const int removed = RemoveExpired(today);
    FLog.WriteLog("Backup " + target.string() + " done (" +
                  std::to_string((result.bytes + 1023) / 1024) + " KiB, " +
                  std::to_string(removed) + " older removed)");
  } catch (const std::exception& e) {
    FRetryAt = TDateTime{now.ms + kRetryMs};
    FLog.WriteLog("Backup " + target.string() + " failed: " + e.what());
  }
  NoteFutureCopies(today);
  return true;
}

int TDailyBackup::RemoveExpired(TDateTime today) {
  int removed = 0;
  const TDateTime oldest{today.ms - static_cast<int64_t>(FKeepDays - 1) * kMsPerDay};
  std::map<int64_t, TDatedCopies> copies = CopiesIn(FFolder);
  int kept = 0;
  for (auto it = copies.rbegin(); FKeepDays > 0 && it != copies.rend(); ++it) {
    const auto& [ms, dated] = *it;
    // Dated after today: made under a clock that ran ahead, or today's clock
    // is behind. Either way it may be the newest copy there is.
    if (ms > today.ms) continue;
    std::error_code ec;
    if (dated.backup) {
      if (kept < FKeepDays || ms >= oldest.ms) {
        ++kept;
        continue;
      }
      if (!std::filesystem::remove(*dated.backup, ec)) continue;
      ++removed;
    } else if (ms >= oldest.ms) {
      continue;  // a side copy whose backup may still be on its way
    }
    // The backup goes first: a crash between the two leaves a side copy
    // without its backup, which the next run removes, never a backup without
    // its side copies.
    for (const std::filesystem::path& side : dated.sides) std::filesystem::remove(side, ec);
  }
  const auto dayAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fileEc;
    if (name.starts_with(kPrefix) && name.find(kTemporary) != std::string::npos &&
        std::filesystem::last_write_time(it->path(), fileEc) < dayAgo && !fileEc) {
      std::filesystem::remove(it->path(), fileEc);  // left by a crash during a copy
    }
  }
  return removed;
}

void TDailyBackup::NoteFutureCopies(TDateTime today) {
  if (FNotedFuture) return;
  std::string names;
  int count = 0;
  for (const auto& [ms, dated] : CopiesIn(FFolder)) {
    if (ms <= today.ms || !dated.backup) continue;
    if (++count > 3) continue;
    if (!names.empty()) names += ", ";
    names += dated.backup->filename().string();
  }
  if (count == 0) return;
  FNotedFuture = true;
  if (count > 3) {
    names += " and ";
    names += std::to_string(count - 3);
    names += " more";
  }
  FLog.WriteLog("Backups in " + FFolder.string() + " are dated after today (" + DateText(today) +
                "): " + names +
                ". The clock was or is wrong; they are kept and not counted among the "
                "BackupKeepDays copies");
}

}  // namespace kavreno
