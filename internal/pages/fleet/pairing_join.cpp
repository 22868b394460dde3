/*
 * Joins this till to a main till, either through a pairing request that both screens confirm with
 * a code, or directly with a typed join code. A pairing start sends a commitment, installs one
 * attempt in memory and shows a waiting fragment; each status poll then asks the main till again
 * and, once a token arrives, completes the join. Both ways leave a staged join that the restart
 * route puts into effect. Separate handlers show a staged join that was held back and discard it.
 * The sync and setup routes share the same handlers and the same attempt, and differ in their
 * gates and URLs.
 */
#include "internal/pages/fleet/pairing_join.h"

#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/db/uuid.h"
#include "internal/fleet/join.h"
#include "internal/fleet/replica_identity.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/fleet/verification.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/lantls/pinned_client.h"
#include "internal/logging/logger.h"
#include "internal/pages/api_gates.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/open_payments.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/till_role.h"
#include "internal/procrestart/procrestart.h"
#include "internal/render/render.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;
using cv::fleet::joinErrKind;

// Measured from requestedAt on this till's own clock. A poll at exactly 600 seconds still goes
// out; the first one after that marks the attempt expired.
constexpr auto kAttemptLife = 600s;
constexpr auto kPairTimeout = 10s;

// The one pairing attempt of this till. An installed attempt is never
// changed: every change installs a new copy.
struct pendingJoinState {
  // primaryURL is the address the operator entered and is what the join is completed with; dialURL
  // is the TLS address derived from it, which the polls go to. pin is the key seen on the first
  // exchange, and every later poll is held to it.
  std::string id, primaryURL, dialURL, pin, primaryTillID, deviceName, role, requestSecret, commitment, nonce;
  Time requestedAt{};
  // A new attempt starts as "waiting" and moves at most once, to one of the other three. From
  // there only a new pairing start, which installs another attempt, leads on. The "idle" seen in
  // the view stands for having no attempt and is not stored here.
  std::string status;  // "waiting", "joined", "error" or "expired"
  std::string shopName, errMsg;
  // The operator's consent as given at the start. It is kept because the join is completed in a
  // later request that carries no form.
  bool replaceLocalData = false;
  bool offerReplace = false;  // the error comes with the replace slot
  // Computed on demand from both sides' random values, the main till's id and the pin. As the pin
  // goes in, the code is tied to the key this till met, which is what comparing the two screens
  // checks.
  std::string code() const {
    return cv::fleet::derivedVerificationCode(cv::fleet::revealDigest(requestSecret, nonce), primaryTillID, pin);
  }
};

struct replicaPairing {
  // Guards the pointer, not the state behind it. That state is const, so a reader holding its own
  // shared_ptr copy can go on using it after another attempt is installed.
  std::mutex mu;
  std::shared_ptr<const pendingJoinState> active;
  // Takes the lock itself, so it must not be called with mu held: std::mutex is not recursive.
  // Code that already holds the lock uses joinRoutes::install.
  void set(pendingJoinState s) {
    std::lock_guard lock(mu);
    active = std::make_shared<const pendingJoinState>(std::move(s));
  }
};

// An empty pin means that no key is known yet. A supplied factory replaces the default client
// entirely, so the 10 second timeout applies only without one.
std::shared_ptr<lantls::PinnedClient> pairClient(const pinnedClientFactory& f, std::string pin) {
  if (f) return f(std::move(pin));
  return std::make_shared<lantls::PinnedClient>(kPairTimeout, std::move(pin));
}

// Swaps the last path segment so that the restart button stays in the family it was opened from:
// "/api/setup/pair-status" loses its 11 trailing characters and becomes
// "/api/setup/pairing-restart". A URL with another ending would just get the new segment appended.
std::string restartURLFor(std::string_view status_url) {
  std::string_view s = status_url;
  if (s.ends_with("pair-status")) s.remove_suffix(std::string_view("pair-status").size());
  return std::string(s) + "pairing-restart";
}

