#include "host/DailyReset.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/Text.h"
#include "host/Ticker.h"
#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kGiveUpMs = 3600000;
constexpr int kClockedOut = 0;

TDateTime DateOf(TDateTime t) {
  return TDateTime{t.ms - (t.ms % kMsPerDay + kMsPerDay) % kMsPerDay};
}

// The host's jobs change data as requests do: with a record of each change.
TStoreOptions Recording(TStoreOptions store) {
  store.recordHistory = true;
  return store;
}

std::string HHMM(int minuteOfDay) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minuteOfDay / 60, minuteOfDay % 60);
  return text;
}

}  // namespace

std::optional<int> ParseResetTo(std::string_view text) {
  if (SameTextASCII(TrimText(text), "out")) return kClockedOut;
  return std::nullopt;
}

TDailyReset::TDailyReset(TStoreOptions store, int minuteOfDay, int outStatus, TLogTarget& log,
                         TClock clock)
    : FDataBase(std::make_unique<TDataBaseModule>(Recording(std::move(store)))),
      FMinuteOfDay(minuteOfDay),
      FOutStatus(outStatus),
      FLog(log),
      FClock(std::move(clock)),
      FLastTick(FClock()) {
  // The module serves nothing but the reset: it names the reset as the
  // author of every change for its whole life. No client address: the
  // server itself made the change.
  FDataBase->DatabaseConnection().SetHistoryRequest({}, std::string(kResetAccount));
}

TDailyReset::~TDailyReset() {
  if (FThread.joinable()) {
    FThread.request_stop();
    FThread.join();
  }
}

void TDailyReset::Start() {
  if (FThread.joinable()) return;
  FThread = StartTicking(std::chrono::seconds(20), [this] { Tick(); });
}

bool TDailyReset::Tick() {
  const TDateTime now = FClock();
  // The reset times of today and yesterday: a tick after midnight may be the
  // first since yesterday's time (a machine that slept).
  const TDateTime today{DateOf(now).ms + FMinuteOfDay * kMsPerMinute};
  const TDateTime yesterday{today.ms - kMsPerDay};
  for (TDateTime due : {yesterday, today})
    if (FLastTick < due && due <= now && !FPendingSince) FPendingSince = due;
  // A clock set back runs through the same time again; that is a new pass.
  FLastTick = now;
  if (!FPendingSince) return false;

  TDataBaseModule::TAttendanceResetCount count;
  const int status = FDataBase->AttendanceReset(FOutStatus, count);
  if (status == 204) {
    FPendingSince.reset();
    FLog.WriteLog("Reset of the in/out board at " + HHMM(FMinuteOfDay) + ": " +
                  std::to_string(count.statuses) + " set out, " + std::to_string(count.notes) +
                  " whereabouts and notes cleared");
  } else if (now.ms - FPendingSince->ms >= kGiveUpMs) {
    FPendingSince.reset();
    FLog.WriteLog("Reset of the in/out board at " + HHMM(FMinuteOfDay) + " failed (" +
                  std::to_string(status) + "); given up until tomorrow");
  } else {
    FLog.WriteLog("Reset of the in/out board at " + HHMM(FMinuteOfDay) + " failed (" +
                  std::to_string(status) + "); tried again shortly");
  }
  return true;
}

}  // namespace kavreno
