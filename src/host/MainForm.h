#pragma once
// TMainForm: the control window. It shows the machine's IP addresses, takes
// the port and a free memo, starts and stops the HTTP server, opens the front
// ends in the default browser and shows the activity log. Everything it does
// apart from drawing itself is TServerControl's; the window adds the timers,
// the idle handler that enables the controls, and the error box.
//
// Lives on the GUI thread and is used only there; a QApplication must exist.

#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/Headless.h"
#include "host/ServerControl.h"

class QCloseEvent;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kavreno {

// The options of a window for the executable at exePath: base path its
// folder, settings file its path with extension ".ini", the database
// data/Kavreno.db in the working directory.
TServerControlOptions ServerControlOptionsFor(const std::filesystem::path& exePath);

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // FormCreate: caption with the version, the server control (settings, log,
  // day files, the HTTP server, stopped), the IP addresses, the port and memo
  // from the settings; starts the 100 ms log timer and the 500 ms one-shot
  // start timer. Throws std::runtime_error when the settings file exists but
  // cannot be read. Problems that do not stop the start (no day files) are
  // shown in the error box once the event loop runs.
  explicit TMainForm(TServerControlOptions options = ServerControlOptionsFor(ExecutablePath()),
                     QWidget* parent = nullptr);
  // Runs the shutdown order if closing the window has not yet run it.
  ~TMainForm() override;

  // The standard error box: shows message to the operator. Tests replace it.
  std::function<void(const QString& message)> ShowErrorBox;
  // Opens a URL in the default browser (QDesktopServices). Tests replace it.
  std::function<void(const QUrl& url)> OpenUrl;

  TServerControl& Control() { return *FControl; }

  // The controls, named as the operator knows them.
  QPlainTextEdit* MemoAddresses;
  QLineEdit* EditPort;
  QPushButton* ButtonStart;
  QPushButton* ButtonStop;
  QLineEdit* EditMemo;
  QPushButton* ButtonRegistryBrowser;
  QPushButton* ButtonUserBrowser;
  QPushButton* ButtonRegistryPassword;
  QListWidget* ListBoxLog;
  QTimer* TimerLogShow;
  QTimer* TimerStart;

  // Start the server on the port edit's text unless it runs; an invalid port
  // or a failed activation shows the error box and leaves it stopped.
  void ButtonStartClick();
  // Stops the server and logs "End".
  void ButtonStopClick();
  // Start the server if needed, then open http://127.0.0.1:<port edit>/ or
  // .../registry/ in the default browser.
  void ButtonUserBrowserClick();
  void ButtonRegistryBrowserClick();
  // Asks twice for the registry password (hidden entry) and stores its hash;
  // entries that differ change nothing. Two empty entries remove it.
  void ButtonRegistryPasswordClick();
  // Port edit and start button enabled exactly when the server is stopped;
  // stop and browser buttons exactly when it runs. Runs whenever the
  // application falls idle.
  void UpdateButtons();
  // The one-shot start timer: the schema check, then the immediate start when
  // it passed and START is set.
  void StartTimerFired();
  // The log timer: moves the queued lines into the list and the day file.
  void TimerLogShowTimer();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs fn; an exception it throws goes to the error box.
  template <class F>
  void Guarded(F&& fn);
  bool StartServer();
  void OpenBrowser(const char* pathPart);
  // The shutdown order; "" or the message of a failed settings write.
  std::string FormDestroy();

  std::unique_ptr<TServerControl> FControl;
  std::unique_ptr<TLogListSink> FListBoxLogSink;
};

}  // namespace kavreno