// The payments of open outcome the staged join carries over.
tmpl::Value carriedValue(http::Request& r, const Deps& deps) {
  tmpl::List out;
  for (auto& line : openPaymentsCarried(r.context(), deps, l10n::RequestLocale(r))) {
    out.push_back(tmpl::Value(std::move(line)));
  }
  return tmpl::Value(std::move(out));
}

// The waiting fragment; polling on exactly when asked.
void pairWaitViewPolling(http::ResponseWriter& w, http::Request& r, std::string_view status_url,
                         std::string_view status, std::string_view code, std::string_view shop,
                         std::string_view err_msg, bool polling, bool replace_slot, const tmpl::Value& carried = {}) {
  tmpl::Map data{
      {"carried", carried},
      {"statusURL", tmpl::Value(std::string(status_url))},
      {"status", tmpl::Value(std::string(status))},
      {"code", tmpl::Value(std::string(code))},
      {"shopName", tmpl::Value(std::string(shop))},
      {"errMsg", tmpl::Value(std::string(err_msg))},
      {"polling", tmpl::Value(polling)},
      {"restartSupported", tmpl::Value(procrestart::Supported())},
      {"restartURL", tmpl::Value(restartURLFor(status_url))},
      {"autoRestart", tmpl::Value(status_url == "/api/setup/pair-status")},
  };
  // The fragment may hold a live code or a passing status, so a cached copy would show an outdated
  // one. The header has to be set before the first partial writes to the response.
  w.header().Set("Cache-Control", "no-store");
  if (!replace_slot) {
    return render::RenderPartial("ui/partials/pairing_wait.html", tmpl::Value(std::move(data)))(w, r);
  }
  // The fragment and the confirmation tick box in one answer.
  render::RenderPartial("ui/partials/pairing_wait.html", tmpl::Value(std::move(data)))(w, r);
  render::RenderPartial("ui/partials/join_replace_slot.html", tmpl::Value(tmpl::Map{{"inline", tmpl::Value(false)}}))(
      w, r);
}

// Fills the view from a stored attempt. The code appears only while waiting, and the carried
// payments are looked up only once joined. The "joined" lookup runs on each rendering, so a
// repeated status request reads them afresh.
void pairWaitView(http::ResponseWriter& w, http::Request& r, std::string_view status_url,
                  const pendingJoinState& s, const Deps& deps) {
  pairWaitViewPolling(w, r, status_url, s.status, s.status == "waiting" ? s.code() : "", s.shopName, s.errMsg,
                      s.status == "waiting" || s.status == "error", s.status == "error" && s.offerReplace,
                      s.status == "joined" ? carriedValue(r, deps) : tmpl::Value());
}

// For refusals before an attempt exists. Nothing is installed, so polling is off, and an attempt
// from an earlier start stays as it was.
void pairError(http::ResponseWriter& w, http::Request& r, std::string_view status_url, std::string_view message,
               bool replace_slot = false) {
  pairWaitViewPolling(w, r, status_url, "error", "", "", message, false, replace_slot);
}

void renderReplaceSlot(http::ResponseWriter& w, http::Request& r, bool inline_form) {
  render::RenderPartial("ui/partials/join_replace_slot.html", tmpl::Value(tmpl::Map{{"inline", tmpl::Value(inline_form)}}))(
      w, r);
}

void writeReplaceRefusal(http::ResponseWriter& w, http::Request& r) {
  // The content type must come before WriteHeader, which sends the headers. The slot is rendered
  // in its inline form here, because it is the whole answer and not an addition to the waiting
  // fragment.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(409);
  renderReplaceSlot(w, r, true);
}

