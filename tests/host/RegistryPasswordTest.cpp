// The registry password's stored hash, its check, the failed-attempt limiter,
// and kavreno --set-registry-password against a real settings file.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "host/Headless.h"
#include "host/Settings.h"
#include "support/TempDir.h"
#include "web/RegistryAuth.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;

TEST(RegistryPasswordHash, IsSaltedScryptWithItsParametersAndVerifies) {
  const std::string a = MakeRegistryPasswordHash("geheim ü");
  const std::string b = MakeRegistryPasswordHash("geheim ü");
  EXPECT_TRUE(std::regex_match(
      a, std::regex(R"(scrypt\$16384\$8\$1\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)")))
      << a;
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_EQ(a.find("geheim"), std::string::npos);
  EXPECT_TRUE(IsRegistryPasswordHash(a));
  EXPECT_TRUE(VerifyRegistryPassword("geheim ü", a));
  EXPECT_TRUE(VerifyRegistryPassword("geheim ü", b));
  for (const char* wrong : {"", "geheim", "geheim ü ", "Geheim ü", "geheim u"})
    EXPECT_FALSE(VerifyRegistryPassword(wrong, a)) << wrong;
}

TEST(RegistryPasswordHash, AMalformedStoredTextNeverMatchesAndRefusesWrites) {
  const std::string good = MakeRegistryPasswordHash("pw");
  const size_t lastBar = good.rfind('$');
  const std::string salt =
      good.substr(good.rfind('$', lastBar - 1) + 1, lastBar - good.rfind('$', lastBar - 1) - 1);
  const std::string hash = good.substr(lastBar + 1);
  const std::string bad[] = {
      "pw",
      "scrypt$16384$8$1$" + salt,                      // no hash
      "scrypt$16384$8$1$" + salt + "$" + hash + "$x",  // one part too many
      "pbkdf2$16384$8$1$" + salt + "$" + hash,         // unknown kind
      "scrypt$16383$8$1$" + salt + "$" + hash,         // N not a power of two
      "scrypt$1048576$8$1$" + salt + "$" + hash,       // 1 GiB of memory
      "scrypt$16384$0$1$" + salt + "$" + hash,         // r = 0
      "scrypt$16384$8$99$" + salt + "$" + hash,        // p beyond bounds
      "scrypt$-16384$8$1$" + salt + "$" + hash,
      "scrypt$16384$8$1$" + salt + "$" + hash.substr(1),  // not base64
      "scrypt$16384$8$1$$" + hash,                        // no salt
  };
  for (const std::string& stored : bad) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(IsRegistryPasswordHash(stored));
    EXPECT_FALSE(VerifyRegistryPassword("pw", stored));
    EXPECT_EQ(CheckRegistryAuth(TMethodType::Put, "/v0/users", "Basic OnB3", stored),
              TRegistryAuthVerdict::Wrong);  // ":pw"
  }
  EXPECT_EQ(CheckRegistryAuth(TMethodType::Put, "/v0/users", "Basic OnB3", good),
            TRegistryAuthVerdict::Granted);
}

TEST(RegistryPasswordHash, CheckSortsRequests) {
  const std::string stored = MakeRegistryPasswordHash("pw");
  struct TCase {
    TMethodType method;
    const char* path;
    const char* authorization;
    std::string hash;
    TRegistryAuthVerdict verdict;
  };
  using V = TRegistryAuthVerdict;
  using M = TMethodType;
  const TCase cases[] = {
      {M::Put, "/v0/users", "", "", V::Open},  // no password set
      {M::Get, "/v0/users", "", stored, V::Open},
      {M::Head, "/v0/users", "", stored, V::Open},
      {M::Post, "/v0/reservations", "", stored, V::Open},
      {M::Put, "/v0/attendance/order", "", stored, V::Open},
      {M::Put, "/V0/users", "", stored, V::Open},  // a static path
      {M::Put, "/v0/Users/order", "", stored, V::Missing},
      {M::Delete, "/v0/co_hosts", "Basic", stored, V::Missing},
      {M::Patch, "/v0/calendar", "Digest OnB3", stored, V::Missing},
      {M::Post, "/v0/items", "Basic OnB3=", stored, V::Missing},  // bad padding
      {M::Post, "/v0/items", "Basic cHc=", stored, V::Missing},   // "pw": no colon
      {M::Post, "/v0/items", "Basic OnB4", stored, V::Wrong},     // ":px"
      {M::Post, "/v0/items", "  basic   OnB3 ", stored, V::Granted},
      {M::Put, "/v0/configuration", "Basic YTpwdw==", stored, V::Granted},  // "a:pw"
      {M::Put, "/v0/configuration", "Basic cHc6", stored, V::Wrong},        // "pw:"
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.authorization);
    EXPECT_EQ(CheckRegistryAuth(c.method, c.path, c.authorization, c.hash), c.verdict);
  }
}

TEST(AuthFailureLimiter, AllowsABurstThenAFewASecondPerAddress) {
  TAuthFailureLimiter limiter(5, 2);
  const auto t0 = TAuthFailureLimiter::TClock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.TryTake("10.0.0.1", t0)) << i;
  int retry = 0;
  EXPECT_FALSE(limiter.TryTake("10.0.0.1", t0, &retry));
  EXPECT_EQ(retry, 1);
  EXPECT_TRUE(limiter.TryTake("10.0.0.2", t0));  // another address has its own bucket
  EXPECT_FALSE(limiter.TryTake("10.0.0.1", t0 + 400ms));
  EXPECT_TRUE(limiter.TryTake("10.0.0.1", t0 + 500ms));  // 2 a second
  EXPECT_FALSE(limiter.TryTake("10.0.0.1", t0 + 600ms));
  limiter.GiveBack("10.0.0.1", t0 + 600ms);  // a right password costs nothing
  EXPECT_TRUE(limiter.TryTake("10.0.0.1", t0 + 600ms));
  // A quiet hour refills the burst, not 7200 tries.
  const auto later = t0 + 1h;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.TryTake("10.0.0.1", later)) << i;
  EXPECT_FALSE(limiter.TryTake("10.0.0.1", later));
  limiter.GiveBack("10.0.0.2", later + 1h);  // nor does a token given back to a full bucket
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.TryTake("10.0.0.2", later + 1h)) << i;
  EXPECT_FALSE(limiter.TryTake("10.0.0.2", later + 1h));
}

