// The process entry's window side: finding the X display, and the real
// kavreno executable in window mode on the offscreen platform, stopped by
// SIGINT or SIGTERM (see support/KavrenoProcess.h for the installation).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/MainRun.h"
#include "support/KavrenoProcess.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::Installation;
using test::KavrenoProcess;
using test::ReadBytes;

// A socket listening at an address, held until the object goes.
class Listener {
 public:
  Listener(int family, const sockaddr* addr, socklen_t length)
      : FFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    FListening = FFd >= 0 && bind(FFd, addr, length) == 0 && listen(FFd, 4) == 0;
  }
  ~Listener() {
    if (FFd >= 0) close(FFd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool Listening() const { return FListening; }

 private:
  int FFd;
  bool FListening = false;
};

// The abstract unix socket an X server on display n listens on.
std::unique_ptr<Listener> ListenAsXUnix(int n) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::make_unique<Listener>(
      AF_UNIX, reinterpret_cast<sockaddr*>(&addr),
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

// TCP port 6000 + n on 127.0.0.1, as an X server on display n.
std::unique_ptr<Listener> ListenAsXTcp(int n) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(6000 + n));
  return std::make_unique<Listener>(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// A display number from 99 on that nothing answers for, and whose abstract
// unix socket and TCP port this test can take itself.
int UnusedDisplayNumber() {
  for (int n = 99; n < 300; ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    if (ListenAsXUnix(n)->Listening() && ListenAsXTcp(n)->Listening()) return n;
  }
  ADD_FAILURE() << "no unused X display number";
  return 99;
}

TEST(XDisplay, ReachedExactlyWhereAnXServerWouldListen) {
  const int n = UnusedDisplayNumber();
  const std::string N = std::to_string(n);
  struct Case {
    std::string display;
    bool onUnix, onTcp;  // reached with only the unix / only the TCP listener
  };
  const Case cases[] = {
      {":" + N, true, true},  // ":N" falls back to TCP on localhost
      {":" + N + ".0", true, true},
      {"unix:" + N, true, false},
      {"unix:" + N + ".1", true, false},
      {"127.0.0.1:" + N, false, true},
      {"localhost:" + N + ".0", false, true},
      {"", false, false},
      {N, false, false},
      {":", false, false},
      {":x", false, false},
      {":" + N + ".", false, false},
      {":" + N + ".x", false, false},
      {":-1", false, false},
      {":99999", false, false},
      {"unix:" + N + "0000000000000", false, false},
      {"no-such-host.invalid:" + N, false, false},
  };
  {
    auto unixListener = ListenAsXUnix(n);
    ASSERT_TRUE(unixListener->Listening());
    for (const Case& c : cases)
      EXPECT_EQ(CanConnectToXDisplay(c.display), c.onUnix) << "unix only: '" << c.display << "'";
  }
  {
    auto tcpListener = ListenAsXTcp(n);
    ASSERT_TRUE(tcpListener->Listening());
    for (const Case& c : cases)
      EXPECT_EQ(CanConnectToXDisplay(c.display), c.onTcp) << "TCP only: '" << c.display << "'";
  }
  for (const Case& c : cases)
    EXPECT_FALSE(CanConnectToXDisplay(c.display)) << "nothing listening: '" << c.display << "'";
}

// ---- the executable ------------------------------------------------------------

// kavreno in window mode on the offscreen platform: QT_QPA_PLATFORM set, which
// wins over a DISPLAY that cannot be reached. Qt's runtime folder lies in the
// installation.
test::EnvironmentChanges OffscreenWindow(const Installation& inst, int unusedDisplay) {
  const std::filesystem::path runtime = inst.dir.Path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string number = std::to_string(unusedDisplay);
  return {{"QT_QPA_PLATFORM", "offscreen"},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"DISPLAY", ":" + number},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// 127.0.0.1 with a port that was free a moment ago.
sockaddr_in FreeLoopbackAddress() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    ADD_FAILURE() << "no free port";
  close(fd);
  return addr;
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(WindowProcess, StopSignalsRunTheShutdownOrder) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: none, a fresh folder
    int signal;
    const char* loggedBeforeSignal;
    const char* settingsAfter;
  };
  const Case cases[] = {
      {"fresh folder, SIGTERM", nullptr, SIGTERM, ": DB Version ",
       "[httpd]\nPORT=0\nSTART=0\nMEMO=\n"},
      {"server started, SIGINT", "[httpd]\nPORT=8080\nSTART=1\nMEMO=受付\n", SIGINT,
       ": Start Kavreno/", "[httpd]\nPORT=0\nSTART=1\nMEMO=受付\n"},
  };
  const int display = UnusedDisplayNumber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    if (c.settings) std::ofstream(inst.SettingsFile()) << c.settings;
    KavrenoProcess k(inst.exe, inst.work, {"--port", "0"}, OffscreenWindow(inst, display));
    ASSERT_TRUE(k.WaitUntil([&] { return Contains(inst.DayFiles(), c.loggedBeforeSignal); }))
        << inst.DayFiles() << k.Stderr();
    k.Signal(c.signal);
    EXPECT_EQ(k.Wait(), 0) << k.Stderr();
    EXPECT_EQ(ReadBytes(inst.SettingsFile()), c.settingsAfter);
    EXPECT_TRUE(Contains(inst.DayFiles(), ": Quit Kavreno/")) << inst.DayFiles();
    // The window ran, not the headless runner.
    EXPECT_FALSE(Contains(k.Stdout(), "Listening on port")) << k.Stdout();
    EXPECT_FALSE(Contains(k.Stderr(), "running headless")) << k.Stderr();
  }
}

