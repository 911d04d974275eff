#pragma once
// Answer writing: a web module's response becomes the bytes sent. Pure
// functions apart from CurrentHttpDate; the file of a response is opened by
// the caller, which passes its size in.
//
// - Every answer carries "Server", "Date" and "Connection: close".
// - A status outside 100..999 becomes the internal-error page.
// - 1xx, 204 and 304 answers carry no body, no Content-Type and no
//   Content-Length.
// - A response naming a file is sent with the file's length; a file that
//   could not be opened makes the answer a 500 (with the empty-body page).
// - An empty body (other than a HEAD answer, 1xx, 204 or 304) is sent as
//   "<HTML><BODY><B>404 Not Found</B></BODY></HTML>" (code and reason
//   phrase), text/html.
// - A HEAD request, or a response with headOnly set, sends the headers only,
//   with the Content-Length of the content or file it names.
// - response.headers are sent as given, except Content-Length,
//   Transfer-Encoding, Connection, Server and Date, which the server owns; CR
//   and LF in a header value are sent as blanks.
// - Bodies the server makes itself (the empty-body page, the internal-error
//   page, the busy and refusal texts) carry "X-Content-Type-Options: nosniff".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/WebTypes.h"

namespace kavreno {

struct TAnswerBytes {
  std::string head;        // status line and fields, ended by the empty line
  std::string body;        // sent after the head; empty when a file follows
  bool sendsFile = false;  // the file's fileSize bytes follow the head
  uint64_t fileSize = 0;
};

// Whether WriteAnswer needs the size of response.contentFile.
bool AnswerNamesFile(const TWebResponse& response);

// The bytes of the answer to a request for path (the internal-error page
// shows it). fileSize is the size of response.contentFile as opened, nullopt
// when it could not be opened; unused when no file is named.
TAnswerBytes WriteAnswer(TWebResponse response, bool headRequest, std::string_view path,
                         std::optional<uint64_t> fileSize, std::string_view serverSoftware,
                         std::string_view date);

// The whole short answer "503 Service Unavailable" to a connection beyond the
// cap (plain text, small enough for any socket buffer).
std::string RefusalAnswer(std::string_view serverSoftware, std::string_view date);

// The 500 answer when every web module is busy: a plain-text body saying so.
TWebResponse ModulesBusyResponse();
// The internal-error page (500, text/html): the message and the path
// HTML-escaped, so the page never carries markup from the request.
void SetInternalError(TWebResponse& response, std::string_view message, std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT" of now, formatted once a second per thread.
const std::string& CurrentHttpDate();

}  // namespace kavreno
