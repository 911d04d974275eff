// The registry password over real HTTP: which writes it guards, what a client
// without it, with a wrong one and with the right one gets, what stays open,
// the slow-down of failed attempts, and the bound on checks at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "web/RegistryAuth.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

using test::HttpHeaders;
using test::HttpResponse;

constexpr const char* kPassword = "Corre:ct horse";

const std::string& StoredHash() {
  static const std::string hash = MakeRegistryPasswordHash(kPassword);
  return hash;
}

std::string Basic(const std::string& user, const std::string& password) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[n & 63] : '=';
  }
  return "Basic " + out;
}

// A server with the password set; the failed-attempt limiter is generous
// unless the test gives one.
std::unique_ptr<test::ApiServer> GuardedServer(
    std::shared_ptr<TAuthFailureLimiter> limiter = std::make_shared<TAuthFailureLimiter>(1e6,
                                                                                         1e6)) {
  return std::make_unique<test::ApiServer>(5000, [&](TWebContext& c) {
    c.registryPasswordHash = StoredHash();
    c.authFailures = limiter;
  });
}

HttpResponse Send(uint16_t port, const std::string& method, const std::string& target,
                  const std::string& authorization, const std::string& body = "{}") {
  HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return test::Request(port, method, target, headers, body);
}

struct TGuarded {
  const char* method;
  const char* target;
};

// Every guarded resource with each write method, and the order paths.
const TGuarded kGuarded[] = {
    {"POST", "/v0/users"},
    {"PUT", "/v0/users"},
    {"DELETE", "/v0/users"},
    {"PATCH", "/v0/users"},
    {"PUT", "/v0/users/order"},
    {"POST", "/v0/tables"},
    {"PUT", "/v0/tables"},
    {"DELETE", "/v0/tables?table_id=1"},
    {"PUT", "/v0/tables/order"},
    {"POST", "/v0/items"},
    {"PUT", "/v0/items"},
    {"DELETE", "/v0/items"},
    {"PUT", "/v0/items/order"},
    {"POST", "/v0/inoutboards"},
    {"PUT", "/v0/inoutboards"},
    {"DELETE", "/v0/inoutboards"},
    {"PUT", "/v0/Inoutboards/order"},
    {"POST", "/v0/whereabouts"},
    {"PUT", "/v0/whereabouts"},
    {"DELETE", "/v0/whereabouts"},
    {"PUT", "/v0/whereabouts/order"},
    {"POST", "/v0/co_hosts"},
    {"PUT", "/v0/co_hosts"},
    {"DELETE", "/v0/co_hosts"},
    {"PUT", "/v0/co_hosts/order"},
    {"PUT", "/v0/calendar"},
    {"PUT", "/v0/configuration"},
    {"PATCH", "/v0/configuration"},
    {"POST", "/v0/USERS"},
};

TEST(RegistryAuth, EveryGuardedWriteNeedsTheRightPassword) {
  auto server = GuardedServer();
  for (const TGuarded& g : kGuarded) {
    SCOPED_TRACE(std::string(g.method) + " " + g.target);
    for (const std::string& auth :
         {std::string(), Basic("admin", "wrong"), std::string("Bearer abc"),
          std::string("Basic !!!"), Basic("admin", "corre:ct horse")}) {
      SCOPED_TRACE("Authorization: " + auth);
      HttpResponse r = Send(server->Port(), g.method, g.target, auth);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.Header("WWW-Authenticate"),
                "Basic realm=\"Kavreno registry\", charset=\"UTF-8\"");
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
      EXPECT_NE(r.body.find("registry password"), std::string::npos) << r.body;
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    }
    // Any user name, also none; the password may hold a colon.
    for (const char* user : {"admin", "", "someone else"}) {
      HttpResponse r = Send(server->Port(), g.method, g.target, Basic(user, kPassword));
      EXPECT_NE(r.status, 401) << r.body;
      EXPECT_NE(r.status, 429) << r.body;
      EXPECT_FALSE(r.HasHeader("WWW-Authenticate"));
    }
  }
}

TEST(RegistryAuth, AWriteRefusedChangesNothingAndTheRightPasswordWrites) {
  auto server = GuardedServer();
  const std::string body = R"({"users":[{"user_account":"alice","user_name":"Alice"}]})";
  const std::string count = "SELECT COUNT(*) FROM Users";
  const auto before = server->StoredRows(count);
  EXPECT_EQ(Send(server->Port(), "POST", "/v0/users", "", body).status, 401);
  EXPECT_EQ(Send(server->Port(), "POST", "/v0/users", Basic("x", "nope"), body).status, 401);
  EXPECT_EQ(server->StoredRows(count), before);
  EXPECT_EQ(Send(server->Port(), "POST", "/v0/users", Basic("x", kPassword), body).status, 201);
  EXPECT_NE(server->StoredRows(count), before);
}

