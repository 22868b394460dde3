/*
 * Makes, formats and spends one-time join credentials. The free functions draw random tokens and
 * codes, tidy typed short codes and turn an enrol code into text and back. enrolTokens keeps two
 * maps, tokens by their text and short codes that point into them, so spending by code resolves
 * the code first and then goes through take, as spending by token does. take removes the entry at
 * once and hands back a Taken, whose destructor restores it unless Keep ran first. That destructor
 * and the store's public operations lock mu_, which is not recursive, so none of them may run
 * while it is held.
 */
#include "internal/fleet/enrol_tokens.h"

#include <openssl/rand.h>

#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/uuid.h"

namespace cv::fleet {

const Error ErrNotEnrolCode("not a valid enrolment code");

namespace {

constexpr int kShortMissesAllowed = 9;

template <size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> b{};
  // A failing random source leaves no usable credential: abort rather than
  // hand out a predictable one.
  if (RAND_bytes(b.data(), static_cast<int>(N)) != 1) std::abort();
  return b;
}


std::optional<EnrolCode> codeFromJSON(std::string_view text) {
  // Bad text gives a discarded value instead of an exception, and that is no object, so empty or
  // garbled input ends at the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty: a numeric token refuses the
  // code, a numeric pin only leaves it without one.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  EnrolCode c{str("url"), str("token"), str("pin")};
  if (c.url.empty() || c.token.empty()) return std::nullopt;
  return c;
}

}  // namespace

std::string newLongEnrolToken() {
  auto hex = db::RandomHex(16);
  if (!hex) std::abort();  // see randomBytes
  return std::move(*hex);
}

std::string newShortCode() {
  auto b = randomBytes<6>();
  std::string out;
  // 256 is a multiple of the alphabet's 32 characters, so each is equally likely. A byte of 71
  // gives 71 & 31 = 7, the character 9.
  for (unsigned char c : b) out += kShortCodeAlphabet[c & 31];
  return out;
}

NormalisedShortCode normaliseShortCode(std::string_view typed) {
  NormalisedShortCode out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.code += c;
  }
  out.valid = out.code.size() == 6 && out.code.find_first_not_of(kShortCodeAlphabet) == std::string::npos;
  return out;
}

bool looksLikeLongToken(std::string_view s) { return s.size() == 32 && IsLowerHex(s); }

std::string encodeEnrollCode(std::string_view base_url, std::string_view token, std::string_view pin) {
  // Keeps the keys in the order set here; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["token"] = token;
  j["url"] = base_url;
  j["pin"] = pin;
  return Base64Encode(j.dump(), kBase64URL);
}

Result<EnrolCode> decodeEnrollCode(std::string_view typed) {
  std::string_view text = TrimSpace(typed);
  if (auto raw = Base64Decode(text, kBase64URL)) {
    if (auto c = codeFromJSON(*raw)) return std::move(*c);
  }
  if (auto c = codeFromJSON(text)) return std::move(*c);
  return Fail(ErrNotEnrolCode);
}

std::string displayPrimaryAddress(std::string_view base_url) {
  std::string_view s = TrimSpace(base_url);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.starts_with("http://")) s.remove_prefix(7);
  return std::string(s);
}

enrolTokens::enrolTokens(Clock clock) : clock_(clock ? std::move(clock) : Clock(clock::Now)) {}

std::string enrolTokens::issue() {
  std::string token = newLongEnrolToken();
  std::lock_guard lock(mu_);
  tokens_[token] = {clock_() + kEnrolTokenLifetime, {}};
  return token;
}

std::pair<std::string, std::string> enrolTokens::issueWithShort(ReplacedTill replaces) {
  std::string token = newLongEnrolToken();
  std::string code = newShortCode();
  std::lock_guard lock(mu_);
  Time now = clock_();
  pruneLocked(now);
  short_.clear();
  ++shortGeneration_;
  tokens_[token] = {now + kEnrolTokenLifetime, std::move(replaces)};
  short_[code] = token;
  shortFailures_ = 0;
  return {token, code};
}

bool enrolTokens::consume(std::string_view token) {
  auto t = take(token);  // spent whether or not it was still valid
  if (!t) return false;
  t->Keep();
  return true;
}

bool enrolTokens::consumeShort(std::string_view code) {
  auto token = resolveShort(code);
  if (!token) {
    // resolveShort has let go of the lock, so the code is looked up again; an unknown one, or one
    // another thread has just spent, is not there.
    std::lock_guard lock(mu_);
    if (auto it = short_.find(code); it != short_.end()) {
      // The code was there but its token had lapsed: it is spent all the same.
      tokens_.erase(it->second);
      short_.erase(it);
    }
    return false;
  }
  return consume(*token);
}

bool enrolTokens::valid(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && clock_() < it->second.expiry;
}

std::optional<std::string> enrolTokens::resolveShort(std::string_view code) {
  std::lock_guard lock(mu_);
  auto it = short_.find(code);
  if (it == short_.end()) {
    // Only unknown codes count; a known code whose token has lapsed returns further down without a
    // miss.
    if (++shortFailures_ > kShortMissesAllowed) {
      short_.clear();
      shortFailures_ = 0;
    }
    return std::nullopt;
  }
  auto t = tokens_.find(it->second);
  if (t == tokens_.end() || clock_() >= t->second.expiry) return std::nullopt;
  return it->second;
}

std::optional<enrolTokens::Taken> enrolTokens::take(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  Time expiry = it->second.expiry;
  ReplacedTill replaces = std::move(it->second.replaces);
  std::string code;
  // The map is keyed by code, so finding the token's code means walking it.
  for (auto s = short_.begin(); s != short_.end();) {
    if (s->second == token) {
      code = s->first;
      s = short_.erase(s);
    } else {
      ++s;
    }
  }
  std::string held = it->first;
  tokens_.erase(it);
  // Checked after the erase, so a lapsed token is gone as well and cannot return if the clock
  // moves back.
  if (clock_() >= expiry) return std::nullopt;
  return Taken(this, std::move(held), expiry, std::move(replaces), std::move(code), shortGeneration_);
}

void enrolTokens::putBack(const Taken& t) {
  std::lock_guard lock(mu_);
  // The first expiry is kept, so a failed attempt buys no more time.
  tokens_.emplace(t.token_, Issued{t.expiry_, t.replaces_});
  // A code taken at generation 1 is dropped once issueWithShort has moved on to 2; the long token
  // returns either way.
  if (!t.short_.empty() && shortGeneration_ == t.generation_) short_.emplace(t.short_, t.token_);
}

// The caller holds mu_. Tokens go first, so that the second loop finds the codes left pointing at
// nothing.
void enrolTokens::pruneLocked(Time now) {
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    it = it->second.expiry <= now ? tokens_.erase(it) : std::next(it);
  }
  for (auto it = short_.begin(); it != short_.end();) {
    it = tokens_.contains(it->second) ? std::next(it) : short_.erase(it);
  }
}

// take returns through this while it holds mu_: a moved-from temporary that kept its store_ would
// put the token back and lock mu_ a second time.
enrolTokens::Taken::Taken(Taken&& o) noexcept
    : store_(std::exchange(o.store_, nullptr)),
      token_(std::move(o.token_)),
      expiry_(o.expiry_),
      replaces_(std::move(o.replaces_)),
      short_(std::move(o.short_)),
      generation_(o.generation_) {}

// Reaches into the store, which must therefore outlive a Taken that was not kept.
enrolTokens::Taken::~Taken() {
  if (store_) store_->putBack(*this);
}

}  // namespace cv::fleet
