#include "host/Headless.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <thread>

#include "host/HostText.h"
#include "host/ServerControl.h"
#include "host/Settings.h"
#include "store/Backup.h"
#include "web/RegistryAuth.h"

namespace kavreno {

namespace {

// The member that an option naming a file or folder sets ("--log DIR" or
// "--log=DIR"); nullptr for any other argument.
std::optional<std::filesystem::path>* PathOption(TCommandLine& cl, const std::string& arg) {
  const std::string name = arg.substr(0, arg.find('='));
  if (name == "--settings") return &cl.settings;
  if (name == "--public") return &cl.publicDir;
  if (name == "--log") return &cl.logDir;
  return nullptr;
}

}  // namespace

std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                             std::string& error) {
  TCommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> port;
    if (a == "--headless") {
      cl.headless = true;
    } else if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--set-registry-password") {
      cl.setRegistryPassword = true;
    } else if (a == "--backup" || a.rfind("--backup=", 0) == 0) {
      if (a == "--backup" && i + 1 >= args.size()) {
        error = "option --backup needs a file name";
        return std::nullopt;
      }
      cl.backup = a == "--backup" ? args[++i] : a.substr(9);
      if (cl.backup->empty()) {
        error = "option --backup needs a file name";
        return std::nullopt;
      }
    } else if (a == "--restore" || a.rfind("--restore=", 0) == 0) {
      if (a == "--restore" && i + 1 < args.size()) cl.restore = args[++i];
      if (a != "--restore") cl.restore = a.substr(10);
      if (!cl.restore || cl.restore->empty()) {
        error = "option --restore needs a file name";
        return std::nullopt;
      }
    } else if (std::optional<std::filesystem::path>* path = PathOption(cl, a)) {
      const size_t eq = a.find('=');
      std::string value;
      if (eq != std::string::npos)
        value = a.substr(eq + 1);
      else if (i + 1 < args.size())
        value = args[++i];
      if (value.empty()) {
        error = "option " + a.substr(0, eq) + " needs a " +
                (path == &cl.settings ? "file" : "folder") + " name";
        return std::nullopt;
      }
      *path = value;
    } else if (a == "--port") {
      if (i + 1 >= args.size()) {
        error = "option --port needs a port number";
        return std::nullopt;
      }
      port = args[++i];
    } else if (a.rfind("--port=", 0) == 0) {
      port = a.substr(7);
    } else {
      error = "unknown option '" + a + "'";
      return std::nullopt;
    }
    if (port) {
      std::optional<int> n = TextToInt(*port);
      if (!n || *n < 0 || *n > 65535) {
        error = "'" + *port + "' is not a port number (0 to 65535)";
        return std::nullopt;
      }
      cl.port = std::string(TrimText(*port));
    }
  }
  return cl;
}

std::filesystem::path SettingsPathFor(const std::filesystem::path& exePath,
                                      const TCommandLine& commandLine) {
  return commandLine.settings ? *commandLine.settings : SettingsPathFor(exePath);
}

TServerControlOptions ServerControlOptionsFor(const std::filesystem::path& exePath,
                                              const TCommandLine& commandLine) {
  TServerControlOptions options;
  options.basePath = exePath.parent_path();
  options.settingsPath = SettingsPathFor(exePath, commandLine);
  if (commandLine.publicDir) options.publicPath = *commandLine.publicDir;
  if (commandLine.logDir) options.logPath = *commandLine.logDir;
  return options;
}

