// The control window, driven through its controls on the offscreen platform
// in a fresh temporary folder: its settings file, database and day files lie
// there. The error box and the browser are replaced by recorders.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "host/MainForm.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ReadBytes;

// One QApplication for the executable, on the offscreen platform. Qt's
// runtime folder goes to a temporary folder rather than /tmp/runtime-<user>.
class QtEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test; the environment variables must be set before the QApplication is
  // built, because Qt reads them then.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FRuntimeDir = std::make_unique<test::TempDir>();
    // Qt expects its runtime folder to be reachable by its owner only.
    std::filesystem::permissions(FRuntimeDir->Path(), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", FRuntimeDir->Path().c_str(), 1);
    // QApplication keeps references to argc and argv, so both live as members for as long as FApp.
    FApp = std::make_unique<QApplication>(FArgc, FArgv);
  }
  void TearDown() override {
    // The application goes before the runtime folder it uses is removed.
    FApp.reset();
    FRuntimeDir.reset();
  }

 private:
  std::unique_ptr<test::TempDir> FRuntimeDir;
  // A writable array, since argv holds char* rather than const char*.
  char FName[16] = "MainFormTest";
  char* FArgv[2] = {FName, nullptr};
  int FArgc = 1;
  std::unique_ptr<QApplication> FApp;
};
// Registered during static initialisation; gtest owns the environment and runs SetUp before the
// first test.
[[maybe_unused]] ::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop for ms milliseconds. A real loop, so the application
// falls idle between events as it does for the operator.
void RunEventLoop(int ms) {
  QEventLoop loop;
  // The timer belongs to the loop, so it cannot fire after the loop is gone.
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Polls done, running the event loop for 20 ms between tries, and gives up once more than ms
// milliseconds have passed.
bool WaitUntil(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    RunEventLoop(20);
  }
  return true;
}

// A listening socket on a free port, held until the object goes.
class TakenPort {
 public:
  // The zeroed address has port 0, so bind lets the kernel choose a free port, which getsockname
  // then reads back.
  TakenPort() : FSocket(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(FSocket, 1) != 0)
      ADD_FAILURE() << "cannot listen";
    socklen_t len = sizeof addr;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port.
  ~TakenPort() { close(FSocket); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::string Port() const { return std::to_string(FPort); }

 private:
  int FSocket;
  uint16_t FPort = 0;
};

// A port that was free a moment ago.
std::string FreePort() {
  // The temporary closes its socket at the end of this statement, so the port is free again but
  // could be taken before a test uses it.
  return TakenPort().Port();
}

using Strings = std::vector<std::string>;

// A window on a fresh folder, with the error box and the browser recorded.
struct Window {
  test::TempDir dir;
  std::unique_ptr<TMainForm> form;
  QStringList errors;
  QList<QUrl> urls;

  // Must be written before Open, because the form reads its settings when it is built.
  void Settings(const std::string& text) { std::ofstream(dir.Path() / "kavreno.ini") << text; }
  std::filesystem::path Database() const { return dir.Path() / "data" / "Kavreno.db"; }

  // The hooks replace the modal error box and the browser, so no test blocks; their messages and
  // URLs pile up in errors and urls.
  TMainForm& Open() {
    TServerControlOptions o;
    o.basePath = dir.Path();
    o.settingsPath = dir.Path() / "kavreno.ini";
    o.storeOptions.path = Database().string();
    form = std::make_unique<TMainForm>(o);
    form->ShowErrorBox = [this](const QString& message) { errors << message; };
    form->OpenUrl = [this](const QUrl& url) { urls << url; };
    form->show();
    return *form;
  }

