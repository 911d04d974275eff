/*
 * These tests check how problem answers are built. ToJSONString writes Type, Title, Detail,
 * Instance, Status and Content in that fixed order and leaves out members that are blank or only
 * whitespace. SetStatusCode fills the title from the status only while the title is blank.
 * WriteProblemResponse takes the method and status from the request and response, sets the problem
 * media type, and replaces the body. It builds the Instance as http, then host, path, "?" and
 * query, echoes the request body for PUT and POST, and turns HEAD, PATCH and other methods into
 * 501.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/JSONMembers.h"
#include "web/WebErrorContent.h"

namespace kavreno {
namespace {

using test::JSONMembers;
using test::TMembers;

// Status appears as the text "409", and Content carries the stored JSON as a string member.
TEST(WebErrorContentTest, WritesPresentMembersInFixedOrderAndLeavesBlankOnesOut) {
  TWebErrorContent problem;
  problem.Content = "{\"a\":1}";
  problem.InstanceURI = "http://h/v0/x?";
  problem.SetStatusCode(409);
  problem.DetailDesc = std::string("d");
  problem.TypeURI = "about:blank";
  EXPECT_EQ(JSONMembers(problem.ToJSONString()), (TMembers{{"Type", "about:blank"},
                                                           {"Title", "Conflict"},
                                                           {"Detail", "d"},
                                                           {"Instance", "http://h/v0/x?"},
                                                           {"Status", "409"},
                                                           {"Content", "{\"a\":1}"}}));
  // Written afresh on each call, not appended.
  EXPECT_EQ(problem.ToJSONString(), problem.ToJSONString());

  // Content and Detail that are only whitespace count as blank. Type and Title were never set, and
  // SetStatusCode was never called, so only Instance remains.
  TWebErrorContent blank;
  blank.Content = "   ";
  blank.DetailDesc = "\t\r\n";
  blank.InstanceURI = std::string("i");
  EXPECT_EQ(JSONMembers(blank.ToJSONString()), (TMembers{{"Instance", "i"}}));
}

// The table covers only 400, 404, 409 and 415. Other statuses, such as 500 and 503, leave the
// title blank.
TEST(WebErrorContentTest, StatusFillsOnlyABlankTitle) {
  TWebErrorContent preset;
  preset.TitleSummary = "Mine";
  preset.SetStatusCode(404);
  EXPECT_EQ(preset.TitleSummary, "Mine");

  const struct {
    int status;
    const char* title;
  } cases[] = {{400, "Bad Request"},       {404, "Not Found"}, {409, "Conflict"},
               {415, "Unsupported Media"}, {500, ""},          {503, ""}};
  for (const auto& c : cases) {
    TWebErrorContent problem;
    problem.SetStatusCode(c.status);
    EXPECT_EQ(problem.TitleSummary, c.title) << c.status;
  }
}

// kNone marks a member the problem leaves out. Detail depends on method and status together: GET
// and DELETE differ by one dot for 404, and PUT 502 has none while GET 502 has one. Only HEAD,
// PATCH and Other change the status sent.
TEST(WebErrorContentTest, ProblemResponseByMethodAndStatus) {
  constexpr const char* kNone = nullptr;
  const struct {
    TMethodType method;
    int status;
    int sentStatus;
    const char* title;
    const char* detail;
    bool echoesBody;
  } cases[] = {
      {TMethodType::Get, 404, 404, "Not Found", "Check the URI resource, query..", false},
      {TMethodType::Get, 400, 400, "Bad Request", "Check the URI resource, query..", false},
      {TMethodType::Put, 400, 400, "Bad Request", "Check the URI resource, query or JSON schema.",
       true},
      {TMethodType::Post, 400, 400, "Bad Request", "Check the URI resource, query or JSON schema.",
       true},
      {TMethodType::Delete, 400, 400, "Bad Request", "Check the URI resource, query.", false},
      {TMethodType::Put, 404, 404, "Not Found", "Check the URI resource, query..", true},
      {TMethodType::Delete, 404, 404, "Not Found", "Check the URI resource, query.", false},
      {TMethodType::Delete, 409, 409, "Conflict", "Check the database restrictions.", false},
      {TMethodType::Post, 415, 415, "Unsupported Media", "Accept is application/json only.", true},
      {TMethodType::Delete, 415, 415, "Unsupported Media", kNone, false},
      {TMethodType::Post, 500, 500, kNone, "An unknown error has occurred on the server.", true},
      {TMethodType::Get, 502, 502, kNone, "Check the URI resource, query..", false},
      {TMethodType::Put, 502, 502, kNone, kNone, true},
      {TMethodType::Delete, 503, 503, kNone, "Please wait a moment and try again.", false},
      {TMethodType::Get, 504, 504, kNone, "Check the connection with the co-host server.", false},
      {TMethodType::Put, 504, 504, kNone, kNone, true},
      {TMethodType::Get, 418, 418, kNone, kNone, false},
      {TMethodType::Head, 404, 501, kNone, "Check the Method Type.", false},
      {TMethodType::Patch, 404, 501, kNone, "Check the Method Type.", false},
      {TMethodType::Other, 415, 501, kNone, "Check the Method Type.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.method) << " " << c.status);
    TWebRequest request;
    request.methodType = c.method;
    request.host = "192.0.2.10";
    request.path = "/v0/nothing";
    // The query is copied verbatim, so %20 stays encoded in the Instance.
    request.query = "a=%20b&c";
    request.content = "{\"config\":0}";
    TWebResponse response;
    response.statusCode = c.status;
    // The body is preset so the check can show it is replaced, not appended to.
    response.content = "replaced";
    WriteProblemResponse(request, response);

    EXPECT_EQ(response.statusCode, c.sentStatus);
    EXPECT_EQ(response.contentType, "application/problem+json");
    TMembers expected;
    if (c.title) expected.emplace_back("Title", c.title);
    if (c.detail) expected.emplace_back("Detail", c.detail);
    expected.emplace_back("Instance", "http://192.0.2.10/v0/nothing?a=%20b&c");
    expected.emplace_back("Status", std::to_string(c.sentStatus));
    if (c.echoesBody) expected.emplace_back("Content", "{\"config\":0}");
    EXPECT_EQ(JSONMembers(response.content), expected);
  }
}

TEST(WebErrorContentTest, InstanceKeepsTheQuestionMarkWithoutAQuery) {
  TWebRequest request;
  request.methodType = TMethodType::Get;
  request.host = "192.0.2.10";
  request.path = "/v0/nothing";
  TWebResponse response;
  response.statusCode = 404;
  WriteProblemResponse(request, response);
  // Instance is the third member because GET with 404 writes both Title and Detail before it.
  EXPECT_EQ(JSONMembers(response.content)[2],
            (std::pair<std::string, std::string>{"Instance", "http://192.0.2.10/v0/nothing?"}));
}

}  // namespace
}  // namespace kavreno
