/*
 * Keeps one outgoing link to the main till going from a single loop. Run asks for a target,
 * attempt probes and dials it, runLink serves the link until it ends, and the way it ended decides
 * how long Run waits before the next round. The peer runs on a thread of its own and reports
 * through gotHello and gotMessage, which just store data and raise flags; the loop wakes on
 * sig_cv_ and calls the matching hooks from the thread of Run. Refusals are kept under mu_, the
 * times that Status shows under smu_.
 */
#include "internal/tilllink/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <random>
#include <thread>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/tilllink/ws.h"

namespace cv::tilllink {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

Result<std::string> linkURL(std::string_view base) {
  auto parsed = boost::urls::parse_uri_reference(TrimSpace(base));
  if (!parsed || parsed->host().empty()) return Fail(Error("fleetlink: main till address is not a URL"));
  boost::urls::url u(*parsed);
  std::string scheme = ToLowerASCII(std::string(u.scheme()));
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else {
    return Fail(Error("fleetlink: main till address is not http(s)"));
  }
  std::string path(u.encoded_path());
  // One trailing slash goes, so "/base/" gives "/base/api/sync/link" and not a double slash.
  if (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/api/sync/link");
  u.remove_fragment();
  return std::string(u.buffer());
}

// cfg_ is built from opts_ after opts was moved into it, which holds because opts_ is declared
// before cfg_. The filled config is copied back so that options() shows the values in force.
Client::Client(ClientOptions opts) : opts_(std::move(opts)), cfg_(withDefaults(opts_.config)) {
  opts_.config = cfg_;
  auto def = [](nanoseconds& v, nanoseconds d) {
    if (v <= nanoseconds::zero()) v = d;
  };
  def(opts_.BackoffMin, 1s);
  def(opts_.BackoffMax, 30s);
  def(opts_.ReportEvery, 300s);
  def(opts_.RecheckEvery, 30s);
  def(opts_.DialTimeout, 10s);
}

// The flag is raised under sig_mu_ although it is atomic: a waiter that has just found it false
// still holds the mutex until it sleeps, so the notify cannot fall into that gap and be lost.
void Client::signal(std::atomic<bool>& flag) {
  {
    std::lock_guard lock(sig_mu_);
    flag.store(true);
  }
  sig_cv_.notify_all();
}

void Client::Redial() { signal(redial_); }

// Forgets the refusal but keeps warned_for_, so if the same target is refused again OnRevoked
// stays quiet. Without a remembered refusal there is nothing to retry and the loop is not woken.
void Client::PairingAccepted() {
  bool had;
  {
    std::lock_guard lock(mu_);
    had = revoked_for_.has_value();
    revoked_for_.reset();
  }
  if (had) Redial();
}

nanoseconds Client::backoff(int k) const {
  if (k < 1) k = 1;
  nanoseconds ceiling = opts_.BackoffMax;
  // Doubles from BackoffMin: with 1s and 30s, attempt 1 has a ceiling of 1s, attempt 5 of 16s, and
  // attempt 6 would have 32s and gets 30s. Past 30 the shift is skipped and BackoffMax applies.
  if (k <= 30) {
    nanoseconds c = opts_.BackoffMin * (int64_t{1} << (k - 1));
    if (c > nanoseconds::zero() && c < opts_.BackoffMax) ceiling = c;
  }
  // One generator per thread lets this const method run without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, ceiling.count());
  return nanoseconds(d(rng));
}

void Client::setLinked(bool v) {
  // The exchange makes a repeated call with the same value silent, so waiters wake for real
  // changes only.
  if (linked_.exchange(v) != v) signal(link_changed_);
}

bool Client::WaitLinkChanged(const Context& ctx) {
  std::unique_lock lock(sig_mu_);
  if (!sig_cv_.wait(lock, ctx.Token(), [&] { return link_changed_.load(); })) return false;
  // Cleared while sig_mu_ is still held, so a change signalled later raises it anew. The waiter
  // that gets here first consumes the change.
  link_changed_.store(false);
  return true;
}

std::optional<std::string> Client::helloFor(const Context& ctx, std::string_view) {
  tilllink::Hello h = opts_.HelloOf ? opts_.HelloOf(ctx) : tilllink::Hello{};
  if (h.role.empty()) h.role = "replica";
  return EncodeHello(h);
}

// The hello itself is not kept here; runLink fetches it from the peer once the flag wakes it.
void Client::gotHello(Peer&, std::string_view, const tilllink::Hello&) { signal(hello_in_); }

void Client::gotMessage(Peer&, const Envelope& e) {
  if (e.type == "cloud_checkin") {
    signal(checkin_in_);
  } else if (e.type == "fleet") {
    auto f = DecodeFleet(e.payload.value_or(""));
    if (!f) return;
    {
      std::lock_guard lock(fleet_mu_);
      // Only the newest announcement counts, so an unread older one is overwritten. It is stored
      // before the signal, so the loop finds it when it wakes.
      fleet_latest_ = *f;
    }
    signal(fleet_in_);
  } else if (e.type == "sync") {
    auto mask = DecodeSyncMask(e.payload.value_or(""));
    if (!mask || *mask == 0) return;
    // Scopes of several announcements add up until the loop takes them: masks 1 and 4 are handed
    // on as 5. The bits go in before the flag is raised; the loop clears the flag before it takes
    // the bits, so none is left behind unannounced.
    sync_mask_.fetch_or(*mask);
    signal(sync_in_);
  }
}

// Remembers the refused target, which Run then leaves alone until the target changes or
// PairingAccepted is called. OnRevoked runs after mu_ is released, and once per target until a
// hello arrives or another target is refused.
void Client::markRevoked(const Context& ctx, const Target& t) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !(warned_for_ && *warned_for_ == t);
    revoked_for_ = t;
    warned_for_ = t;
  }
  setMode(LinkRevoked);
  if (first && opts_.OnRevoked) opts_.OnRevoked(ctx);
}