// Sends the request to the main till over TLS, trusting the key it meets;
// answers the TLS address and the pin seen.
struct pairExchange {
  std::string dial, pin;
  netaccess::Response resp;
};
Result<pairExchange> sendPairRequest(const Context& ctx, const pinnedClientFactory& factory, std::string_view base,
                                     const std::string& body, bool& no_tls) {
  // Reset first, so that the caller can trust the flag on every return path. A missing TLS address
  // fails with the flag still false; only the exchange can set it, and the caller then shows the
  // "no TLS" text in place of the "unreachable" one.
  no_tls = false;
  auto tls = cv::fleet::tlsBaseOf(base);
  if (!tls) return Fail(Errorf("no TLS address for {}", base));
  const std::string https = *tls;
  // The empty pin accepts whatever key answers. The pin is read back from this same client after
  // the exchange, so it belongs to the connection that carried the request.
  auto client = pairClient(factory, "");
  netaccess::Request req = netaccess::JSONPost(https + "/api/sync/pair-request", body);
  // Caps what an as yet unconfirmed host can make this till read, at 65536 bytes.
  req.max_response_body = 64 * 1024;
  auto a = client->Exchange(ctx, req, false, &no_tls);
  if (!a) return Fail(a.error());
  return pairExchange{https, client->Pin(), std::move(a->resp)};
}

// One poll with the secret in its header.
Result<netaccess::Response> pollRequest(const Context& ctx, const pinnedClientFactory& factory,
                                        const pendingJoinState& s) {
  // Unlike the first request, this one names the pin recorded then, so the secret is meant only
  // for the host that was met at the start.
  auto client = pairClient(factory, s.pin);
  netaccess::Request req;
  req.url = s.dialURL + "/api/sync/pair-requests/" + s.id;
  req.headers = {{"X-CV-Pair-Request-Secret", s.requestSecret}};
  req.max_response_body = 64 * 1024;
  auto a = client->Exchange(ctx, req);
  if (!a) return Fail(a.error());
  return std::move(a->resp);
}

class joinRoutes {
 public:
  joinRoutes(const Deps& deps, pinnedClientFactory client) : deps_(deps), client_(std::move(client)) {}