  // The messages of the host lines in the list ("...: Start Kavreno/0.7" ->
  // "Start").
  Strings Messages() const {
    Strings out;
    for (int i = 0; i < form->ListBoxLog->count(); ++i) {
      std::string line = form->ListBoxLog->item(i)->text().toStdString();
      size_t stat = line.find(" Stat ");
      if (stat == std::string::npos) continue;
      size_t colon = line.find(": ", stat);
      size_t blank = line.rfind(' ');
      out.push_back(line.substr(colon + 2, blank - colon - 2));
    }
    return out;
  }
  bool Logged(const std::string& message) const {
    Strings m = Messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  // Waits until the schema check has run and its lines are in the list.
  void WaitForTheCheck() {
    // On failure the count of host lines seen so far is printed.
    ASSERT_TRUE(WaitUntil([this] { return Logged("DB Version 0.7.1"); })) << Messages().size();
  }
  void TypePort(const std::string& text) {
    form->EditPort->clear();
    // Keystrokes go through the edit as an operator's would, so the form's handlers for the edit
    // run.
    QTest::keyClicks(form->EditPort, QString::fromStdString(text));
  }
  void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    // The short loop lets work queued by the click finish before the test looks.
    RunEventLoop(20);
  }
  // Which of port edit, start, stop, registry and browser are enabled.
  std::string Enabled() const {
    std::string s;
    s += form->EditPort->isEnabled() ? 'P' : '-';
    s += form->ButtonStart->isEnabled() ? 'S' : '-';
    s += form->ButtonStop->isEnabled() ? 'T' : '-';
    s += form->ButtonRegistryBrowser->isEnabled() ? 'R' : '-';
    s += form->ButtonUserBrowser->isEnabled() ? 'B' : '-';
    return s;
  }
  void AddLines(int from, int to) {
    for (int i = from; i <= to; ++i)
      form->Control().ActivityLog().AddLog("line " + std::to_string(i));
  }
  std::string LastItem() const {
    int n = form->ListBoxLog->count();
    return n ? form->ListBoxLog->item(n - 1)->text().toStdString() : "";
  }
  std::string SelectedItem() const {
    QList<QListWidgetItem*> s = form->ListBoxLog->selectedItems();
    return s.isEmpty() ? "" : s.first()->text().toStdString();
  }
};

TEST(MainForm, FirstStartInAnEmptyFolder) {
  Window w;
  TMainForm& f = w.Open();
  // The caption is rebuilt from the version the form reads, not written out as text.
  EXPECT_EQ(f.windowTitle().toStdString(), CaptionText(ReadVersion()));
  EXPECT_EQ(f.EditPort->text(), "8080");
  EXPECT_FALSE(f.MemoAddresses->toPlainText().isEmpty());

  w.WaitForTheCheck();
  EXPECT_EQ(w.Messages(), (Strings{"DB Create", "DB Version 0.7.1"}));
  EXPECT_TRUE(std::filesystem::exists(w.Database()));
  EXPECT_FALSE(f.Control().Active());
  EXPECT_EQ(w.Enabled(), "PS---");
  // The settings file is first written when the window closes.
  EXPECT_FALSE(std::filesystem::exists(w.dir.Path() / "kavreno.ini"));

  f.close();
  EXPECT_EQ(ReadBytes(w.dir.Path() / "kavreno.ini"), "[httpd]\nPORT=8080\nSTART=0\nMEMO=\n");
  EXPECT_EQ(w.Messages().back(), "Quit");
  std::string dayFiles;
  // Reads every file under log, whatever it is called, so the test need not know today's file
  // name.
  for (auto& e : std::filesystem::directory_iterator(w.dir.Path() / "log"))
    dayFiles += ReadBytes(e.path());
  EXPECT_NE(dayFiles.find(": Quit "), std::string::npos) << dayFiles;
  EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join("; ").toStdString();
}

TEST(MainForm, ServerLeftRunningStartsHalfASecondAfterOpeningOnceTheCheckPassed) {
  Window w;
  // Port 0 lets the system pick any free port.
  w.Settings("[httpd]\nPORT=0\nSTART=1\nMEMO=受付\n");
  QElapsedTimer sinceOpening;
  sinceOpening.start();
  TMainForm& f = w.Open();
  EXPECT_EQ(f.EditMemo->text(), "受付");
  // 200 ms after opening, the delayed start has not happened yet.
  RunEventLoop(200);
  EXPECT_FALSE(f.Control().Active());

  ASSERT_TRUE(WaitUntil([&] { return f.Control().Active(); }));
  // 450 rather than 500 leaves room for timer slack.
  EXPECT_GE(sinceOpening.elapsed(), 450);
  ASSERT_TRUE(WaitUntil([&] { return w.Logged("Start"); }));
  EXPECT_EQ(w.Messages(), (Strings{"DB Create", "DB Version 0.7.1", "Start"}));
  RunEventLoop(20);
  EXPECT_EQ(w.Enabled(), "--TRB");

  f.close();
  // Closing stops the server but saves START=1, because it was running at close.
  EXPECT_FALSE(f.Control().Active());
  EXPECT_EQ(ReadBytes(w.dir.Path() / "kavreno.ini"), "[httpd]\nPORT=0\nSTART=1\nMEMO=受付\n");
  EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join("; ").toStdString();
}

TEST(MainForm, FailedSchemaCheckKeepsTheServerStopped) {
  Window w;
  w.Settings("[httpd]\nPORT=0\nSTART=1\n");
  std::filesystem::create_directories(w.Database().parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(w.Database().c_str(), &db), SQLITE_OK);
  // The recorded version differs from 0.7.1, so the check at opening reports an error.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA user_version=72; CREATE TABLE Config(item TEXT, value TEXT);"
                         "INSERT INTO Config VALUES('DB Version','72');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  TMainForm& f = w.Open();
  ASSERT_TRUE(WaitUntil([&] { return w.Logged("DB Check Error!!"); })) << w.Messages().size();
  // Long enough for the delayed start to show if it were going to happen.
  RunEventLoop(300);
  EXPECT_FALSE(f.Control().Active());
  EXPECT_FALSE(w.Logged("Start"));
  EXPECT_EQ(w.Enabled(), "PS---");  // the operator still can start it
}

TEST(MainForm, StartAndStopChangeWhichControlsAreEnabled) {
  Window w;
  TMainForm& f = w.Open();
  w.WaitForTheCheck();
  const std::string port = FreePort();
  w.TypePort(port);
  // The button is disabled, so the click neither starts the server nor records a URL.
  w.Click(f.ButtonUserBrowser);  // disabled while stopped
  EXPECT_FALSE(f.Control().Active());

  w.Click(f.ButtonStart);
  ASSERT_TRUE(f.Control().Active()) << w.errors.join("; ").toStdString();
  EXPECT_EQ(f.Control().BoundPort(), std::stoi(port));
  EXPECT_EQ(w.Enabled(), "--TRB");

  w.Click(f.ButtonUserBrowser);
  w.Click(f.ButtonRegistryBrowser);
  const QString root = QString::fromStdString("http://127.0.0.1:" + port + "/");
  EXPECT_EQ(w.urls, (QList<QUrl>{QUrl(root), QUrl(root + "registry/")}));

  w.Click(f.ButtonStop);
  EXPECT_FALSE(f.Control().Active());
  EXPECT_EQ(w.Enabled(), "PS---");

  // A browser button starts a stopped server before it opens the page.
  f.ButtonRegistryBrowserClick();
  EXPECT_TRUE(f.Control().Active());
  EXPECT_EQ(w.urls.size(), 3);

  f.close();
  EXPECT_EQ(w.Messages(),
            (Strings{"DB Create", "DB Version 0.7.1", "Start", "End", "Start", "Quit"}));
  EXPECT_FALSE(f.Control().Active());
  // START=1 because the server was running when the window closed.
  EXPECT_NE(ReadBytes(w.dir.Path() / "kavreno.ini").find("START=1\n"), std::string::npos);
  EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join("; ").toStdString();
}

TEST(MainForm, StartThatCannotHappenShowsTheErrorBoxAndLogsNoStart) {
  // Held for the whole test, so the second case finds its port in use.
  TakenPort taken;
  struct Case {
    std::string port;
    std::string inMessage;
  };
  const Case cases[] = {
      {"80a", "'80a' is not a valid integer value"},
      {taken.Port(), taken.Port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Window w;
    TMainForm& f = w.Open();
    w.WaitForTheCheck();
    w.TypePort(c.port);
    w.Click(f.ButtonStart);
    ASSERT_EQ(w.errors.size(), 1);
    EXPECT_NE(w.errors[0].toStdString().find(c.inMessage), std::string::npos)
        << w.errors[0].toStdString();
    EXPECT_FALSE(f.Control().Active());
    EXPECT_EQ(w.Enabled(), "PS---");
    // Gives a delayed start time to log itself if the failure had not stopped it.
    RunEventLoop(200);
    EXPECT_FALSE(w.Logged("Start"));
  }

  // The immediate start meets the same port text.
  Window w;
  w.Settings("[httpd]\nPORT=80a\nSTART=1\n");
  TMainForm& f = w.Open();
  // The error box comes from the start that the settings ask for, without any click.
  ASSERT_TRUE(WaitUntil([&] { return !w.errors.isEmpty(); }));
  EXPECT_NE(w.errors[0].toStdString().find("'80a'"), std::string::npos);
  EXPECT_FALSE(f.Control().Active());
}

TEST(MainForm, LogListKeepsLogViewPlusOneLines) {
  Window w;
  TMainForm& f = w.Open();
  w.WaitForTheCheck();
  w.AddLines(1, 300);
  ASSERT_TRUE(WaitUntil([&] { return w.LastItem() == "line 300"; }));
  EXPECT_EQ(f.ListBoxLog->count(), 257);
  EXPECT_EQ(f.ListBoxLog->item(0)->text(), "line 44");
  EXPECT_EQ(w.SelectedItem(), "line 300");  // it follows its end
}

TEST(MainForm, SelectedLineInTheMiddleStaysPutWhileLinesArrive) {
  Window w;
  // A LogView of 20 lets the list hold 21 lines, as the count below shows.
  w.Settings("[httpd]\nLogView=20\n");
  TMainForm& f = w.Open();
  w.WaitForTheCheck();
  w.AddLines(1, 15);
  ASSERT_TRUE(WaitUntil([&] { return w.LastItem() == "line 15"; }));

  // value(0) gives nullptr when no item matches.
  QListWidgetItem* line7 = f.ListBoxLog->findItems("line 7", Qt::MatchExactly).value(0);
  ASSERT_NE(line7, nullptr);
  // The item is scrolled into view first so that the click lands on it.
  f.ListBoxLog->scrollToItem(line7);
  QTest::mouseClick(f.ListBoxLog->viewport(), Qt::LeftButton, {},
                    f.ListBoxLog->visualItemRect(line7).center());
  ASSERT_EQ(w.SelectedItem(), "line 7");

  // Lines arrive and the oldest leave the full list; the selection stays on
  // its line.
  w.AddLines(16, 25);
  ASSERT_TRUE(WaitUntil([&] { return w.LastItem() == "line 25"; }));
  EXPECT_EQ(f.ListBoxLog->count(), 21);
  EXPECT_EQ(w.SelectedItem(), "line 7");

  // Selecting the last line makes the list follow its end again.
  QListWidgetItem* last = f.ListBoxLog->item(f.ListBoxLog->count() - 1);
  f.ListBoxLog->scrollToItem(last);
  QTest::mouseClick(f.ListBoxLog->viewport(), Qt::LeftButton, {},
                    f.ListBoxLog->visualItemRect(last).center());
  w.AddLines(26, 27);
  ASSERT_TRUE(WaitUntil([&] { return w.LastItem() == "line 27"; }));
  EXPECT_EQ(w.SelectedItem(), "line 27");

  // A selected first line leaves the full list with the next line: the
  // selection goes with it, and the list follows its end again.
  QListWidgetItem* first = f.ListBoxLog->item(0);
  f.ListBoxLog->scrollToItem(first);
  QTest::mouseClick(f.ListBoxLog->viewport(), Qt::LeftButton, {},
                    f.ListBoxLog->visualItemRect(first).center());
  // The text is read now because the item leaves the list with the next lines.
  ASSERT_EQ(w.SelectedItem(), first->text().toStdString());
  w.AddLines(28, 29);
  ASSERT_TRUE(WaitUntil([&] { return w.LastItem() == "line 29"; }));
  EXPECT_EQ(w.SelectedItem(), "line 29");
}

TEST(MainForm, DayFilesThatCannotBeWrittenShowTheErrorBoxAndTheListStillWorks) {
  Window w;
  // A file named log keeps the day-file folder from being created.
  std::ofstream(w.dir.Path() / "log") << "a file where the folder should be";
  TMainForm& f = w.Open();
  ASSERT_TRUE(WaitUntil([&] { return !w.errors.isEmpty(); }));
  EXPECT_NE(w.errors[0].toStdString().find("log"), std::string::npos) << w.errors[0].toStdString();
  w.WaitForTheCheck();
  f.close();
  EXPECT_EQ(w.Messages().back(), "Quit");
  // Only one error box, although lines went on being logged after the failure.
  EXPECT_EQ(w.errors.size(), 1);
}

}  // namespace
}  // namespace kavreno
