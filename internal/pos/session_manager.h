#pragma once
// The baskets of self-order table sessions: a guest who orders from the QR
// code of a table gets a basket (a Service) of their own, found again by a
// session token, bound to that table, and kept only as long as the session
// lives. The manager refuses a table that another live session holds, keeps
// at most kMaxSessions, drops idle sessions on Sweep, and never strands a
// payment: the pending legs of a dropped session's basket go to the
// abandoned-tender handler. Configuration, the abandoned-tender handler and
// item pictures reach every session basket through it. Nothing is persisted:
// a restart ends every session.
//
// Thread-safety: every operation may be called from any thread. mu_ guards
// the session map and every session record in it (last seen, table); it is
// always taken before a basket's own lock, never the other way round: the
// busy check, eviction and HasItems read baskets while holding it, and
// nothing here takes it while holding a basket's lock. Work on a basket that
// may take long (SetTable, SetConfig, SetItemImage, handing legs off) runs
// after mu_ is released. config_mu_ serialises configuration fan-outs (taken
// before mu_), so of two SetConfig calls the later one wins on every basket.
// The handler for new baskets is an atomically replaced pointer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/time.h"
#include "internal/pos/basket.h"
#include "internal/pos/pending_tender.h"
#include "internal/pos/service.h"

namespace cv::pos {

inline constexpr std::string_view kAbandonSessionEnded = "the table order session ended";
inline constexpr std::string_view kAbandonSessionExpired = "the table order session expired";

// BindTable's answer codes.
enum class BindResult {
  kBound = 0,      // bound (or nothing to bind for an empty table id)
  kTableBusy = 1,  // another live session holds the table
  kNoRoom = 2,     // kMaxSessions live, none of them empty
};

struct BindOutcome {
  std::string Token;               // "" unless bound to a table
  std::shared_ptr<Service> Basket;  // null unless bound to a table
  BindResult Result = BindResult::kBound;
};

class SessionBasketManager {
 public:
  static constexpr size_t kMaxSessions = 500;
  // Session tokens are this many random bytes as lower-case hex digits.
  static constexpr size_t kTokenBytes = 16;

  // A new basket, configured like the kiosk basket; may answer null.
  using Factory = std::function<std::shared_ptr<Service>()>;
  using Clock = std::function<Time()>;

  // clock gives last-seen times; empty: the process clock (clock::Now).
  explicit SessionBasketManager(Factory factory, Clock clock = {});
  SessionBasketManager(const SessionBasketManager&) = delete;
  SessionBasketManager& operator=(const SessionBasketManager&) = delete;

  // The session's basket, its last sight moved to now; null for an empty or
  // unknown token.
  std::shared_ptr<Service> Get(std::string_view token);

  // Ends the session, then hands its basket's pending legs to the handler
  // with kAbandonSessionEnded. An unknown token does nothing.
  void Remove(std::string_view token);

  // Binds the caller to the table. An empty table id binds nothing (empty
  // token, no basket, kBound). Another session on the table (the caller's
  // own token aside) makes it busy while seen within busy_with_lines of now
  // when its basket has lines, within busy_empty when it has none, the
  // window's edge included; older ones do not block and stay. With a current
  // basket and a live token, that session is re-bound and answered; otherwise
  // a new session is made with a fresh token and basket (current, when the
  // token is no longer live, is left to the caller), evicting the oldest
  // session with no lines and no pending tender when kMaxSessions are live.
  // The record's table is re-read from the basket after SetTable, since a
  // basket whose lines are all takeaway keeps no table.
  BindOutcome BindTable(std::string_view table_id, std::string_view table_label, std::string_view token,
                        std::shared_ptr<Service> current, std::chrono::nanoseconds busy_with_lines,
                        std::chrono::nanoseconds busy_empty, Time now);

  // Drops every session last seen before now - max_idle, whatever its
  // basket holds, and hands each one's pending legs to the handler with
  // kAbandonSessionExpired. Answers how many were dropped.
  int Sweep(std::chrono::nanoseconds max_idle, Time now);

  // The fan-outs to every session basket.
  void SetConfig(const Config& cfg);
  void SetItemImage(std::string_view item_id, std::string_view url);
  // Also given to every basket built from now on.
  void SetAbandonedTenderHandler(std::shared_ptr<const AbandonedTenderHandler> handler);

  // Whether a factory was given (build can make baskets).
  bool HasFactory() const { return static_cast<bool>(factory_); }
  // A new basket from the factory with the installed handler, not kept as a
  // session (the guest-order directive uses one for a detached order); null
  // without a factory.
  std::shared_ptr<Service> build() const;

  // Whether any session basket has a line (lines to key by hand do not count).
  bool HasItems() const;
  // The number of live sessions.
  size_t Len() const;

 private:
  struct sessionBasket {
    std::shared_ptr<Service> svc;
    Time lastSeen;
    std::string tableID;  // as the basket itself reports it after binding
  };
  using Record = std::shared_ptr<sessionBasket>;

  // A token no live session has; "" when the random source fails.
  std::string newTokenLocked() const;
  bool evictOldestEmptyLocked();
  std::vector<std::shared_ptr<Service>> basketsLocked() const;
  // Binds the basket's table outside mu_, then copies what the basket kept
  // into the record if it is still the token's.
  void setTableOutside(std::unique_lock<std::mutex>& lk, const std::string& token, const Record& rec,
                       std::string_view table_id, std::string_view table_label);
  static void abandonDropped(Service& svc, std::string_view reason);

  const Factory factory_;
  const Clock clock_;
  std::mutex config_mu_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> sessions_;
  // This manager's own handler, handed to it by its owner; no other manager sees it.
  std::atomic<std::shared_ptr<const AbandonedTenderHandler>> abandon_;
};

}  // namespace cv::pos