TEST(AuthFailureLimiter, CountsAnIPv6ClientByItsSlash64AndAMappedIPv4AsIPv4) {
  const struct {
    const char* address;
    const char* key;
  } keys[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:207", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"somewhere", "somewhere"},
      {"", ""},
  };
  for (const auto& k : keys) EXPECT_EQ(AuthClientKey(k.address), k.key) << k.address;

  // A client rotating its addresses in one /64 gets 5 tries in all.
  TAuthFailureLimiter limiter(5, 0.001);
  const auto t0 = TAuthFailureLimiter::TClock::now();
  for (int i = 1; i <= 5; ++i) {
    const std::string host = std::to_string(i);
    EXPECT_TRUE(limiter.TryTake("2001:db8:1:2::" + host, t0)) << i;
  }
  EXPECT_FALSE(limiter.TryTake("2001:db8:1:2:ffff::6", t0));
  EXPECT_TRUE(limiter.TryTake("2001:db8:1:3::1", t0));  // the next network has its own
  // An IPv4 client spends one bucket whichever way its address is written.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(limiter.TryTake(i % 2 ? "192.0.2.7" : "::ffff:192.0.2.7", t0)) << i;
  EXPECT_FALSE(limiter.TryTake("192.0.2.7", t0));
  EXPECT_TRUE(limiter.TryTake("192.0.2.8", t0));
  EXPECT_EQ(limiter.TrackedAddresses(), 4u);
}

TEST(AuthFailureLimiter, OnlyAFewChecksRunAtOnce) {
  TAuthFailureLimiter limiter(5, 2, 2);
  std::optional<TPasswordCheckSlot> first(std::in_place, limiter);
  TPasswordCheckSlot second(limiter);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(TPasswordCheckSlot(limiter));
  first.reset();
  EXPECT_TRUE(TPasswordCheckSlot(limiter));
}

TEST(AuthFailureLimiter, TracksABoundedNumberOfAddresses) {
  TAuthFailureLimiter limiter(1, 0.001);
  const auto t0 = TAuthFailureLimiter::TClock::now();
  for (size_t i = 0; i < TAuthFailureLimiter::kMaxAddresses + 100; ++i) {
    const std::string n = std::to_string(i);
    limiter.TryTake("a" + n, t0);
  }
  EXPECT_LE(limiter.TrackedAddresses(), TAuthFailureLimiter::kMaxAddresses);
  // The addresses beyond the bound share one bucket, already spent.
  EXPECT_FALSE(limiter.TryTake("someone new", t0));
}

TEST(SetRegistryPassword, StoresAHashKeepsTheRestAndClears) {
  test::TempDir dir;
  const auto ini = dir.Path() / "kavreno.ini";
  {
    std::ofstream f(ini);
    f << "; kept\n[httpd]\nPORT=8123\nMEMO=hello\n";
  }
  auto answers = [](std::deque<std::optional<std::string>> list) {
    return [list](const std::string&) mutable {
      std::optional<std::string> a = list.front();
      list.pop_front();
      return a;
    };
  };
  std::ostringstream out, err;
  ASSERT_EQ(RunSetRegistryPassword(ini, answers({"s3cret", "s3cret"}), out, err), 0) << err.str();
  EXPECT_NE(out.str().find("next start"), std::string::npos);
  TSettings s = ReadSettings(ini);
  EXPECT_EQ(s.Port, "8123");
  EXPECT_EQ(s.Memo, "hello");
  EXPECT_TRUE(VerifyRegistryPassword("s3cret", s.RegistryPasswordHash));
  std::stringstream text;
  text << std::ifstream(ini).rdbuf();
  EXPECT_EQ(text.str().find("s3cret"), std::string::npos);
  EXPECT_NE(text.str().find("; kept"), std::string::npos);

  // Entries that differ, or input that ends, change nothing.
  for (auto list : {std::deque<std::optional<std::string>>{"new", "nwe"},
                    std::deque<std::optional<std::string>>{"new", std::nullopt},
                    std::deque<std::optional<std::string>>{std::nullopt, std::nullopt}}) {
    std::ostringstream o, e;
    EXPECT_EQ(RunSetRegistryPassword(ini, answers(list), o, e), 1);
    EXPECT_NE(e.str().find("unchanged"), std::string::npos) << e.str();
    EXPECT_EQ(ReadSettings(ini).RegistryPasswordHash, s.RegistryPasswordHash);
  }

  std::ostringstream o, e;
  ASSERT_EQ(RunSetRegistryPassword(ini, answers({"", ""}), o, e), 0);
  EXPECT_NE(o.str().find("removed"), std::string::npos);
  EXPECT_EQ(ReadSettings(ini).RegistryPasswordHash, "");
}

TEST(SetRegistryPassword, IsAnOptionOfTheCommandLine) {
  std::string error;
  auto cl = ParseCommandLine({"--set-registry-password"}, error);
  ASSERT_TRUE(cl) << error;
  EXPECT_TRUE(cl->setRegistryPassword);
  EXPECT_NE(UsageText().find("--set-registry-password"), std::string::npos);
}

}  // namespace
}  // namespace kavreno