ClientStatus Client::Status() const {
  ClientStatus s;
  TimePoint bye_at;
  {
    std::lock_guard lock(smu_);
    s.MainVersion = main_version_;
    s.LinkedSince = linked_since_;
    s.LostAt = lost_at_;
    s.LostSeen = lost_seen_;
    s.FailedAt = failed_at_;
    s.NextDialAt = next_dial_at_;
    bye_at = bye_at_;
  }
  s.Mode = mode_.load();
  s.Linked = linked_.load();
  auto now = Clock::now();
  if (s.Linked) {
    // A link silent for longer than PeerTimeout is shown as lost even while the loop still holds
    // it as linked. cur_ can already be empty here, because runLink clears it before linked_.
    if (auto p = cur_.load(); p && p->sinceFrame() > cfg_.PeerTimeout) {
      s.Linked = false;
      s.LostAt = p->lastFrameAt();
      s.LostSeen = now;
    }
  }
  if (!s.Linked) s.LinkedSince = {};
  // A bye is an announced absence and turns into a loss only after PeerTimeout. With 12s and a bye
  // at second 100, nothing shows until second 112; from then on LostAt is 100 and LostSeen 112.
  if (!s.Linked && s.LostAt == TimePoint{} && bye_at != TimePoint{} &&
      now >= bye_at + std::chrono::duration_cast<Clock::duration>(cfg_.PeerTimeout)) {
    s.LostAt = bye_at;
    s.LostSeen = bye_at + std::chrono::duration_cast<Clock::duration>(cfg_.PeerTimeout);
  }
  return s;
}

