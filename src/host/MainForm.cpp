#include "host/MainForm.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

namespace kavreno {

TServerControlOptions ServerControlOptionsFor(const std::filesystem::path& exePath) {
  TServerControlOptions options;
  options.basePath = exePath.parent_path();
  options.settingsPath = SettingsPathFor(exePath);
  return options;
}

namespace {

// The window's log list as the activity log sees it. The selection is the
// operator's: ItemIndex is the selected row, not merely the current one.
class TListBoxLog final : public TLogListSink {
 public:
  explicit TListBoxLog(QListWidget& list) : FList(list) {}

  int Count() const override { return FList.count(); }
  std::string Item(int index) const override {
    const QListWidgetItem* item = FList.item(index);
    return item ? item->text().toStdString() : std::string();
  }
  void Add(const std::string& line) override { FList.addItem(QString::fromStdString(line)); }
  // Removing a row above the selection moves the selection up with its line.
  // Removing the selected row leaves no selection: left alone, the view
  // would select the next row, and the list would stop following its end.
  void DeleteFirst() override {
    QListWidgetItem* first = FList.item(0);
    if (!first) return;
    if (first->isSelected()) FList.clearSelection();
    if (FList.currentItem() == first)
      FList.selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    delete FList.takeItem(0);
  }
  int ItemIndex() const override {
    const QList<QListWidgetItem*> selected = FList.selectedItems();
    return selected.isEmpty() ? -1 : FList.row(selected.first());
  }
  void SelectLast() override {
    FList.setCurrentRow(FList.count() - 1);
    FList.scrollToBottom();
  }
  void BeginUpdate() override { FList.setUpdatesEnabled(false); }
  void EndUpdate() override { FList.setUpdatesEnabled(true); }

 private:
  QListWidget& FList;
};

QString IPAddressLines(const std::string& text) {
  QString lines = QString::fromStdString(text);
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return lines;
}

}  // namespace

TMainForm::TMainForm(TServerControlOptions options, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QString::fromStdString(CaptionText(ReadVersion())));
  FControl = std::make_unique<TServerControl>(std::move(options));

  ShowErrorBox = [this](const QString& message) {
    QMessageBox::critical(this, QApplication::applicationDisplayName(), message);
  };
  OpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  // ---- the top panel -------------------------------------------------------
  auto* central = new QWidget(this);
  auto* panel = new QWidget(central);
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(8, 8, 8, 4);

  MemoAddresses = new QPlainTextEdit(panel);
  MemoAddresses->setReadOnly(true);
  MemoAddresses->setPlainText(IPAddressLines(FControl->IPAddressText()));
  MemoAddresses->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoAddresses->setFixedWidth(120);
  // As high as the two rows beside it, however many addresses it lists.
  MemoAddresses->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);

  EditPort = new QLineEdit(QString::fromStdString(FControl->PortText()), panel);
  ButtonStart = new QPushButton(QStringLiteral("▶ Start"), panel);
  ButtonStop = new QPushButton(QStringLiteral("■ Stop"), panel);
  EditMemo = new QLineEdit(QString::fromStdString(FControl->MemoText()), panel);
  ButtonRegistryBrowser = new QPushButton(QStringLiteral("⚒ Registry"), panel);
  ButtonUserBrowser = new QPushButton(QStringLiteral("🌐 Browser"), panel);
  ButtonRegistryPassword = new QPushButton(QStringLiteral("🔑 Password"), panel);

  auto* startStop = new QHBoxLayout;
  startStop->addWidget(ButtonStart);
  startStop->addWidget(ButtonStop);
  auto* browsers = new QHBoxLayout;
  browsers->addWidget(ButtonRegistryBrowser);
  browsers->addWidget(ButtonUserBrowser);
  browsers->addWidget(ButtonRegistryPassword);

  // Three columns: the addresses; the port with start and stop; the memo with
  // the browser buttons.
  grid->addWidget(new QLabel(QStringLiteral("IP address"), panel), 0, 0);
  grid->addWidget(MemoAddresses, 1, 0, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("Port No."), panel), 0, 1);
  grid->addWidget(EditPort, 1, 1);
  grid->addLayout(startStop, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("Memo"), panel), 0, 2);
  grid->addWidget(EditMemo, 1, 2);
  grid->addLayout(browsers, 2, 2);
  grid->setColumnStretch(2, 1);
  panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  // ---- the log list and the status bar ---------------------------------------
  ListBoxLog = new QListWidget(central);
  ListBoxLog->setSelectionMode(QAbstractItemView::SingleSelection);
  ListBoxLog->setUniformItemSizes(true);
  FListBoxLogSink = std::make_unique<TListBoxLog>(*ListBoxLog);

  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(panel);
  column->addWidget(ListBoxLog, 1);
  setCentralWidget(central);
  setStatusBar(new QStatusBar(this));
  resize(QSize(399, 279).expandedTo(minimumSizeHint()));

  // ---- wiring ----------------------------------------------------------------
  connect(EditPort, &QLineEdit::textChanged, this,
          [this](const QString& text) { FControl->SetPortText(text.toStdString()); });
  connect(EditMemo, &QLineEdit::textChanged, this,
          [this](const QString& text) { FControl->SetMemoText(text.toStdString()); });
  connect(ButtonStart, &QPushButton::clicked, this, &TMainForm::ButtonStartClick);
  connect(ButtonStop, &QPushButton::clicked, this, &TMainForm::ButtonStopClick);
  connect(ButtonUserBrowser, &QPushButton::clicked, this, &TMainForm::ButtonUserBrowserClick);
  connect(ButtonRegistryBrowser, &QPushButton::clicked, this,
          &TMainForm::ButtonRegistryBrowserClick);
  connect(ButtonRegistryPassword, &QPushButton::clicked, this,
          &TMainForm::ButtonRegistryPasswordClick);
  // The application falls idle when its event loop is about to wait.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TMainForm::UpdateButtons);
  UpdateButtons();

  TimerLogShow = new QTimer(this);
  TimerLogShow->setInterval(100);
  connect(TimerLogShow, &QTimer::timeout, this, &TMainForm::TimerLogShowTimer);
  TimerLogShow->start();

  TimerStart = new QTimer(this);
  TimerStart->setInterval(500);
  TimerStart->setSingleShot(true);
  connect(TimerStart, &QTimer::timeout, this, &TMainForm::StartTimerFired);
  TimerStart->start();

  if (!FControl->StartupProblems().empty()) {
    // Shown once the event loop runs, through whatever error box is set then.
    QTimer::singleShot(0, this, [this] {
      for (const std::string& problem : FControl->StartupProblems())
        ShowErrorBox(QString::fromStdString(problem));
    });
  }
}

