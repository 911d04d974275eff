#pragma once
// The headless runner: the life of the control window without a window. It
// reads the settings, creates the day-file writer, runs the schema check,
// starts the server once the check has passed (whatever START says), prints
// every log line on standard output while a flush thread moves them to the
// day file every 100 ms, and on SIGINT or SIGTERM runs the shutdown order.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kavreno {

struct TCommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;                // --version: print the version text and exit
  std::optional<std::string> port;     // --port N: overrides PORT for this run
  std::optional<std::string> backup;   // --backup FILE: copy the database there and exit
  std::optional<std::string> restore;  // --restore FILE: put that copy in place and exit
  bool setRegistryPassword = false;    // --set-registry-password: ask, store its hash, exit
  // Where an installation keeps its files apart from the executable (a
  // package: /etc, /usr/share, /var/log); unset, each lies beside it.
  std::optional<std::filesystem::path> settings;   // --settings FILE
  std::optional<std::filesystem::path> publicDir;  // --public DIR: the static pages
  std::optional<std::filesystem::path> logDir;     // --log DIR: the day files
};

// Reads the options (--headless, --port N or --port=N, --help / -h,
// --version, --backup FILE or --backup=FILE, --restore FILE or
// --restore=FILE, --set-registry-password, --settings FILE, --public DIR,
// --log DIR, each of the last three also as --name=VALUE).
// Returns nullopt and sets error for an unknown option, a missing or empty
// value, or a port that is not a number from 0 to 65535.
std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                             std::string& error);

// The settings file, the pages and the day files' folder for the executable
// at exePath: those the command line names, the rest beside the executable.
struct TServerControlOptions;
TServerControlOptions ServerControlOptionsFor(const std::filesystem::path& exePath,
                                              const TCommandLine& commandLine);
// The settings file: --settings, else SettingsPathFor(exePath).
std::filesystem::path SettingsPathFor(const std::filesystem::path& exePath,
                                      const TCommandLine& commandLine);

// What --help prints: the options, the files and the folders.
std::string UsageText();

// The executable's own path (/proc/self/exe).
std::filesystem::path ExecutablePath();

// kavreno --backup FILE: copies the database (data/Kavreno.db in the working
// directory) and its history file to file and HistoryPathFor(file) through
// the online backup (store/Backup.h), checks the copies, and says so on out.
// Returns 0, or 1 with "kavreno: backup failed: ..." on err.
int RunBackup(const std::filesystem::path& file, std::ostream& out, std::ostream& err);

// kavreno --restore FILE, with the server stopped: puts the copy file (and
// its history copy when it belongs to it) in place of data/Kavreno.db and its
// history file (RestoreDatabase in store/Backup.h); the replaced files go to a
// dated folder in data/. Says what it did on out and returns 0, or 1 with
// "kavreno: restore failed: ..." on err.
int RunRestore(const std::filesystem::path& file, std::ostream& out, std::ostream& err);

// Asks for one line of text after showing a prompt; nullopt at end of input.
using TPasswordPrompt = std::function<std::optional<std::string>(const std::string& prompt)>;

// Reads the terminal (/dev/tty, else standard input) without echo; without a
// terminal, one line of standard input per prompt.
std::optional<std::string> AskTerminalPassword(const std::string& prompt);

// kavreno --set-registry-password: asks twice; when both entries match, stores
// the password's salted hash as RegistryPasswordHash in settingsPath (two
// empty entries clear it) and returns 0; mismatched entries, end of input or
// a failed write return 1 with a line on err. The server reads the key when
// it starts, so out says that the change counts from the next start.
int RunSetRegistryPassword(const std::filesystem::path& settingsPath, const TPasswordPrompt& ask,
                           std::ostream& out, std::ostream& err);

// Runs until SIGINT or SIGTERM. Returns the exit code: 0 after a clean
// shutdown; 1 when the settings cannot be read, the schema check fails, the
// server cannot start, or the settings could not be written at shutdown, each
// with a line on err. Blocks SIGINT and SIGTERM in the calling thread (and so
// in every thread it starts) to receive them with sigwait, and ignores
// SIGPIPE. out receives the log lines and "Listening on port N".
int RunHeadless(const TCommandLine& commandLine, const std::filesystem::path& exePath,
                std::ostream& out, std::ostream& err);

}  // namespace kavreno
