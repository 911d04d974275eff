#pragma once
// The retention of the history of changes (store/History.h): records older
// than HistoryKeepDays days are removed when the server starts and then once
// a day. A removal that removed something, or failed, is a line in the
// activity log.

#include <functional>
#include <optional>
#include <thread>

#include "base/DateTime.h"
#include "base/LogTarget.h"
#include "store/SQLite.h"

namespace kavreno {

class THistoryRetention {
 public:
  using TClock = std::function<TDateTime()>;

  // keepDays 0 or less: nothing is ever removed.
  THistoryRetention(TStoreOptions options, int keepDays, TLogTarget& log, TClock clock = NowLocal);
  // Stops the thread.
  ~THistoryRetention();
  THistoryRetention(const THistoryRetention&) = delete;
  THistoryRetention& operator=(const THistoryRetention&) = delete;

  // Runs Tick now, then every minute on a thread of its own.
  void Start();
  // Removes the expired records unless it did so already today (local date
  // of the clock). Returns how many went; nullopt when nothing ran or it
  // failed (the failure logged, tried again at the next tick).
  std::optional<int64_t> Tick();

 private:
  TStoreOptions FOptions;
  int FKeepDays;
  TLogTarget& FLog;
  TClock FClock;
  std::optional<int64_t> FLastDay;  // local days since 1970 of the last removal
  std::jthread FThread;
};

}  // namespace kavreno
