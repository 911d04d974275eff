#pragma once
// The request values a web module reads and the answer it fills. Only
// web/HttpServer turns bytes into these and these into bytes.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/DateTime.h"

namespace kavreno {

// A file descriptor, closed by the destructor.
class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) : FFD(fd) {}
  ~TFileDescriptor() { Reset(); }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  TFileDescriptor(TFileDescriptor&& other) noexcept : FFD(other.FFD) { other.FFD = -1; }
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.FFD);
      other.FFD = -1;
    }
    return *this;
  }
  int Get() const { return FFD; }
  void Reset(int fd = -1) {
    if (FFD >= 0) ::close(FFD);
    FFD = fd;
  }

 private:
  int FFD = -1;
};

enum class TMethodType { Get, Put, Post, Head, Delete, Patch, Other };

struct TWebRequest {
  TMethodType methodType = TMethodType::Other;
  std::string method;  // as received, e.g. "GET"
  std::string path;    // decoded path of the target, without the query
  std::string query;   // raw text after "?", not decoded; empty when none
  std::vector<std::pair<std::string, std::string>> queryFields;  // values decoded
  std::string host;    // Host header without its port part
  std::string accept;  // header values as received ("" when absent)
  std::string contentType;
  std::string ifNoneMatch;
  std::string userAgent;
  std::optional<TDateTime> ifModifiedSince;  // UTC; nullopt equals no date
  std::string content;                       // body as UTF-8 text
  std::string remoteAddress;                 // peer address as this server sees it
  uint16_t localPort = 0;                    // the port on which the connection arrived
  std::vector<std::pair<std::string, std::string>> headers;  // every header, in order
  // False while the request runs on a thread that also serves other
  // connections (see THttpServerOptions::runsOnIOThread): a read that finds
  // the database locked then gives up at once and answers runElsewhere
  // instead of waiting for the lock.
  bool mayWait = true;

  // First query field of that name (ASCII case-blind), or nullopt.
  std::optional<std::string> QueryField(std::string_view name) const;
  // Any header by name (case-blind), "" when absent.
  std::string Header(std::string_view name) const;
};

struct TWebResponse {
  int statusCode = 200;
  std::string contentType;  // "" sends no Content-Type
  std::string content;
  // Streamed from this file instead of content when set (static files).
  std::optional<std::filesystem::path> contentFile;
  // The same file already opened by the module, and its size then: sent as
  // it is instead of being opened again by name.
  std::shared_ptr<TFileDescriptor> contentFileOpened;
  uint64_t contentFileSize = 0;
  bool headOnly = false;  // a HEAD answer: headers only
  // An empty content is sent as it stands (Content-Length: 0) instead of the
  // server's empty-body page.
  bool sendEmptyContent = false;
  // Set for a request that may not wait (TWebRequest::mayWait) and would have
  // to: nothing was done, and the server runs the request again where it may
  // wait. The rest of the response is not sent.
  bool runElsewhere = false;
  // With runElsewhere: the request passed the work a thread that serves other
  // connections may do (rather than finding the database locked); the
  // server runs such requests one at a time.
  bool runsLong = false;
  std::vector<std::pair<std::string, std::string>> headers;  // ETag, Last-Modified, ...

  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// A request handler instance, taken from the server's pool for one request at
// a time and reused. HandleRequest may throw: the server then answers with the
// internal-error page.
class TWebModule {
 public:
  virtual ~TWebModule() = default;
  virtual void HandleRequest(const TWebRequest& request, TWebResponse& response) = 0;
};

}  // namespace kavreno