  // Runs the local checks first and contacts the main till only when all of them pass. An attempt
  // is installed only after a usable answer, so each early return leaves the stored one untouched.
  void pairStart(http::ResponseWriter& w, http::Request& r, std::string_view status_url) {
    std::string locale = l10n::ResolveLocale(w, r);
    if (auto st = r.ParseForm(); !st) return http::PlainError(w, "invalid request body", 400);
    std::string base(TrimSpace(r.PostFormValue("base_url")));
    if (base.ends_with('/')) base.pop_back();
    std::string till_id(TrimSpace(r.PostFormValue("till_id")));
    std::string name(TrimSpace(r.PostFormValue("name")));
    auto text = [&](std::string_view key) { return l10n::T(locale, key).str(); };
    if (name.empty()) return pairError(w, r, status_url, text("tills.pairing.error.name_required"));
    if (base.empty() || till_id.empty()) return pairError(w, r, status_url, text("tills.pairing.error.missing_request"));
    if (std::string key = tillNameRefusalKey(name); !key.empty()) return pairError(w, r, status_url, text(key));
    if (!cv::fleet::validPrimaryBaseURL(base)) {
      return pairError(w, r, status_url, text("tills.pairing.error.invalid_address"));
    }
    formRole role = tillRoleFromForm(r.PostFormValue("role"));
    if (!role.ok) return http::PlainError(w, kBadRoleText, 400);
    bool replace = r.PostFormValue("replace_local_data") == "1";
    // Asked before any request goes out, so the main till is not bothered with a pairing that
    // would replace sales nobody agreed to give up. The error comes with the tick box, and the
    // operator submits again.
    if (joinNeedsReplaceConfirm(r, deps_)) {
      return pairError(w, r, status_url, text("tills.discovery.ambient.has_sales_warning"), true);
    }
    auto secret = db::RandomHex(32);
    if (!secret) return pairError(w, r, status_url, text("tills.pairing.error.request_build_failed"));
    // The hash is taken over the hex text of the secret, not over the bytes it encodes. Only this
    // commitment is sent now: the main till picks its nonce without knowing the secret, and this
    // till can no longer change the secret once it sees the nonce.
    std::string commitment = SHA256Hex(*secret);
    std::string body =
        nlohmann::json{{"commitment", commitment}, {"device_name", name}, {"role", role.role}}.dump();
    bool no_tls = false;
    auto sent = sendPairRequest(r.context(), client_, base, body, no_tls);
    if (!sent) {
      if (no_tls) return pairError(w, r, status_url, text("tills.join_error.main_no_tls"));
      logging::L().Warnf("pairing: cannot reach the main till at {}: {}", base, sent.error());
      return pairError(w, r, status_url,
                       l10n::Tf(locale, "tills.join_error.unreachable", cv::fleet::shownMainTillAddress(base)));
    }
    // Looked at before the status code, so that a main till that has itself been replaced gets its
    // own message whatever status it answers with.
    if (cv::fleet::answerSaysReplaced(sent->resp)) return pairError(w, r, status_url, text("tills.join_error.replaced"));
    if (sent->resp.status != 200) {
      if (auto kind = cv::fleet::plainRefusalKind(sent->resp)) {
        return pairError(w, r, status_url, text(cv::fleet::joinErrKey(*kind)));
      }
      return pairError(w, r, status_url, text("tills.pairing.error.refused"));
    }
    // With exceptions turned off, a malformed body gives a discarded value. That is not an object,
    // so id and nonce stay empty and the check below refuses the answer.
    auto j = nlohmann::json::parse(sent->resp.body, nullptr, false);
    std::string id, nonce;
    if (j.is_object() && j.contains("data") && j["data"].is_object()) {
      const auto& d = j["data"];
      if (d.contains("id") && d["id"].is_string()) id = d["id"];
      if (d.contains("nonce") && d["nonce"].is_string()) nonce = d["nonce"];
    }
    // The nonce goes into the verification code, so anything but 64 lowercase hex digits is
    // refused here and no code is ever shown for it.
    if (id.empty() || !cv::fleet::isLowerHex64(nonce)) {
      return pairError(w, r, status_url, text("tills.pairing.error.unexpected_response"));
    }
    pendingJoinState s{.id = id,
                       .primaryURL = base,
                       .dialURL = sent->dial,
                       .pin = sent->pin,
                       .primaryTillID = till_id,
                       .deviceName = name,
                       .role = role.role,
                       .requestSecret = *secret,
                       .commitment = commitment,
                       .nonce = nonce,
                       .requestedAt = clock::Now(),
                       .status = "waiting",
                       .replaceLocalData = replace};
    // The nonce is fixed now: reveal the secret at once, so that the main
    // till can show its code while this screen shows the same one.
    if (auto revealed = pollRequest(r.context(), client_, s); !revealed) {
      logging::L().Warnf("pairing: reveal the request secret to {}: {}", s.dialURL, revealed.error());
    }
    // Replaces any earlier attempt, including a finished one. If a status poll is running, this
    // waits for its lock, so the new attempt is installed last and is not overwritten by the older
    // result.
    pairing_->set(s);
    pairWaitView(w, r, status_url, s, deps_);
  }

