#include "web/RegistryAuth.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/Text.h"

namespace kavreno {

namespace {

constexpr std::string_view kResources[] = {"users",       "tables",   "items",    "inoutboards",
                                           "whereabouts", "co_hosts", "calendar", "configuration"};

constexpr uint64_t kScryptN = 16384;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Bounds on the parameters of a stored hash, so that a damaged settings file
// cannot make each check take long or much memory (128 * r * N bytes).
constexpr uint64_t kMaxScryptMemory = 64ull * 1024 * 1024;

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const uint32_t n = (b0 << 16) | (b1 << 8) | b2;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += i + 1 < size ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kBase64Alphabet[n & 63] : '=';
  }
  return out;
}

// Strict base64 with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      uint32_t v = 0;
      if (c == '=') {
        // Padding only at the very end, and only in the last two places.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        const size_t at = kBase64Alphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        v = static_cast<uint32_t>(at);
      }
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t n = 0;
  if (text.empty() || text.size() > 12) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

struct TStoredHash {
  uint64_t n = 0, r = 0, p = 0;
  std::string salt;
  std::string hash;
};

std::optional<TStoredHash> ParseStored(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 7) {
    const size_t bar = text.find('$', start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return std::nullopt;
  TStoredHash stored;
  const auto n = ParseNumber(parts[1]), r = ParseNumber(parts[2]), p = ParseNumber(parts[3]);
  auto salt = Base64Decode(parts[4]);
  auto hash = Base64Decode(parts[5]);
  if (!n || !r || !p || !salt || !hash) return std::nullopt;
  // N a power of two above 1; memory and work bounded.
  if (*n < 2 || (*n & (*n - 1)) != 0 || *r == 0 || *p == 0 || *p > 16) return std::nullopt;
  if (*r > kMaxScryptMemory / 128 / *n) return std::nullopt;
  if (salt->size() < 8 || hash->size() < 16 || hash->size() > 64) return std::nullopt;
  stored.n = *n;
  stored.r = *r;
  stored.p = *p;
  stored.salt = std::move(*salt);
  stored.hash = std::move(*hash);
  return stored;
}

bool Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r, uint64_t p,
            unsigned char* out, size_t outSize) {
  return EVP_PBE_scrypt(password.data(), password.size(),
                        reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                        kMaxScryptMemory + 1024 * 1024, out, outSize) == 1;
}

}  // namespace