// The day files cannot be written (log is a file), so an error box is open
// when the signal comes; with the server started on a known port.
TEST(WindowProcess, StopSignalClosesAnOpenErrorBox) {
  const int display = UnusedDisplayNumber();
  Installation inst;
  std::ofstream(inst.bin / "log") << "a file where the folder should be";
  const sockaddr_in addr = FreeLoopbackAddress();
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::ofstream(inst.SettingsFile()) << "[httpd]\nPORT=" << port << "\nSTART=1\n";

  KavrenoProcess k(inst.exe, inst.work, {}, OffscreenWindow(inst, display));
  // The server starts half a second after the box went up.
  auto serverAnswers = [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return connected;
  };
  ASSERT_TRUE(k.WaitUntil(serverAnswers)) << k.Stderr();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(20s), 0) << k.Stderr();
  EXPECT_EQ(ReadBytes(inst.SettingsFile()), "[httpd]\nPORT=" + port + "\nSTART=1\nMEMO=\n");
  EXPECT_FALSE(serverAnswers());
}

// Nobody may be there to answer an error box: after a signal a settings file
// that cannot be written is reported on standard error, with exit code 1.
TEST(WindowProcess, StopSignalReportsUnwrittenSettingsOnStandardError) {
  const int display = UnusedDisplayNumber();
  Installation inst;
  KavrenoProcess k(inst.exe, inst.work, {"--port", "0"}, OffscreenWindow(inst, display));
  ASSERT_TRUE(k.WaitUntil([&] { return Contains(inst.DayFiles(), ": DB Version "); }))
      << k.Stderr();
  std::filesystem::create_directory(inst.SettingsFile());  // a folder where the file goes
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(20s), 1) << k.Stderr();
  EXPECT_TRUE(Contains(k.Stderr(), "kavreno: ")) << k.Stderr();
  EXPECT_TRUE(Contains(k.Stderr(), "kavreno.ini")) << k.Stderr();
  EXPECT_TRUE(Contains(inst.DayFiles(), ": Quit Kavreno/")) << inst.DayFiles();
}

TEST(WindowProcess, UnreachableDisplayRunsHeadless) {
  const int display = UnusedDisplayNumber();
  const std::string number = std::to_string(display);
  const std::string name = ":" + number;
  Installation inst;
  KavrenoProcess k(
      inst.exe, inst.work, {"--port", "0"},
      {{"DISPLAY", name}, {"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  EXPECT_TRUE(Contains(k.Stderr(),
                       "kavreno: cannot connect to the X display '" + name + "'; running headless"))
      << k.Stderr();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_TRUE(Contains(inst.DayFiles(), ": Quit Kavreno/")) << inst.DayFiles();
  EXPECT_EQ(ReadBytes(inst.SettingsFile()), "[httpd]\nPORT=0\nSTART=1\nMEMO=\n");
}

}  // namespace
}  // namespace kavreno
