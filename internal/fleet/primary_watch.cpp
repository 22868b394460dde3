/*
 * Finds the main till again when its address or certificate has changed, without a new pairing.
 * ContactFailed and ContactOK count results and set due flags under mu_; Run waits for those flags
 * and RunDue does the slow network work outside that lock. A search takes candidates from the
 * local network, or from the cloud if none is left, and a candidate must pass challenge, a keyed
 * hash over a fresh nonce, before its address is stored. Reproof is a separate path for a changed
 * certificate at the known address, serialised by reproof_mu_. Address, id and pins live in the
 * settings store; the watch itself keeps only counters, flags and times.
 */
#include "internal/fleet/primary_watch.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/fleet/tills_repo.h"
#include "internal/languard/ip.h"
#include "internal/lantls/peer_conn.h"
#include "internal/lantls/pinned_client.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/settings/store.h"
#include "platform/http/response.h"

namespace cv::fleet {

namespace {

using namespace std::chrono_literals;

// Names this proof scheme and its version; the answering side uses the same.
constexpr std::string_view kProofLabel = "cv-primary-proof-v1";
// The label is part of the hashed message, so changing it makes proofs from the other side fail;
// the length check stops the build if a character is added or lost by accident.
static_assert(kProofLabel.size() == 19);

// One or two failures count as an outage only when the last contact is at least this old;
// kFailuresUnreachable failures in a row count at once.
constexpr auto kUnreachableAfter = 90s;
constexpr int kFailuresUnreachable = 3;
// The least time between two searches, measured from when a search was requested, not from when it
// ended.
constexpr auto kSearchEvery = 300s;
constexpr auto kBrowseFor = 3s;
constexpr auto kRequestTimeout = 5s;
constexpr auto kReproofFor = 15s;
constexpr auto kReproofPause = 60s;
// Bounds the time a search can take on a network with many tills, since candidates are asked one
// after another.
constexpr size_t kMaxChallenges = 8;
constexpr size_t kMaxAnswer = 4096;
constexpr auto kCloudMissFor = 1h;

// Marks an answer that is no proof of this till's pairing, against a failure to ask at all.
const Error ErrProofRefused("proof refused");
// Wraps ErrProofRefused so that Reproof can tell an answer that failed the proof, which deserves a
// warning, from a till that could not be asked.
Error refusal(std::string message) { return Errorw(message, {ErrProofRefused}); }

std::string proofStatusLine(int status) { return fmt::format("{} {}", status, http::StatusText(status)); }

std::string_view noSlash(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
bool sameAddress(std::string_view a, std::string_view b) { return noSlash(a) == noSlash(b); }

// The address over TLS: an "http" base in its "https" form, an "https" base as it is.
std::optional<std::string> tlsForm(std::string_view addr) {
  if (auto https = lantls::HTTPSBase(addr)) return https;
  auto parsed = boost::urls::parse_uri(TrimSpace(addr));
  if (!parsed || ToLowerASCII(std::string(parsed->scheme())) != "https" || parsed->host().empty()) return std::nullopt;
  return std::string(noSlash(addr));
}

// Private, link-local and unique-local addresses: a shop's own network.
bool privateAddress(const languard::IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    // The mask keeps the upper four bits of the second byte: 172.20.x.x has 20 = 0x14, masked 0x10
    // = 16, so it is in 172.16 to 172.31; 172.32.x.x gives 32 and is out.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  // The first test is fe80::/10, the second fc00::/7, which takes in both fc and fd as first byte.
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

}  // namespace

// HMAC-SHA256 in hex over the label, both till ids, the nonce and the host, each followed by a
// newline, then the pin if there is one. The newlines keep neighbouring fields apart: "ab","c" and
// "a","bc" give different messages. Both sides must build the same bytes in the same order, so a
// change here breaks the proof with tills that lack it.
std::string PrimaryProof(std::string_view key, std::string_view main_id, std::string_view till_id,
                         std::string_view nonce, std::string_view host, std::string_view pin) {
  std::string msg;
  for (std::string_view part : {kProofLabel, main_id, till_id, nonce, host}) {
    msg.append(part);
    msg += '\n';
  }
  // Without a pin the line is left out altogether, not sent as an empty line, so proofs over plain
  // HTTP and over TLS differ in form as well.
  if (!pin.empty()) {
    msg.append(pin);
    msg += '\n';
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return HexEncode(std::span<const unsigned char>(md, len));
}

std::string cloudCandidateURL(std::string_view address) {
  auto hp = languard::SplitHostPort(TrimSpace(address));
  if (!hp) return "";
  auto ip = languard::IP::Parse(hp->first);
  if (!ip || hp->first.find('%') != std::string_view::npos || !privateAddress(*ip)) return "";
  std::string_view port = hp->second;
  int n = 0;
  // At most five digits, so n cannot go past 99999 and the sum below cannot overflow; the range
  // check then cuts it to valid ports.
  if (port.empty() || port.size() > 5) return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return "";
  // IPv6 needs brackets in a URL, or its colons would run into the port.
  std::string host = ip->v4 ? ip->String() : "[" + ip->String() + "]";
  return "http://" + host + ":" + std::to_string(n);
}

// Returns a function that asks the cloud for the main till's last known address. An empty string
// means there is none to offer, an error means the question failed; cloudCandidate logs only the
// second.
CloudLookupFunc newCloudLookup(std::function<CloudCredentials()> credentials, std::function<Time()> now) {
  if (!now) now = clock::Now;
  struct Misses {
    std::mutex mu;
    std::map<std::string, Time, std::less<>> until;
  };
  // Shared, so that copies of the returned function remember the same misses; the mutex covers
  // calls from several threads.
  auto misses = std::make_shared<Misses>();
  return [credentials = std::move(credentials), now = std::move(now), misses](const Context& ctx) -> Result<std::string> {
    // Read on every call, so changed credentials take effect at once; with any of the three
    // missing no request is made.
    CloudCredentials c = credentials();
    std::string endpoint(noSlash(c.endpoint)), store(TrimSpace(c.store_id)), token(TrimSpace(c.token));
    if (endpoint.empty() || store.empty() || token.empty()) return std::string();
    // Misses are kept per endpoint and store, so pointing the till at another endpoint or store
    // asks again without waiting.
    const std::string key = endpoint + "|" + store;
    {
      std::lock_guard lock(misses->mu);
      if (auto it = misses->until.find(key); it != misses->until.end() && now() < it->second) return std::string();
    }
    netaccess::Request req{
        .url = endpoint + "/v1/stores/main-till-address?store_id=" +
               boost::urls::encode(store, boost::urls::unreserved_chars),
        .headers = {{"Authorization", "Bearer " + token}},
        .max_response_body = kMaxAnswer};
    auto resp = netaccess::NewClient(kRequestTimeout).Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // These two say that the cloud lacks the route or the store's address, so the question is
    // dropped for kCloudMissFor. Other failures are not remembered and may be retried at the next
    // search.
    if (resp->status == 404 || resp->status == 405) {
      std::lock_guard lock(misses->mu);
      misses->until[key] = now() + kCloudMissFor;
      return std::string();
    }
    if (resp->status != 200) return Fail(Errorf("cloud answered {}", proofStatusLine(resp->status)));
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    // find may only be used on an object; for anything else data is set to end() and the check
    // below refuses the answer.
    auto data = j.is_object() ? j.find("data") : j.end();
    if (j.is_discarded() || !j.is_object() || data == j.end() || !data->is_object() ||
        !data->value("lan_address", nlohmann::json("")).is_string()) {
      return Fail(Error("unreadable cloud answer: no data.lan_address text"));
    }
    return std::string(TrimSpace(data->value("lan_address", "")));
  };
}

// Wires up the real network browse, clock and TLS client. cloud_lookup and moves are not set here,
// and the code tests each of them before use.
PrimaryWatch::PrimaryWatch(std::shared_ptr<const settings::Store> settings)
    : browse(Browse),
      now(clock::Now),
      pinned_client([](std::string pin) { return std::make_shared<lantls::PinnedClient>(kRequestTimeout, pin); }),
      settings_(std::move(settings)) {}

// A failed read and a missing key both come back as "". Where that difference matters, as with the
// pin in challenge, the store is read directly.
std::string PrimaryWatch::get(const Context& ctx, std::string_view key) const {
  auto v = settings_->Get(ctx, key);
  return v && *v ? std::string(TrimSpace(**v)) : std::string();
}

// Needs mu_ held. With one or two failures the age of the last contact decides: 89 s ago is still
// reachable, 90 s is not, and a time that is missing or unreadable counts as unreachable.
bool PrimaryWatch::unreachableLocked(const Context& ctx) const {
  if (failures_ >= kFailuresUnreachable) return true;
  if (failures_ == 0) return false;
  auto last = ParseRFC3339(get(ctx, "sync.last_contact_at"));
  return !last || now() - last->time >= kUnreachableAfter;
}

std::pair<std::string, bool> PrimaryWatch::Unreachable(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!unreachableLocked(ctx)) return {"", false};
  return {get(ctx, "sync.last_contact_at"), true};
}

// Counts a failed sync and returns true once per outage, at the moment the till first counts as
// unreachable, so that the caller can warn without repeating itself.
bool PrimaryWatch::ContactFailed(const Context& ctx) {
  bool warn_now = false;
  {
    std::lock_guard lock(mu_);
    ++failures_;
    if (!unreachableLocked(ctx)) return false;
    if (!warned_) warned_ = warn_now = true;
    // A zero time means no search yet. The time is taken when the search is requested, so failures
    // during a running search do not queue another until the interval has passed.
    if (last_browse_ == Time{} || now() - last_browse_ >= kSearchEvery) {
      last_browse_ = now();
      search_due_ = true;
    }
  }
  // Notified after the lock is released, so the woken thread need not wait for it. The flag stays
  // set, so a wake-up before Run is waiting is not lost.
  wake_.notify_all();
  return warn_now;
}

// Ends the outage and, if the main till's id or pin is not yet known, asks for it to be learned
// while the till is known to answer.
void PrimaryWatch::ContactOK(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    failures_ = 0;
    warned_ = false;
    if (backfill_tried_ || (!get(ctx, "sync.primary_till_id").empty() && !get(ctx, "sync.primary_cert_pin").empty())) {
      return;
    }
    // Tried only once in the life of this object, so a main till that cannot prove itself is not
    // asked again after every good sync.
    backfill_tried_ = backfill_due_ = true;
  }
  wake_.notify_all();
}

void PrimaryWatch::Run(const Context& ctx) {
  while (!ctx.Done()) {
    {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, wake_, lock, [&] { return search_due_ || backfill_due_; })) return;
    }
    RunDue(ctx);
  }
}

