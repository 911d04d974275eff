#include "host/ServerControl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "base/Text.h"
#include "host/HostText.h"
#include "store/DBCheck.h"
#include "store/WriteQueue.h"
#include "web/HttpServer.h"
#include "web/RegistryAuth.h"
#include "web/StaticFiles.h"
#include "web/WebAPI.h"

namespace kavreno {

// ---- open files ------------------------------------------------------------

namespace {
// Descriptors besides the connections: listeners, the modules' database
// files, log files, files being sent.
constexpr size_t kOtherFiles = 1024;
}  // namespace

size_t FitOpenFileLimit(size_t connections, std::string* note) {
  const rlim_t needed = connections + kOtherFiles;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connections;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return connections;
  const size_t fitting = limit.rlim_cur > 2 * kOtherFiles ? limit.rlim_cur - kOtherFiles
                                                          : std::max<size_t>(limit.rlim_cur / 2, 1);
  if (note)
    *note = "The system allows " + std::to_string(limit.rlim_cur) + " open files: at most " +
            std::to_string(fitting) + " connections at once instead of " +
            std::to_string(connections) + " (MaxConnections)";
  return fitting;
}

// ---- version and addresses ---------------------------------------------------

TVersionRecord ReadVersion() {
  return {KAVRENO_VERSION_MAJOR, KAVRENO_VERSION_MINOR, KAVRENO_VERSION_PATCH,
          KAVRENO_VERSION_BUILD};
}

std::string ServerSoftwareText(const TVersionRecord& v) {
  char text[64];
  std::snprintf(text, sizeof text, "Kavreno/%d.%d", v.major, v.minor);
  return text;
}

std::string CaptionText(const TVersionRecord& v) {
  char text[64];
  std::snprintf(text, sizeof text, "Kavreno ver.%d.%d.%d", v.major, v.minor, v.release);
  return text;
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> addresses;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  if (addresses.empty()) addresses.emplace_back("127.0.0.1");
  return addresses;
}

// ---- TServerControl ----------------------------------------------------------

namespace {

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

TSettings ReadSettingsNoting(const std::filesystem::path& path,
                             std::vector<std::string>& problems) {
  std::string warning;
  TSettings settings = ReadSettings(path, &warning);
  if (!warning.empty())
    problems.push_back("The settings file was converted to UTF-8 but not written back: " + warning);
  return settings;
}

}  // namespace

TServerControl::TServerControl(TServerControlOptions options)
    : FOptions(std::move(options)),
      FSettings(ReadSettingsNoting(FOptions.settingsPath, FStartupProblems)),
      FPortText(FSettings.Port),
      FMemoText(FSettings.Memo),
      FIPAddressText(JoinLines(LocalIPv4Addresses())),
      FImmediateStart(FSettings.Start),
      FActivityLog(FSettings.LogView, FOptions.clock) {
  if (FSettings.LogFileLiveDays > 0) {
    try {
      FLogFile = std::make_unique<TLogFile>(
          FOptions.logPath.empty() ? FOptions.basePath / "log" : FOptions.logPath,
          FSettings.LogFileLiveDays, FOptions.clock);
    } catch (const std::runtime_error& e) {
      FStartupProblems.push_back(std::string(e.what()) + "; no day files are written in this run");
    }
  }
  TWebContext context{
      FOptions.publicPath.empty() ? FOptions.basePath / "public" : FOptions.publicPath,
      FOptions.storeOptions, std::make_shared<TStaticFileCache>()};
  context.knownHosts = std::make_shared<TKnownHosts>(TKnownHosts::ParseList(FSettings.HostNames));
  // Shared by every web module of the server: the writers' queue and the
  // relay slots, which keep writers and relays from taking every module.
  FWriteQueue = std::make_shared<TWriteQueue>();
  context.storeOptions.writeQueue = FWriteQueue;
  context.storeOptions.recordHistory = true;
  context.relaySlots = std::make_shared<TRelaySlots>();
  // Read once: a password set or cleared later counts from the next start.
  context.registryPasswordHash = FSettings.RegistryPasswordHash;
  context.authFailures = std::make_shared<TAuthFailureLimiter>();
  context.rejectOverlaps = FSettings.RejectOverlaps;
  if (!FSettings.RegistryPasswordHash.empty() &&
      !IsRegistryPasswordHash(FSettings.RegistryPasswordHash))
    FStartupProblems.push_back(
        "RegistryPasswordHash in the settings is not a hash this program made; every change "
        "of the registry is refused until the password is set again (kavreno "
        "--set-registry-password)");
  THttpServerOptions serverOptions;
  // Reads run on the I/O thread that read them: no hand-over to a worker.
  serverOptions.runsOnIOThread = RunsWithoutWaiting;
  std::string fileLimitNote;
  serverOptions.maxConnections =
      FitOpenFileLimit(static_cast<size_t>(FSettings.MaxConnections), &fileLimitNote);
  serverOptions.memoryBudget = static_cast<size_t>(FSettings.MemoryBudget) * 1024 * 1024;
  FServer = std::make_unique<THttpServer>(
      [context]() -> std::unique_ptr<TWebModule> {
        return std::make_unique<TWebAPIModule>(context);
      },
      serverOptions);
  FServer->SetConnectionLog(
      [this](const std::string& text) { FActivityLog.LogConnectionText(text); });
  UpdateLineContext();
  if (!fileLimitNote.empty()) FActivityLog.WriteLog(fileLimitNote);
}

TServerControl::~TServerControl() {
  FDailyReset.reset();
  FDailyBackup.reset();
  FHistoryRetention.reset();
  FServer.reset();  // its threads end before the log they write to
}

void TServerControl::UpdateLineContext() {
  FActivityLog.SetLineContext(FIPAddressText, FPortText, FServer->ServerSoftware());
}

void TServerControl::SetPortText(std::string text) {
  FPortText = std::move(text);
  UpdateLineContext();
}

void TServerControl::Start() {
  if (FServer->Active()) return;
  std::optional<int> port = TextToInt(FPortText);
  if (!port) throw EServerStartError("'" + FPortText + "' is not a valid integer value");
  if (*port < 0 || *port > 65535)
    throw EServerStartError("Port " + std::to_string(*port) + " is out of range (0 to 65535)");
  FServer->SetPort(static_cast<uint16_t>(*port));
  FServer->SetServerSoftware(ServerSoftwareText(ReadVersion()));
  UpdateLineContext();
  try {
    FServer->Start();
  } catch (const std::exception& e) {
    throw EServerStartError(e.what());
  }
  FActivityLog.WriteLog("Start");
}

void TServerControl::Stop() {
  FServer->Stop();
  FActivityLog.WriteLog("End");
}

bool TServerControl::Active() const {
  return FServer->Active();
}

uint16_t TServerControl::BoundPort() const {
  return FServer->Port();
}

bool TServerControl::CheckAndStartOnce() {
  bool passed = CheckSchema(FActivityLog, FOptions.storeOptions);
  if (passed && !FDailyBackup && !FSettings.BackupDir.empty()) {
    std::optional<int> minute = ParseBackupTime(FSettings.BackupTime);
    if (!minute)
      FActivityLog.WriteLog("BackupTime '" + FSettings.BackupTime +
                            "' is not a time of day (HH:MM); backups are made at 03:00");
    const std::filesystem::path database(FOptions.storeOptions.path);
    FDailyBackup = std::make_unique<TDailyBackup>(
        database, database.parent_path() / FSettings.BackupDir, minute.value_or(3 * 60),
        FSettings.BackupKeepDays, FActivityLog, FOptions.clock);
    FDailyBackup->Start();
  }
  if (passed && !FHistoryRetention) {
    FHistoryRetention = std::make_unique<THistoryRetention>(
        FOptions.storeOptions, FSettings.HistoryKeepDays, FActivityLog, FOptions.clock);
    FHistoryRetention->Start();
  }
  if (passed && !FDailyReset && !TrimText(FSettings.ResetTime).empty()) StartDailyReset();
  if (passed) {
    bool start = !FImmediateStarted && FImmediateStart;
    FImmediateStarted = true;
    if (start) Start();
  }
  return passed;
}

void TServerControl::StartDailyReset() {
  std::optional<int> minute = ParseBackupTime(TrimText(FSettings.ResetTime));
  std::optional<int> outStatus = ParseResetTo(FSettings.ResetTo);
  if (!minute || !outStatus) {
    FActivityLog.WriteLog(!minute ? "ResetTime '" + FSettings.ResetTime +
                                        "' is not a time of day (HH:MM); the in/out board is "
                                        "not reset"
                                  : "ResetTo '" + FSettings.ResetTo +
                                        "' is not 'out'; the in/out board is not reset");
    return;
  }
  // In the web modules' queue of writers; the reset records its changes in
  // the history itself.
  TStoreOptions store = FOptions.storeOptions;
  store.writeQueue = FWriteQueue;
  FDailyReset =
      std::make_unique<TDailyReset>(store, *minute, *outStatus, FActivityLog, FOptions.clock);
  FDailyReset->Start();
}

void TServerControl::ShowLog(TLogListSink& list) {
  FActivityLog.ShowLog(list, FLogFile.get());
}

std::filesystem::path TServerControl::LogFileName() const {
  return FLogFile ? FLogFile->FileName() : std::filesystem::path();
}

std::string TServerControl::Shutdown(TLogListSink& list) {
  if (FShutDown) return {};
  FShutDown = true;
  FDailyReset.reset();
  FDailyBackup.reset();  // a copy under way stops; its line goes out with "Quit"
  FHistoryRetention.reset();
  std::string problem;
  try {
    WriteSettings(FOptions.settingsPath, FPortText, FServer->Active(), FMemoText);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  FActivityLog.WriteLog("Quit");
  ShowLog(list);
  FServer->Stop();
  FLogFile.reset();
  return problem;
}

std::string TServerControl::SetRegistryPassword(const std::string& password) {
  try {
    WriteSettingsValue(FOptions.settingsPath, "RegistryPasswordHash",
                       password.empty() ? std::string() : MakeRegistryPasswordHash(password));
  } catch (const std::exception& e) {
    return e.what();
  }
  FActivityLog.WriteLog(password.empty() ? "Registry password removed; counts from the next start"
                                         : "Registry password set; counts from the next start");
  return {};
}

}  // namespace kavreno
