#pragma once
// The retention of the history of changes (store/History.h): records older
// than HistoryKeepDays days are removed when the server starts and then once
// a day. A removal that removed something, or failed, is a line in the
// activity log.
//
// Nothing is removed on the word of the clock alone. The days count back
// from the clock or from the newest record, whichever is earlier, so a clock
// that jumped ahead removes nothing the records themselves would keep. While
// the clock stands more than a day behind the newest record or the last
// removal (it ran ahead before, or runs behind now), nothing is removed, and
// a warning goes to the log once until the clock is past them again.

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
  // of the clock). Returns how many went; nullopt when nothing ran, the
  // clock stands behind (see above) or it failed (the failure logged, tried
  // again at the next tick).
  std::optional<int64_t> Tick();

 private:
  TStoreOptions FOptions;
  int FKeepDays;
  TLogTarget& FLog;
  TClock FClock;
  std::optional<int64_t> FLastDay;  // local days since 1970 of the last removal
  // The latest time the clock (at a removal) or the newest record has shown.
  std::optional<TDateTime> FLatestSeen;
  bool FWarnedBehind = false;  // the clock behind it: said once
  std::jthread FThread;
};

}  // namespace kavreno
