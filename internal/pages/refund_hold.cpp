#include "internal/pages/refund_hold.h"

#include <chrono>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sync_apply.h"
#include "internal/pages/wake_channel.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/return_hold_wire.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/tender.h"
#include "internal/pos/unfinished_holds.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/sent_mark.h"
#include "internal/tasks/group.h"

namespace cv::pages {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kHoldWait{3};
// How soon owed releases go again in the background: soon while some are
// owed, else once a minute.
constexpr std::chrono::seconds kRetrySoon{5};
constexpr std::chrono::minutes kRetryRound{1};

constexpr std::string_view kNoBearer =
    "this till holds no bearer for its main till and cannot prove itself to it: it must join it again";

// The rounds of owed releases go one at a time.
std::mutex& roundMu() {
  static std::mutex mu;
  return mu;
}

// Wakes the background sender: a release was just owed.
WakeChannel& releaseOwed() {
  static WakeChannel w;
  return w;
}

json envelopeOf(const mainTillAnswer& a) { return json::parse(a.body, nullptr, false); }

// True when the main till confirmed the release (or holds no hold of that
// id for this till asked for up to its number, and will hold none), or when
// this till follows no main till any more. An owed release of a void hold is
// kept under the sale's VoidHoldReleaseID.
bool releaseNow(const Context& ctx, const Deps& deps, const sales::OwedRelease& owed) {
  sales::ReleaseAsk release = sales::ReleaseAskOf(owed);
  auto a = postToMainTill(ctx, deps, release.path, std::move(release.body), kHoldWait);
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget) && !deps.FollowsMainTill(ctx)) return true;
    logging::L().Warnf("refund hold {}: the release did not reach the main till ({}); it is sent again later",
                       owed.ID, a.error());
    return false;
  }
  if (a->status != 200) {
    logging::L().Warnf("refund hold {}: the main till answered the release with {} ({}); it is sent again later",
                       owed.ID, a->status, mainTillRefusalCode(a->status, envelopeOf(*a)));
    return false;
  }
  return true;
}

// Sends the owed releases in turn, one round at a time; how many are still
// owed (a failed one stops the round: the main till is likely away).
size_t sendOwedReleases(const Context& ctx, const Deps& deps) {
  std::lock_guard lock(roundMu());
  sales::RefundHoldsRepo repo;
  auto owed = repo.OwedReleases(ctx, *deps.Db);
  if (!owed) {
    logging::L().Errorf("refund hold releases: {}", owed.error());
    return 1;
  }
  for (size_t i = 0; i < owed->size(); ++i) {
    const sales::OwedRelease& o = (*owed)[i];
    if (!releaseNow(ctx, deps, o)) return owed->size() - i;
    if (auto st = repo.Released(ctx, *deps.Db, o.ID, o.Ask); !st) {
      logging::L().Errorf("refund hold {}: {}", o.ID, st.error());
    }
  }
  return 0;
}

// The main till's copy of the hold given up, up to the request number ask:
// owed first, so that no restart forgets it, then sent (now, when the caller
// may wait on the main till; else by the background sender, woken at once).
void giveUpOnMain(const Deps& deps, const std::string& id, int64_t ask, bool now) {
  const Context detached = Context::Background();
  sales::RefundHoldsRepo repo;
  if (auto st = repo.OweRelease(detached, *deps.Db, id, ask, FormatRFC3339UTC(clock::Now())); !st) {
    logging::L().Errorf("refund hold {}: the owed release was not recorded: {}", id, st.error());
  }
  if (now && releaseNow(detached, deps, {.ID = id, .Ask = ask})) {
    if (auto st = repo.Released(detached, *deps.Db, id, ask); !st) {
      logging::L().Errorf("refund hold {}: {}", id, st.error());
    }
    return;
  }
  // False only when a wake is pending already: the sender's next round
  // reads every owed release, this one with them.
  (void)releaseOwed().TrySend();
}

// The number a release gives up: that of the request holding it in this
// till's own books, else every number so far (no request of it is under way
// then: a refund or void holds here before it asks).
int64_t askToGiveUp(const Deps& deps, int64_t held_at) {
  if (held_at > 0) return held_at;
  auto last = sales::RefundHoldsRepo().LastAsk(Context::Background(), *deps.Db);
  if (!last) logging::L().Errorf("refund hold release: {}", last.error());
  return last.value_or(0);
}