// Does the pending work once on the calling thread and returns whether any was due, even if the
// search found nothing.
bool PrimaryWatch::RunDue(const Context& ctx) {
  bool search, fill;
  {
    std::lock_guard lock(mu_);
    // Taken and cleared under the lock, before the work: a request arriving meanwhile sets the
    // flag again and gets its own run.
    search = std::exchange(search_due_, false);
    fill = std::exchange(backfill_due_, false);
  }
  // Goes first, because the id it stores decides which candidates the search accepts.
  if (fill) backfill(ctx);
  if (!search) return fill;
  auto moved = rediscover(ctx);
  if (!moved) {
    logging::L().Infof("sync: main till not found on this network ({}) — still selling offline, will look again in {}",
                       moved.error(), FormatDuration(kSearchEvery));
    return true;
  }
  {
    // The counters belong to the old address; left as they were, the first failure at the new one
    // would count as an outage at once.
    std::lock_guard lock(mu_);
    failures_ = 0;
    warned_ = false;
  }
  if (moves) moves->Moved(ctx, moved->from, moved->to);
  return true;
}

// Learns the id and pin from the address in use. If no id is stored, the expected id is empty and
// challenge takes the id the till proves.
void PrimaryWatch::backfill(const Context& ctx) {
  std::string addr = get(ctx, "sync.primary_url");
  auto proven = challenge(ctx, addr, get(ctx, "sync.primary_till_id"));
  if (!proven) {
    logging::L().Infof(
        "sync: could not learn the main till's id or pin from {} ({}) — re-discovery will fall back to the synced "
        "discovery id",
        addr, proven.error());
    return;
  }
  if (auto st = settings_->Set(ctx, "sync.primary_till_id", proven->main_id); !st)
    logging::L().Warnf("primary watch: keep the main till's id: {}", st.error());
  storePin(ctx, proven->pin);
}

