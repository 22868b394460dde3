/*
 * Works through a fixed order: number the run, turn earlier pending attempts unknown, then owe a
 * reversal for each charge without a sale. Run keeps its progress in members guarded by one mutex,
 * so a call after a failure resumes at the stage that failed. Overlay builds matching rows in
 * memory from the same repository and basket lookups, and writes nothing.
 */
#include "internal/pos/start_sweep.h"

#include <algorithm>
#include <set>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/service.h"
#include "internal/pos/tap_gate.h"
#include "internal/pos/unrecorded_steps.h"

namespace cv::pos {

namespace {

// Forms a reversal's key from its charge's, "charged" giving "reversal:charged"; it must equal the
// key OweReversal stores, or Overlay would show another key than the one written.
constexpr std::string_view kReversalPrefix = "reversal:";

// The legs the basket holds: its sale's, whatever their attempts say.
std::set<std::string, std::less<>> heldKeys(const Service* basket) {
  std::set<std::string, std::less<>> keys;
  if (!basket) return keys;
  const PendingTender held = basket->PendingTender();
  for (const auto& l : held.Captured) keys.insert(l.RequestID);
  // Legs without a known outcome count as held too, since settling them is still up to the
  // basket's sale.
  for (const auto& l : held.Unknown) keys.insert(l.RequestID);
  return keys;
}

// A tap attempt keeps its provider, not the method: the tap entry that
// names that provider takes its money back ("" when none does now).
std::string tapMethodOf(const Context& ctx, db::DB& db, std::string_view provider) {
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, db);
  if (!entries) return {};
  const PaymentEnv env{.Db = &db};
  for (const auto& e : *entries) {
    auto tap = tapEntryErr(ctx, env, e.EntryKey);
    if (tap && tap->IsTap && tap->Provider == provider) return e.EntryKey;
  }
  return {};
}

// Only a tap attempt with an empty Method needs the lookup: provider "tapco" gives "tap" where the
// entry of that key names it, and "tapco" itself when no entry does or the entries cannot be read.
std::string methodOf(const Context& ctx, db::DB& db, const payments::PaymentAttempt& a) {
  if (a.Kind != payments::kKindTap || !a.Method.empty()) return a.Method;
  std::string method = tapMethodOf(ctx, db, a.Provider);
  return method.empty() ? a.Provider : method;
}

}  // namespace

bool StartSweep::numberLocked(const Context& ctx, db::DB& db) {
  // Raising twice would move this run from 7 to 8, and the attempts it already wrote as 7 would
  // then count as an earlier run's.
  if (run_ > 0) return true;
  auto n = payments::PaymentAttemptRepo().RaiseRun(ctx, db);
  if (!n) {
    unnumbered_ = n.error();
    return false;
  }
  run_ = *n;
  unnumbered_.reset();
  return true;
}

void StartSweep::BeginRun(const Context& ctx, db::DB& db) {
  std::lock_guard lk(mu_);
  // A stored refusal ends repeat calls here too; retrying is left to Run.
  if (run_ > 0 || unnumbered_) return;
  if (!numberLocked(ctx, db)) {
    logging::L().Warnf("start: this run of the till is not numbered yet ({}); numbered before the last run's payments "
                       "are marked",
                       *unnumbered_);
  }
}

void StartSweep::Arm() {
  std::lock_guard lk(mu_);
  armed_ = true;
}

bool StartSweep::Run(const Context& ctx, db::DB& db, const Service* basket, const UnrecordedSteps* kept) {
  std::lock_guard lk(mu_);
  if (done_) return true;
  if (!armed_) return false;
  payments::PaymentAttemptRepo repo;
  auto failed = [&](const Error& e) {
    if (!told_) {
      logging::L().Errorf("start: the payments the last run left open are not marked yet ({}); tried again as soon "
                          "as the storage takes writes",
                          e);
    }
    told_ = true;
    return false;
  };
  if (!numberLocked(ctx, db)) return failed(*unnumbered_);
  // Kept apart from done_, so a failure among the reversals below does not repeat the marking on
  // the next Run.
  if (!marked_) {
    auto n = repo.MarkPendingUnknownAtBoot(ctx, db, clock::Now(), run_);
    if (!n) return failed(n.error());
    marked_ = true;
    if (*n > 0) {
      logging::L().Infof("tap: {} card payment(s) left open by the last run need a manager's attention (cv-docs#6795)",
                         *n);
    }
  }
  auto charged = repo.ChargedWithoutSale(ctx, db, run_);
  if (!charged) return failed(charged.error());
  const auto held = heldKeys(basket);
  for (const auto& a : *charged) {
    if (held.contains(a.Key)) continue;
    // Sent back already, only not written yet: that reversal is the one.
    if (kept && kept->Kept(std::string(kReversalPrefix) + a.Key)) continue;
    // Stops at the first failure with done_ still false, so the next Run queries the charges
    // again.
    if (auto st = OweReversal(ctx, db, a, methodOf(ctx, db, a)); !st) return failed(st.error());
  }
  if (told_) logging::L().Infof("start: the payments the last run left open are marked now");
  done_ = true;
  return true;
}

bool StartSweep::Owed() const {
  std::lock_guard lk(mu_);
  return !done_;
}

std::vector<payments::PaymentAttempt> StartSweep::Overlay(const Context& ctx, db::DB& db, const Service* basket,
                                                          std::vector<payments::PaymentAttempt> open) const {
  payments::PaymentAttemptRepo repo;
  int64_t run = 0;
  {
    // Run holds this mutex to its end, so a sweep in progress is waited for; the queries below run
    // unlocked.
    std::lock_guard lk(mu_);
    if (done_) return open;
    run = run_;
  }
  // Not numbered yet: every attempt written so far is an earlier run's.
  if (run == 0) {
    auto last = repo.LastRun(ctx, db);
    if (!last) return open;
    // With 6 as the last number this gives 7, the number the next raise would give, so runs up to
    // 6 count as earlier.
    run = *last + 1;
  }
  std::set<std::string, std::less<>> listed;
  for (const auto& a : open) listed.insert(a.Key);
  auto add = [&](payments::PaymentAttempt a) {
    if (listed.insert(a.Key).second) open.push_back(std::move(a));
  };
  if (auto pending = repo.LeftPending(ctx, db, run)) {
    for (auto a : *pending) {
      a.State = std::string(payments::kAttemptUnknown);
      a.Reason = "till_restarted";
      add(std::move(a));
    }
  }
  if (auto charged = repo.ChargedWithoutSale(ctx, db, run)) {
    const auto held = heldKeys(basket);
    for (const auto& c : *charged) {
      if (held.contains(c.Key)) continue;
      payments::PaymentAttempt a = c;
      a.Key = std::string(kReversalPrefix) + c.Key;
      a.Kind = std::string(payments::kKindReversal);
      a.State = std::string(payments::kAttemptUnknown);
      a.Reason = "no_sale_stored";
      a.Method = methodOf(ctx, db, c);
      add(std::move(a));
    }
  }
  // Added rows stand at the end, and a reversal keeps its charge's CreatedAt, so sorting moves it
  // to the time of the charge.
  std::stable_sort(open.begin(), open.end(), [](const auto& x, const auto& y) { return x.CreatedAt < y.CreatedAt; });
  return open;
}

}  // namespace cv::pos
