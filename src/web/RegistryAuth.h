#pragma once
// The registry password (optional, off by default). When the person who runs
// the server has set one, every write to the registry — users, reservation
// tables, items, in/out boards, whereabouts, co-hosts, the calendar and the
// configuration — needs HTTP Basic authentication whose password matches (any
// user name). Reads, reservations and attendance stay open to everyone.
//
// The password is never stored: settings key RegistryPasswordHash holds a
// salted scrypt hash with its parameters,
//   scrypt$N$r$p$<salt, base64>$<hash, base64>
// made by MakeRegistryPasswordHash. An empty key means no password.
//
// CheckRegistryAuth is pure; TAuthFailureLimiter (thread-safe, shared by every
// web module) slows down the failed attempts of one client address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/WebTypes.h"

namespace kavreno {

// The realm of the challenge (WWW-Authenticate).
inline constexpr std::string_view kRegistryChallenge =
    "Basic realm=\"Kavreno registry\", charset=\"UTF-8\"";

// Whether method and path (decoded, without the query) form a write that the
// password guards: POST, PUT, DELETE or PATCH on "/v0/<resource>" or below it,
// resource one of users, tables, items, inoutboards, whereabouts, co_hosts,
// calendar, configuration (ASCII letters case-blind after "/v0").
bool IsRegistryWrite(TMethodType method, std::string_view path);

enum class TRegistryAuthVerdict {
  Open,     // not a guarded write, or no password set: go on
  Granted,  // a guarded write with the right password
  Missing,  // a guarded write without Basic credentials (or unreadable ones)
  Wrong,    // a guarded write whose password does not match
};

// The verdict for one request. storedHash is the settings value (empty: no
// password). A stored value that is not a hash this program made refuses
// every guarded write (Wrong), so a damaged settings file never opens the
// registry.
TRegistryAuthVerdict CheckRegistryAuth(TMethodType method, std::string_view path,
                                       std::string_view authorization, std::string_view storedHash);

// The password of an "Authorization: Basic ..." header (scheme case-blind,
// strict base64, the part after the first ':'); nullopt otherwise.
std::optional<std::string> BasicPassword(std::string_view authorization);

// A fresh salted hash of password in the stored form (16 random bytes of salt,
// scrypt N=16384, r=8, p=1, 32 bytes). Throws std::runtime_error when OpenSSL
// fails.
std::string MakeRegistryPasswordHash(std::string_view password);

// Whether password matches the stored form; false for any malformed stored
// text or parameters beyond sane bounds. The hashes compare in constant time.
bool VerifyRegistryPassword(std::string_view password, std::string_view storedHash);

// Whether storedHash is in the stored form (does not check any password).
bool IsRegistryPasswordHash(std::string_view storedHash);

// The client a password attempt counts against: an IPv4 address as itself,
// also when written as an IPv4-mapped IPv6 address ("::ffff:192.0.2.7");
// an IPv6 address as its /64 network ("2001:db8:1:2::/64"), since one host
// may use any address of its /64; brackets and a zone ("%eth0") are
// ignored. Any other text is its own key.
std::string AuthClientKey(std::string_view address);

// Failed password attempts per client (AuthClientKey of the address): a token
// bucket each, of `burst` tokens refilled at `perSecond` and never holding
// more than `burst`, however long it rested. An attempt with credentials takes
// a token first (TryTake); a right password gives it back (GiveBack). With the
// bucket empty the attempt is refused before any hashing. At most
// kMaxAddresses clients are tracked; beyond them, once the full buckets are
// dropped, the other clients share one bucket.
//
// Besides, at most `concurrentChecks` password checks (scrypt: some 16 MiB
// and tens of milliseconds of CPU each) run at once across the server:
// TPasswordCheckSlot takes one or finds none free, and the caller then
// answers at once instead of hashing. Guesses from many networks thus take
// at most that many threads' CPU from the writers. Thread-safe.
class TAuthFailureLimiter {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr size_t kMaxAddresses = 4096;

  explicit TAuthFailureLimiter(double burst = 5, double perSecond = 2, int concurrentChecks = 2)
      : FBurst(burst),
        FPerSecond(perSecond),
        FConcurrentChecks(concurrentChecks),
        FShared{burst, {}} {}

  // True when address's client may try now (a token is taken); false:
  // refused, and *retryAfterSeconds (if given) is when the next token is
  // there (at least 1).
  bool TryTake(const std::string& address, TClock::time_point now,
               int* retryAfterSeconds = nullptr);
  // Returns the token of an attempt that succeeded or was never checked.
  void GiveBack(const std::string& address, TClock::time_point now);
  size_t TrackedAddresses() const;

 private:
  friend class TPasswordCheckSlot;
  struct TBucket {
    double tokens = 0;
    TClock::time_point last{};
  };
  TBucket& BucketFor(const std::string& key, TClock::time_point now);
  void Refill(TBucket& bucket, TClock::time_point now) const;
  bool TryBeginCheck();
  void EndCheck() { FChecks.fetch_sub(1); }

  const double FBurst;
  const double FPerSecond;
  const int FConcurrentChecks;
  std::atomic<int> FChecks{0};
  mutable std::mutex FMutex;
  std::unordered_map<std::string, TBucket> FBuckets;
  TBucket FShared;
};

// One of the limiter's password-check slots, held for the life of the object
// when one was free (true); false: all were taken, do not hash.
class TPasswordCheckSlot {
 public:
  explicit TPasswordCheckSlot(TAuthFailureLimiter& limiter)
      : FLimiter(limiter.TryBeginCheck() ? &limiter : nullptr) {}
  ~TPasswordCheckSlot() {
    if (FLimiter) FLimiter->EndCheck();
  }
  TPasswordCheckSlot(const TPasswordCheckSlot&) = delete;
  TPasswordCheckSlot& operator=(const TPasswordCheckSlot&) = delete;
  explicit operator bool() const { return FLimiter != nullptr; }

 private:
  TAuthFailureLimiter* const FLimiter;
};

}  // namespace kavreno