std::string UsageText() {
  return "Usage: kavreno [--headless] [--port N] [--settings FILE] [--public DIR] [--log DIR]\n"
         "       kavreno --backup FILE\n"
         "       kavreno --restore FILE\n"
         "       kavreno --version\n"
         "       kavreno [--settings FILE] --set-registry-password\n"
         "\n"
         "Kavreno, a workgroup server: a JSON API under /v0 and static web pages over HTTP.\n"
         "\n"
         "kavreno runs headless. kavreno-window, the same program with its control\n"
         "window, opens the window where there is a display (DISPLAY, WAYLAND_DISPLAY\n"
         "or QT_QPA_PLATFORM set); closing the window shuts the server down. Without\n"
         "a display, or with --headless, it runs headless too.\n"
         "\n"
         "Options:\n"
         "  --headless  run without a window even where there is a display: log lines\n"
         "              go to standard output, the server starts once the database\n"
         "              check has passed, and SIGINT or SIGTERM (Ctrl+C) shuts it down\n"
         "  --port N    listen on port N for this run (0: any free port); N is\n"
         "              written to the settings file at shutdown\n"
         "  --settings FILE  read and write the settings in FILE instead of the\n"
         "              kavreno.ini beside the executable\n"
         "  --public DIR  serve the web pages from DIR instead of public/ beside the\n"
         "              executable\n"
         "  --log DIR   write the day files into DIR instead of log/ beside the\n"
         "              executable\n"
         "  --backup FILE  copy the database to FILE and its history file to\n"
         "              FILE's name with -history.db while a server may run (SQLite's\n"
         "              online backup), check the copies, and exit (1 when anything\n"
         "              failed)\n"
         "  --restore FILE  with the server stopped: check the copy FILE (and its\n"
         "              history copy), move the current database and history file\n"
         "              into data/aside-YYYYMMDD-HHMMSS/, put the copies in place, and\n"
         "              exit (1 when anything failed)\n"
         "  --set-registry-password  ask twice for the password that changes to the\n"
         "              registry (users, tables, items, boards, co-hosts, calendar,\n"
         "              configuration) need; store its salted hash in the settings\n"
         "              and exit; two empty entries remove it; counts from the\n"
         "              server's next start\n"
         "  --version   print \"Kavreno ver.x.y.z\" and exit\n"
         "  --help      show this text\n"
         "\n"
         "Files and folders:\n"
         "  data/Kavreno.db  the database, relative to the working directory; created\n"
         "                   (with the folder) or upgraded at start\n"
         "  data/Kavreno-history.db  the history of changes and since when each\n"
         "                   person's in/out status holds; belongs to the database\n"
         "  kavreno.ini      the settings (--settings), beside the executable and named\n"
         "                   after it, section [httpd]: PORT (8080), START (0/1), MEMO,\n"
         "                   LogFileLiveDays (365; 0 turns day files off), LogView (256),\n"
         "                   HostNames, MaxConnections (10000), MemoryBudget (256), the\n"
         "                   daily backup: BackupDir (backup, beside the database; empty:\n"
         "                   none), BackupTime (03:00), BackupKeepDays (14);\n"
         "                   HistoryKeepDays (365); the in/out board's end-of-day reset:\n"
         "                   ResetTime (HH:MM; empty: none), ResetTo (out); RejectOverlaps\n"
         "                   (0; 1 refuses overlapping bookings of an item);\n"
         "                   RegistryPasswordHash (--set-registry-password); PORT, START\n"
         "                   and MEMO are written at shutdown\n"
         "  log/             day files of the activity log (yyyymmdd.log) (--log), beside\n"
         "                   the executable; files older than LogFileLiveDays are deleted\n"
         "  public/          the static web pages served outside /v0 (--public), beside\n"
         "                   the executable\n"
         "\n"
         "On start the database schema is checked. Headless, the server then listens\n"
         "on every local address at the port and prints \"Listening on port N\"; the\n"
         "window starts it by itself when START is 1, else with its Start button.\n"
         "The manual page kavreno(8) says more.\n";
}

int RunBackup(const std::filesystem::path& file, std::ostream& out, std::ostream& err) {
  const std::filesystem::path database = TStoreOptions{}.path;
  try {
    TBackupResult result = BackupDatabase(database, file);
    out << "Backup of " << database.string() << " written to " << file.string() << " ("
        << (result.bytes + 1023) / 1024 << " KiB";
    if (result.historyBytes)
      out << "; history to " << HistoryPathFor(file).string() << ", "
          << (result.historyBytes + 1023) / 1024 << " KiB";
    out << ", integrity check ok)" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    err << "kavreno: backup failed: " << e.what() << std::endl;
    return 1;
  }
}