  // Moves the attempt on by at most one step per call. Without an attempt it shows "idle", and a
  // finished attempt is only rendered again, with no request to the main till.
  void pairStatus(http::ResponseWriter& w, http::Request& r, std::string_view status_url) {
    std::string locale = l10n::ResolveLocale(w, r);
    // Held across the network call and the join. A second poll waits here and then finds the
    // attempt no longer "waiting", so one approval cannot complete the join twice.
    std::lock_guard lock(pairing_->mu);
    auto cur = pairing_->active;
    if (!cur) return pairWaitViewPolling(w, r, status_url, "idle", "", "", "", false, false);
    if (cur->status != "waiting") return pairWaitView(w, r, status_url, *cur, deps_);
    if (clock::Now() - cur->requestedAt > kAttemptLife) {
      pendingJoinState next = *cur;
      next.status = "expired";
      install(next);
      return pairWaitView(w, r, status_url, next, deps_);
    }
    auto resp = pollRequest(r.context(), client_, *cur);
    // None of these ends the attempt: a failed exchange, a 404 or a 429 shows the waiting view
    // again and leaves the next poll to retry. What bounds the retries is the attempt's lifetime.
    if (!resp || resp->status == 404 || resp->status == 429) return pairWaitView(w, r, status_url, *cur, deps_);
    pendingJoinState next = *cur;
    // Error is the starting assumption, and only a completed join changes it. Every other branch
    // below has just to supply the message.
    next.status = "error";
    if (resp->status == 200) {
      auto j = nlohmann::json::parse(resp->body, nullptr, false);
      std::string token;
      if (j.is_object() && j.contains("data") && j["data"].is_object() && j["data"].contains("token") &&
          j["data"]["token"].is_string()) {
        token = j["data"]["token"];
      }
      if (token.empty()) {
        next.errMsg = l10n::T(locale, "tills.pairing.error.unexpected_response").str();
      } else if (cur->replaceLocalData || !cv::fleet::hasSalesHistory(r.context(), deps_.Db.get())) {
        auto joined = cv::fleet::completeJoin(r.context(), joinEnvFor(r, deps_, client_),
                                              {.base_url = cur->primaryURL,
                                               .token = token,
                                               .name = cur->deviceName,
                                               .role = cur->role,
                                               .pin = cur->pin,
                                               .replace_confirmed = cur->replaceLocalData});
        if (joined) {
          next.status = "joined";
          next.shopName = joined->shop_name;
        } else {
          next.errMsg = friendlyJoinError(locale, joined.error());
          // The join can find sales by itself even after the check above. Only that kind of error
          // brings the tick box; for others, agreeing to replace the data would not help.
          next.offerReplace = cv::fleet::isJoinErrKind(joined.error(), joinErrKind::kHasSales);
        }
      } else {
        next.errMsg = l10n::T(locale, "tills.discovery.ambient.has_sales_warning").str();
        next.offerReplace = true;
      }
    } else if (auto kind = cv::fleet::plainRefusalKind(*resp)) {
      next.errMsg = l10n::T(locale, cv::fleet::joinErrKey(*kind)).str();
    } else {
      next.errMsg = l10n::Tf(locale, "tills.pairing.error.unexpected_response_status",
                             fmt::format("{} {}", resp->status, http::StatusText(resp->status)));
    }
    // The lock is still held, so the attempt this result was computed from is the one being
    // replaced.
    install(next);
    pairWaitView(w, r, status_url, next, deps_);
  }

  // Restarts only when a restore is waiting beside the configured database, and only after the
  // latest sales have been sent on. Each refusal is a 409 with the reason in "error" and a null
  // "data".
  void pairingRestart(http::ResponseWriter& w, http::Request& r) {
    std::string locale = l10n::ResolveLocale(w, r);
    auto refuse = [&](std::string text) { writeJSON(w, 409, {{"data", nullptr}, {"error", std::move(text)}}); };
    if (!deps_.Cfg || !db::PendingRestore(deps_.Cfg->DBPath)) {
      return refuse(l10n::T(locale, "tills.pairing.nothing_to_restart").str());
    }
    // This build cannot start itself again: the operator does, and the start
    // sends the latest sales before it applies the join.
    if (!procrestart::Supported()) return refuse(l10n::T(locale, "tills.pairing.close_and_reopen").str());
    // Must come before the restart, since the staged database then takes the place of the one
    // holding these sales. If sending fails, the till keeps running and the operator is told, with
    // the count of unsent sales going into the message.
    auto replayed = cv::fleet::replayStagedJoin(r.context(), *deps_.Db, deps_.Cfg->DBPath);
    if (replayed.err) {
      logging::L().Errorf("join: send this till's latest sales to the new main till before the restart: {}",
                          *replayed.err);
      return refuse(friendlyJoinError(
          locale, cv::fleet::rejoinReplayError(replayed, cv::fleet::countUnsentSales(r.context(), *deps_.Db))));
    }
    procrestart::Restart();
    writeJSON(w, 200, {{"data", {{"restarting", true}}}, {"error", nullptr}});
  }

