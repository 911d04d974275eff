#pragma once
// Server control: everything the control window does apart from drawing
// itself, so that the window and the headless runner share one life of the
// server: the settings, the activity log with its day files, the HTTP server
// with its web modules, start and stop, the one-shot schema check with the
// immediate start, and the shutdown order.
//
// Not thread-safe: one controlling thread (the window's, or the headless
// runner's main thread) calls everything but ShowLog; ShowLog runs on that
// thread or on one flush thread, never at the same time as Shutdown. The HTTP
// server's connection threads only reach the activity log's queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ActivityLog.h"
#include "host/DailyBackup.h"
#include "host/HistoryRetention.h"
#include "host/DailyReset.h"
#include "host/LogFile.h"
#include "host/Settings.h"
#include "store/SQLite.h"

namespace kavreno {

class THttpServer;

// The version compiled in from the project version.
struct TVersionRecord {
  uint16_t major = 0, minor = 0, release = 0, build = 0;
};
TVersionRecord ReadVersion();
// "Kavreno/%d.%d": the Server header of every answer.
std::string ServerSoftwareText(const TVersionRecord& version);
// "Kavreno ver.%d.%d.%d": the window caption.
std::string CaptionText(const TVersionRecord& version);

// The machine's IPv4 addresses of interfaces that are up, without loopback
// addresses; "127.0.0.1" alone when there is no other.
std::vector<std::string> LocalIPv4Addresses();

// A start that failed: the port text is not an integer or not a port, or the
// server could not listen (the port is in use, binding refused). The server
// stays stopped and nothing is logged.
class EServerStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises the process's open-file limit (the soft one, up to the hard one) to
// what `connections` open connections need besides the rest of the process.
// Returns how many connections fit: `connections`, or fewer when the system
// allows no more, with *note then saying so in one line.
size_t FitOpenFileLimit(size_t connections, std::string* note);

struct TServerControlOptions {
  // The executable's folder: public/ and log/ lie in it unless publicPath or
  // logPath name other folders.
  std::filesystem::path basePath;
  // The static pages (empty: basePath/public) and the day files' folder
  // (empty: basePath/log).
  std::filesystem::path publicPath;
  std::filesystem::path logPath;
  // The settings file (SettingsPathFor the executable).
  std::filesystem::path settingsPath;
  // The database of the schema check and of every web module.
  TStoreOptions storeOptions;
  // The local time for log lines and day files.
  TLogFile::TClock clock = NowLocal;
};

class TServerControl {
 public:
  // In order: reads the settings (throws std::runtime_error when the file
  // exists but cannot be read); creates the activity log with LogView as the
  // list's bound; creates the day-file writer in the log folder when
  // LogFileLiveDays > 0 (a failure is recorded in StartupProblems() and the
  // process runs without day files); creates the HTTP server, stopped, with
  // the connection-log hook; fills the IP-address text.
  explicit TServerControl(TServerControlOptions options);
  // Stops the server if running; writes nothing (see Shutdown).
  ~TServerControl();
  TServerControl(const TServerControl&) = delete;
  TServerControl& operator=(const TServerControl&) = delete;

  // What went wrong at construction without stopping it (day files off, the
  // settings file converted but not written back), one message each.
  const std::vector<std::string>& StartupProblems() const { return FStartupProblems; }

  // The port edit's text (settings PORT at start) and the memo edit's text.
  const std::string& PortText() const { return FPortText; }
  void SetPortText(std::string text);
  const std::string& MemoText() const { return FMemoText; }
  void SetMemoText(std::string text) { FMemoText = std::move(text); }
  // The IP-address memo's text: the addresses separated by CR LF.
  const std::string& IPAddressText() const { return FIPAddressText; }
  // Settings START: start without operator action once the check has passed.
  bool ImmediateStart() const { return FImmediateStart; }
  void SetImmediateStart(bool value) { FImmediateStart = value; }

  // Starts the server on the port text (0 takes an ephemeral port) with the
  // server software text of the version, then logs "Start". Does nothing when
  // it runs. Throws EServerStartError (server stopped, nothing logged).
  void Start();
  // Stops the server (closing its connections) and logs "End".
  void Stop();
  bool Active() const;
  // The port the running server listens on; 0 when stopped.
  uint16_t BoundPort() const;

  // The one-shot start timer: runs the schema check with the activity log as
  // its target; when it passed, starts the daily backup (unless BackupDir is
  // empty), the end-of-day reset (when ResetTime is set) and, when START is set and no immediate
  // start happened yet, the server. The immediate start is attempted at most once per process.
  // Returns the check's result; throws what the check throws beyond its own failures, and
  // EServerStartError from the start.
  bool CheckAndStartOnce();

  // Stores the registry password's salted hash in the settings file (an empty
  // password removes it) and logs that it counts from the next start of the
  // program. Returns "" or why it could not be stored.
  std::string SetRegistryPassword(const std::string& password);

  // Moves the queued log lines to list and the day file.
  void ShowLog(TLogListSink& list);
  TActivityLog& ActivityLog() { return FActivityLog; }
  // The open day file's path; empty when there are no day files.
  std::filesystem::path LogFileName() const;

  // The shutdown order: writes the settings (START = whether the server runs
  // now), logs "Quit", flushes the log to list and the day file, stops the
  // server, releases the day-file writer. Runs once; later calls do nothing.
  // Returns "" or the message of a settings write that failed (the rest of the
  // order still runs).
  std::string Shutdown(TLogListSink& list);

 private:
  void UpdateLineContext();
  void StartDailyReset();

  TServerControlOptions FOptions;
  std::vector<std::string> FStartupProblems;
  TSettings FSettings;
  std::string FPortText;
  std::string FMemoText;
  std::string FIPAddressText;
  bool FImmediateStart = false;
  bool FImmediateStarted = false;
  bool FShutDown = false;
  // The server is declared after the log so that it stops (ending every call
  // of the connection-log hook) before the log goes.
  TActivityLog FActivityLog;
  std::unique_ptr<TLogFile> FLogFile;
  std::unique_ptr<THttpServer> FServer;
  // The web modules' queue of writers, which the reset joins.
  std::shared_ptr<TWriteQueue> FWriteQueue;
  // Write to the log; go before it.
  std::unique_ptr<TDailyBackup> FDailyBackup;
  std::unique_ptr<THistoryRetention> FHistoryRetention;
  std::unique_ptr<TDailyReset> FDailyReset;
};

}  // namespace kavreno