void Client::Run(const Context& ctx) {
  // Failed attempts in a row; attempt returns the new count and a redial sets it back to 0.
  int n = 0;
  auto clearOutage = [&] {
    std::lock_guard lock(smu_);
    lost_at_ = lost_seen_ = linked_since_ = failed_at_ = bye_at_ = {};
  };
  while (!ctx.Done()) {
    auto t = opts_.TargetOf ? opts_.TargetOf(ctx) : std::nullopt;
    nanoseconds wait;
    if (!t || t->BaseURL.empty() || t->Bearer.empty()) {
      clearOutage();
      setMode(LinkIdle);
      wait = opts_.RecheckEvery;
    } else {
      bool refused;
      {
        std::lock_guard lock(mu_);
        // Bearer and address are both compared, so a new bearer for the same address is tried at
        // the next recheck without PairingAccepted.
        refused = revoked_for_ && *revoked_for_ == *t;
      }
      if (refused) {
        setMode(LinkRevoked);
        wait = opts_.RecheckEvery;
      } else {
        Attempt a = attempt(ctx, *t, n);
        wait = a.wait;
        n = a.n;
        if (wait > nanoseconds::zero()) {
          std::lock_guard lock(smu_);
          next_dial_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
        }
      }
    }
    if (wait > nanoseconds::zero()) {
      std::unique_lock lock(sig_mu_);
      // A Redial that came before this wait ends it at once, since the predicate is checked before
      // sleeping.
      bool redial = sig_cv_.wait_for(lock, ctx.Token(), wait, [&] { return redial_.load(); });
      {
        std::lock_guard slock(smu_);
        next_dial_at_ = {};
      }
      if (ctx.Done()) return;
      if (redial) {
        redial_.store(false);
        n = 0;
      }
    }
  }
}

// Makes one try from probe to the end of the link and returns the wait before the next one, with
// the failure count to carry on. Probe is called unchecked, so it must be set.
Client::Attempt Client::attempt(const Context& ctx, const Target& t, int n) {
  auto url = linkURL(t.BaseURL);
  if (!url) return {opts_.RecheckEvery, n};
  auto level = opts_.Probe(ctx, t);
  auto markAnswered = [&] {
    std::lock_guard lock(smu_);
    failed_at_ = {};
    bye_at_ = {};
  };
  auto markFailed = [&] {
    std::lock_guard lock(smu_);
    // Keeps the first failure of a row, so FailedAt tells when the trouble began and not when it
    // was last seen.
    if (failed_at_ == TimePoint{}) failed_at_ = Clock::now();
  };
  // A refusal is still an answer from the main till, so it ends the outage before it is recorded
  // as revoked.
  if (!level && Is(level.error(), ErrBearerRefused)) {
    markAnswered();
    markRevoked(ctx, t);
    return {opts_.RecheckEvery, 0};
  }
  int m = n + 1;
  if (!level) {
    markFailed();
    setMode(LinkConnecting);
    return {backoff(m), m};
  }
  // The main till is reachable but offers no link, so no outage is shown and the count starts
  // over.
  if (*level <= 0) {
    {
      std::lock_guard lock(smu_);
      lost_at_ = lost_seen_ = linked_since_ = failed_at_ = bye_at_ = {};
    }
    setMode(LinkNotOffered);
    return {opts_.RecheckEvery, 0};
  }
  markAnswered();
  if (mode_.load() != LinkUp) setMode(LinkConnecting);
  auto [dctx, dcancel] = WithTimeout(ctx, opts_.DialTimeout);
  auto c = dial(dctx, *url, t.Bearer, cfg_.ReadLimit);
  // The timeout covers the dial alone; runLink gets ctx, so DialTimeout cannot cut an established
  // link.
  dcancel();
  if (!c) {
    const DialError* de = As<DialError>(c.error());
    // Any HTTP status proves that the main till answered, so only a dial without one counts as a
    // failure to reach it.
    if (!de || de->Status == 0) markFailed();
    int status = de ? de->Status : 0;
    if (status == 401 || status == 403) {
      markRevoked(ctx, t);
      return {opts_.RecheckEvery, 0};
    }
    if (status == 404 || status == 409) return {opts_.RecheckEvery, m};
    // The main till may ask for more patience than the backoff gives: with a draw of 3s and
    // RetryAfter 30s the wait is 30s. A status of 503 implies that de is set.
    if (status == 503) return {std::max(backoff(m), de->RetryAfter), m};
    return {backoff(m), m};
  }
  auto [end, got_hello] = runLink(ctx, t, std::move(*c));
  switch (end) {
    case End::kCancelled:
    case End::kTargetChanged:
      return {nanoseconds::zero(), 0};
    case End::kRevoked:
      markRevoked(ctx, t);
      return {opts_.RecheckEvery, 0};
    case End::kReplaced: {
      // Half the wait is fixed and half random, 15s to 30s with the defaults, so a replaced link
      // does not come straight back and push out its successor.
      nanoseconds h = opts_.BackoffMax / 2;
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<int64_t> d(0, h.count());
      return {h + nanoseconds(d(rng)), m};
    }
    case End::kBye:
      return {backoff(1), 1};
    case End::kLost:
    case End::kBusy: {
      // A link that got its hello proves the path works, so counting restarts. After four failures
      // a lost link waits at most 1s if the hello came, and up to 16s if not.
      int k = got_hello ? 1 : m;
      return {backoff(k), k};
    }
  }
  return {backoff(m), m};
}