  // Joins in a single request, without touching the shared pairing attempt. setup only chooses the
  // restart URL and whether the page restarts by itself.
  void codeJoin(http::ResponseWriter& w, http::Request& r, bool setup) {
    std::string locale = l10n::ResolveLocale(w, r);
    formRole role = tillRoleFromForm(r.PostFormValue("role"));
    if (!role.ok) return http::PlainError(w, kBadRoleText, 400);
    if (refuseJoinWithoutReplaceConfirm(w, r, deps_)) return;
    bool replace = r.PostFormValue("replace_local_data") == "1";
    // Read before the join, so that it describes the till as it was. After the refusal check
    // above, a true value normally goes with replace being true as well.
    const bool traded = cv::fleet::hasSalesHistory(r.context(), deps_.Db.get());
    auto joined = cv::fleet::joinPrimary(r.context(), joinEnvFor(r, deps_, client_), TrimSpace(r.PostFormValue("code")),
                                         TrimSpace(r.PostFormValue("address")), TrimSpace(r.PostFormValue("name")),
                                         replace, role.role);
    if (!joined) {
      // The join's own finding of sales gets the same 409 and form as the check above, so the page
      // handles both alike. Other failures become a 502.
      if (cv::fleet::isJoinErrKind(joined.error(), joinErrKind::kHasSales)) return writeReplaceRefusal(w, r);
      // The markup is put together by hand, not by a template, so the message has to be escaped
      // here.
      return writeHTML(w, 502, fmt::format("<span class=\"muted\" data-testid=\"join-error\">✗ {}</span>",
                                           EscapeHTML(friendlyJoinError(locale, joined.error()))));
    }
    tmpl::Map data{
        {"shopName", tmpl::Value(joined->shop_name)},
        {"pinShort", tmpl::Value(joined->pin.substr(0, 8))},
        {"restartSupported", tmpl::Value(procrestart::Supported())},
        {"restartURL", tmpl::Value(std::string(setup ? "/api/setup/pairing-restart" : "/api/sync/pairing-restart"))},
        {"autoRestart", tmpl::Value(setup)},
        {"carried", carriedValue(r, deps_)},
        // A till that sold before the join keeps that cash in its drawer,
        // which its X and Z after the restart leave out.
        {"traded", tmpl::Value(traded)},
    };
    w.header().Set("Cache-Control", "no-store");
    render::RenderPartial("ui/partials/pairing_join_success.html", tmpl::Value(std::move(data)))(w, r);
  }

 private:
  // The caller must already hold pairing_->mu, as pairStatus does. Calling set() there instead
  // would lock the same mutex twice.
  void install(pendingJoinState s) { pairing_->active = std::make_shared<const pendingJoinState>(std::move(s)); }

  // Held by reference, so deps must outlive every route registered from it.
  const Deps& deps_;
  pinnedClientFactory client_;
  std::shared_ptr<replicaPairing> pairing_ = std::make_shared<replicaPairing>();
};

std::shared_ptr<joinRoutes> routesFor(const Deps& deps, pinnedClientFactory client) {
  // Both families share one pairing attempt per till.
  static std::mutex mu;
  // Keyed by the address of deps. The weak pointers leave ownership to the registered handlers:
  // the object lives as long as one of them, and an expired entry is simply filled again.
  static std::map<const Deps*, std::weak_ptr<joinRoutes>> made;
  std::lock_guard lock(mu);
  // When the object already exists, the client passed in this call is dropped, and the one from
  // the first registration serves both families.
  if (auto r = made[&deps].lock()) return r;
  auto r = std::make_shared<joinRoutes>(deps, std::move(client));
  made[&deps] = r;
  return r;
}

}  // namespace