int RunRestore(const std::filesystem::path& file, std::ostream& out, std::ostream& err) {
  const std::filesystem::path database = TStoreOptions{}.path;
  try {
    TRestoreResult result = RestoreDatabase(file, database);
    out << "Restored " << database.string() << " from " << file.string();
    if (result.history)
      out << " and " << HistoryPathFor(database).string() << " from "
          << HistoryPathFor(file).string();
    out << " (integrity check ok)" << std::endl;
    if (!result.historySkipped.empty())
      out << "The history copy " << HistoryPathFor(file).string()
          << " was left out: " << result.historySkipped << "; the server begins a new history"
          << std::endl;
    else if (!result.history)
      out << "The backup has no history copy; the server begins a new history" << std::endl;
    if (!result.asideFolder.empty())
      out << "The replaced files are in " << result.asideFolder.string() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    err << "kavreno: restore failed: " << e.what() << std::endl;
    return 1;
  }
}

std::optional<std::string> AskTerminalPassword(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  const bool ownFd = fd >= 0;
  if (!ownFd) fd = STDIN_FILENO;
  termios saved{};
  const bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
    (void)!write(fd, prompt.data(), prompt.size());
  } else {
    std::fputs(prompt.c_str(), stderr);
  }
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = line.empty();
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  if (ownFd) close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ended) return std::nullopt;
  return line;
}

int RunSetRegistryPassword(const std::filesystem::path& settingsPath, const TPasswordPrompt& ask,
                           std::ostream& out, std::ostream& err) {
  const std::optional<std::string> first = ask("New registry password (empty: none): ");
  if (!first) {
    err << "kavreno: no password entered; the settings are unchanged" << std::endl;
    return 1;
  }
  const std::optional<std::string> second = ask("The same password again: ");
  if (!second || *first != *second) {
    err << "kavreno: the two entries differ; the registry password is unchanged" << std::endl;
    return 1;
  }
  try {
    if (first->empty()) {
      WriteSettingsValue(settingsPath, "RegistryPasswordHash", "");
      out << "Registry password removed from " << settingsPath.string()
          << ": from the server's next start everyone may change the registry." << std::endl;
    } else {
      WriteSettingsValue(settingsPath, "RegistryPasswordHash", MakeRegistryPasswordHash(*first));
      out << "Registry password set in " << settingsPath.string()
          << ": from the server's next start changes to the registry need it." << std::endl;
    }
  } catch (const std::exception& e) {
    err << "kavreno: the registry password could not be stored: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

std::filesystem::path ExecutablePath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

namespace {

// Flushes the activity log every 100 ms until asked to stop.
void FlushLoop(std::stop_token stop, TServerControl& control, TLogListSink& list) {
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    control.ShowLog(list);
    std::unique_lock lock(m);
    wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
  }
}

}  // namespace

int RunHeadless(const TCommandLine& commandLine, const std::filesystem::path& exePath,
                std::ostream& out, std::ostream& err) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for sigwait below (also when they come during start-up).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const TServerControlOptions options = ServerControlOptionsFor(exePath, commandLine);
  std::unique_ptr<TServerControl> control;
  try {
    control = std::make_unique<TServerControl>(options);
  } catch (const std::exception& e) {
    err << "kavreno: " << e.what() << std::endl;
    return 1;
  }
  for (const std::string& problem : control->StartupProblems())
    err << "kavreno: " << problem << std::endl;
  if (commandLine.port) control->SetPortText(*commandLine.port);

  // Each flush's lines reach standard output with one write.
  TLogListPrinter list(out);
  out << CaptionText(ReadVersion()) << std::endl;

  // Headless always starts once the check has passed.
  control->SetImmediateStart(true);
  try {
    if (!control->CheckAndStartOnce()) {
      control->ShowLog(list);
      err << "kavreno: the database schema check failed (see the log above); not started"
          << std::endl;
      return 1;
    }
  } catch (const EServerStartError& e) {
    control->ShowLog(list);
    err << "kavreno: cannot start the server: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    control->ShowLog(list);
    err << "kavreno: the database schema check failed: " << e.what() << std::endl;
    return 1;
  }
  control->ShowLog(list);
  out << "Listening on port " << control->BoundPort() << std::endl;

  {
    std::jthread flush(FlushLoop, std::ref(*control), std::ref(list));
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
  }  // the flush thread ends here, before the shutdown's own flush

  std::string problem = control->Shutdown(list);
  if (!problem.empty()) {
    err << "kavreno: " << problem << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace kavreno