// This till's own hold of the return, in its own books.
void releaseLocalRefundHold(const Deps& deps, std::string_view id) {
  if (auto gone = pos::ReleaseReturnHold(Context::Background(), *deps.Db, id, ""); !gone) {
    logging::L().Errorf("refund hold {}: release: {}", id, gone.error());
  }
}

void releaseLocalVoidHold(const Deps& deps, std::string_view sale_id) {
  if (auto gone = pos::ReleaseVoidHold(Context::Background(), *deps.Db, sale_id, ""); !gone) {
    logging::L().Errorf("void hold of sale {}: release: {}", sale_id, gone.error());
  }
}

// The main till's refusal of a hold as the engine's error, when it is one
// that holds nothing there.
const Error* refusalCause(std::string_view code) {
  static const std::pair<std::string_view, const Error*> kCauses[] = {
      {"refund_exceeds_sale", &pos::ErrReturnExceedsSale},
      {"refund_exceeds_method", &pos::ErrReturnExceedsMethod},
      {"sale_being_voided", &pos::ErrSaleBeingVoided},
      {"sale_not_completed", &pos::ErrReturnOfUncompletedSale},
      {"refund_changed", &pos::ErrReturnChangedMeanwhile},
      {"sale_has_refunds", &pos::ErrSaleHasRefunds},
      {"sale_status_transition", &pos::ErrSaleStatusTransition},
      {"not_own_sale", &pos::ErrHoldOfAnotherTillsSale},
      {"waiting_for_till", &pos::ErrWaitingForTill},
  };
  for (const auto& [c, err] : kCauses) {
    if (code == c) return err;
  }
  return nullptr;
}

std::string saidBy(const json& env) {
  return env.is_object() && env.value("error", json()).is_object() ? env["error"].value("message", std::string())
                                                                   : std::string();
}

// What the main till answered a hold request: Ok when it holds it; its
// refusal as the engine's error (nothing held there); no answer as
// unconfirmed, and what it may hold given up without waiting on it.
// give_up_local drops this till's own hold on every refusal.
Status settleAnswer(const Deps& deps, const Result<mainTillAnswer>& a, const std::string& release_id, int64_t ask,
                    const Error& unconfirmed, std::string_view what, const std::function<void()>& give_up_local) {
  if (a && a->status == 200) return Ok();
  give_up_local();
  if (!a) {
    // It may have arrived, and may still: its release, owed now, makes the
    // main till give it up or refuse it when it comes after.
    if (!mainTillNeverGotIt(a.error())) giveUpOnMain(deps, release_id, ask, false);
    return Fail(Wrap(unconfirmed, fmt::format("{}: {}", what, a.error().message())));
  }
  const json env = envelopeOf(*a);
  const std::string code = mainTillRefusalCode(a->status, env);
  if (const Error* cause = refusalCause(code)) {
    return Fail(Wrap(*cause, fmt::format("the main till: {}", saidBy(env))));
  }
  // The main till answered: it refused, and holds nothing (a bearer it
  // refuses holds nothing there at all); only a failure of its own might
  // have left something, which is given up.
  if (a->status == 401) {
    return Fail(Wrap(pos::ErrMainTillRefusesTill, fmt::format("{}: the main till answered 401", what)));
  }
  // The hold routes take only additional tills: the main till has this one
  // for a satellite.
  if (a->status == 403 && code == "forbidden") {
    return Fail(Errorw(fmt::format("{}: the main till takes this till for a satellite", what),
                       {pos::ErrMainTillTakesTillForSatellite, pos::ErrMainTillRefusedHold}));
  }
  if (a->status >= 500) giveUpOnMain(deps, release_id, ask, false);
  return Fail(Wrap(pos::ErrMainTillRefusedHold, fmt::format("{}: the main till answered {} ({})", what, a->status, code)));
}

// A main till that gave the request up (or holds the hold under a newer
// number) names that number: this till's numbers go past it, and the
// request goes once more under the next one. None for any other answer, or
// a number this till cannot go past.
std::optional<int64_t> givenUpAt(const Result<mainTillAnswer>& a) {
  if (!a || a->status != 409) return std::nullopt;
  const json env = envelopeOf(*a);
  if (mainTillRefusalCode(a->status, env) != "hold_given_up") return std::nullopt;
  const json& err = env.at("error");
  auto it = err.find("ask");
  if (it == err.end() || !it->is_number_unsigned() || it->get<uint64_t>() >= uint64_t(pos::kMaxHoldAsk)) {
    return std::nullopt;
  }
  const int64_t at = it->get<int64_t>();
  if (at <= 0) return std::nullopt;
  return at;
}