bool IsRegistryWrite(TMethodType method, std::string_view path) {
  if (method != TMethodType::Post && method != TMethodType::Put && method != TMethodType::Delete &&
      method != TMethodType::Patch)
    return false;
  constexpr std::string_view kPrefix = "/v0/";
  if (!path.starts_with(kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  const std::string_view resource = rest.substr(0, rest.find('/'));
  return std::any_of(std::begin(kResources), std::end(kResources),
                     [&](std::string_view r) { return SameTextASCII(r, resource); });
}

std::optional<std::string> BasicPassword(std::string_view authorization) {
  while (!authorization.empty() && (authorization.front() == ' ' || authorization.front() == '\t'))
    authorization.remove_prefix(1);
  while (!authorization.empty() && (authorization.back() == ' ' || authorization.back() == '\t'))
    authorization.remove_suffix(1);
  constexpr std::string_view kScheme = "Basic";
  if (authorization.size() <= kScheme.size() ||
      !SameTextASCII(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ')
    return std::nullopt;
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  std::optional<std::string> decoded = Base64Decode(token);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

std::string MakeRegistryPasswordHash(std::string_view password) {
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kHashBytes> hash{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random bytes for the salt");
  const std::string_view saltText(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (!Scrypt(password, saltText, kScryptN, kScryptR, kScryptP, hash.data(), hash.size()))
    throw std::runtime_error("scrypt failed");
  std::string out = "scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" +
                    std::to_string(kScryptP) + "$" + Base64Encode(salt.data(), salt.size()) + "$" +
                    Base64Encode(hash.data(), hash.size());
  OPENSSL_cleanse(hash.data(), hash.size());
  return out;
}

bool IsRegistryPasswordHash(std::string_view storedHash) {
  return ParseStored(storedHash).has_value();
}

bool VerifyRegistryPassword(std::string_view password, std::string_view storedHash) {
  std::optional<TStoredHash> stored = ParseStored(storedHash);
  if (!stored) return false;
  std::vector<unsigned char> computed(stored->hash.size());
  if (!Scrypt(password, stored->salt, stored->n, stored->r, stored->p, computed.data(),
              computed.size()))
    return false;
  const bool same = CRYPTO_memcmp(computed.data(), stored->hash.data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return same;
}

TRegistryAuthVerdict CheckRegistryAuth(TMethodType method, std::string_view path,
                                       std::string_view authorization,
                                       std::string_view storedHash) {
  if (storedHash.empty() || !IsRegistryWrite(method, path)) return TRegistryAuthVerdict::Open;
  std::optional<std::string> password = BasicPassword(authorization);
  if (!password) return TRegistryAuthVerdict::Missing;
  const bool right = VerifyRegistryPassword(*password, storedHash);
  OPENSSL_cleanse(password->data(), password->size());
  return right ? TRegistryAuthVerdict::Granted : TRegistryAuthVerdict::Wrong;
}

// ---- TAuthFailureLimiter

std::string AuthClientKey(std::string_view address) {
  std::string_view text = address;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  text = text.substr(0, text.find('%'));
  const std::string plain(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, plain.c_str(), &a6) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    if (!inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out)) return std::string(address);
    return out;
  }
  std::fill(std::begin(a6.s6_addr) + 8, std::end(a6.s6_addr), 0);
  if (!inet_ntop(AF_INET6, &a6, out, sizeof out)) return std::string(address);
  return std::string(out) + "/64";
}

bool TAuthFailureLimiter::TryBeginCheck() {
  int inUse = FChecks.load();
  while (inUse < FConcurrentChecks)
    if (FChecks.compare_exchange_weak(inUse, inUse + 1)) return true;
  return false;
}

void TAuthFailureLimiter::Refill(TBucket& bucket, TClock::time_point now) const {
  if (now > bucket.last) {
    const double seconds = std::chrono::duration<double>(now - bucket.last).count();
    bucket.tokens = std::min(FBurst, bucket.tokens + seconds * FPerSecond);
  }
  bucket.last = std::max(bucket.last, now);
}

TAuthFailureLimiter::TBucket& TAuthFailureLimiter::BucketFor(const std::string& key,
                                                             TClock::time_point now) {
  auto found = FBuckets.find(key);
  if (found != FBuckets.end()) return found->second;
  if (FBuckets.size() >= kMaxAddresses) {
    // A full bucket holds nothing worth keeping.
    for (auto it = FBuckets.begin(); it != FBuckets.end();) {
      Refill(it->second, now);
      it = it->second.tokens >= FBurst ? FBuckets.erase(it) : std::next(it);
    }
    if (FBuckets.size() >= kMaxAddresses) return FShared;
  }
  TBucket& bucket = FBuckets[key];
  bucket.tokens = FBurst;
  bucket.last = now;
  return bucket;
}

bool TAuthFailureLimiter::TryTake(const std::string& address, TClock::time_point now,
                                  int* retryAfterSeconds) {
  const std::string key = AuthClientKey(address);
  std::lock_guard lock(FMutex);
  TBucket& bucket = BucketFor(key, now);
  Refill(bucket, now);
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  if (retryAfterSeconds)
    *retryAfterSeconds = std::max(1, static_cast<int>(std::ceil((1 - bucket.tokens) / FPerSecond)));
  return false;
}

void TAuthFailureLimiter::GiveBack(const std::string& address, TClock::time_point now) {
  const std::string key = AuthClientKey(address);
  std::lock_guard lock(FMutex);
  TBucket& bucket = BucketFor(key, now);
  Refill(bucket, now);
  bucket.tokens = std::min(FBurst, bucket.tokens + 1);
}

size_t TAuthFailureLimiter::TrackedAddresses() const {
  std::lock_guard lock(FMutex);
  return FBuckets.size();
}

}  // namespace kavreno
