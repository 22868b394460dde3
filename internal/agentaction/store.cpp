// The open proposals with their ceilings and expiry, the tool-call budget,
// and the operator bound to an ask's context.
#include <algorithm>

#include "internal/agentaction/agentaction.h"
#include "internal/clock/clock.h"
#include "internal/db/uuid.h"

namespace cv::agentaction {

namespace {

// Each ceiling but kMaxToolCalls guards a table that would otherwise grow with the callers'
// requests, and all are tested with >=, so the number itself is the most that is ever held.
constexpr size_t kMaxOpen = 256;
constexpr size_t kMaxPerRequest = 3;
constexpr size_t kMaxPerSessionHour = 20;
constexpr size_t kMaxSessions = 1024;
constexpr int kMaxToolCalls = 25;
constexpr std::chrono::seconds kTurnWindow{360};
constexpr size_t kMaxTurns = 1024;

// An empty std::function throws when it is called, so a missing clock becomes clock::Now here and
// now_ can be called without a check.
Store::Clock orClock(Store::Clock c) {
  return c ? std::move(c) : Store::Clock([] { return clock::Now(); });
}

}  // namespace

Store::Store(Clock now, bool timers) : now_(orClock(std::move(now))), timers_(timers) {}

// The timer thread works on this object's members, so it is stopped and joined in the body, while
// they all still exist. A store whose timer never started has nothing to join.
Store::~Store() {
  if (timer_.joinable()) {
    timer_.request_stop();
    wake_.notify_all();
    timer_.join();
  }
}

// The caller must hold mu_. Expired proposals leave open_ and are handed back so they can be
// audited once the lock is released; their entries in dbs_ stay until auditSwept takes them out.
std::vector<std::shared_ptr<const Proposal>> Store::sweep(Time t) {
  std::vector<std::shared_ptr<const Proposal>> expired;
  for (auto it = open_.begin(); it != open_.end();) {
    // A proposal is already gone at the very instant of Expires, not just after it.
    if (t >= it->second->Expires) {
      expired.push_back(it->second);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& times = it->second;
    // Stamps are appended as time passes, so everything before the first one younger than an hour
    // is old. At 4000 s, stamps of 100, 400 and 900 s shrink to 900 alone: 400 is exactly 3600 s
    // old and goes too.
    times.erase(times.begin(), std::find_if(times.begin(), times.end(),
                                            [&](Time c) { return t - c < std::chrono::seconds(3600); }));
    // A session with no recent proposal loses its entry, which frees a place under kMaxSessions.
    it = times.empty() ? sessions_.erase(it) : std::next(it);
  }
  return expired;
}

// A sweep's expired proposals are audited on the database their own Put
// named (else on the caller's), after the lock is given up.
namespace {
// Runs under the store's lock, since it edits dbs. The proposals are moved into out, so expired
// holds only null pointers afterwards.
void auditSwept(const std::shared_ptr<db::DB>& caller, std::map<std::string, std::weak_ptr<db::DB>>& dbs,
                std::vector<std::shared_ptr<const Proposal>>& expired,
                std::vector<std::pair<std::shared_ptr<db::DB>, std::shared_ptr<const Proposal>>>& out) {
  for (auto& p : expired) {
    auto it = dbs.find(p->ID);
    // The map holds weak pointers, so an open proposal does not keep its database alive; if that
    // database is gone, lock() gives null and the caller's is used.
    std::shared_ptr<db::DB> db = it == dbs.end() ? nullptr : it->second.lock();
    if (!db) db = caller;
    if (it != dbs.end()) dbs.erase(it);
    out.emplace_back(std::move(db), std::move(p));
  }
}
// One call per proposal, because neighbours in the list may belong to different databases.
void auditAll(const Context& ctx, std::vector<std::pair<std::shared_ptr<db::DB>, std::shared_ptr<const Proposal>>>& v) {
  for (auto& [db, p] : v) AuditExpired(ctx, db.get(), {p});
}
}  // namespace

// Stores the proposal under a fresh random id and returns that id. ID, Created and Expires are
// overwritten here, whatever the caller filled in.
cv::Result<std::string> Store::Put(const Context& ctx, const std::shared_ptr<db::DB>& db, Proposal p) {
  auto id = db::RandomHex(16);
  if (!id) return Fail(id.error());
  std::vector<std::pair<std::shared_ptr<db::DB>, std::shared_ptr<const Proposal>>> swept;
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    const Time now = now_();
    // Sweeping comes before counting, so expired proposals do not use up the ceilings checked
    // below.
    auto expired = sweep(now);
    auditSwept(db, dbs_, expired, swept);
    size_t same_request = std::count_if(open_.begin(), open_.end(), [&](const auto& kv) {
      return kv.second->Op.Request == p.Op.Request && kv.second->Op.Session == p.Op.Session;
    });
    auto sess = sessions_.find(p.Op.Session);
    // The hourly count covers accepted proposals even after they were taken: with 20 stamps in the
    // last hour the next one is refused. The session ceiling stops only sessions without an entry;
    // known ones may go on.
    refused = open_.size() >= kMaxOpen || same_request >= kMaxPerRequest ||
              (sess != sessions_.end() && sess->second.size() >= kMaxPerSessionHour) ||
              (sess == sessions_.end() && sessions_.size() >= kMaxSessions);
    if (!refused) {
      // Stamped only on acceptance, so a refused attempt does not count towards the hour.
      sessions_[p.Op.Session].push_back(now);
      p.ID = *id;
      p.Created = now;
      p.Expires = now + kLifetime;
      open_[*id] = std::make_shared<const Proposal>(std::move(p));
      dbs_[*id] = db;
      // The thread starts with the first accepted proposal. It needs mu_ at once, so it waits
      // until this block ends.
      if (timers_ && !timer_.joinable()) timer_ = std::jthread([this](std::stop_token st) { timerLoop(st); });
    }
  }
  wake_.notify_all();
  // What was swept is audited even when the new proposal is refused, as it has already left open_.
  auditAll(ctx, swept);
  if (refused) return Fail(ErrCeilingReached);
  return *id;
}

// Holds mu_ except while waiting and while auditing, and picks the earliest expiry again on each
// round, because open_ may have changed in between.
void Store::timerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    std::optional<Time> next;
    for (const auto& [id, p] : open_) {
      if (!next || p->Expires < *next) next = p->Expires;
    }
    if (!next) {
      // The stop token ends this wait too; the loop condition then sees the request and leaves.
      wake_.wait(lk, stop, [&] { return !open_.empty(); });
      continue;
    }
    // The wait is in real time, but the store's clock need not follow it
    // (a test pins it, the wall clock can jump): the timer looks at it again
    // at least every second, so an expiry it passed is swept within one.
    auto left = *next - now_();
    if (left > Time::duration::zero()) {
      constexpr auto kLongestWait = std::chrono::seconds(1);
      // The cast cuts off fractions, so a millisecond is added: with 0.4 ms left the wait is 1 ms
      // instead of 0, which would spin.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
      // The predicate is always false, so a notify from Put does not shorten this wait; only the
      // timeout or a stop request ends it.
      wake_.wait_for(lk, stop, std::min<std::chrono::milliseconds>(wait, kLongestWait), [] { return false; });
      continue;
    }
    auto expired = sweep(now_());
    std::vector<std::pair<std::shared_ptr<db::DB>, std::shared_ptr<const Proposal>>> swept;
    auditSwept(nullptr, dbs_, expired, swept);
    // Auditing without the lock keeps Put and find from waiting on the database.
    lk.unlock();
    auditAll(Context::Background(), swept);
    lk.lock();
  }
}

