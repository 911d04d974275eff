#pragma once
// The real kavreno executable run as a child process in a fresh folder, for
// tests of the whole program: a copy of the binary in bin/ (so its settings
// file and log/ land there) and a working folder work/ (which gets
// data/Kavreno.db).
//
//   test::Installation inst;
//   test::KavrenoProcess k(inst.exe, inst.work, {"--headless", "--port", "0"});
//   ASSERT_TRUE(k.WaitForOutput("Listening on port "));
//   k.Signal(SIGTERM);
//   EXPECT_EQ(k.Wait(), 0);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempDir.h"

namespace kavreno::test {

// The binary under test: KAVRENO_BIN, else "kavreno" beside the test.
std::filesystem::path KavrenoBinary();

// A fresh folder with a copy of the binary in bin/ and an empty work/.
struct Installation {
  TempDir dir;
  std::filesystem::path bin = dir.Path() / "bin";
  std::filesystem::path work = dir.Path() / "work";
  std::filesystem::path exe = bin / "kavreno";

  Installation();
  // The settings file beside the copy.
  std::filesystem::path SettingsFile() const { return bin / "kavreno.ini"; }
  // The contents of every day file in bin/log, "" when there are none.
  std::string DayFiles() const;
};

// Changes to the test's own environment for the child: a value sets the
// variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// One kavreno process with its standard output and error read through pipes.
// The destructor kills it if it still runs, so no process outlives a test.
// Not thread-safe.
class KavrenoProcess {
 public:
  KavrenoProcess(const std::filesystem::path& exe, const std::filesystem::path& workDir,
                 std::vector<std::string> args, const EnvironmentChanges& environment = {});
  ~KavrenoProcess();
  KavrenoProcess(const KavrenoProcess&) = delete;
  KavrenoProcess& operator=(const KavrenoProcess&) = delete;

  // Reads standard output and error until done() holds; false after the
  // time-out or when the process ended first.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // WaitUntil standard output holds text.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Waits for the exit and returns its code (-1 when killed by a signal,
  // -2 after the time-out); reads the rest of both outputs.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  void Signal(int sig);
  const std::string& Stdout() const { return FStdout; }
  const std::string& Stderr() const { return FStderr; }

  // The port from "Listening on port N", 0 when not printed.
  uint16_t ListeningPort() const;
  // The child's process id (its /proc entry).
  pid_t Pid() const { return FPid; }

 private:
  // Reads what both outputs have within timeout; false when neither had any.
  bool ReadOutputs(std::chrono::milliseconds timeout);
  bool Exited();

  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  std::optional<int> FExit;
  std::string FStdout, FStderr;
};

}  // namespace kavreno::test