// Returns a base URL worth challenging, or "" if there is no lookup, no answer, an unusable
// address, or the address that has just failed.
std::string PrimaryWatch::cloudCandidate(const Context& ctx, const std::string& old) {
  if (!cloud_lookup) return "";
  auto addr = cloud_lookup(ctx);
  if (!addr) {
    logging::L().Infof("sync: could not ask the cloud where the main till is ({}) — looking on this network only",
                       addr.error());
    return "";
  }
  if (addr->empty()) return "";
  std::string url = cloudCandidateURL(*addr);
  if (url.empty()) {
    logging::L().Infof("sync: ignoring the cloud's main-till address {} — not an IP:port", Quote(*addr));
    return "";
  }
  return sameAddress(url, old) ? "" : url;
}

// Looks for the main till at a new address and stores the first one that proves the pairing. On
// failure the stored address stays as it was.
Result<PrimaryWatch::Moved> PrimaryWatch::rediscover(const Context& ctx) {
  const std::string old = get(ctx, "sync.primary_url");
  if (get(ctx, "sync.bearer").empty() || get(ctx, "sync.till_id").empty()) {
    return Fail(Error("this till has no pairing to prove"));
  }
  const std::string proven_id = get(ctx, "sync.primary_till_id");
  // The id proven earlier counts most; the synced discovery id is only a hint, used until there is
  // a proven one.
  const std::string expected = proven_id.empty() ? get(ctx, "lan_discovery.till_id") : proven_id;
  auto found = browse(ctx, kBrowseFor);
  std::vector<Candidate> kept;
  if (found) {
    for (const auto& c : *found) {
      if (!sameAddress(c.BaseURL, old) && !expected.empty() && c.TillID == expected) kept.push_back(c);
    }
    // Without a proven id the hint may be out of date, so other tills are asked too, after those
    // that match. With nine candidates and one match, the match is asked first and the limit of
    // eight drops one of the others.
    if (proven_id.empty()) {
      for (const auto& c : *found) {
        if (!sameAddress(c.BaseURL, old) && (expected.empty() || c.TillID != expected)) kept.push_back(c);
      }
    }
  }
  bool from_cloud = false;
  if (kept.empty()) {
    std::string url = cloudCandidate(ctx, old);
    if (!url.empty()) {
      kept.push_back({.TillID = expected, .BaseURL = url});
      from_cloud = true;
    } else if (!found) {
      return Fail(found.error());
    }
  }
  if (kept.size() > kMaxChallenges) kept.resize(kMaxChallenges);
  for (const auto& c : kept) {
    auto proven = challenge(ctx, c.BaseURL, c.TillID);
    if (proven) {
      // The address is what the search is for, so failing to store it ends the search with an
      // error; the id and pin can be learned again later and only cause a warning.
      if (auto st = settings_->Set(ctx, "sync.primary_url", c.BaseURL); !st) return Fail(st.error());
      if (auto st = settings_->Set(ctx, "sync.primary_till_id", proven->main_id); !st)
        logging::L().Warnf("primary watch: keep the main till's id: {}", st.error());
      storePin(ctx, proven->pin);
      logging::L().Infof("sync: main till found again at {} (was {}, main till id {}) — pairing kept, syncing resumes",
                         c.BaseURL, old, proven->main_id);
      return Moved{old, c.BaseURL};
    }
    // Failures are logged only for candidates that claimed to be the main till. Other tills on the
    // network are expected to fail and pass in silence.
    if (from_cloud) {
      logging::L().Warnf(
          "sync: the cloud reported this shop's main till at {} but it did not prove it holds this till's pairing ({}) "
          "— not switching",
          c.BaseURL, proven.error());
    } else if (!expected.empty() && c.TillID == expected) {
      logging::L().Warnf(
          "sync: {} advertises this shop's main till id but did not prove it holds this till's pairing ({}) — not "
          "switching",
          c.BaseURL, proven.error());
    }
  }
  return Fail(Error("no till advertising this shop's main till id proved it holds this till's pairing"));
}

