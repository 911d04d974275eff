#include "host/DailyBackup.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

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
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::optional<TDateTime> date = DateOfFileName(it->path().filename().string());
    if (date && (!FLastDate || *date > *FLastDate)) FLastDate = date;
  }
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
  if (FLastDate && *FLastDate >= today) return false;
  const TDateTime dueAt{today.ms + FMinuteOfDay * kMsPerMinute};
  if (now < dueAt) return false;
  // Ran through the backup time, or makes up for a day it was down.
  if (FStartedAt > dueAt && !FLastDate) return false;
  if (FRetryAt && now < *FRetryAt) return false;

  const std::filesystem::path target = FFolder / FileName(today);
  try {
    std::error_code ec;
    std::filesystem::create_directories(FFolder, ec);
    if (ec)
      throw EBackupError("Cannot create the folder '" + FFolder.string() + "': " + ec.message());
    TBackupResult result = BackupDatabase(FDatabase, target, FOptions);
    FLastDate = today;
    FRetryAt.reset();
    const int removed = RemoveExpired(today);
    FLog.WriteLog("Backup " + target.string() + " done (" +
                  std::to_string((result.bytes + 1023) / 1024) + " KiB, " +
                  std::to_string(removed) + " older removed)");
  } catch (const std::exception& e) {
    FRetryAt = TDateTime{now.ms + kRetryMs};
    FLog.WriteLog("Backup " + target.string() + " failed: " + e.what());
  }
  return true;
}

int TDailyBackup::RemoveExpired(TDateTime today) {
  int removed = 0;
  const TDateTime oldest{today.ms - static_cast<int64_t>(FKeepDays - 1) * kMsPerDay};
  const auto dayAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fileEc;
    if (std::optional<TDateTime> date = DateOfFileName(name)) {
      if (FKeepDays > 0 && *date < oldest && std::filesystem::remove(it->path(), fileEc)) ++removed;
    } else if (name.starts_with(kPrefix) && name.find(kTemporary) != std::string::npos &&
               std::filesystem::last_write_time(it->path(), fileEc) < dayAgo && !fileEc) {
      std::filesystem::remove(it->path(), fileEc);  // left by a crash during a copy
    }
  }
  return removed;
}

}  // namespace kavreno