// A known join error gives its own translated text, filled with the detail if there is one. Any
// other error has its raw message placed inside the general "unexpected" text.
std::string friendlyJoinError(std::string_view locale, const Error& err) {
  if (const cv::fleet::joinError* j = cv::fleet::asJoinError(err)) {
    std::string_view key = cv::fleet::joinErrKey(j->kind);
    if (j->detail.empty()) return l10n::T(locale, key).str();
    return l10n::Tf(locale, key, j->detail);
  }
  return l10n::Tf(locale, "tills.join_error.unexpected", err.message());
}

bool joinNeedsReplaceConfirm(http::Request& r, const Deps& deps) {
  // Only the exact value "1" counts as consent. It is tested first, so a confirmed request needs
  // no look at the sales history.
  if (r.PostFormValue("replace_local_data") == "1") return false;
  return cv::fleet::hasSalesHistory(r.context(), deps.Db.get());
}

// True means that the 409 answer has already been written and the caller must return without
// writing anything more.
bool refuseJoinWithoutReplaceConfirm(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!joinNeedsReplaceConfirm(r, deps)) return false;
  writeReplaceRefusal(w, r);
  return true;
}

// Borrows the database pointer, so the result must not outlive deps. Without a configuration the
// path is empty, and without a factory env.client stays unset.
cv::fleet::JoinEnv joinEnvFor(http::Request& r, const Deps& deps, pinnedClientFactory client) {
  cv::fleet::JoinEnv env;
  env.db = deps.Db.get();
  env.db_path = deps.Cfg ? deps.Cfg->DBPath : std::string();
  env.actor_id = auth::UserID(r);
  env.name_refusal = [](std::string_view name) { return tillNameRefusalKey(name); };
  if (client) {
    env.client = [client](std::string pin) { return client(std::move(pin)); };
  }
  return env;
}

void registerPairingJoinAPI(auth::Router& router, const Deps& deps, pinnedClientFactory client) {
  auto routes = routesFor(deps, std::move(client));
  apiGate manager = managerGate(deps), first = firstBootGate(deps);
  // Two separate limiters, so that repeated pairing starts do not use up the allowance for the
  // restart. The setup status route takes the plain gate, and its regular polling counts against
  // neither.
  apiGate setup_start = rateLimited(newPairRateLimiter(), first);
  apiGate setup_restart = rateLimited(newPairRateLimiter(), first);
  // Puts a gate in front of a handler: h runs only when the gate returns true.
  auto gated = [](apiGate gate, std::function<void(http::ResponseWriter&, http::Request&)> h) {
    return [gate = std::move(gate), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (gate(w, r)) h(w, r);
    };
  };
  // The status URL is bound at registration. It travels through the views and decides there which
  // restart URL is offered and whether the restart is automatic.
  auto start = [routes](std::string url) {
    return [routes, url](http::ResponseWriter& w, http::Request& r) { routes->pairStart(w, r, url); };
  };
  auto status = [routes](std::string url) {
    return [routes, url](http::ResponseWriter& w, http::Request& r) { routes->pairStatus(w, r, url); };
  };
  auto restart = [routes](http::ResponseWriter& w, http::Request& r) { routes->pairingRestart(w, r); };
  router.Handle("POST /api/sync/pair-start", gated(manager, start("/api/sync/pair-status")), auth::kSignedInRoute);
  router.Handle("GET /api/sync/pair-status", gated(manager, status("/api/sync/pair-status")),
                {.background = true});
  router.Handle("POST /api/setup/pair-start", gated(setup_start, start("/api/setup/pair-status")), auth::kPublicRoute);
  router.Handle("GET /api/setup/pair-status", gated(first, status("/api/setup/pair-status")), auth::kPublicRoute);
  router.Handle("POST /api/sync/pairing-restart", gated(manager, restart), auth::kSignedInRoute);
  router.Handle("POST /api/setup/pairing-restart", gated(setup_restart, restart), auth::kPublicRoute);
}