// Picks the transport for a proof and returns the proven id with the pin it was proven over, empty
// for plain HTTP. It writes nothing; storing is left to the caller.
Result<PrimaryWatch::Proven> PrimaryWatch::challenge(const Context& ctx, const std::string& addr,
                                                     const std::string& expected) {
  // Read directly and not through get(), which would turn a failed read into "no pin" and so allow
  // plain HTTP.
  auto stored = settings_->Get(ctx, "sync.primary_cert_pin");
  if (!stored) return Fail(Wrap(stored.error(), "read the main till's TLS pin"));
  const std::string pin = *stored ? std::string(TrimSpace(**stored)) : std::string();
  auto tls = tlsForm(addr);
  // Once a pin is held there is no falling back: an address without a TLS form is refused.
  if (!pin.empty() && (!tls || !pinned_client)) {
    return Fail(Errorf("this till holds the main till's TLS pin, and {} is not a LAN till address it can verify", addr));
  }
  if (!tls || !pinned_client) return Fail(Errorf("{} is not a LAN till address", addr));
  auto client = pinned_client(pin);
  bool went_plain = false;
  // Without a pin a till that does not speak TLS yet is asked over plain HTTP.
  auto id = challengeVia(ctx, *client, *tls, expected, &went_plain, pin.empty());
  // Only a pin mismatch leads to a second attempt; a timeout or a refused proof is returned as it
  // is.
  if (!id && !pin.empty() && Is(id.error(), lantls::ErrPinMismatch)) {
    // A new key at the address: proven over it, its pin is what counts.
    auto fresh = pinned_client("");
    // Plain HTTP is ruled out here, because the point is to tie the proof to the new certificate.
    // The exchange draws a new nonce as well.
    auto again = challengeVia(ctx, *fresh, *tls, expected, &went_plain, false);
    if (!again) return Fail(again.error());
    if (fresh->Pin().empty()) return Fail(Error("re-proof completed without a TLS certificate"));
    return Proven{*again, fresh->Pin()};
  }
  if (!id) return Fail(id.error());
  return Proven{*id, went_plain ? std::string() : client->Pin()};
}

