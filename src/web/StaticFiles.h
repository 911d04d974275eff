#pragma once
// The static-file server: every path outside /v0 is a file under the public
// folder, answered with an ETag (SHA-256 of the contents), Last-Modified,
// conditional 304s, a media type by extension and, for text, a charset.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ThreadSafety.h"
#include "web/WebTypes.h"

namespace kavreno {

// Media type by the file name's extension, compared without regard to case:
// ".html" "text/html", ".png" "image/x-png", ... An extension the table does
// not know gives "application/octet-stream" (".json" among them, on purpose);
// a name ending in a bare "." has no media type (""). Thread-safe.
std::string GetContentType(std::string_view fileName);

// Maps a decoded request path to a file under publicPath: a trailing "/" gets
// "index.html", a last step without "." gets ".html". No file (nullopt) when
// the path holds a control character, "\", "?" or "*", when the normalised
// name does not lie inside publicPath + "/" (".." steps out of it, or into a
// sibling such as "public2"), when no regular file stands there, or on any
// error.
std::optional<std::filesystem::path> MapStaticPath(const std::filesystem::path& publicPath,
                                                   std::string_view requestPath);
// The same mapping by the path's text alone, without looking whether a file
// stands there.
std::optional<std::filesystem::path> StaticPathName(const std::filesystem::path& publicPath,
                                                    std::string_view requestPath);

// Digests and lead-byte results of static files by path, each valid while the
// file keeps its size, modification time and inode, so that a repeated
// request reads its file only to send it. Shared by all web modules;
// thread-safe.
class TStaticFileCache {
 public:
  struct TFileKey {
    uintmax_t size = 0;
    int64_t mtimeNs = 0;
    uintmax_t inode = 0;
    friend bool operator==(const TFileKey&, const TFileKey&) = default;
  };
  struct TFileFacts {
    std::string etag;
    std::optional<bool> utf8;  // the lead-byte scan, once a text answer needed it
  };

  // The cached facts when the file still has this key.
  std::optional<TFileFacts> Find(const std::string& file, const TFileKey& key) const;
  void Store(const std::string& file, const TFileKey& key, TFileFacts facts);

 private:
  struct TEntry {
    TFileKey key;
    TFileFacts facts;
  };
  mutable TMutex FLock;
  std::unordered_map<std::string, TEntry> FEntries GUARDED_BY(FLock);
};

// The static-file step for one request (cache may be null). GET and HEAD only
// (501 otherwise); 404 when the path maps to no file; 304 when If-None-Match
// equals the ETag or If-Modified-Since equals the last-write time exactly;
// 415 when the media type is empty; 500 when the file cannot be read.
// The file is opened once: its digest, its date and the bytes sent belong to
// the same file, which goes to the server open (contentFileOpened).
// 200: the body is streamed from the file (contentFile), Content-Type with
// "; charset=utf-8" or "; charset=shift-jis" for text/*, +xml and /json types,
// Last-Modified, ETag and Cache-Control "max-age=3600". A HEAD answer carries
// the headers but neither body nor Content-Type. A request that may not wait
// (TWebRequest::mayWait false) for a file whose digest or lead-byte scan is
// not cached yet reads nothing and answers runElsewhere.
void ServeStaticFile(const std::filesystem::path& publicPath, TStaticFileCache* cache,
                     const TWebRequest& request, TWebResponse& response);

}  // namespace kavreno