namespace {

// The notice of a staged join the last start held back, and its discard.
void stagedJoinNotice(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The page loads this in the background, so a user without the right, or a till without the
  // settings, gets an empty 200 and no error.
  if (!canPerform(deps, r, "sync_management") || !deps.Cfg || !deps.Settings) return w.WriteHeader(200);
  auto held = deps.Settings->Get(r.context(), cv::fleet::kStagedJoinHeldKey);
  // Three things must hold: the setting could be read, it has a value, and a restore is still
  // pending. A leftover setting alone therefore shows no notice.
  if (!held || !*held || !db::PendingRestore(deps.Cfg->DBPath)) return w.WriteHeader(200);
  int64_t count = 0;
  std::string_view text = TrimSpace(**held);
  // An unreadable count stays 0.
  (void)std::from_chars(text.data(), text.data() + text.size(), count);
  render::RenderPartial("ui/partials/staged_join_notice.html", tmpl::Value(tmpl::Map{{"Count", tmpl::Value(count)}}))(w, r);
}

void discardStagedJoin(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!deps.Cfg || !deps.Db) return LocalizedError(w, r, 500, "sync.error.server");
  // Unstaging comes first and is the only step whose failure is reported to the user. Once it has
  // succeeded the join is discarded, so a failure to clear the setting or write the audit entry is
  // only logged.
  if (auto st = cv::fleet::UnstageJoin(deps.Cfg->DBPath); !st) {
    return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_api", st.error());
  }
  if (auto st = settings::SettingsRepo(*deps.Db).Delete(r.context(), *deps.Db, cv::fleet::kStagedJoinHeldKey); !st) {
    logging::L().Errorf("join: forget the discarded join: {}", st.error());
  }
  auto audited = audit::AuditRepo().InsertAudit(r.context(), *deps.Db,
                                                {.ActorID = auth::UserID(r),
                                                 .EntityType = "till",
                                                 .EntityID = cv::fleet::settingTrim(r.context(), *deps.Db, "sync.till_id"),
                                                 .Action = "staged_join_discarded",
                                                 .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                                nullptr);
  if (!audited) logging::L().Errorf("join: audit staged_join_discarded: {}", audited.error());
  logging::L().Infof("join: a manager discarded the staged join; this till stays as it is");
  // The empty body leaves nothing of the notice to display.
  writeHTML(w, 200, "");
}

}  // namespace

void registerStagedJoinNotice(auth::Router& router, const Deps& deps) {
  // No gate here: the handler checks the right itself, so that a refusal stays an empty answer.
  // Both handlers keep a reference to deps, which must outlive the router.
  router.Handle(
      "GET /ui/staged-join-notice", [&deps](http::ResponseWriter& w, http::Request& r) { stagedJoinNotice(w, r, deps); },
      {.background = true});
  apiGate manager = managerGate(deps);
  router.Handle(
      "POST /api/sync/staged-join/discard",
      [&deps, manager](http::ResponseWriter& w, http::Request& r) {
        if (manager(w, r)) discardStagedJoin(w, r, deps);
      },
      auth::kSignedInRoute);
}

void registerCodeJoin(auth::Router& router, const Deps& deps, pinnedClientFactory client) {
  // Gives the same object as registerPairingJoinAPI does for the same deps, whichever of the two
  // is called first.
  auto routes = routesFor(deps, std::move(client));
  apiGate manager = managerGate(deps), first = firstBootGate(deps);
  router.Handle(
      "POST /api/sync/join",
      [routes, manager](http::ResponseWriter& w, http::Request& r) {
        if (manager(w, r)) routes->codeJoin(w, r, false);
      },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/setup/join",
      [routes, first](http::ResponseWriter& w, http::Request& r) {
        if (first(w, r)) routes->codeJoin(w, r, true);
      },
      auth::kPublicRoute);
}

}  // namespace cv::pages::fleet
