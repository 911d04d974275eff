#pragma once
// The connection-log texts of the HTTP server: one text per piece of traffic
// of a connection, given to the connection-log hook.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/DateTime.h"

namespace kavreno {

enum class TConnectionLogKind {
  Received,  // kind word "受信 "
  Sent,      // kind word "送信済み "
  Status,    // kind word "Stat "; data "Connected." or "Disconnected."
};

// The kind word, with its trailing blank.
std::string_view ConnectionLogKindWord(TConnectionLogKind kind);

// peer + ":" + port + " " + kind word + " " + "yyyy/mm/dd hh:nn:ss" + ": " +
// data + "\r\n", where inside data every CR LF pair becomes "<EOL>", a lone
// CR "<CR>" and a lone LF "<LF>". now is local time. Example:
// "127.0.0.1:50123 受信  2024/03/01 09:30:00: GET / HTTP/1.1<EOL>Host: x<EOL><EOL>\r\n"
std::string ConnectionLogText(std::string_view peer, uint16_t port, TConnectionLogKind kind,
                              TDateTime now, std::string_view data);

}  // namespace kavreno
