#include "web/WebErrorContent.h"

#include <algorithm>
#include <string_view>

namespace kavreno {

namespace {

struct TTitleRow {
  int status;
  const char* title;
};

constexpr TTitleRow kTitles[] = {
    {400, "Bad Request"}, {403, "Forbidden"},         {404, "Not Found"},
    {409, "Conflict"},    {415, "Unsupported Media"}, {421, "Misdirected Request"},
};

// What the client should check, by status and method; nullptr: no detail.
struct TDetailRow {
  int status;
  const char* get;
  const char* putPost;
  const char* del;
};

constexpr const char* kQuery2 = "Check the URI resource, query..";
constexpr const char* kQuery1 = "Check the URI resource, query.";
constexpr const char* kSchema = "Check the URI resource, query or JSON schema.";
constexpr const char* kDatabase = "Check the database restrictions.";
constexpr const char* kAccept = "Accept is application/json only.";
constexpr const char* kUnknown = "An unknown error has occurred on the server.";
constexpr const char* kWait = "Please wait a moment and try again.";
constexpr const char* kCoHost = "Check the connection with the co-host server.";

constexpr TDetailRow kDetails[] = {
    {400, kQuery2, kSchema, kQuery1},
    {404, kQuery2, kQuery2, kQuery1},
    {409, kDatabase, kDatabase, kDatabase},
    {415, kAccept, kAccept, nullptr},
    {500, kUnknown, kUnknown, kUnknown},
    {502, kQuery2, nullptr, nullptr},
    {503, kWait, kWait, kWait},
    {504, kCoHost, nullptr, nullptr},
};

constexpr const char* kMethodDetail = "Check the Method Type.";

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

const char* DetailFor(TMethodType method, int status) {
  for (const TDetailRow& row : kDetails) {
    if (row.status != status) continue;
    switch (method) {
      case TMethodType::Get:
        return row.get;
      case TMethodType::Put:
      case TMethodType::Post:
        return row.putPost;
      case TMethodType::Delete:
        return row.del;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// The body's first kProblemContentMax bytes, not ending inside a character:
// an answer echoes little of what it refuses, however large.
std::string ContentStart(std::string_view body) {
  if (body.size() <= kProblemContentMax) return std::string(body);
  size_t end = kProblemContentMax;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end));
}

}  // namespace

void TWebErrorContent::SetStatusCode(int status) {
  FStatusCode = status;
  if (!IsBlank(TitleSummary)) return;
  for (const TTitleRow& row : kTitles)
    if (row.status == status) TitleSummary = row.title;
}

std::string TWebErrorContent::ToJSONString() const {
  TJSONWriterPack writer;
  writer.BeginObject();
  auto text = [&writer](std::string_view key, const std::string& value) {
    if (IsBlank(value)) return;
    writer.Key(key);
    writer.String(value);
  };
  text("Type", TypeURI);
  text("Title", TitleSummary);
  text("Detail", DetailDesc);
  text("Instance", InstanceURI);
  if (FStatusCode != 0) {
    writer.Key("Status");
    writer.Int(FStatusCode);
  }
  text("Content", Content);
  writer.EndObject();
  return writer.TakeJSONString();
}

void WriteProblemResponse(const TWebRequest& request, TWebResponse& response,
                          const std::string& detail) {
  TWebErrorContent problem;
  problem.SetStatusCode(response.statusCode);
  problem.InstanceURI = "http://" + request.host + request.path + "?" + request.query;
  const bool known =
      request.methodType == TMethodType::Get || request.methodType == TMethodType::Put ||
      request.methodType == TMethodType::Post || request.methodType == TMethodType::Delete;
  if (known || !detail.empty()) {
    if (!detail.empty())
      problem.DetailDesc = detail;
    else if (const char* tableDetail = DetailFor(request.methodType, response.statusCode))
      problem.DetailDesc = tableDetail;
    if (request.methodType == TMethodType::Put || request.methodType == TMethodType::Post)
      problem.Content = ContentStart(request.content);
  } else {
    response.statusCode = 501;
    problem.TitleSummary.clear();
    problem.SetStatusCode(501);
    problem.DetailDesc = kMethodDetail;
  }
  response.contentType = "application/problem+json";
  response.content = problem.ToJSONString();
}

}  // namespace kavreno
