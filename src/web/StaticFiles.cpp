#include "web/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "base/Text.h"
#include "base/TextEncoding.h"
#include "web/Digest.h"

namespace kavreno {

// ---- media types --------------------------------------------------------------

namespace {

struct TMediaRow {
  const char* extension;
  const char* mediaType;
};

// ".json" is left out on purpose: such files go out as application/octet-stream.
constexpr TMediaRow kMediaTypes[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".xml", "text/xml"},
    {".txt", "text/plain"},        {".csv", "text/csv"},
    {".svg", "image/svg+xml"},     {".xhtml", "application/xhtml+xml"},
    {".png", "image/x-png"},       {".gif", "image/gif"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},       {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},         {".avif", "image/avif"},
    {".pdf", "application/pdf"},   {".zip", "application/zip"},
    {".wasm", "application/wasm"}, {".woff", "font/woff"},
    {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
    {".otf", "font/otf"},          {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},         {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

constexpr const char* kUnknownMediaType = "application/octet-stream";

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool NeedsCharset(std::string_view mediaType) {
  return mediaType.starts_with("text/") || EndsWith(mediaType, "+xml") ||
         EndsWith(mediaType, "/json");
}

}  // namespace

std::string GetContentType(std::string_view fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return kUnknownMediaType;
  const std::string extension = LowerTextASCII(fileName.substr(dot));
  if (extension == ".") return "";
  for (const TMediaRow& row : kMediaTypes)
    if (extension == row.extension) return row.mediaType;
  return kUnknownMediaType;
}

// ---- path mapping -------------------------------------------------------------

std::optional<std::filesystem::path> MapStaticPath(const std::filesystem::path& publicPath,
                                                   std::string_view requestPath) {
  try {
    std::optional<std::filesystem::path> full = StaticPathName(publicPath, requestPath);
    if (!full || !std::filesystem::is_regular_file(*full)) return std::nullopt;
    return full;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> StaticPathName(const std::filesystem::path& publicPath,
                                                    std::string_view requestPath) {
  try {
    // Request paths use "/" as this platform does; a "\" has no meaning here
    // and is refused together with the characters no file name may hold.
    for (char c : requestPath) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '?' || c == '*') return std::nullopt;
    }
    if (!requestPath.starts_with('/')) return std::nullopt;
    std::string relative(requestPath);
    if (relative.back() == '/') relative += "index.html";
    const size_t lastStep = relative.find_last_of('/');
    const size_t dot = relative.find_last_of('.');
    if (dot == std::string::npos || (lastStep != std::string::npos && dot < lastStep))
      relative += ".html";

    std::string root = std::filesystem::absolute(publicPath).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root += '/';
    // Joined as text: a path operator would take "/x" as a new absolute root.
    const std::filesystem::path full = std::filesystem::path(root + relative).lexically_normal();
    if (!full.string().starts_with(root)) return std::nullopt;
    return full;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- cache --------------------------------------------------------------------

std::optional<TStaticFileCache::TFileFacts> TStaticFileCache::Find(const std::string& file,
                                                                   const TFileKey& key) const {
  TMutexLock lock(FLock);
  const auto it = FEntries.find(file);
  if (it == FEntries.end() || !(it->second.key == key)) return std::nullopt;
  return it->second.facts;
}

void TStaticFileCache::Store(const std::string& file, const TFileKey& key, TFileFacts facts) {
  // Entries exist only for files that were served; the bound only keeps a
  // folder whose files are replaced again and again from growing the map.
  constexpr size_t kMaxEntries = 4096;
  TMutexLock lock(FLock);
  if (FEntries.size() >= kMaxEntries && !FEntries.contains(file)) FEntries.clear();
  FEntries[file] = TEntry{key, std::move(facts)};
}

// ---- the static-file step -------------------------------------------------------

namespace {

struct TFileState {
  TStaticFileCache::TFileKey key;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
};

TFileState StateOf(const struct stat& st) {
  TFileState state;
  state.mtimeSec = st.st_mtim.tv_sec;
  state.mtimeNsec = st.st_mtim.tv_nsec;
  state.key = {static_cast<uintmax_t>(st.st_size), state.mtimeSec * 1'000'000'000 + state.mtimeNsec,
               static_cast<uintmax_t>(st.st_ino)};
  return state;
}

TFileState StatFile(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("Cannot read " + file.string());
  return StateOf(st);
}

bool ScanUTF8(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + file.string());
  return IsUTF8ByLeadBytes(in);
}

}  // namespace

void ServeStaticFile(const std::filesystem::path& publicPath, TStaticFileCache* cache,
                     const TWebRequest& request, TWebResponse& response) {
  const bool head = request.methodType == TMethodType::Head;
  if (request.methodType != TMethodType::Get && !head) {
    response.statusCode = 501;
    return;
  }
  if (head) response.headOnly = true;
  const std::optional<std::filesystem::path> file = StaticPathName(publicPath, request.path);
  if (!file) {
    response.statusCode = 404;
    return;
  }
  try {
    const std::string name = file->string();
    // Without waiting: a pipe standing in the folder does not hold the thread.
    TFileDescriptor opened(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (opened.Get() < 0) {
      const bool missing = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ||
                           errno == ENAMETOOLONG || errno == EISDIR;
      response.statusCode = missing ? 404 : 500;
      return;
    }
    if (::fstat(opened.Get(), &st) != 0) throw std::runtime_error("Cannot read " + name);
    if (!S_ISREG(st.st_mode)) {
      response.statusCode = 404;
      return;
    }
    const TFileState state = StateOf(st);
    std::optional<TStaticFileCache::TFileFacts> facts;
    if (cache) facts = cache->Find(name, state.key);
    // Reading a whole file (its digest, its lead bytes) is left to a thread
    // that may take its time: a request that may not wait goes there.
    if (!facts && !request.mayWait) {
      response.runElsewhere = true;
      return;
    }
    bool learned = !facts;
    if (!facts) facts = TStaticFileCache::TFileFacts{SHA256HexOfFile(*file), std::nullopt};

    // Only a last-write time without a fraction of a second can equal an HTTP date.
    const bool sameDate = request.ifModifiedSince && state.mtimeNsec == 0 &&
                          request.ifModifiedSince->ms == state.mtimeSec * 1000;
    int status = 0;
    std::string contentType;
    if (request.ifNoneMatch == facts->etag || sameDate) {
      status = 304;
    } else {
      const std::string mediaType = GetContentType(name);
      if (mediaType.empty()) {
        status = 415;
      } else {
        status = 200;
        if (!head) {
          contentType = mediaType;
          if (NeedsCharset(mediaType)) {
            if (!facts->utf8) {
              if (!request.mayWait) {
                response.runElsewhere = true;
                return;
              }
              facts->utf8 = ScanUTF8(*file);
              learned = true;
            }
            contentType += *facts->utf8 ? "; charset=utf-8" : "; charset=shift-jis";
          }
        }
      }
    }
    // Kept only when the file did not change while it was read.
    if (cache && learned && StatFile(*file).key == state.key) cache->Store(name, state.key, *facts);

    response.statusCode = status;
    if (status != 200) return;
    if (!head) {
      response.contentType = std::move(contentType);
      response.contentFile = *file;
      response.contentFileOpened = std::make_shared<TFileDescriptor>(std::move(opened));
      response.contentFileSize = static_cast<uint64_t>(st.st_size);
    }
    response.SetHeader("Last-Modified",
                       HttpDate(TDateTime{state.mtimeSec * 1000 + state.mtimeNsec / 1'000'000}));
    response.SetHeader("ETag", facts->etag);
    response.SetHeader("Cache-Control", "max-age=3600");
  } catch (...) {
    response.statusCode = 500;
  }
}

}  // namespace kavreno
