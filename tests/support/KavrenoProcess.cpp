#include "support/KavrenoProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavreno::test {

using namespace std::chrono_literals;

std::filesystem::path KavrenoBinary() {
  if (const char* bin = std::getenv("KAVRENO_BIN")) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavreno";
}

Installation::Installation() {
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(KavrenoBinary(), exe);
}

std::string Installation::DayFiles() const {
  std::string text;
  std::error_code ec;
  if (std::filesystem::is_directory(bin / "log", ec))
    for (auto& e : std::filesystem::directory_iterator(bin / "log")) text += ReadBytes(e.path());
  return text;
}

namespace {

// The test's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

}  // namespace

KavrenoProcess::KavrenoProcess(const std::filesystem::path& exe,
                               const std::filesystem::path& workDir, std::vector<std::string> args,
                               const EnvironmentChanges& environment) {
  // Everything the child needs is built before fork: after it, the child
  // only calls what is safe there.
  std::vector<std::string> env = ChildEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork");
  if (FPid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(workDir.c_str()) != 0) _exit(127);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  FOut = out[0];
  FErr = err[0];
}

KavrenoProcess::~KavrenoProcess() {
  if (!FExit) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  close(FOut);
  close(FErr);
}

bool KavrenoProcess::ReadOutputs(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
  bool got = false;
  std::string* to[2] = {&FStdout, &FStderr};
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & POLLIN)) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      to[i]->append(buf, static_cast<size_t>(n));
      got = true;
    }
  }
  // Both closed (POLLHUP without data): wait out the time instead of spinning.
  if (!got && timeout.count() > 0) std::this_thread::sleep_for(std::min(timeout, 10ms));
  return got;
}

bool KavrenoProcess::Exited() {
  if (FExit) return true;
  int status = 0;
  if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
  FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (ReadOutputs(0ms)) {
  }
  return true;
}

bool KavrenoProcess::WaitUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (Exited()) return done();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ReadOutputs(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

bool KavrenoProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return FStdout.find(text) != std::string::npos; }, timeout);
}

int KavrenoProcess::Wait(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return Exited(); }, timeout) ? *FExit : -2;
}

void KavrenoProcess::Signal(int sig) {
  if (!FExit) kill(FPid, sig);
}

uint16_t KavrenoProcess::ListeningPort() const {
  size_t at = FStdout.find("Listening on port ");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(&FStdout[at + 18]));
}

}  // namespace kavreno::test
