#include "host/MainRun.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "host/MainForm.h"

namespace kavreno {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int RunWindow(int& argc, char** argv, const TCommandLine& commandLine,
              const std::filesystem::path& exePath) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kavreno"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kavreno"));
  std::unique_ptr<TMainForm> form;
  try {
    form = std::make_unique<TMainForm>(ServerControlOptionsFor(exePath));
  } catch (const std::exception& e) {
    std::cerr << "kavreno: " << e.what() << std::endl;
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                          QString::fromStdString(e.what()));
    return 1;
  }
  if (commandLine.port) form->EditPort->setText(QString::fromStdString(*commandLine.port));
  form->show();
  return QApplication::exec();
}

}  // namespace kavreno
