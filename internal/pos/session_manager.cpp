/*
 * Maps session tokens to records and keeps slow basket work outside the map's lock. Fan-outs and
 * drops share one shape: collect shared pointers under mu_, release it, then call into the
 * baskets. BindTable is the one path that adds a session; Remove, Sweep and the eviction BindTable
 * may trigger take sessions away. Helpers ending in Locked expect the caller to hold mu_.
 */
#include "internal/pos/session_manager.h"

#include <exception>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"

namespace cv::pos {

// An empty clock is replaced once here, so clock_ can be called without a check.
SessionBasketManager::SessionBasketManager(Factory factory, Clock clock)
    : factory_(std::move(factory)), clock_(clock ? std::move(clock) : Clock([] { return clock::Now(); })) {}

std::shared_ptr<Service> SessionBasketManager::Get(std::string_view token) {
  if (token.empty()) return nullptr;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return nullptr;
  // Sweep's cutoff, BindTable's busy window and the eviction order all read lastSeen, so this one
  // write postpones all three.
  it->second->lastSeen = clock_();
  return it->second->svc;
}

void SessionBasketManager::Remove(std::string_view token) {
  // Outlives the locked block, so the hand-off, and the basket's destruction if this is its last
  // reference, happen without mu_.
  std::shared_ptr<Service> dropped;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) return;
    dropped = std::move(it->second->svc);
    sessions_.erase(it);
  }
  if (dropped) abandonDropped(*dropped, kAbandonSessionEnded);
}

BindOutcome SessionBasketManager::BindTable(std::string_view table_id, std::string_view table_label,
                                            std::string_view token, std::shared_ptr<Service> current,
                                            std::chrono::nanoseconds busy_with_lines,
                                            std::chrono::nanoseconds busy_empty, Time now) {
  if (table_id.empty()) return {};
  // A caller without a basket gets one made before the lock: the factory
  // reads the kiosk basket's configuration.
  std::shared_ptr<Service> built = current ? nullptr : build();
  const std::string key(token);

  // For a new session, the busy check and the insertion share one hold of mu_; otherwise two
  // phones could both find the table free and both get it.
  std::unique_lock lk(mu_);
  // With now at 12:01:30 and a window of 90 s the edge is 12:00:00, and a session last seen at
  // exactly that time still blocks because the comparison is >=.
  const Time busy_lines_since = now - busy_with_lines;
  const Time busy_empty_since = now - busy_empty;
  for (const auto& [other, rec] : sessions_) {
    if (other == key || rec->tableID != table_id) continue;
    const bool has_lines = rec->svc && !rec->svc->Lines().empty();
    if (rec->lastSeen >= (has_lines ? busy_lines_since : busy_empty_since)) {
      return {.Result = BindResult::kTableBusy};
    }
  }

  // current only tells that the caller has a basket: the one bound and answered is the record's
  // own.
  if (current && !key.empty()) {
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      Record rec = it->second;
      // Claims the table before setTableOutside releases mu_, so a phone binding meanwhile already
      // finds it held.
      rec->tableID = std::string(table_id);
      rec->lastSeen = clock_();
      std::shared_ptr<Service> svc = rec->svc;
      setTableOutside(lk, key, rec, table_id, table_label);
      return {.Token = key, .Basket = std::move(svc)};
    }
  }

  // Still null when the caller brought a basket whose token is not live.
  if (!built) built = build();
  if (!built) return {.Result = BindResult::kNoRoom};
  // Eviction is tried only at the limit, and insertion follows under the same lock, so the map
  // never grows past kMaxSessions.
  if (sessions_.size() >= kMaxSessions && !evictOldestEmptyLocked()) return {.Result = BindResult::kNoRoom};
  std::string fresh = newTokenLocked();
  if (fresh.empty()) return {.Result = BindResult::kNoRoom};
  auto rec = std::make_shared<sessionBasket>(sessionBasket{built, clock_(), std::string(table_id)});
  sessions_.emplace(fresh, rec);
  setTableOutside(lk, fresh, rec, table_id, table_label);
  return {.Token = std::move(fresh), .Basket = std::move(built)};
}

// Enters and returns with lk held. The map may change in between, so iterators taken earlier must
// not be used afterwards.
void SessionBasketManager::setTableOutside(std::unique_lock<std::mutex>& lk, const std::string& token,
                                           const Record& rec, std::string_view table_id,
                                           std::string_view table_label) {
  lk.unlock();
  rec->svc->SetTable(table_id, table_label);
  std::string kept = rec->svc->TableID();
  lk.lock();
  // Comparing the record, not just the token, keeps a late answer from being written to a session
  // that is no longer this one. A takeaway basket bound to t2 reports "", which frees t2 here.
  if (auto it = sessions_.find(token); it != sessions_.end() && it->second == rec) rec->tableID = std::move(kept);
}