// An unknown, an expired and a foreign proposal all give null, so the caller cannot tell them
// apart. Lookup and removal share one lock, so of two simultaneous takes only one gets the
// proposal.
std::shared_ptr<const Proposal> Store::find(const Context& ctx, const std::shared_ptr<db::DB>& db, std::string_view id,
                                            std::string_view user_id, std::string_view session, bool take) {
  std::shared_ptr<const Proposal> got;
  std::vector<std::pair<std::shared_ptr<db::DB>, std::shared_ptr<const Proposal>>> swept;
  {
    std::lock_guard lk(mu_);
    auto expired = sweep(now_());
    auditSwept(db, dbs_, expired, swept);
    auto it = open_.find(id);
    if (it != open_.end() && it->second->boundTo(user_id, session)) {
      got = it->second;
      if (take) {
        open_.erase(it);
        // A taken proposal never reaches a sweep, so its database entry has to be removed here or
        // it would stay for good.
        dbs_.erase(std::string(id));
      }
    }
  }
  auditAll(ctx, swept);
  return got;
}

std::shared_ptr<const Proposal> Store::Peek(const Context& ctx, const std::shared_ptr<db::DB>& db, std::string_view id,
                                            std::string_view user_id, std::string_view session) {
  return find(ctx, db, id, user_id, session, false);
}

