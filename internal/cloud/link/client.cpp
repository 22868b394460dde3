/*
 * Keeps one session to the cloud open while there is a usable target, and decides when to dial
 * again after a refusal or a drop. Run loops through reading the target, attempt, which dials and
 * hands the session to runLink, and wait, which holds until the next try. Hellos and nudges are
 * left under mu_ and runLink acts on them after cv_ wakes it. Relay requests travel separately
 * under rmu_: wantRelay parks them, TickStarting arms them as a check-in begins, and CheckedIn
 * delivers them once one completes.
 */
#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/logging/logger.h"
#include "internal/tilllink/session.h"
#include "internal/tilllink/ws.h"

namespace cv::cloudlink {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

namespace {

// Replaces zero and negative values alike, so zero cannot be used to switch an option off.
template <class D>
void orDefault(D& v, D d) {
  if (v <= D{}) v = d;
}

Options withDefaults(Options o) {
  orDefault(o.RecheckEvery, nanoseconds(30s));
  orDefault(o.RedialSpread, nanoseconds(60s));
  orDefault(o.BackoffMin, nanoseconds(1s));
  orDefault(o.BackoffMax, nanoseconds(300s));
  orDefault(o.DialTimeout, nanoseconds(10s));
  orDefault(o.StatusEvery, nanoseconds(30s));
  orDefault(o.StableLink, nanoseconds(30s));
  // The cloud link's own tuning; the rest the till-link library fills.
  tilllink::Config& c = o.Config;
  orDefault(c.PingInterval, nanoseconds(30s));
  orDefault(c.PeerTimeout, nanoseconds(75s));
  orDefault(c.WriteTimeout, nanoseconds(10s));
  orDefault(c.ReadLimit, int64_t{16384});
  orDefault(c.QueueMessages, int64_t{32});
  orDefault(c.QueueBytes, int64_t{262144});
  orDefault(c.RequestTimeout, nanoseconds(3s));
  return o;
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Parses without exceptions; bad JSON and any value that is not an object both give nothing.
std::optional<json> object(std::string_view raw) {
  auto j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::string_view String(int32_t state) {
  switch (state) {
    case StateConnecting:
      return "connecting";
    case StateLinked:
      return "linked";
    case StateWaiting:
      return "waiting";
    case StateRevoked:
      return "revoked";
    default:
      return "idle";
  }
}

// Judges the text alone and resolves no names, so a host name other than localhost is not
// loopback, whatever it resolves to.
bool isLoopback(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    // An IPv4-mapped IPv6 address carries the IPv4 address in its last four bytes; these are
    // rebuilt and tested as IPv4.
    return v6->is_v4_mapped() && boost::urls::ipv4_address(v6->to_bytes()[12] << 24 | v6->to_bytes()[13] << 16 |
                                                           v6->to_bytes()[14] << 8 | v6->to_bytes()[15])
                                     .is_loopback();
  }
  return false;
}

// Builds the WebSocket address from the configured one, keeping its host and path but dropping its
// query and fragment. A path of "/api/" becomes "/api/v1/tills/link"; removing the slash first
// avoids a double one.
Result<std::string> linkURL(std::string_view base, std::string_view store_id) {
  auto parsed = boost::urls::parse_uri(TrimSpace(base));
  if (!parsed || parsed->encoded_host().empty()) return Fail(Error("cloudlink: cloud address is not a URL"));
  boost::urls::url u = *parsed;
  std::string scheme = ToLowerASCII(u.scheme());
  if (scheme == "http") {
    if (!isLoopback(u.host())) return Fail(Error("cloudlink: plain http cloud address is not loopback; the link needs https"));
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else {
    return Fail(Error("cloudlink: cloud address is not http(s)"));
  }
  std::string path(u.encoded_path());
  if (path.ends_with('/')) path.pop_back();
  u.set_encoded_path(path + "/v1/tills/link");
  u.remove_query();
  u.params().append({"store_id", store_id});
  u.remove_fragment();
  return std::string(u.buffer());
}

// The JSON type keeps insertion order, so equal statuses encode to equal text. The comparison in
// runLink that suppresses repeats depends on this.
std::string EncodeStatus(const Status& s) {
  json j{{"version", s.version}, {"update_state", s.update_state}};
  if (!s.peers.empty()) {
    json peers = json::array();
    for (const auto& p : s.peers) {
      json e{{"till_id", p.till_id}};
      if (!p.device_id.empty()) e["device_id"] = p.device_id;
      e["link"] = p.link;
      e["version"] = p.version;
      e["update_state"] = p.update_state;
      peers.push_back(std::move(e));
    }
    j["peers"] = std::move(peers);
  }
  // The replace handler substitutes invalid UTF-8; the default handler would throw on it.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Holds at most 8 distinct scopes of 1 to 64 bytes each and skips the rest silently. The version
// only rises, so merging an older request cannot lower it.
void Client::RelayReq::merge(const std::vector<std::string>& more, int64_t v) {
  for (const auto& s : more) {
    if (scopes.size() >= 8) break;
    if (s.empty() || s.size() > 64 || std::find(scopes.begin(), scopes.end(), s) != scopes.end()) continue;
    scopes.push_back(s);
  }
  version = std::max(version, v);
}

Client::Client(Options o) : o_(withDefaults(std::move(o))) { device_id_.store(std::make_shared<const std::string>()); }

Client::~Client() = default;

double Client::random() {
  std::lock_guard lock(rng_mu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_);
}

// Picks a random delay below a ceiling that doubles with each failure. With the defaults, n = 1
// gives up to 1 s, n = 4 up to 8 s, n = 9 up to 256 s, and from n = 10 the 300 s cap holds. Above
// 30 the cap is used without doubling.
nanoseconds Client::backoff(int n) {
  n = std::max(n, 1);
  nanoseconds ceiling = o_.BackoffMax;
  if (n <= 30) {
    ceiling = o_.BackoffMin;
    for (int i = 1; i < n && ceiling < o_.BackoffMax; ++i) ceiling *= 2;
    if (ceiling <= nanoseconds::zero() || ceiling >= o_.BackoffMax) ceiling = o_.BackoffMax;
  }
  return nanoseconds(static_cast<int64_t>(static_cast<double>(ceiling.count()) * random()));
}

// Answers the delay and the new failure count. With the defaults, a link lost after 10 s with 2
// failures behind it waits up to 4 s plus a spread of up to 60 s and counts 3; one that lasted 30
// s waits only the spread and counts 0.
std::pair<nanoseconds, int> Client::abnormalRedial(nanoseconds lasted, int failures) {
  auto spread = nanoseconds(static_cast<int64_t>(static_cast<double>(o_.RedialSpread.count()) * random()));
  if (lasted < o_.StableLink) return {backoff(failures + 1) + spread, failures + 1};
  return {spread, 0};
}

// Clears the next attempt time for every state but connecting, so it has to run before wait, which
// sets that time. A change of reason alone is not logged.
void Client::setState(int32_t s, int32_t reason) {
  int32_t old = state_.exchange(s);
  reason_.store(reason);
  if (s != StateConnecting) next_attempt_.store(0);
  if (old != s) logging::L().Infof("cloudlink: {} -> {}", String(old), String(s));
}

// Answers false once the context is done, which is Run's signal to stop.
bool Client::wait(const Context& ctx, Wait mode, nanoseconds delay) {
  std::unique_lock lock(mu_);
  switch (mode) {
    case waitNow:
      next_attempt_.store(0);
      break;
    case waitDelay:
      next_attempt_.store(unixNanos(std::chrono::system_clock::now()) + delay.count());
      // Sleeping with mu_ held would block CheckedIn for the whole delay. A check-in does not
      // shorten this wait.
      lock.unlock();
      ctx.SleepFor(delay);
      next_attempt_.store(0);
      break;
    case waitCheckin:
      next_attempt_.store(0);
      // The flag is cleared when an attempt begins, so a check-in completed during the dial ends
      // this wait at once.
      cv_.wait(lock, ctx.Token(), [&] { return checked_in_; });
      checked_in_ = false;
      break;
    case waitRecheck:
      next_attempt_.store(0);
      cv_.wait_for(lock, ctx.Token(), delay, [&] { return recheck_; });
      recheck_ = false;
      break;
  }
  return !ctx.Done();
}

void Client::Run(const Context& ctx) {
  // Compared with each newly read target, so a refused credential is not dialled again until a
  // different one appears.
  std::optional<std::string> refused;  // the bearer the cloud last refused
  while (!ctx.Done()) {
    std::optional<Target> t = o_.Target ? o_.Target(ctx) : std::nullopt;
    Result<std::string> url = t ? linkURL(t->BaseURL, t->StoreID) : Fail(Error("no target"));
    if (!t || t->Bearer.empty() || t->StoreID.empty() || !url) {
      setState(StateIdle);
      if (!wait(ctx, waitRecheck, o_.RecheckEvery)) return;
      continue;
    }
    if (refused && *refused == t->Bearer) {
      setState(StateRevoked);
      if (!wait(ctx, waitRecheck, o_.RecheckEvery)) return;
      continue;
    }
    // A waiting state stays visible through the redial, instead of flickering to connecting after
    // every check-in.
    if (state_.load() != StateWaiting) setState(StateConnecting);
    Attempt a = attempt(ctx, *t, *url, static_cast<int>(last_attempt_.load()));
    last_attempt_.store(a.failures);
    refused.reset();
    if (a.refused) {
      refused = t->Bearer;
      setState(StateRevoked);
      logging::L().Warnf("cloudlink: the cloud refused this till's credential; not dialling until it changes");
      if (o_.Kick) o_.Kick();
    }
    if (!wait(ctx, a.mode, a.delay)) return;
  }
}

// Makes one dial, serves the link if it opens, and turns the outcome into how long to wait,
// whether the credential was refused, and the failure count to carry on.
Client::Attempt Client::attempt(const Context& ctx, const Target& t, const std::string& url, int failures) {
  {
    // Drops what an earlier link left behind; a stale ended_ would make runLink treat the new
    // session as closed.
    std::lock_guard lock(mu_);
    checked_in_ = ended_ = false;
    hello_in_.reset();
    nudge_in_.reset();
  }
  tilllink::SessionHandlers h;
  // The version as of the dial: the cloud's hello may land before this one is written.
  h.Hello = [this, device = t.DeviceID, version = last_version_.load()](const Context&) {
    json j{{"device_id", device}, {"version", o_.Version}, {"platform", o_.Platform},
           {"envelope", 1},       {"link_version", version}};
    if (o_.SaleDetail) j["caps"] = json::array({"sale_detail"});
    return std::optional<std::string>(j.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  h.OnHello = [this](std::string_view raw) { gotHello(raw); };
  h.OneWay = {"nudge", "live_view"};
  h.OnMessage = [this](const tilllink::Envelope& e) { gotMessage(e.type, e.payload); };
  if (o_.SaleDetail) {
    h.Requests.emplace("sale_detail_request",
                       [this](const Context& c, std::string_view, const std::optional<std::string>& payload) {
                         return answerSaleDetail(c, payload);
                       });
  }
  auto [dctx, dcancel] = WithTimeout(ctx, o_.DialTimeout);
  auto s = tilllink::DialSession(dctx, url, t.Bearer, o_.Config, std::move(h));
  dcancel();
  if (!s) {
    if (ctx.Done()) return {waitNow, {}, false, 0};
    const tilllink::DialError* de = As<tilllink::DialError>(s.error());
    // No HTTP status means that no answer came from the cloud, so this counts as a failure and
    // backs off further each time.
    if (!de || de->Status == 0) {
      setState(StateConnecting);
      return {waitDelay, backoff(failures + 1), false, failures + 1};
    }
    if (de->Status == 401) {
      setState(StateWaiting, ReasonNone);
      // Run sees the refused flag, remembers the bearer and moves the state on to revoked.
      return {waitRecheck, o_.RecheckEvery, true, 0};
    }
    // The cloud's own delay is used exactly as given, without jitter, and the failure count starts
    // again at 0.
    if (de->RetryAfter > nanoseconds::zero()) {
      setState(StateWaiting, ReasonRetryAfter);
      return {waitDelay, de->RetryAfter, false, 0};
    }
    // Any other refusal counts as busy unless a 403 carries a known code. These wait for a
    // completed check-in, not for a timer.
    int32_t reason = ReasonBusy;
    if (de->Status == 403 && de->Code == "not_main_till") reason = ReasonNotMainTill;
    if (de->Status == 403 && de->Code == "tier_periodic") reason = ReasonTierPeriodic;
    if (de->Status == 403 && de->Code == "device_credential_required") reason = ReasonCredentialRequired;
    setState(StateWaiting, reason);
    logging::L().Infof("cloudlink: the cloud refused the link (HTTP {}); retrying after the next check-in", de->Status);
    return {waitCheckin, {}, false, 0};
  }
  device_id_.store(std::make_shared<const std::string>(t.DeviceID));
  const auto started = Steady::now();
  auto [end, code] = runLink(ctx, t, std::shared_ptr<tilllink::Session>(std::move(*s)));
  // The context ended or the target changed. With no delay, Run either stops or reads the new
  // target and dials at once.
  if (end != LinkEnd::kClosed) return {waitNow, {}, false, 0};
  auto pause = [&](int32_t reason) {
    setState(StateWaiting, reason);
    logging::L().Infof("cloudlink: the cloud closed the link ({}); waiting for the next check-in", code);
    return Attempt{waitCheckin, {}, false, 0};
  };
  switch (code) {
    case tilllink::close::kRevoked:
      return {waitRecheck, o_.RecheckEvery, true, 0};
    case 4011:
      return pause(ReasonNotMainTill);
    case 4010:
      return pause(ReasonTierPeriodic);
    case tilllink::close::kTryLater:
    case 4029:
      return pause(ReasonBusy);
    default:
      break;
  }
  // Close codes not handled above, and drops without any code, redial on a timer.
  setState(StateConnecting);
  auto [delay, n] = abnormalRedial(Steady::now() - started, failures);
  if (code == tilllink::close::kReplaced) {
    logging::L().Infof("cloudlink: the cloud replaced this link (4001); redialling in {}s",
                       std::chrono::round<std::chrono::seconds>(delay).count());
  }
  return {waitDelay, delay, false, n};
}

// Serves one open session until it closes, the context ends or the target changes. Every way out
// joins the reader, withdraws the session from cur_ and turns live view off.
std::pair<Client::LinkEnd, int> Client::runLink(const Context& ctx, const Target& t,
                                               std::shared_ptr<tilllink::Session> s) {
  cur_.store(s);
  std::thread reader([this, s] {
    logging::RecoverAndLog("cloudlink.session", [&] { s->Run(); });
    {
      // Set under mu_ so that the change cannot fall between the loop's check of its condition and
      // its sleep, where the wake-up would be lost.
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  });
  std::optional<std::string> sent;  // the status last sent on this link
  auto offerStatus = [&] {
    if (!o_.Status || state_.load() != StateLinked) return;
    std::string enc = EncodeStatus(o_.Status(ctx));
    if (sent == enc) return;
    // Remembered only when Notify succeeds, so a status that failed to go out is offered again at
    // the next interval.
    if (s->Notify("status", enc)) sent = std::move(enc);
  };
  auto finish = [&](LinkEnd end, int code) {
    // Close comes before join because the reader returns only when the session's Run does.
    if (end != LinkEnd::kClosed) s->Close("shutdown");
    reader.join();
    // The exchange overwrites its expected value on a mismatch, so it works on a copy; cur_ is
    // cleared only if it still holds this session.
    std::shared_ptr<tilllink::Session> mine = s;
    cur_.compare_exchange_strong(mine, nullptr);
    live_view_.store(false);
    return std::pair{end, code};
  };
  auto next_recheck = Steady::now() + o_.RecheckEvery;
  auto next_status = Steady::now() + o_.StatusEvery;
  for (;;) {
    // Each pass handles one event and loops, and whatever is still pending satisfies the condition
    // again at once. The lock is released before any callback runs, since CheckedIn and the
    // message handlers need it.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, ctx.Token(), std::min(next_recheck, next_status),
                   [&] { return recheck_ || ended_ || hello_in_ || nudge_in_; });
    if (ctx.Done()) {
      lock.unlock();
      return finish(LinkEnd::kContext, 0);
    }
    if (auto v = std::exchange(hello_in_, std::nullopt)) {
      lock.unlock();
      setState(StateLinked);
      // A version that differs from the last one seen means something changed while unlinked, so a
      // relay is parked before Kick. An unchanged version triggers neither.
      if (last_version_.exchange(*v) != *v) {
        wantRelay({}, *v);
        if (o_.Kick) o_.Kick();
      }
      offerStatus();
      continue;
    }
    if (auto v = std::exchange(nudge_in_, std::nullopt)) {
      lock.unlock();
      last_version_.store(*v);
      if (o_.Kick) o_.Kick();
      continue;
    }
    if (ended_) {
      lock.unlock();
      reader.join();
      tilllink::SessionEnd e = s->End();
      if (e.PeerBye.empty() && e.RemoteCode == 0) {
        logging::L().Infof("cloudlink: link dropped (timed out: {}); redialling", e.TimedOut);
      }
      std::shared_ptr<tilllink::Session> mine = s;
      cur_.compare_exchange_strong(mine, nullptr);
      live_view_.store(false);
      return {LinkEnd::kClosed, e.RemoteCode};
    }
    auto now = Steady::now();
    // The exchange stands first so that the flag is cleared even when the timer is due as well;
    // otherwise the next pass would recheck again.
    if (std::exchange(recheck_, false) || now >= next_recheck) {
      lock.unlock();
      next_recheck = now + o_.RecheckEvery;
      std::optional<Target> nt = o_.Target ? o_.Target(ctx) : std::nullopt;
      if (!nt || !(*nt == t)) return finish(LinkEnd::kTargetChanged, 0);
      continue;
    }
    if (now >= next_status) {
      lock.unlock();
      next_status = now + o_.StatusEvery;
      offerStatus();
    }
  }
}

// A malformed hello is ignored whole, and the state does not become linked from it. A missing
// link_version counts as 0 and a missing live_view as off.
void Client::gotHello(std::string_view raw) {
  auto j = object(raw);
  if (!j) return;
  auto lv = j->find("link_version");
  auto live = j->find("live_view");
  if ((lv != j->end() && !lv->is_number_integer()) || (live != j->end() && !live->is_boolean())) return;
  live_view_.store(live != j->end() && live->get<bool>());
  {
    std::lock_guard lock(mu_);
    hello_in_ = lv == j->end() ? 0 : lv->get<int64_t>();
  }
  cv_.notify_all();
}

void Client::gotMessage(std::string_view type, const std::optional<std::string>& payload) {
  auto j = object(payload.value_or(""));
  if (!j) return;
  if (type == "live_view") {
    auto on = j->find("on");
    if (on != j->end() && on->is_boolean()) live_view_.store(on->get<bool>());
    return;
  }
  if (type != "nudge") return;
  auto lv = j->find("link_version");
  auto sc = j->find("scopes");
  if (lv == j->end() || !lv->is_number_integer()) return;
  std::vector<std::string> scopes;
  if (sc != j->end()) {
    if (!sc->is_array()) return;
    for (const auto& e : *sc) {
      // One scope that is not a string discards the whole nudge, before anything has been parked.
      if (!e.is_string()) return;
      scopes.push_back(e.get<std::string>());
    }
  }
  // Parked before runLink is woken, because its Kick may start a check-in whose TickStarting must
  // find the request.
  wantRelay(scopes, lv->get<int64_t>());
  {
    std::lock_guard lock(mu_);
    nudge_in_ = lv->get<int64_t>();
  }
  cv_.notify_all();
}

void Client::wantRelay(const std::vector<std::string>& scopes, int64_t version) {
  std::lock_guard lock(rmu_);
  if (!pending_) pending_ = RelayReq{};
  pending_->merge(scopes, version);
}

// Moves parked requests to the check-in now starting. Ones that arrive later stay in pending_ for
// the next, and those left armed by a failed check-in are merged in.
void Client::TickStarting() {
  std::lock_guard lock(rmu_);
  if (!pending_) return;
  if (!armed_) armed_ = RelayReq{};
  armed_->merge(pending_->scopes, pending_->version);
  pending_.reset();
}

// Any check-in makes the link recheck its target, but only a completed one delivers the armed
// relay and ends waitCheckin. Relay is called with no lock held.
void Client::CheckedIn(bool completed) {
  if (completed) {
    std::optional<RelayReq> armed;
    {
      std::lock_guard lock(rmu_);
      armed = std::exchange(armed_, std::nullopt);
    }
    if (armed && o_.Relay) o_.Relay(armed->scopes, armed->version);
  }
  {
    std::lock_guard lock(mu_);
    if (completed) checked_in_ = true;
    recheck_ = true;
  }
  cv_.notify_all();
}

namespace {

// A token bucket refilled 5 a second up to its size.
bool takeToken(std::mutex& mu, double& tokens, std::optional<Time>& at, double size, Time now) {
  std::lock_guard lock(mu);
  // One token returns every 2e8 ns, so a second adds 5. The floor of 0 keeps a clock set back from
  // removing tokens.
  if (at) tokens = std::min(size, tokens + std::max<double>(0, (now - *at).count()) / 2e8);
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

}  // namespace

// Separate buckets, of 20 here and 10 below, keep a burst of sales from using up the detail
// allowance.
bool Client::takeSaleToken(Time now) { return takeToken(smu_, sale_tokens_, sale_at_, 20, now); }
bool Client::takeDetailToken(Time now) { return takeToken(dmu_, detail_tokens_, detail_at_, 10, now); }

// Sends a notice only while live view is on and a session exists, and drops it when the bucket is
// empty; nothing is kept for later.
void Client::Sale(const SaleNotice& n) {
  if (!live_view_.load()) return;
  // The shared pointer keeps the session alive through Notify even if runLink withdraws it
  // meanwhile.
  std::shared_ptr<tilllink::Session> s = cur_.load();
  if (!s || !takeSaleToken(clock::Now())) return;
  json j{{"id", n.id},
         {"till_id", n.till_id.empty() ? *device_id_.load() : n.till_id},
         {"time", FormatRFC3339UTC(n.time)},
         {"total_minor", n.total_minor},
         {"currency", n.currency},
         {"tender_kind", n.tender_kind},
         {"item_count", n.item_count},
         {"refund", n.refund},
         {"void", n.void_}};
  if (auto st = s->Notify("sale", j.dump(-1, ' ', false, json::error_handler_t::replace)); !st)
    logging::L().Warnf("cloud link: sale notice: {}", st.error());
}

}  // namespace cv::cloudlink
