/*
 * Turns a PIN into a PBKDF2-HMAC-SHA256 string for storage and checks PINs against such strings.
 * HashPIN and VerifyPIN share derive, but VerifyPIN takes the salt, iteration count and key length
 * from the stored string, so hashes made with other settings still verify. ValidatePINHash puts
 * tighter bounds on what the same parser accepts. MatchPIN runs VerifyPIN over a list, on several
 * threads if it can, and returns the index of the first match.
 */
#include "internal/auth/pin.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <system_error>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace cv::auth {

const Error ErrPINFormat("pin must be 4-8 digits");
const Error ErrPINHashInvalid("pin hash is not a valid pbkdf2$sha256 hash");

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Below kSaltBytes, so ValidatePINHash also accepts hashes whose salt is shorter than the one
// HashPIN makes.
constexpr size_t kMinValidSaltBytes = 8;

// Stored hashes carry unpadded standard Base64; hashes written by other
// programs may leave stray bits below the last whole byte, which are ignored.
constexpr Base64Form kHashBase64{.pad = Base64Form::Pad::kNone, .canonical = false};

std::optional<std::vector<uint8_t>> unbase64Raw(std::string_view in) {
  auto raw = Base64Decode(in, kHashBase64);
  if (!raw) return std::nullopt;
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

// Decimal with an optional sign, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // std::from_chars reads a minus sign but not a plus, so "+600" has to lose its sign here to
  // parse as 600.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the x.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "openssl: unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // Only the oldest queued error is reported; clearing the rest keeps them from showing up as the
  // cause of a later failure.
  ERR_clear_error();
  return buf;
}

Status derive(std::string_view pin, std::span<const uint8_t> salt, int64_t iterations, std::span<uint8_t> out) {
  // OpenSSL takes these values as int, so they are checked before the casts below could cut a
  // 64-bit count short.
  if (iterations < 1 || iterations > INT_MAX || out.size() > static_cast<size_t>(INT_MAX) ||
      salt.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(Error("pbkdf2: parameters out of range"));
  }
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return Fail(Error(opensslError()));
  }
  return Ok();
}

}  // namespace

bool ValidPIN(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<parsedPINHash> parsePINHash(std::string_view stored) {
  std::vector<std::string_view> f = Split(stored, '$');
  if (f.size() != 5 || f[0] != "pbkdf2" || f[1] != "sha256") return std::nullopt;
  auto iterations = parseDecimal(f[2]);
  if (!iterations || *iterations <= 0) return std::nullopt;
  auto salt = unbase64Raw(f[3]);
  auto key = unbase64Raw(f[4]);
  // An empty key is refused because comparing zero bytes in VerifyPIN would match every PIN.
  if (!salt || !key || key->empty()) return std::nullopt;
  return parsedPINHash{*iterations, std::move(*salt), std::move(*key)};
}

Result<std::string> HashPIN(std::string_view pin) {
  if (!ValidPIN(pin)) return Fail(ErrPINFormat);
  uint8_t salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail(Wrap(Error(opensslError()), "salt"));
  uint8_t key[kKeyBytes];
  if (auto st = derive(pin, salt, kPINIterations, key); !st) return Fail(Wrap(st.error(), "derive"));
  std::string out = fmt::format("pbkdf2$sha256${}${}${}", kPINIterations,
                                Base64Encode(std::span<const unsigned char>(salt), kBase64Raw),
                                Base64Encode(std::span<const unsigned char>(key), kBase64Raw));
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

bool VerifyPIN(std::string_view pin, std::string_view stored) {
  auto h = parsePINHash(stored);
  if (!h) return false;
  // Sized from the stored key, so derive produces exactly as many bytes as the comparison reads.
  std::vector<uint8_t> got(h->key.size());
  if (!derive(pin, h->salt, h->iterations, got)) return false;
  // Equal lengths by construction; the comparison takes the same time
  // wherever the keys differ.
  bool same = CRYPTO_memcmp(got.data(), h->key.data(), got.size()) == 0;
  OPENSSL_cleanse(got.data(), got.size());
  return same;
}

Status ValidatePINHash(std::string_view stored) {
  auto h = parsePINHash(stored);
  if (!h || h->iterations > kMaxPINIterations || h->salt.size() < kMinValidSaltBytes || h->key.size() != kKeyBytes) {
    return Fail(ErrPINHashInvalid);
  }
  return Ok();
}

std::optional<size_t> MatchPIN(std::string_view pin, std::span<const std::string> stored, unsigned workers) {
  const size_t n = stored.size();
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // Never more threads than hashes. An empty list gives 0, takes the sequential branch and returns
  // nullopt.
  const size_t threads = std::min<size_t>(workers, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) {
      if (VerifyPIN(pin, stored[i])) return i;
    }
    return std::nullopt;
  }
  // Forms are handed out in order, so every form before a match has been
  // begun by the time it is found and the first match in order still wins.
  std::atomic<size_t> next{0};
  // Holds the lowest matching index so far; n stands for no match.
  std::atomic<size_t> found{n};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      // Only indexes above the best match are dropped. If 5 has matched while 3 is still being
      // checked, 3 can still win.
      if (i >= n || i > found.load(std::memory_order_acquire)) return;
      if (!VerifyPIN(pin, stored[i])) continue;
      size_t cur = found.load(std::memory_order_relaxed);
      // A failed exchange reloads cur, so the loop ends once i is stored or a lower index is
      // already there.
      while (i < cur && !found.compare_exchange_weak(cur, i, std::memory_order_acq_rel)) {
      }
    }
  };
  {
    // The jthreads join when this block ends, so found is final when it is read below. The pool
    // holds one thread less because the caller runs work too.
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    try {
      for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running and this one finish the work.
    }
    work();
  }
  size_t i = found.load();
  if (i == n) return std::nullopt;
  return i;
}

}  // namespace cv::auth