std::shared_ptr<const Proposal> Store::Take(const Context& ctx, const std::shared_ptr<db::DB>& db, std::string_view id,
                                            std::string_view user_id, std::string_view session) {
  return find(ctx, db, id, user_id, session, true);
}

size_t Store::Open() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

ToolCallBudget::ToolCallBudget(Store::Clock now) : now_(orClock(std::move(now))) {}

bool ToolCallBudget::Take(const Operator& op) {
  if (op.Session.empty() || op.Request.empty()) return false;
  // The NUL keeps the two parts apart: without it, session "ab" with request "c" and session "a"
  // with request "bc" would share one count.
  std::string key = op.Session + std::string(1, '\0') + op.Request;
  std::lock_guard lk(mu_);
  const Time now = now_();
  // The window runs from a turn's first call and later calls do not extend it; after 360 s the
  // same key starts again at zero.
  auto stale = [&](const turnCount& t) { return now - t.first >= kTurnWindow; };
  if (auto it = turns_.find(key); it != turns_.end() && stale(it->second)) turns_.erase(it);
  auto it = turns_.find(key);
  if (it == turns_.end()) {
    if (turns_.size() >= kMaxTurns) {
      // A full table first loses its stale turns, and only if that frees nothing does the turn
      // with the earliest first call go.
      std::erase_if(turns_, [&](const auto& kv) { return stale(kv.second); });
      if (turns_.size() >= kMaxTurns) {
        auto oldest = std::min_element(turns_.begin(), turns_.end(),
                                       [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
        turns_.erase(oldest);
      }
    }
    it = turns_.emplace(key, turnCount{0, now}).first;
  }
  // The 25th call finds n at 24 and passes; the 26th finds 25 and is refused without being
  // counted.
  if (it->second.n >= kMaxToolCalls) return false;
  ++it->second.n;
  return true;
}

Store& Proposals() {
  static Store s;
  return s;
}

ToolCallBudget& ToolCalls() {
  static ToolCallBudget b;
  return b;
}

// ---- the operator of an ask ----

namespace {
// Ties an operator to a context by its stop token. Tokens are equal when they share a stop state,
// so a copy of the token finds the same binding.
struct binding {
  std::stop_token key;
  BoundOperator op;
};
std::mutex bindings_mu;
// Callers hold bindings_mu for as long as they use the returned reference.
std::vector<binding>& bindings() {
  static std::vector<binding> b;
  return b;
}
}  // namespace

// Normally the scope gets a child context of its own, which the destructor cancels. With in_place
// the operator is bound to the parent's own token.
OperatorScope::OperatorScope(const Context& parent, Operator op, std::function<bool(const Context&)> live,
                             bool read_only, bool in_place) {
  if (in_place) {
    ctx_ = parent;
    cancel_ = CancelFunc();  // the job ends its own context
  } else {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  std::lock_guard lk(bindings_mu);
  bindings().push_back({ctx_.Token(), BoundOperator{std::move(op), std::move(live), read_only}});
}

// The binding goes first and the lock is released before cancel_ runs, so code set off by the
// cancellation can call AskOperatorFrom without blocking on bindings_mu.
OperatorScope::~OperatorScope() {
  {
    std::lock_guard lk(bindings_mu);
    std::stop_token key = ctx_.Token();
    std::erase_if(bindings(), [&](const binding& b) { return b.key == key; });
  }
  cancel_();
}

std::optional<BoundOperator> AskOperatorFrom(const Context& ctx) {
  std::stop_token key = ctx.Token();
  // Tokens without a stop state all compare equal, so such a context is turned away before the
  // search could match it to another.
  if (!key.stop_possible()) return std::nullopt;
  std::lock_guard lk(bindings_mu);
  for (const auto& b : bindings()) {
    if (b.key == key) {
      if (b.op.Op.UserID.empty() || b.op.Op.Session.empty()) return std::nullopt;
      // Returned as a copy, so it stays usable after the scope has removed its binding.
      return b.op;
    }
  }
  return std::nullopt;
}

}  // namespace cv::agentaction
