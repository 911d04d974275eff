#include "host/HistoryRetention.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/Ticker.h"
#include "store/DataBase.h"

namespace kavreno {

namespace {
constexpr int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

int64_t DayOf(TDateTime t) {
  return t.ms >= 0 ? t.ms / kMsPerDay : (t.ms - kMsPerDay + 1) / kMsPerDay;
}

// When the newest record was made, by the clock of that time; nullopt for an
// empty history. Throws EDatabaseError.
std::optional<TDateTime> NewestRecord(TConnection& connection) {
  TStatement query(connection, "SELECT MAX(changed_at) FROM history.\"History\";");
  TResetOnExit reset(query);
  if (!query.Step() || query.ColumnIsNull(0)) return std::nullopt;
  return FieldAsDateTime(query.ColumnText(0));
}

std::string MomentText(TDateTime t) {
  const TDateParts p = DecodeDateTime(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute);
  return text;
}
}  // namespace

THistoryRetention::THistoryRetention(TStoreOptions options, int keepDays, TLogTarget& log,
                                     TClock clock)
    : FOptions(std::move(options)), FKeepDays(keepDays), FLog(log), FClock(std::move(clock)) {
  FOptions.recordHistory = true;
  // Its one delete a day need not queue behind the requests' writers: it
  // touches only the history file, and waits out their locks like any writer.
  FOptions.writeQueue = nullptr;
}

THistoryRetention::~THistoryRetention() {
  if (FThread.joinable()) {
    FThread.request_stop();
    FThread.join();
  }
}

void THistoryRetention::Start() {
  if (FThread.joinable() || FKeepDays <= 0) return;
  FThread = StartTicking(std::chrono::minutes(1), [this] { Tick(); });
}

std::optional<int64_t> THistoryRetention::Tick() {
  if (FKeepDays <= 0) return std::nullopt;
  const TDateTime now = FClock();
  const int64_t today = DayOf(now);
  if (FLastDay && *FLastDay == today) return std::nullopt;
  // A clock behind what it or the records said before: one of the readings
  // is wrong, and the retention cannot tell which.
  auto behind = [&](TDateTime latest) -> std::optional<int64_t> {
    FLatestSeen = latest;
    if (!FWarnedBehind)
      FLog.WriteLog("History: the clock (" + MomentText(now) +
                    ") stands more than a day behind the newest record or the last removal (" +
                    MomentText(latest) + "); no records are removed until it is past that again");
    FWarnedBehind = true;
    return std::nullopt;
  };
  if (FLatestSeen && now.ms < FLatestSeen->ms - kMsPerDay) return behind(*FLatestSeen);
  try {
    TDataBaseModule module(FOptions);
    const std::optional<TDateTime> newest = NewestRecord(module.DatabaseConnection());
    if (newest && now.ms < newest->ms - kMsPerDay) return behind(*newest);
    FWarnedBehind = false;
    // Counted back from the earlier of the two: a clock that ran ahead since
    // the last change removes no more than the records' own dates allow.
    const TDateTime from{newest ? std::min(newest->ms, now.ms) : now.ms};
    const int64_t removed = module.HistoryPrune(TDateTime{from.ms - FKeepDays * kMsPerDay});
    FLastDay = today;
    FLatestSeen = TDateTime{newest ? std::max(newest->ms, now.ms) : now.ms};
    if (removed > 0)
      FLog.WriteLog("History: " + std::to_string(removed) + " records older than " +
                    std::to_string(FKeepDays) + " days removed");
    return removed;
  } catch (const std::exception& e) {
    FLog.WriteLog(std::string("History: old records could not be removed: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace kavreno
