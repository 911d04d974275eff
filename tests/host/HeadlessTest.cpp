// The real kavreno executable, run headless in a fresh folder: a copy of the
// binary in bin/ (so its settings file and log/ land there) and a working
// folder work/ (which gets data/Kavreno.db).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/HttpClient.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;

std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path KavrenoBinary() {
  if (const char* bin = std::getenv("KAVRENO_BIN")) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavreno";
}

// One kavreno process with its standard output and error read through pipes.
// The destructor kills it if it still runs, so no process outlives a test.
class Kavreno {
 public:
  Kavreno(const std::filesystem::path& exe, const std::filesystem::path& workDir,
          std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork");
    if (FPid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(workDir.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
  }
  ~Kavreno() {
    if (!FExit) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
    close(FErr);
  }

  // Reads standard output until it holds text; false after the time-out or
  // when the process closed its output first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (FStdout.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadInto(FOut, FStdout, left)) return false;
    }
    return true;
  }

  // Waits for the exit and returns its code (-1 when killed by a signal,
  // -2 after the time-out); reads the rest of both outputs.
  int Wait(std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      bool got = ReadInto(FOut, FStdout, 100ms);
      while (ReadInto(FErr, FStderr, 0ms)) {
      }
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (ReadInto(FOut, FStdout, 0ms)) {
        }
        while (ReadInto(FErr, FStderr, 0ms)) {
        }
        return *FExit;
      }
      if (!got) usleep(10'000);
    }
    return -2;
  }

  void Signal(int sig) { kill(FPid, sig); }
  const std::string& Stdout() const { return FStdout; }
  const std::string& Stderr() const { return FStderr; }

  // The port from "Listening on port N", 0 when not printed.
  uint16_t ListeningPort() const {
    size_t at = FStdout.find("Listening on port ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(&FStdout[at + 18]));
  }

 private:
  // Appends what is there within timeout; false at end of file or time-out.
  static bool ReadInto(int fd, std::string& to, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    to.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  std::optional<int> FExit;
  std::string FStdout, FStderr;
};

// A fresh folder with a copy of the binary in bin/ and an empty work/.
struct Installation {
  test::TempDir dir;
  std::filesystem::path bin = dir.Path() / "bin";
  std::filesystem::path work = dir.Path() / "work";
  std::filesystem::path exe = bin / "kavreno";

  Installation() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(KavrenoBinary(), exe);
  }
  std::string DayFiles() const {
    std::string text;
    if (std::filesystem::exists(bin / "log"))
      for (auto& e : std::filesystem::directory_iterator(bin / "log")) text += ReadBytes(e.path());
    return text;
  }
};

TEST(Headless, RunsInAFreshFolderAndShutsDownOnSIGTERM) {
  Installation inst;
  Kavreno k(inst.exe, inst.work, {"--headless", "--port", "0"});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  EXPECT_TRUE(std::filesystem::exists(inst.work / "data" / "Kavreno.db"));
  for (const char* message : {": DB Create ", ": DB Version 0.7.1 ", ": Start Kavreno/"})
    EXPECT_NE(k.Stdout().find(message), std::string::npos) << message << "\n" << k.Stdout();
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "kavreno.ini"));  // not created at start

  auto r = test::Request(k.ListeningPort(), "GET", "/v0/configuration?items=reservation",
                         {{"Accept", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The connection log reaches standard output through the flush thread.
  EXPECT_TRUE(k.WaitForOutput("GET /v0/configuration?items=reservation HTTP/1.1", 10s))
      << k.Stdout();

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_EQ(ReadBytes(inst.bin / "kavreno.ini"), "[httpd]\nPORT=0\nSTART=1\nMEMO=\n");
  std::string dayFiles = inst.DayFiles();
  EXPECT_NE(dayFiles.find(": Quit Kavreno/"), std::string::npos) << dayFiles;
  EXPECT_NE(dayFiles.find("受信  "), std::string::npos) << dayFiles;
  EXPECT_NE(dayFiles.find("\r\n"), std::string::npos);
  EXPECT_NE(k.Stdout().find(": Quit Kavreno/"), std::string::npos) << k.Stdout();
}

TEST(Headless, PortOptionOverridesTheSettingsAndIsWrittenBack) {
  Installation inst;
  std::ofstream(inst.bin / "kavreno.ini")
      << "; kept\n[httpd]\nPORT=not a port\nSTART=0\nMEMO=受付\nLogFileLiveDays=0\n[mine]\nx=1\n";
  Kavreno k(inst.exe, inst.work, {"--port=0", "--headless"});
  ASSERT_TRUE(k.WaitForOutput("Listening on port ")) << k.Stdout() << k.Stderr();
  k.Signal(SIGINT);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_EQ(ReadBytes(inst.bin / "kavreno.ini"),
            "; kept\n[httpd]\nPORT=0\nSTART=1\nMEMO=受付\nLogFileLiveDays=0\n[mine]\nx=1\n");
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "log"));  // day files switched off
}

TEST(Headless, FailuresAtStartExitWithCode1AndSayWhy) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);

  struct Case {
    const char* name;
    std::string port;
    bool unknownSchema;
    const char* onStderr;
  };
  const Case cases[] = {
      {"schema check fails", "0", true, "schema check failed"},
      {"port in use", std::to_string(ntohs(addr.sin_port)), false, "cannot start the server"},
  };
  for (const Case& c : cases) {
    Installation inst;
    if (c.unknownSchema) {
      std::filesystem::create_directories(inst.work / "data");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((inst.work / "data" / "Kavreno.db").c_str(), &db), SQLITE_OK);
      sqlite3_exec(db,
                   "PRAGMA user_version=56; CREATE TABLE Config(item TEXT, value TEXT);"
                   "INSERT INTO Config VALUES('DB Version','55');",
                   nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    Kavreno k(inst.exe, inst.work, {"--headless", "--port", c.port});
    EXPECT_EQ(k.Wait(), 1) << c.name << "\n" << k.Stdout() << k.Stderr();
    EXPECT_NE(k.Stderr().find(c.onStderr), std::string::npos) << c.name << ": " << k.Stderr();
    EXPECT_EQ(k.Stdout().find(": Start "), std::string::npos) << c.name;
    if (c.unknownSchema) {
      EXPECT_NE(k.Stdout().find(": DB Version 55 is Unknown. "), std::string::npos) << k.Stdout();
    }
  }
  close(taken);
}

TEST(Headless, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<const char*> mentions;  // on stdout for 0, on stderr otherwise
  };
  const Case cases[] = {
      {{"--help"},
       0,
       {"--headless", "--port N", "data/Kavreno.db", "kavreno.ini", "log/", "public/"}},
      {{"--headless", "--verbose"}, 2, {"unknown option '--verbose'", "--help"}},
      {{"--port"}, 2, {"--port"}},
      {{"--port", "80a"}, 2, {"'80a'"}},
      {{"--port=65536"}, 2, {"'65536'"}},
  };
  Installation inst;
  for (const Case& c : cases) {
    Kavreno k(inst.exe, inst.work, c.args);
    EXPECT_EQ(k.Wait(), c.exitCode) << c.args[0];
    const std::string& text = c.exitCode == 0 ? k.Stdout() : k.Stderr();
    for (const char* m : c.mentions)
      EXPECT_NE(text.find(m), std::string::npos) << m << "\n" << text;
  }
  // None of them ran the server.
  EXPECT_FALSE(std::filesystem::exists(inst.work / "data"));
  EXPECT_FALSE(std::filesystem::exists(inst.bin / "kavreno.ini"));
}

}  // namespace
}  // namespace kavreno