TMainForm::~TMainForm() {
  FormDestroy();
}

template <class F>
void TMainForm::Guarded(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()));
  }
}

bool TMainForm::StartServer() {
  bool started = false;
  Guarded([this, &started] {
    FControl->Start();
    started = true;
  });
  return started;
}

void TMainForm::ButtonStartClick() {
  StartServer();
}

void TMainForm::ButtonStopClick() {
  Guarded([this] { FControl->Stop(); });
}

void TMainForm::OpenBrowser(const char* pathPart) {
  if (!StartServer()) return;
  OpenUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(EditPort->text(), pathPart)));
}

void TMainForm::ButtonUserBrowserClick() {
  OpenBrowser("");
}

void TMainForm::ButtonRegistryBrowserClick() {
  OpenBrowser("registry/");
}

void TMainForm::ButtonRegistryPasswordClick() {
  const QString title = QStringLiteral("Registry password");
  bool ok = false;
  const QString first =
      QInputDialog::getText(this, title, QStringLiteral("New registry password (empty: none):"),
                            QLineEdit::Password, QString(), &ok);
  if (!ok) return;
  const QString second = QInputDialog::getText(
      this, title, QStringLiteral("The same password again:"), QLineEdit::Password, QString(), &ok);
  if (!ok) return;
  if (first != second) {
    QMessageBox::warning(this, title,
                         QStringLiteral("The two entries differ; the password is unchanged."));
    return;
  }
  const std::string error = FControl->SetRegistryPassword(first.toStdString());
  if (!error.empty()) {
    QMessageBox::critical(this, title, QString::fromStdString(error));
    return;
  }
  QMessageBox::information(
      this, title,
      QStringLiteral(
          "%1 It counts from the next start of Kavreno (close this window and start it again).")
          .arg(first.isEmpty() ? QStringLiteral("The registry password is removed.")
                               : QStringLiteral("The registry password is set.")));
}

void TMainForm::UpdateButtons() {
  const bool active = FControl->Active();
  EditPort->setEnabled(!active);
  ButtonStart->setEnabled(!active);
  ButtonStop->setEnabled(active);
  ButtonUserBrowser->setEnabled(active);
  ButtonRegistryBrowser->setEnabled(active);
}

void TMainForm::StartTimerFired() {
  TimerStart->stop();
  Guarded([this] { FControl->CheckAndStartOnce(); });
}

void TMainForm::TimerLogShowTimer() {
  FControl->ShowLog(*FListBoxLogSink);
}

std::string TMainForm::FormDestroy() {
  if (!FControl) return {};
  TimerLogShow->stop();
  TimerStart->stop();
  return FControl->Shutdown(*FListBoxLogSink);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  const std::string problem = FormDestroy();
  if (!problem.empty()) ShowErrorBox(QString::fromStdString(problem));
  event->accept();
}

}  // namespace kavreno
