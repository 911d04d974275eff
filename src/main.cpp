// The process entry: the control window when there is a display that can be
// reached (and the window is built in), the headless runner otherwise or with
// --headless.

#include <malloc.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "host/Headless.h"
#include "host/ServerControl.h"
#include "host/Settings.h"
#ifdef KAVRENO_WITH_WINDOW
#include "host/MainRun.h"
#endif

int main(int argc, char** argv) {
  // Every answer is built in a fresh buffer and freed once it is sent; a users
  // listing is about 70 KB. By default glibc gives such freed memory back to
  // the system after each request (trimming the heap's top and unmapping
  // blocks above its mmap threshold), and the next request faults the pages in
  // again: about a tenth of the CPU of a large listing. These thresholds keep
  // the freed buffers in the heap for reuse, at a few MiB more memory.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  std::optional<kavreno::TCommandLine> commandLine = kavreno::ParseCommandLine(args, error);
  if (!commandLine) {
    std::cerr << "kavreno: " << error << "\nTry 'kavreno --help' for the options.\n";
    return 2;
  }
  if (commandLine->help) {
    std::cout << kavreno::UsageText();
    return 0;
  }
  if (commandLine->version) {
    std::cout << kavreno::CaptionText(kavreno::ReadVersion()) << std::endl;
    return 0;
  }
  if (commandLine->setRegistryPassword)
    return kavreno::RunSetRegistryPassword(
        kavreno::SettingsPathFor(kavreno::ExecutablePath(), *commandLine),
        kavreno::AskTerminalPassword, std::cout, std::cerr);
  if (commandLine->backup) return kavreno::RunBackup(*commandLine->backup, std::cout, std::cerr);
  if (commandLine->restore)
    return kavreno::RunRestore(*commandLine->restore, std::cout, std::cerr);
  try {
#ifdef KAVRENO_WITH_WINDOW
    if (!commandLine->headless && kavreno::HasDisplay(std::cerr))
      return kavreno::RunWindow(argc, argv, *commandLine, kavreno::ExecutablePath());
#endif
    return kavreno::RunHeadless(*commandLine, kavreno::ExecutablePath(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "kavreno: " << e.what() << std::endl;
    return 1;
  }
}