void Client::sendReport(const Context& ctx, Peer& p, bool forced, std::optional<Report>& last) {
  if (!opts_.ReportOf || !linked_.load()) return;
  Report r = opts_.ReportOf(ctx);
  r.ReceivedAt = {};
  if (!forced && last && last->SameFields(r)) return;
  // last changes only when Notify accepted the report, so one that was not accepted still differs
  // at the next recheck and is tried again.
  if (p.Notify("report", EncodeReport(r))) last = r;
}

// Called once the peer has stopped. Cancellation is tested first and a bye second, so neither
// reaches OnLost, which is kept for ends that nobody announced.
Client::End Client::classify(const Context& ctx, Peer& p) {
  if (ctx.Done()) return End::kCancelled;
  if (!p.peerBye().empty()) return End::kBye;
  int remote = 0;
  if (auto err = p.readErr()) remote = remoteCloseCode(*err);
  switch (remote) {
    case close::kGoingAway:
      return End::kBye;
    case close::kTryLater:
      return End::kBusy;
    case close::kReplaced:
      return End::kReplaced;
    case close::kRevoked:
      return End::kRevoked;
    default:
      break;
  }
  if (opts_.OnLost) {
    opts_.OnLost(ctx, p.closeCode() == close::kNoFrame ? "no heartbeat from the main till"
                                                        : "link to the main till dropped");
  }
  return End::kLost;
}

