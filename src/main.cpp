// The process entry. Runs headless; the control window comes later and will
// take over when there is a display and --headless is not given.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "host/Headless.h"

int main(int argc, char** argv) {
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
  try {
    return kavreno::RunHeadless(*commandLine, kavreno::ExecutablePath(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "kavreno: " << e.what() << std::endl;
    return 1;
  }
}