// The next number of this till's hold requests above what the main till
// named, with hold again taking it in this till's own books; none (logged)
// when either fails, and the refusal stands.
std::optional<int64_t> askAgainAbove(const Context& ctx, const Deps& deps, std::string_view what, int64_t asked,
                                     int64_t at, const std::function<Status(int64_t)>& hold) {
  auto next = sales::RefundHoldsRepo().NextAskAbove(ctx, *deps.Db, at);
  if (!next) {
    logging::L().Errorf("{}: a number above {}: {}", what, at, next.error());
    return std::nullopt;
  }
  if (auto st = hold(*next); !st) {
    logging::L().Errorf("{}: hold again as request {}: {}", what, *next, st.error());
    return std::nullopt;
  }
  logging::L().Infof("{}: the main till gave request {} up at {}; asked again as request {}", what, asked, at, *next);
  return *next;
}

}  // namespace

std::string catchUpRefusalText(std::string_view locale, const Error& err) {
  if (!Is(err, pos::ErrWaitingForTill)) return "";
  const auto* wait = As<syncstore::TillWait>(err);
  if (!wait) {
    // The wait is the main till's: what it lacks is this till's own, which
    // the push sends as soon as the till link is up.
    return l10n::T(locale, "sync.error.main_till_waits_for_this_till").str();
  }
  const std::string till = "\u2068" + (wait->Name.empty() ? wait->TillID : wait->Name) + "\u2069";
  return l10n::TM(locale,
                  wait->Cause == syncstore::kCatchUpRestore ? "sync.error.waiting_for_till_restore"
                                                            : "sync.error.waiting_for_till_promotion",
                  {{"till", till}});
}

Status holdRefund(const Context& ctx, const Deps& deps, const pos::SaleInput& in, int64_t total, int64_t tax) {
  const bool follows = deps.FollowsMainTill(ctx);
  int64_t ask = 0;
  if (follows) {
    auto n = sales::RefundHoldsRepo().NextAsk(ctx, *deps.Db);
    if (!n) return Fail(n.error());
    ask = *n;
  }
  // Held here first, where this till follows a main till too: the till's own
  // books count it, and a till stopped before its refund ended finds at its
  // next start what it asked the main till to hold (settleOwnHoldsAtStart).
  // A sale no push of this till carried is known to no other till: this
  // hold is the only one needed. The proof is read in the hold's own
  // transaction, and a push goes only with the holds its sales stand with.
  bool never_sent = false;
  auto held = pos::HoldReturn(
      ctx, *deps.Db, in, total, "", tax,
      [&](db::Querier& q) -> Status {
        auto never = syncstore::SaleNeverSent(ctx, q, in.OriginalSaleID);
        if (!never) return Fail(never.error());
        never_sent = *never;
        return Ok();
      },
      ask);
  if (!held) return Fail(held.error());
  if (never_sent || !follows) return Ok();
  const std::string what = fmt::format("refund hold {}", in.SaleID);
  if (!deps.SyncTarget(ctx)) {
    releaseLocalRefundHold(deps, in.SaleID);
    return Fail(Wrap(pos::ErrRefundUnconfirmed, fmt::format("{}: {}", what, kNoBearer)));
  }
  auto a = postToMainTill(ctx, deps, "/api/sync/refunds/hold", pos::ReturnHoldBody(in, total, tax, ask), kHoldWait);
  if (auto at = givenUpAt(a)) {
    auto again = askAgainAbove(ctx, deps, what, ask, *at, [&](int64_t next) -> Status {
      auto held = pos::HoldReturn(ctx, *deps.Db, in, total, "", tax, nullptr, next);
      if (!held) return Fail(held.error());
      return Ok();
    });
    if (again) {
      ask = *again;
      a = postToMainTill(ctx, deps, "/api/sync/refunds/hold", pos::ReturnHoldBody(in, total, tax, ask), kHoldWait);
    }
  }
  return settleAnswer(deps, a, in.SaleID, ask, pos::ErrRefundUnconfirmed, what,
                      [&] { releaseLocalRefundHold(deps, in.SaleID); });
}