std::pair<Client::End, bool> Client::runLink(const Context& ctx, const Target& t, std::unique_ptr<Conn> c) {
  // Leftovers of the previous link must be gone before the new peer's thread starts, or its first
  // signals could be wiped. redial_ is left alone, as it belongs to the client and not to one
  // link.
  hello_in_.store(false);
  sync_in_.store(false);
  checkin_in_.store(false);
  fleet_in_.store(false);
  sync_mask_.store(0);
  {
    std::lock_guard lock(fleet_mu_);
    fleet_latest_.reset();
  }
  auto p = std::make_shared<Peer>(this, 'r', "main", std::move(c), cfg_);
  cur_.store(p);
  std::atomic<bool> done{false};
  std::thread runner([&] {
    logging::RecoverAndLog("fleetlink.peerRun", [&] { p->run(); });
    {
      // Raised under sig_mu_ for the same reason as in signal. The thread uses locals of this
      // function by reference, so each way out has to pass the join below.
      std::lock_guard lock(sig_mu_);
      done.store(true);
    }
    sig_cv_.notify_all();
  });
  bool got_hello = false;
  std::optional<Report> last_report;
  auto next_report = std::chrono::steady_clock::now() + opts_.ReportEvery;
  auto next_check = std::chrono::steady_clock::now() + opts_.RecheckEvery;
  std::optional<End> end;
  auto stopPeer = [&](int code, std::string_view reason, std::string_view bye) {
    p->shutdown(code, reason, bye);
    std::unique_lock lock(sig_mu_);
    // Waits without the context's token, because it also runs when ctx has already ended and the
    // peer must still be finished.
    sig_cv_.wait(lock, [&] { return done.load(); });
  };
  auto recheck = [&] {
    auto now_t = opts_.TargetOf(ctx);
    if (!now_t || *now_t != t) {
      stopPeer(close::kNormal, "main till address changed", "");
      end = End::kTargetChanged;
      return false;
    }
    return true;
  };
  while (!end) {
    {
      std::unique_lock lock(sig_mu_);
      sig_cv_.wait_until(lock, ctx.Token(), std::min(next_report, next_check), [&] {
        return done.load() || hello_in_.load() || sync_in_.load() || checkin_in_.load() || fleet_in_.load() ||
               redial_.load();
      });
    }
    if (ctx.Done()) {
      stopPeer(close::kGoingAway, "shutting down", "shutdown");
      end = End::kCancelled;
      break;
    }
    if (done.load()) {
      end = classify(ctx, *p);
      break;
    }
    // Each flag is cleared before its data is read, so something arriving during the hook raises
    // it again for another round.
    if (hello_in_.exchange(false)) {
      if (auto h = p->hello()) {
        got_hello = true;
        {
          std::lock_guard lock(smu_);
          main_version_ = h->version;
          linked_since_ = Clock::now();
          lost_at_ = lost_seen_ = failed_at_ = bye_at_ = {};
        }
        setMode(LinkUp);
        {
          std::lock_guard lock(mu_);
          // An accepted link ends the silence: a later refusal of this target warns again.
          warned_for_.reset();
        }
        // The hello's own work is done before anyone waiting is told the
        // link is up, so a waiter sees what the hello brought.
        if (opts_.OnHello) opts_.OnHello(ctx, *h, p->VerifiedPin());
        // Must come before sendReport, which sends nothing while linked_ is false.
        setLinked(true);
        sendReport(ctx, *p, true, last_report);
      }
    }
    if (sync_in_.exchange(false)) {
      auto scopes = scopesOf(sync_mask_.exchange(0));
      if (!scopes.empty() && opts_.OnSync) opts_.OnSync(ctx, scopes);
    }
    if (checkin_in_.exchange(false) && opts_.OnCloudCheckin) opts_.OnCloudCheckin(ctx);
    if (fleet_in_.exchange(false)) {
      std::optional<FleetPayload> f;
      {
        std::lock_guard lock(fleet_mu_);
        f = std::move(fleet_latest_);
        // A moved-from optional still holds a value, so it is emptied by hand.
        fleet_latest_.reset();
      }
      if (f && opts_.OnFleet) opts_.OnFleet(ctx, *f);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_report) {
      next_report = now + opts_.ReportEvery;
      sendReport(ctx, *p, true, last_report);
    }
    if (now >= next_check) {
      next_check = now + opts_.RecheckEvery;
      // The target is checked first, so WhileLinked and the report never go out over a link that
      // is about to be dropped for a changed address.
      if (!recheck()) break;
      if (linked_.load() && opts_.WhileLinked) opts_.WhileLinked(ctx);
      sendReport(ctx, *p, false, last_report);
    }
    // A redial during a link only rechecks the target; an unchanged one keeps its link.
    if (redial_.exchange(false) && !recheck()) break;
  }
  runner.join();
  std::shared_ptr<Peer> expected = p;
  cur_.compare_exchange_strong(expected, nullptr);
  setLinked(false);
  // Without a hello there was no link to lose, so the times of an earlier outage stay as they are.
  if (*end == End::kLost && got_hello) {
    std::lock_guard lock(smu_);
    if (lost_at_ == TimePoint{}) {
      lost_at_ = p->lastFrameAt();
      lost_seen_ = Clock::now();
    }
    linked_since_ = {};
  }
  if (*end == End::kBye) {
    std::lock_guard lock(smu_);
    lost_at_ = lost_seen_ = linked_since_ = failed_at_ = {};
    bye_at_ = Clock::now();
  }
  if (mode_.load() == LinkUp) setMode(LinkConnecting);
  return {*end, got_hello};
}

}  // namespace cv::tilllink
