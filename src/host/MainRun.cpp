#include "host/MainRun.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "host/MainForm.h"

namespace kavreno {

// ---- finding the X display ---------------------------------------------------

namespace {

constexpr int kXTcpPort = 6000;
constexpr int kConnectTimeoutMs = 3000;

class TSocket {
 public:
  explicit TSocket(int family)
      : FFd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~TSocket() {
    if (FFd >= 0) close(FFd);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  // Connects, waiting at most kConnectTimeoutMs for the other side.
  bool Connect(const sockaddr* addr, socklen_t length) const {
    if (FFd < 0) return false;
    if (connect(FFd, addr, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{FFd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    return poll(&p, 1, kConnectTimeoutMs) == 1 &&
           getsockopt(FFd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }

 private:
  int FFd;
};

bool ConnectsToUnixSocket(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte and has no terminating one.
  const size_t start = abstract ? 1 : 0;
  if (start + path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + start, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size() +
                                             (abstract ? 0 : 1));
  return TSocket(AF_UNIX).Connect(reinterpret_cast<const sockaddr*>(&addr), length);
}

bool ConnectsOverTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (TSocket(a->ai_family).Connect(a->ai_addr, a->ai_addrlen)) return true;
  return false;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

bool CanConnectToXDisplay(std::string_view display) {
  // [host]:number[.screen]; the host may itself hold colons (an IPv6 address).
  const size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(display.substr(0, colon));
  std::string_view number = display.substr(colon + 1);
  if (const size_t dot = number.find('.'); dot != std::string_view::npos) {
    if (!AllDigits(number.substr(dot + 1))) return false;
    number = number.substr(0, dot);
  }
  if (!AllDigits(number) || number.size() > 5) return false;
  const int n = std::stoi(std::string(number));
  if (kXTcpPort + n > 65535) return false;

  if (!host.empty() && host != "unix") return ConnectsOverTCP(host, kXTcpPort + n);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  if (ConnectsToUnixSocket(path, true) || ConnectsToUnixSocket(path, false)) return true;
  // Xlib and xcb fall back to TCP on localhost for ":N", not for "unix:N".
  return host.empty() && ConnectsOverTCP("localhost", kXTcpPort + n);
}

bool HasDisplay(std::ostream& err) {
  if (NonEmptyEnv("QT_QPA_PLATFORM") || NonEmptyEnv("WAYLAND_DISPLAY")) return true;
  const char* display = NonEmptyEnv("DISPLAY");
  if (!display) return false;
  if (CanConnectToXDisplay(display)) return true;
  err << "kavreno: cannot connect to the X display '" << display << "'; running headless"
      << std::endl;
  return false;
}

// ---- SIGINT and SIGTERM -------------------------------------------------------

namespace {

// The write end of the stop pipe: the one thing the signal handler may
// reach, so it lives outside any object. -1 while no pipe exists.
volatile std::sig_atomic_t gStopPipeWriteFd = -1;

extern "C" void OnStopSignal(int signalNumber) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signalNumber);
  // A full pipe already holds a stop request; the byte may be dropped.
  [[maybe_unused]] const ssize_t written = write(gStopPipeWriteFd, &byte, 1);
  errno = savedErrno;
}

// The self-pipe: SIGINT and SIGTERM write a byte into it, and the event loop
// watches its read end. Installed before the QApplication and any thread, so
// a signal that comes during start-up waits in the pipe. One at a time; the
// previous handlers come back when it goes.
class TStopSignals {
 public:
  TStopSignals() {
    if (pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
    gStopPipeWriteFd = FPipe[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &FOldInt);
    sigaction(SIGTERM, &action, &FOldTerm);
  }
  ~TStopSignals() {
    sigaction(SIGINT, &FOldInt, nullptr);
    sigaction(SIGTERM, &FOldTerm, nullptr);
    gStopPipeWriteFd = -1;
    close(FPipe[0]);
    close(FPipe[1]);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  int ReadFd() const { return FPipe[0]; }
  void Drain() const {
    char bytes[64];
    while (read(FPipe[0], bytes, sizeof bytes) > 0) {
    }
  }

 private:
  int FPipe[2] = {-1, -1};
  struct sigaction FOldInt {};
  struct sigaction FOldTerm {};
};

}  // namespace

// ---- the window's run ----------------------------------------------------------

int RunWindow(int& argc, char** argv, const TCommandLine& commandLine,
              const std::filesystem::path& exePath) {
  TStopSignals stopSignals;
  QApplication app(argc, argv);
  // The application title. No display name is set: the xcb platform would
  // append it to every window title ("Kavreno ver.x.y.z — Kavreno"), and
  // applicationDisplayName() falls back to this name for the error boxes.
  QApplication::setApplicationName(QStringLiteral("Kavreno"));
  // Declared before the window, whose ShowErrorBox uses them until it goes.
  bool unattended = false;
  bool problemReported = false;
  std::unique_ptr<TMainForm> form;
  QSocketNotifier stopNotifier(stopSignals.ReadFd(), QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
    stopNotifier.setEnabled(false);
    stopSignals.Drain();
    unattended = true;
    if (form) form->close();
    // Also ends the loop of an error box still open, which would otherwise
    // wait for an answer.
    QCoreApplication::exit(form ? 0 : 1);
  });
  try {
    form = std::make_unique<TMainForm>(ServerControlOptionsFor(exePath, commandLine));
  } catch (const std::exception& e) {
    std::cerr << "kavreno: " << e.what() << std::endl;
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                          QString::fromStdString(e.what()));
    return 1;
  }
  form->ShowErrorBox = [box = std::move(form->ShowErrorBox), &unattended,
                        &problemReported](const QString& message) {
    if (!unattended) return box(message);
    std::cerr << "kavreno: " << message.toStdString() << std::endl;
    problemReported = true;
  };
  if (commandLine.port) form->EditPort->setText(QString::fromStdString(*commandLine.port));

  form->show();
  const int code = QApplication::exec();
  return problemReported ? 1 : code;
}

}  // namespace kavreno