// Sends a fresh nonce with this till's id and accepts the answer only if one of its hashes can be
// recomputed from the shared bearer. Returns the main till's id.
Result<std::string> PrimaryWatch::challengeVia(const Context& ctx, lantls::PinnedClient& client,
                                               const std::string& addr, const std::string& expected,
                                               bool* went_plain, bool allow_plain) {
  const std::string bearer = get(ctx, "sync.bearer"), till_id = get(ctx, "sync.till_id");
  if (addr.empty() || bearer.empty() || till_id.empty()) return Fail(Error("no pairing to prove"));
  auto nonce = db::RandomHex(32);
  if (!nonce) return Fail(nonce.error());
  const std::string base(noSlash(addr));
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Fail(Errorf("candidate URL {}: {}", Quote(addr), parsed.error().message()));
  if (parsed->host().empty()) return Fail(Error("candidate URL has no host"));
  const std::string host(parsed->encoded_authority());
  netaccess::Request req = netaccess::JSONPost(base + "/api/sync/primary-proof",
                                               nlohmann::json{{"till_id", till_id}, {"nonce", *nonce}}.dump());
  req.max_response_body = kMaxAnswer;
  auto answer = client.Exchange(ctx, req, allow_plain);
  if (!answer) return Fail(answer.error());
  *went_plain = answer->went_plain;
  if (answer->resp.status != 200) {
    return Fail(refusal("proof refused: " + proofStatusLine(answer->resp.status)));
  }
  auto j = nlohmann::json::parse(answer->resp.body, nullptr, false);
  auto data = j.is_object() ? j.find("data") : j.end();
  // Not marked as a refusal: an unreadable answer says nothing about the pairing.
  if (j.is_discarded() || !j.is_object() || data == j.end() || !data->is_object()) {
    return Fail(Error("undecodable proof answer"));
  }
  auto text = [&](const char* key) {
    auto it = data->find(key);
    return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string main_id(TrimSpace(text("primary_till_id")));
  // An empty expected id accepts any name here, since the hash below covers the id and still has
  // to match.
  if (main_id.empty() || (!expected.empty() && main_id != expected)) return Fail(refusal("proof names a different till"));
  // The pin this side saw on the connection, not one named in the answer, so the proof holds only
  // if both sides mean the same certificate.
  const std::string pin = answer->went_plain ? std::string() : client.Pin();
  std::vector<std::string> want = {PrimaryProof(BearerHash(bearer), main_id, till_id, *nonce, host, pin)};
  // After a change of bearer one side may still be on the old one. This side therefore computes up
  // to two hashes and the answer may carry two, and any pair that matches is enough.
  if (auto prev = settings_->SyncBearerPrev(ctx); prev && !TrimSpace(*prev).empty() && TrimSpace(*prev) != bearer) {
    want.push_back(PrimaryProof(BearerHash(TrimSpace(*prev)), main_id, till_id, *nonce, host, pin));
  }
  for (const char* key : {"proof", "prev_proof"}) {
    auto got = HexDecode(text(key));
    if (!got || got->empty()) continue;
    for (const auto& w : want) {
      auto expect = HexDecode(w);
      // CRYPTO_memcmp reads the same length from both buffers, so the sizes are compared first; it
      // takes the same time wherever the bytes differ.
      if (got->size() == expect->size() && CRYPTO_memcmp(got->data(), expect->data(), got->size()) == 0) return main_id;
    }
  }
  return Fail(refusal("proof does not match this till's pairing"));
}

// An empty pin, from a proof over plain HTTP, leaves the stored one in place.
void PrimaryWatch::storePin(const Context& ctx, const std::string& pin) {
  if (pin.empty() || pin == get(ctx, "sync.primary_cert_pin")) return;
  // The next pin goes first, and if it cannot be cleared nothing changes, so a new pin is never
  // stored beside a next pin that belonged to the old one.
  if (!clearNextPin(ctx)) return;
  if (auto st = settings_->Set(ctx, "sync.primary_cert_pin", pin); !st)
    logging::L().Warnf("primary watch: keep the main till's pin: {}", st.error());
}

Status PrimaryWatch::clearNextPin(const Context& ctx) {
  if (get(ctx, "sync.primary_cert_next_pin").empty()) return Ok();
  return settings_->Set(ctx, "sync.primary_cert_next_pin", "");
}

// Called with the address and pin a connection was using. Ok means the stored pin is current or
// the settings have moved on; an error means the old pin was kept.
Status PrimaryWatch::Reproof([[maybe_unused]] const Context& caller, std::string_view addr,
                             std::string_view pin_in_use) {
  // Held through the whole exchange, so concurrent callers wait; once the first has stored a new
  // pin, the others see below that theirs is outdated and return without asking again.
  std::lock_guard hold(reproof_mu_);
  // Runs on its own time limit and not on the caller's context, so a request cancelled early does
  // not cut off a proof that others are waiting for.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kReproofFor);
  const std::string stored_addr = get(ctx, "sync.primary_url"), stored_pin = get(ctx, "sync.primary_cert_pin");
  if (!sameAddress(stored_addr, addr) || stored_pin != TrimSpace(pin_in_use)) return Ok();
  // After a failure, calls within the next 60 s are turned away, so a till that syncs often does
  // not challenge the same address each time.
  if (last_reproof_fail_ != Time{} && now() - last_reproof_fail_ < kReproofPause) {
    return Fail(Error("re-proof refused a moment ago — not trying again yet"));
  }
  auto proven = challenge(ctx, stored_addr, get(ctx, "sync.primary_till_id"));
  if (proven && proven->pin == stored_pin) return Ok();
  // An empty pin must not replace the stored one, so a proof without a certificate is handled as a
  // refusal.
  if (proven && proven->pin.empty()) proven = Fail(refusal("the proof did not cover a certificate"));
  if (!proven) {
    last_reproof_fail_ = now();
    // The first refusal is a warning; repeats, and failures to reach the till, are logged as
    // information until a success resets the flag.
    if (Is(proven.error(), ErrProofRefused) && !reproof_warned_) {
      reproof_warned_ = true;
      logging::L().Warnf(
          "sync: the main till's address {} presented a new certificate but did not prove it holds this till's "
          "pairing ({}) — keeping the old pin",
          stored_addr, proven.error());
    } else {
      logging::L().Infof("sync: could not re-prove the main till at {} over its new certificate ({}) — keeping the old pin",
                         stored_addr, proven.error());
    }
    return Fail(proven.error());
  }
  // The challenge takes time and a search does not take reproof_mu_, so address and pin are read
  // again; if either has changed, this result is about old settings and is dropped.
  if (get(ctx, "sync.primary_url") != stored_addr || get(ctx, "sync.primary_cert_pin") != stored_pin) return Ok();
  // The same order as in storePin, but here a failed write goes back to the caller, who would
  // otherwise go on as if the new pin were in place.
  if (auto st = clearNextPin(ctx); !st) return st;
  if (auto st = settings_->Set(ctx, "sync.primary_cert_pin", proven->pin); !st) return st;
  if (get(ctx, "sync.primary_till_id").empty()) {
    if (auto st = settings_->Set(ctx, "sync.primary_till_id", proven->main_id); !st)
      logging::L().Warnf("primary watch: keep the main till's id: {}", st.error());
  }
  last_reproof_fail_ = Time{};
  reproof_warned_ = false;
  logging::L().Infof("sync: the main till at {} proved itself with a new certificate — new pin adopted, pairing kept",
                     stored_addr);
  return Ok();
}

}  // namespace cv::fleet
