#pragma once
// The main till's one-time join credentials and the code formats around
// them. A long enrol token (32 hex digits) lives 600 s and is spent once; a
// six-character short code stands for one long token and is easy to type from
// one screen into another; at most one short code is valid at a time. The
// enrol code packs the main till's address, its LAN TLS pin and a long token
// into one text for pasting or a QR code.
//
// enrolTokens keeps everything in memory (a restart forgets every token) and
// is safe from any thread: each operation runs under its one mutex, and
// random bytes are drawn before the lock is taken.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::fleet {

inline constexpr std::chrono::seconds kEnrolTokenLifetime{600};
inline constexpr std::string_view kShortCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// 16 random bytes as 32 lower-case hex digits.
std::string newLongEnrolToken();
// Six characters of kShortCodeAlphabet, each from the low 5 bits of a random byte.
std::string newShortCode();

struct NormalisedShortCode {
  std::string code;  // upper-cased, letters and digits only
  bool valid = false;
};
// Dashes, blanks and letter case aside; valid when exactly six alphabet characters remain.
NormalisedShortCode normaliseShortCode(std::string_view typed);

struct EnrolCode {
  std::string url;
  std::string token;
  std::string pin;  // the main till's LAN TLS pin; "" in a code without one
  bool operator==(const EnrolCode&) const = default;
};
// "not a valid enrolment code"
extern const Error ErrNotEnrolCode;
// {"token","url","pin"} compact, in URL-safe Base64 without padding.
std::string encodeEnrollCode(std::string_view base_url, std::string_view token, std::string_view pin);
// The Base64 form, else the same JSON as plain text; "url" and "token" must be non-empty.
Result<EnrolCode> decodeEnrollCode(std::string_view typed);
// Whether the text has the form of a long enrol token.
bool looksLikeLongToken(std::string_view s);

// The base URL as people read it: trimmed, without one trailing "/" and without "http://".
std::string displayPrimaryAddress(std::string_view base_url);

// The till a manager said the joining till replaces, as it stood when the
// code was made: the join honours the code only while it still stands so.
struct ReplacedTill {
  std::string ID;         // "" for a new till
  bool OnRoster = false;  // on the roster then; else retired, and no till on it had taken it
  bool operator==(const ReplacedTill&) const = default;
};

class enrolTokens {
 public:
  using Clock = std::function<Time()>;
  // No clock: the till's clock.
  explicit enrolTokens(Clock clock = nullptr);

  // A new long token valid for 600 s; short codes stay as they are.
  std::string issue();
  // A long token and a short code for it; every earlier short code stops
  // working (their long tokens do not). replaces names the till a manager
  // said the joining till replaces (none for a new till); the enrolment
  // reads it back from the token (Taken::Replaces).
  std::pair<std::string, std::string> issueWithShort(ReplacedTill replaces = {});
  // Spends the token, held or not; whether it was held and unexpired.
  bool consume(std::string_view token);
  // Spends the code and its token; whether the token was held and unexpired.
  // The tenth miss since the last issued code kills the current code too.
  bool consumeShort(std::string_view code);

  // Without spending: whether the long token is held and unexpired.
  bool valid(std::string_view token);
  // Without spending: the long token the code stands for while both are
  // valid. A miss counts as one of consumeShort's misses.
  std::optional<std::string> resolveShort(std::string_view code);

  // A token taken out of the store by take; unless Keep is called the
  // destructor puts it back as it was (with its short code, while no newer
  // code was issued), so a write that fails leaves the credential usable.
  class Taken {
   public:
    Taken(Taken&& o) noexcept;
    Taken& operator=(Taken&&) = delete;
    ~Taken();
    // The write it belonged to committed: the token stays spent.
    void Keep() { store_ = nullptr; }
    // The till the manager who made the code said it replaces; an empty ID for none.
    const ReplacedTill& Replaces() const { return replaces_; }

   private:
    friend class enrolTokens;
    Taken(enrolTokens* store, std::string token, Time expiry, ReplacedTill replaces, std::string short_code,
          uint64_t generation)
        : store_(store),
          token_(std::move(token)),
          expiry_(expiry),
          replaces_(std::move(replaces)),
          short_(std::move(short_code)),
          generation_(generation) {}
    enrolTokens* store_;
    std::string token_;
    Time expiry_;
    ReplacedTill replaces_;
    std::string short_;
    uint64_t generation_;
  };
  // Takes the token out while it is held and unexpired.
  std::optional<Taken> take(std::string_view token);

 private:
  void pruneLocked(Time now);
  void putBack(const Taken& t);

  std::mutex mu_;
  Clock clock_;
  struct Issued {
    Time expiry;
    ReplacedTill replaces;
  };
  std::map<std::string, Issued, std::less<>> tokens_;  // long token → its expiry and the till it replaces; mu_
  std::map<std::string, std::string, std::less<>> short_;  // short code → long token; mu_
  int shortFailures_ = 0;  // mu_
  uint64_t shortGeneration_ = 0;  // moves on with every issueWithShort; mu_
};

}  // namespace cv::fleet