TEST(RegistryAuth, ReadsReservationsAndAttendanceStayOpen) {
  auto server = GuardedServer();
  const TGuarded open[] = {
      {"GET", "/v0/users"},         {"GET", "/v0/tables"},
      {"GET", "/v0/items"},         {"GET", "/v0/inoutboards"},
      {"GET", "/v0/whereabouts"},   {"GET", "/v0/co_hosts"},
      {"GET", "/v0/calendar"},      {"GET", "/v0/configuration?items=reservation"},
      {"HEAD", "/v0/users"},        {"POST", "/v0/reservations?table_id=1"},
      {"PUT", "/v0/reservations"},  {"DELETE", "/v0/reservations"},
      {"POST", "/v0/attendance"},   {"PUT", "/v0/attendance"},
      {"DELETE", "/v0/attendance"}, {"PUT", "/v0/attendance/order"},
      {"GET", "/index.html"},       {"PUT", "/v0/usersx"},
  };
  for (const TGuarded& g : open) {
    SCOPED_TRACE(std::string(g.method) + " " + g.target);
    for (const std::string& auth : {std::string(), Basic("a", "wrong")}) {
      HttpResponse r = Send(server->Port(), g.method, g.target, auth);
      EXPECT_NE(r.status, 401);
      EXPECT_NE(r.status, 429);
    }
  }
  // A booking without any credentials goes through.
  EXPECT_EQ(
      Send(server->Port(), "POST", "/v0/reservations?table_id=1", "",
           R"({"reservations":[{"item_ids":[1],"user_id":1,"reservation_desc":"x",)"
           R"("start_datetime":"2026-06-01T10:00:00Z","end_datetime":"2026-06-01T11:00:00Z"}]})")
          .status,
      201);
}

TEST(RegistryAuth, WithoutAPasswordWritesAreOpen) {
  test::ApiServer server;
  HttpResponse r = Send(server.Port(), "POST", "/v0/users", "",
                        R"({"users":[{"user_account":"bob","user_name":"Bob"}]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(r.HasHeader("WWW-Authenticate"));
}

TEST(RegistryAuth, FailedAttemptsFromOneAddressAreSlowedDown) {
  // 5 at once; the refill (its rate is the limiter's own test) is too slow to
  // matter here, however long each check takes.
  auto server = GuardedServer(std::make_shared<TAuthFailureLimiter>(5, 0.001));
  int refused = 0, wrong = 0;
  std::string retryAfter;
  for (int i = 0; i < 12; ++i) {
    HttpResponse r =
        Send(server->Port(), "PUT", "/v0/calendar", Basic("a", "guess" + std::to_string(i)));
    if (r.status == 429) {
      ++refused;
      retryAfter = r.Header("Retry-After");
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    } else {
      EXPECT_EQ(r.status, 401);
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_FALSE(retryAfter.empty());
  EXPECT_GE(std::stoi(retryAfter), 1);
  // Without credentials there is nothing to guess: still the plain 401.
  EXPECT_EQ(Send(server->Port(), "PUT", "/v0/calendar", "").status, 401);
  // Reads are never slowed down.
  EXPECT_EQ(Send(server->Port(), "GET", "/v0/users", "").status, 200);
}

TEST(RegistryAuth, AttemptsBeyondTheChecksUnderWayAreAnsweredWithoutHashing) {
  auto limiter = std::make_shared<TAuthFailureLimiter>(5, 0.001, 2);
  auto server = GuardedServer(limiter);
  {
    // Two checks under way elsewhere take every slot.
    TPasswordCheckSlot a(*limiter), b(*limiter);
    ASSERT_TRUE(a && b);
    for (const char* password : {"guess", kPassword}) {
      SCOPED_TRACE(password);
      HttpResponse r = Send(server->Port(), "PUT", "/v0/calendar", Basic("a", password));
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
      EXPECT_NE(r.body.find("at once"), std::string::npos) << r.body;
    }
    EXPECT_EQ(Send(server->Port(), "PUT", "/v0/calendar", "").status, 401);
  }
  // Those attempts cost the client none of its 5 tries, and a check frees
  // its slot whatever its verdict.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Send(server->Port(), "PUT", "/v0/calendar", Basic("a", "again")).status, 401) << i;
  EXPECT_EQ(Send(server->Port(), "PUT", "/v0/calendar", Basic("a", "again")).status, 429);
  TPasswordCheckSlot a(*limiter), b(*limiter);
  EXPECT_TRUE(a && b);
}

}  // namespace
}  // namespace kavreno
