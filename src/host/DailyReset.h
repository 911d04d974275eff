#pragma once
// The in/out board's end-of-day reset: once a day, at a local time of day
// (settings ResetTime), every person who is in is set out and every
// whereabouts and note is cleared, in one transaction (AttendanceReset). The
// result is one line in the activity log, and each row it changes is a
// record in the history of changes (store/History.h) made by the account
// kResetAccount, like a change a request makes.
//
// The reset runs only when the running server passes its time. A time missed
// while the server was down is not made up at the next start: a reset that
// comes hours late would set out the people who have come in since. A reset
// the database refuses (busy) is tried again each tick for up to an hour.
//
// Tick() decides and resets on the calling thread; Start() runs it on a
// thread of its own every 20 seconds until the object goes. Not thread-safe
// apart from that: Tick() is not to be called while the thread runs.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/DateTime.h"
#include "base/LogTarget.h"
#include "store/SQLite.h"

namespace kavreno {

class TDataBaseModule;

// The account the history names as the author of the reset's changes.
inline constexpr std::string_view kResetAccount = "end-of-day reset";

// What ResetTo may say: "out" (any letter case, blanks around it ignored)
// gives the clock status of "out" (0); nullopt for any other text.
std::optional<int> ParseResetTo(std::string_view text);

class TDailyReset {
 public:
  using TClock = std::function<TDateTime()>;

  // store: the database (its own data module is made from it, and records
  // the history whatever store says); minuteOfDay: the reset time (see
  // ParseBackupTime in host/DailyBackup.h); outStatus: the clock status the
  // reset sets. The clock is read once here: a reset time before this
  // moment today is not made up.
  TDailyReset(TStoreOptions store, int minuteOfDay, int outStatus, TLogTarget& log,
              TClock clock = NowLocal);
  ~TDailyReset();
  TDailyReset(const TDailyReset&) = delete;
  TDailyReset& operator=(const TDailyReset&) = delete;

  void Start();
  // Resets when a reset time has passed since the last tick (or one is
  // pending after a refusal). Returns true when it tried.
  bool Tick();

 private:
  std::unique_ptr<TDataBaseModule> FDataBase;
  int FMinuteOfDay;
  int FOutStatus;
  TLogTarget& FLog;
  TClock FClock;
  TDateTime FLastTick;
  std::optional<TDateTime> FPendingSince;  // a due reset not yet done
  std::jthread FThread;
};

}  // namespace kavreno
