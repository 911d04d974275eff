// The disk a day file takes, plain and compressed: a generated working day
// of an office whose in/out board pages are open all day, each asking for
// the boards, the attendance and the whereabouts every 30 seconds (an
// unchanged listing answered 304, one in twenty 200). The lines are made as
// the server makes them (the connection-log text, then the hook's line) and
// compressed by TLogFile, as at the end of the day.
//
//   build/bench/DayFileSize [staff=100] [hours=9]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/ActivityLog.h"
#include "host/LogFile.h"
#include "web/ConnectionLog.h"

int main(int argc, char** argv) {
  using namespace kavreno;
  const int staff = argc > 1 ? std::atoi(argv[1]) : 100;
  const int hours = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavreno-dayfile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "20260310.log";

  std::mt19937 random(42);
  std::uniform_int_distribution<int> ephemeral(32768, 60999);
  std::uniform_int_distribution<int> twenty(0, 19);
  const char* paths[] = {"/v0/inoutboards", "/v0/attendance", "/v0/whereabouts"};
  std::string text;
  long lines = 0;
  FILE* out = std::fopen(file.c_str(), "wb");
  const TDateTime start = EncodeDateTime({2026, 3, 10, 8, 30, 0, 0});
  for (int64_t second = 0; second < int64_t{hours} * 3600; ++second) {
    const TDateTime now{start.ms + second * 1000};
    // Each page asks once every 30 s, the pages spread over the 30 s.
    for (int person = static_cast<int>(second % 30); person < staff; person += 30) {
      const std::string peer =
          "192.168." + std::to_string(1 + person / 250) + "." + std::to_string(10 + person % 250);
      for (const char* path : paths) {
        const auto port = static_cast<uint16_t>(ephemeral(random));
        const std::string request = std::string("GET ") + path +
                                    " HTTP/1.1\r\nHost: 192.168.1.2:8080\r\n"
                                    "Accept: application/json\r\n\r\n";
        const std::string answer = twenty(random) == 0
                                       ? "HTTP/1.1 200 OK\r\nServer: Kavreno/0.7\r\n\r\n"
                                       : "HTTP/1.1 304 Not Modified\r\nServer: Kavreno/0.7\r\n\r\n";
        for (const auto& [kind, data] : {std::pair{TConnectionLogKind::Received, request},
                                         std::pair{TConnectionLogKind::Sent, answer}}) {
          text = ConnectionLogLine(ConnectionLogText(peer, port, kind, now, data));
          text += "\r\n";
          std::fwrite(text.data(), 1, text.size(), out);
          ++lines;
        }
      }
    }
  }
  std::fclose(out);
  const auto plain = std::filesystem::file_size(file);
  if (!TLogFile::CompressDayFile(file)) {
    std::fprintf(stderr, "compression failed\n");
    return 1;
  }
  const auto packed = std::filesystem::file_size(file.string() + ".gz");
  std::filesystem::remove_all(dir);
  const double mb = 1024.0 * 1024.0;
  std::printf("staff %d, %d h a day: %ld lines, %.1f bytes a line\n", staff, hours, lines,
              static_cast<double>(plain) / lines);
  std::printf("a day: %.1f MiB plain, %.2f MiB compressed (%.1f%%)\n", plain / mb, packed / mb,
              100.0 * packed / plain);
  std::printf("a year of 365 day files: %.0f MiB plain, %.0f MiB compressed\n", 365 * plain / mb,
              365 * packed / mb);
  return 0;
}
