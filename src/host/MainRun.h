#pragma once
// The window side of the process entry, free of Qt in its interface so that
// the entry can choose between the window and the headless runner.

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "host/Headless.h"

namespace kavreno {

// True when a window can be shown: QT_QPA_PLATFORM or WAYLAND_DISPLAY is set
// and not empty (Qt then finds its display itself), or DISPLAY names an X
// display that accepts a connection. When only DISPLAY is set and its display
// cannot be reached, says so on err and returns false, so that the process
// runs headless instead of Qt aborting.
bool HasDisplay(std::ostream& err);

// Whether the X display named as in DISPLAY accepts a connection on its
// socket (no X handshake). ":N" tries the unix socket /tmp/.X11-unix/XN (the
// abstract one first) and then TCP port 6000+N on localhost; "unix:N" only
// the unix socket; "host:N" TCP port 6000+N on host. An optional ".screen"
// after N is allowed. False for a name that is none of these. Waits at most a
// few seconds for each address.
bool CanConnectToXDisplay(std::string_view display);

// Sets the application title "Kavreno", creates the control window for the
// executable at exePath (with --port applied to the port edit), shows it and
// runs the event loop until it closes. SIGINT and SIGTERM close the window
// as the operator does, so the shutdown order runs; from then on an error box
// still open is closed and what would go to an error box goes to standard
// error, as nobody may be there to answer it. Returns the exit code: 0 after
// the window closed; 1 when it could not be created (an error box says why)
// or when closing on a signal reported a problem (the settings could not be
// written).
int RunWindow(int& argc, char** argv, const TCommandLine& commandLine,
              const std::filesystem::path& exePath);

}  // namespace kavreno
