#pragma once
// The window side of the process entry, free of Qt in its interface so that
// the entry can choose between the window and the headless runner.

#include <filesystem>

#include "host/Headless.h"

namespace kavreno {

// True when a window can be shown: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM is set and not empty.
bool HasDisplay();

// Sets the application title "Kavreno", creates the control window for the
// executable at exePath (with --port applied to the port edit), shows it and
// runs the event loop until it closes. Returns the exit code: 0 after the
// window closed, 1 when it could not be created (an error box says why).
int RunWindow(int& argc, char** argv, const TCommandLine& commandLine,
              const std::filesystem::path& exePath);

}  // namespace kavreno