int SessionBasketManager::Sweep(std::chrono::nanoseconds max_idle, Time now) {
  const Time cutoff = now - max_idle;
  std::vector<std::shared_ptr<Service>> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Strictly older: with max_idle 2 h and now 14:00:01, a session seen at 12:00:01 stays and
      // one seen at 12:00:00 goes.
      if (it->second->lastSeen < cutoff) {
        dropped.push_back(std::move(it->second->svc));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& svc : dropped) {
    if (svc) abandonDropped(*svc, kAbandonSessionExpired);
  }
  // Counts sessions whose hand-off failed as well, since abandonDropped lets no exception through.
  return static_cast<int>(dropped.size());
}

void SessionBasketManager::SetConfig(const Config& cfg) {
  std::lock_guard fan_out(config_mu_);
  std::vector<std::shared_ptr<Service>> baskets;
  {
    std::lock_guard lk(mu_);
    baskets = basketsLocked();
  }
  for (const auto& svc : baskets) svc->SetConfig(cfg);
}

void SessionBasketManager::SetItemImage(std::string_view item_id, std::string_view url) {
  std::vector<std::shared_ptr<Service>> baskets;
  {
    std::lock_guard lk(mu_);
    baskets = basketsLocked();
  }
  for (const auto& svc : baskets) svc->SetItemImage(item_id, url);
}

void SessionBasketManager::SetAbandonedTenderHandler(std::shared_ptr<const AbandonedTenderHandler> handler) {
  // Stored first: a basket built meanwhile gets the handler from build or
  // from the fan-out below.
  abandon_.store(handler);
  std::vector<std::shared_ptr<Service>> baskets;
  {
    std::lock_guard lk(mu_);
    baskets = basketsLocked();
  }
  for (const auto& svc : baskets) svc->SetAbandonedTenderHandler(handler);
}

// Touches only the constant factory and the atomic handler, so it needs no mu_. BindTable turns a
// null answer into kNoRoom.
std::shared_ptr<Service> SessionBasketManager::build() const {
  if (!factory_) return nullptr;
  std::shared_ptr<Service> svc = factory_();
  if (!svc) return nullptr;
  if (auto handler = abandon_.load()) svc->SetAbandonedTenderHandler(handler);
  return svc;
}

bool SessionBasketManager::HasItems() const {
  std::lock_guard lk(mu_);
  for (const auto& [token, rec] : sessions_) {
    if (rec->svc && !rec->svc->Lines().empty()) return true;
  }
  return false;
}

size_t SessionBasketManager::Len() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// Loops only when a token is already taken. The caller must keep mu_ until it has inserted the
// token, or the uniqueness found here no longer counts.
std::string SessionBasketManager::newTokenLocked() const {
  for (;;) {
    auto token = db::RandomHex(kTokenBytes);
    if (!token) {
      logging::L().Errorf("self-order session: no token: {}", token.error());
      return "";
    }
    if (!sessions_.contains(*token)) return std::move(*token);
  }
}

// Hands nothing off, because a basket with a pending tender is passed over like one with lines.
bool SessionBasketManager::evictOldestEmptyLocked() {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const Service* svc = it->second->svc.get();
    if (svc && (!svc->Lines().empty() || svc->HasPendingTender())) continue;
    if (oldest == sessions_.end() || it->second->lastSeen < oldest->second->lastSeen) oldest = it;
  }
  if (oldest == sessions_.end()) return false;
  sessions_.erase(oldest);
  return true;
}

// The copied pointers keep each basket alive for the caller after mu_ is released, even if its
// session ends meanwhile.
std::vector<std::shared_ptr<Service>> SessionBasketManager::basketsLocked() const {
  std::vector<std::shared_ptr<Service>> out;
  out.reserve(sessions_.size());
  for (const auto& [token, rec] : sessions_) {
    if (rec->svc) out.push_back(rec->svc);
  }
  return out;
}

void SessionBasketManager::abandonDropped(Service& svc, std::string_view reason) {
  // One bad hand-off must neither stop a sweep nor take its caller down.
  try {
    svc.AbandonTender(std::string(reason));
  } catch (const std::exception& e) {
    logging::L().Errorf("self-order session: hand-off of the legs of a dropped basket ({}) failed: {}", reason,
                        e.what());
  } catch (...) {
    logging::L().Errorf("self-order session: hand-off of the legs of a dropped basket ({}) failed", reason);
  }
}

}  // namespace cv::pos
