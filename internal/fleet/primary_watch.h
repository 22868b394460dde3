#pragma once
// How an additional till keeps its main till when the shop's network
// changes. The watch counts failed contacts and decides when the main till
// counts as unreachable (three failures in a row, or one with no contact in
// the last 90 s); while it is, the watch's own task looks for it again at most
// every 300 s (a 3 s mDNS browse, then the cloud's hint of its LAN address)
// and adopts a new address only from a till that proves it holds this till's
// pairing: an HMAC over a fresh nonce, keyed by the hash of this till's
// bearer, which only the main till (storing bearer hashes) can compute. A
// new TLS key of the main till is adopted the same way (Reproof).
//
// Contact reports come from request handlers and the link: they only count
// and, when a search is due, wake the task, so no caller waits on the
// network. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/fleet/till_discovery.h"

namespace cv::settings {
class Store;
}
namespace cv::lantls {
class PinnedClient;
}

namespace cv::fleet {

// HMAC-SHA-256 keyed by the bearer hash's text, over the proof label, the
// main till's id, the till's id, the nonce, the host and (over TLS) the pin,
// each followed by LF; 64 lower-case hex digits.
std::string PrimaryProof(std::string_view key, std::string_view main_id, std::string_view till_id,
                         std::string_view nonce, std::string_view host, std::string_view pin);

// The cloud's hint of the main till's LAN address ("ip:port"); "" when it has none.
using CloudLookupFunc = std::function<Result<std::string>(const Context&)>;
struct CloudCredentials {
  std::string endpoint, store_id, token;
};
// Asks "/v1/stores/main-till-address"; 404 and 405 are remembered for an hour
// per endpoint and store.
CloudLookupFunc newCloudLookup(std::function<CloudCredentials()> credentials, std::function<Time()> now = nullptr);
// "http://ip:port" for a private IPv4 address with a valid port; "" otherwise.
std::string cloudCandidateURL(std::string_view address);

// What follows a proven move of the main till to a new address: the page
// layer, above this package, points its links and pulls at it (the start
// implements it over pages::primaryRelinked). Called on the watch's thread.
class MainTillMoves {
 public:
  virtual ~MainTillMoves() = default;
  virtual void Moved(const Context& ctx, const std::string& from, const std::string& to) = 0;
};

class PrimaryWatch {
 public:
  explicit PrimaryWatch(std::shared_ptr<const settings::Store> settings);

  // Replaceable before use (tests): the browse, the clock, the cloud's hint
  // and the pinned clients of the proofs. The moves are told to its owner
  // (none: nothing follows).
  BrowseFunc browse;
  std::function<Time()> now;
  CloudLookupFunc cloud_lookup;
  std::function<std::shared_ptr<lantls::PinnedClient>(std::string pin)> pinned_client;
  std::shared_ptr<MainTillMoves> moves;

  void ContactOK(const Context& ctx);
  // True once per outage: the main till has just become unreachable.
  bool ContactFailed(const Context& ctx);
  // The raw "sync.last_contact_at" and true while unreachable.
  std::pair<std::string, bool> Unreachable(const Context& ctx);
  // Proves the main till at addr anew over the key it now presents; adopts
  // its pin on success. No error (and nothing sent) when addr or pin no
  // longer match the settings.
  Status Reproof(const Context& ctx, std::string_view addr, std::string_view pin_in_use);

  // The watch's task: does the searches and the one back-fill of the main
  // till's id and pin as they fall due, until ctx ends.
  void Run(const Context& ctx);
  // Does what is due now; whether anything was (tests drive the watch with it).
  bool RunDue(const Context& ctx);

  struct Moved {
    std::string from, to;
  };
  // One search; the addresses when it adopted a new one.
  Result<Moved> rediscover(const Context& ctx);

 private:
  struct Proven {
    std::string main_id, pin;
  };
  std::string get(const Context& ctx, std::string_view key) const;
  bool unreachableLocked(const Context& ctx) const;
  Result<Proven> challenge(const Context& ctx, const std::string& addr, const std::string& expected);
  Result<std::string> challengeVia(const Context& ctx, lantls::PinnedClient& client, const std::string& addr,
                                   const std::string& expected, bool* went_plain, bool allow_plain);
  std::string cloudCandidate(const Context& ctx, const std::string& old);
  void storePin(const Context& ctx, const std::string& pin);
  Status clearNextPin(const Context& ctx);
  void backfill(const Context& ctx);

  std::shared_ptr<const settings::Store> settings_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  int failures_ = 0;          // mu_
  bool warned_ = false;       // mu_
  Time last_browse_{};        // mu_
  bool backfill_tried_ = false;  // mu_
  bool search_due_ = false;      // mu_
  bool backfill_due_ = false;    // mu_

  std::mutex reproof_mu_;
  Time last_reproof_fail_{};  // reproof_mu_
  bool reproof_warned_ = false;
};

}  // namespace cv::fleet
