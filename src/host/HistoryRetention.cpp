#include "host/HistoryRetention.h"

#include <chrono>
#include <condition_variable>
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
  try {
    TDataBaseModule module(FOptions);
    const int64_t removed = module.HistoryPrune(TDateTime{now.ms - FKeepDays * kMsPerDay});
    FLastDay = today;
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
