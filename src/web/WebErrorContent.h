#pragma once
// The problem response: the application/problem+json body that replaces the
// body of every /v0 answer with a status from 400 to 599. Made for one answer
// and dropped; not shared between threads.

#include <string>

#include "base/JSONPack.h"
#include "web/WebTypes.h"

namespace kavreno {

class TWebErrorContent {
 public:
  int StatusCode() const { return FStatusCode; }
  // Stores the status; when TitleSummary is blank, fills it from the title
  // table (400, 404, 409, 415; any other status leaves it blank).
  void SetStatusCode(int status);

  std::string TypeURI;       // "Type"
  std::string TitleSummary;  // "Title"
  std::string DetailDesc;    // "Detail"
  std::string InstanceURI;   // "Instance"
  std::string Content;       // "Content"

  // One object with "Type", "Title", "Detail", "Instance", "Status",
  // "Content" in this order; a blank text (empty or only white space) and a
  // status of 0 are left out.
  std::string ToJSONString() const;

 private:
  int FStatusCode = 0;
};

// The most of a request body that a problem carries as "Content": the first
// this many bytes (cut back to a whole UTF-8 character).
constexpr size_t kProblemContentMax = 4096;

// Replaces the answer's body with the problem built from the request and the
// answer's status: the title by status, the detail by method and status (or
// detail, when it is not empty), "Instance" = "http://" + host + path + "?" +
// raw query, and for PUT and POST the start of the request body as "Content".
// A method other than GET, PUT, POST and DELETE turns the answer into 501
// ("Check the Method Type.", no title) unless a detail is given. Content-Type
// becomes "application/problem+json".
void WriteProblemResponse(const TWebRequest& request, TWebResponse& response,
                          const std::string& detail = {});

}  // namespace kavreno