void releaseRefundHold(const Deps& deps, std::string_view id) {
  const Context detached = Context::Background();
  // A return stored under the hold's id ends the hold wherever it goes; a
  // release sent ahead of it would leave the main till counting nothing.
  if (auto stored = sales::SalesRepo().SaleExists(detached, *deps.Db, id); !stored || *stored) {
    if (!stored) logging::L().Errorf("refund hold {}: release: {}", id, stored.error());
    return;
  }
  const bool follows = deps.FollowsMainTill(detached);
  int64_t held_at = 0;
  if (follows) {
    auto own = sales::RefundHoldsRepo().Get(detached, *deps.Db, id);
    if (!own) logging::L().Errorf("refund hold {}: release: {}", id, own.error());
    if (own && *own && (*own)->TillID.empty()) held_at = (*own)->Ask;
  }
  releaseLocalRefundHold(deps, id);
  if (!follows) return;
  giveUpOnMain(deps, std::string(id), askToGiveUp(deps, held_at), true);
}

void retryRefundHoldReleases(const Context& ctx, const Deps& deps) {
  (void)sendOwedReleases(ctx, deps);  // what is still owed goes again later; nothing to answer here
}

void StartRefundHoldReleaseRetry(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.refundHoldReleaseRetry", [ctx, &deps] {
    // A hold whose refund or void did not happen keeps the sale's goods and
    // money from every till until its release arrives: it goes as soon as
    // it is owed and soon after the main till answers again, not at this
    // till's next refund.
    size_t left = 0;
    while (!ctx.Done()) {
      if (deps.FollowsMainTill(ctx) && deps.SyncTarget(ctx)) left = sendOwedReleases(ctx, deps);
      // Woken or timed out, the next round reads what is owed all the same;
      // a cancelled context ends the loop at its test.
      (void)releaseOwed().Wait(ctx, SyncInterval(left > 0 ? std::chrono::nanoseconds(kRetrySoon) : kRetryRound));
    }
  });
}

Status holdVoid(const Context& ctx, const Deps& deps, std::string_view sale_id) {
  if (!deps.FollowsMainTill(ctx)) return Ok();
  const std::string what = fmt::format("void hold {}", sale_id);
  if (!deps.SyncTarget(ctx)) return Fail(Wrap(pos::ErrVoidUnconfirmed, fmt::format("{}: {}", what, kNoBearer)));
  auto next = sales::RefundHoldsRepo().NextAsk(ctx, *deps.Db);
  if (!next) return Fail(next.error());
  int64_t ask = *next;
  // Held in this till's own books first, as a refund's hold is.
  if (auto held = pos::HoldVoid(ctx, *deps.Db, sale_id, "", ask); !held) return held;
  auto post = [&] {
    return postToMainTill(ctx, deps, "/api/sync/voids/hold", json{{"sale_id", sale_id}, {"ask", ask}}.dump(),
                          kHoldWait);
  };
  auto a = post();
  if (auto at = givenUpAt(a)) {
    auto again = askAgainAbove(ctx, deps, what, ask, *at,
                               [&](int64_t n) { return pos::HoldVoid(ctx, *deps.Db, sale_id, "", n); });
    if (again) {
      ask = *again;
      a = post();
    }
  }
  return settleAnswer(deps, a, pos::VoidHoldReleaseID(sale_id), ask, pos::ErrVoidUnconfirmed, what,
                      [&] { releaseLocalVoidHold(deps, sale_id); });
}

void releaseVoidHold(const Deps& deps, std::string_view sale_id) {
  const Context detached = Context::Background();
  if (!deps.FollowsMainTill(detached)) return;
  int64_t held_at = 0;
  auto own = sales::VoidHoldsRepo().Get(detached, *deps.Db, sale_id);
  if (!own) logging::L().Errorf("void hold of sale {}: release: {}", sale_id, own.error());
  if (own && *own && (*own)->TillID.empty()) held_at = (*own)->Ask;
  releaseLocalVoidHold(deps, sale_id);
  giveUpOnMain(deps, pos::VoidHoldReleaseID(sale_id), askToGiveUp(deps, held_at), true);
}

void settleOwnHoldsAtStart(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return;
  auto settled = pos::SettleOwnHolds(ctx, *deps.Db, deps.FollowsMainTill(ctx));
  if (!settled) {
    logging::L().Errorf("refund and void holds left by the last run: {}; they are settled at the next start",
                        settled.error());
    return;
  }
  if (!settled->Released.empty() || !settled->VoidsReleased.empty()) {
    logging::L().Infof("refund and void holds left by the last run given up: {} refund(s), {} void(s)",
                       settled->Released.size(), settled->VoidsReleased.size());
    // False only when a wake is pending already, which sends these too.
    (void)releaseOwed().TrySend();
  }
  for (const auto& id : settled->Kept) {
    logging::L().Warnf("refund hold {} stays: its payout may have paid the money back; a manager settles it on the "
                       "payments needing attention",
                       id);
  }
}

}  // namespace cv::pages
