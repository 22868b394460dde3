#include "internal/pages/voucher_lookup.h"

#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/sync_apply.h"
#include "internal/tasks/group.h"
#include "internal/vouchers/reservations_out.h"
#include "internal/vouchers/voucher_copy.h"
#include "platform/http/values.h"

namespace cv::pages {

namespace {

using nlohmann::json;
namespace vs = ::cv::vouchers;

constexpr std::chrono::seconds kVoucherWait{2};
constexpr std::chrono::seconds kRetrySoon{5};
// A reservation still being made after this long belongs to a tender that
// never finished: its till stopped, or its answer was never handled.
constexpr std::chrono::minutes kStaleReservation{10};

std::string voucherPath(std::string_view id, std::string_view action = {}) {
  std::string p = "/api/sync/vouchers/" + http::PathEscape(id);
  if (!action.empty()) p += "/" + std::string(action);
  return p;
}

std::optional<vs::Voucher> rowOf(const json& d) {
  if (!d.is_object() || !d.value("id", json()).is_string()) return std::nullopt;
  auto str = [&](const char* k) { return d.value(k, json()).is_string() ? d[k].get<std::string>() : std::string(); };
  auto num = [&](const char* k) { return d.value(k, json()).is_number_integer() ? d[k].get<int64_t>() : int64_t(0); };
  vs::Voucher v{.ID = str("id"), .HolderLabel = str("holder_label"), .OriginalAmountMinor = num("original_amount"),
                .BalanceMinor = num("balance"), .Currency = str("currency"), .VoucherType = str("voucher_type"),
                .Purpose = str("purpose"), .Status = str("status"), .IssuedSaleID = str("issued_sale_id"),
                .CreatedAt = str("created_at")};
  if (d.value("issue_vat_rate_bp", json()).is_number_integer()) v.IssueVATRateBP = d["issue_vat_rate_bp"].get<int64_t>();
  return v;
}

json envelope(const mainTillAnswer& a) { return json::parse(a.body, nullptr, false); }

void logStoreFailure(const Status& st) {
  if (!st) logging::L().Errorf("voucher reservation record: {}", st.error());
}

// The person a voucher change rests on, as the main till asks for them: their
// id, and the proof it handed this till when they signed in here.
void addPerson(json& body, const Deps& deps, const char* key, std::string_view actor_id) {
  body[key] = actor_id;
  if (std::string proof = personProofOf(deps, actor_id); !proof.empty()) body["actor_proof"] = proof;
}

std::string errorCode(const json& env) {
  return env.is_object() && env.value("error", json()).is_string() ? env["error"].get<std::string>() : "";
}

enum class released {
  kDone,         // the main till confirmed it (or holds none, or no main till is left to hold it)
  kUnconfirmed,  // no answer, or one that says nothing: tried again soon
  kNeedsPerson,  // the main till holds it for no till it can name, and takes it back only on a person's proof
};

// Releases one reservation, on this till's word, with the person's proof
// when this till holds it: the main till gives back on a till's word what
// that till reserved, so a tender that gave up is settled without its
// cashier.
released releaseNow(const Context& ctx, const Deps& deps, std::string_view voucher_id, std::string_view sale_id,
                    std::string_view actor_id) {
  json body{{"sale_id", sale_id}};
  addPerson(body, deps, "actor_id", actor_id);
  auto a = postToMainTill(ctx, deps, voucherPath(voucher_id, "release"), body.dump(), kVoucherWait);
  if (!a) {
    // A till that left its main till owes it nothing more; one that follows
    // it without a bearer gives it back once it can prove itself again.
    if (Is(a.error(), ErrNoSyncTarget) && !deps.FollowsMainTill(ctx)) return released::kDone;
    logging::L().Warnf("voucher reservation release failed: {} for sale {} could not reach the primary ({}) — the "
                       "primary may hold a debit with no sale behind it",
                       Quote(voucher_id), sale_id, a.error());
    return released::kUnconfirmed;
  }
  const std::string code = errorCode(envelope(*a));
  if (a->status == 409 && code == "voucher_redemption_of_stored_sale") {
    logging::L().Warnf("voucher reservation of {} for sale {} not released: the main till holds that sale, and its "
                       "redemption stands",
                       Quote(voucher_id), sale_id);
    return released::kDone;
  }
  if (a->status == 403 && code == "proof_required") {
    logging::L().Infof("voucher reservation of {} for sale {} waits for {} to sign in again: the main till gives it "
                       "back only on a person's proof",
                       Quote(voucher_id), sale_id, actor_id.empty() ? std::string("its cashier") : std::string(actor_id));
    return released::kNeedsPerson;
  }
  if (a->status != 200) {
    logging::L().Warnf("voucher reservation release failed: {} for sale {} — primary answered {} ({}) — the "
                       "primary may hold a debit with no sale behind it",
                       Quote(voucher_id), sale_id, a->status, Quote(code));
    return released::kUnconfirmed;
  }
  return released::kDone;
}

}  // namespace

const Error ErrVoucherUnconfirmed("the main till could not confirm the voucher's balance");
const Error ErrVoucherCorrectionUnreachable("main till unreachable for voucher correction");
const Error ErrVoucherCorrectionUnconfirmed("main till did not confirm the voucher correction");
const Error ErrVoucherPersonUnproven("the main till needs the cashier's sign-in proof for a voucher payment");
const Error ErrVoucherCorrectionUnproven("the main till needs the operator's sign-in proof for the correction");

primaryVoucherLookup lookupVoucherOnPrimary(const Context& ctx, const Deps& deps, std::string_view id) {
  if (!deps.FollowsMainTill(ctx)) return {};
  // Without a bearer this till cannot ask: what it holds is only what it last knew.
  if (!deps.SyncTarget(ctx)) return {.Outcome = lookupFailed};
  auto a = callMainTill(ctx, deps, "GET", voucherPath(id), "", kVoucherWait);
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget)) return {.Outcome = lookupFailed};
    logging::L().Debugf("voucher proxy: primary unreachable on lookup {} ({}) — using local", id, a.error());
    return {.Outcome = lookupFailed};
  }
  if (a->status != 200) {
    logging::L().Debugf("voucher proxy: primary answered {} on lookup {} — using local", a->status, id);
    return {.Outcome = a->status == 404 ? lookupNotFound : lookupFailed};
  }
  json env = envelope(*a);
  auto v = env.is_object() ? rowOf(env.value("data", json())) : std::nullopt;
  if (!v) {
    logging::L().Debugf("voucher proxy: malformed primary response on lookup {} — using local", id);
    return {.Outcome = lookupFailed};
  }
  // The answer is the balance that counts: this till's copy follows it.
  if (auto st = vs::RefreshVoucherCopy(ctx, *deps.Db, *v); !st) {
    logging::L().Debugf("voucher proxy: local copy of {} not refreshed: {}", id, st.error());
  }
  return {.Outcome = lookupFound, .Voucher = std::move(v), .AcceptsTopUp = env["data"].value("accepts_top_up", false) == true};
}

Result<shownVoucher> voucherAsShown(const Context& ctx, const Deps& deps, std::string_view id) {
  shownVoucher out;
  if (deps.FollowsMainTill(ctx)) {
    auto remote = lookupVoucherOnPrimary(ctx, deps, id);
    if (remote.Outcome == lookupFound) {
      out.Voucher = std::move(remote.Voucher);
      return out;
    }
    // Unknown on the main till (one sold here and not pushed yet) or no
    // answer: what this till holds is only what it last knew.
    out.Confirmed = remote.Outcome == lookupSkipped;
  }
  auto local = vs::VoucherRepo().GetVoucherBalance(ctx, *deps.Db, id);
  if (local) {
    out.Voucher = std::move(*local);
    return out;
  }
  if (!Is(local.error(), vs::ErrVoucherNotFound)) return Fail(local.error());
  out.Confirmed = true;
  return out;
}

Result<voucherReservation> voucherRedeemWriteThrough(const Context& ctx, const Deps& deps, std::string_view voucher_id,
                                                     int64_t amount_minor, std::string_view sale_id,
                                                     std::string_view actor_id) {
  if (!deps.FollowsMainTill(ctx)) return voucherReservation{};
  // A till that cannot prove itself to its main till cannot have a voucher's
  // balance confirmed: what the other tills spent of it is not known here.
  if (!deps.SyncTarget(ctx)) {
    logging::L().Infof("voucher payment refused: this till holds no bearer for its main till and must join it again "
                       "({} for sale {})",
                       Quote(voucher_id), sale_id);
    return Fail(Wrap(ErrVoucherUnconfirmed, fmt::format("voucher {}", Quote(voucher_id))));
  }
  // Without the cashier's proof the main till takes nothing: asking would
  // only be refused.
  if (personProofOf(deps, actor_id).empty()) {
    logging::L().Infof("voucher payment refused: this till holds no sign-in proof of {} from the main till (signed "
                       "in while it was away, or before this till restarted)",
                       actor_id);
    return Fail(Wrap(ErrVoucherPersonUnproven, fmt::format("voucher {}", Quote(voucher_id))));
  }
  vs::VoucherReservationsOutRepo out;
  // Recorded before it is asked for: a reservation must never be made that
  // this till does not know to release.
  if (auto st = out.Record(ctx, *deps.Db, voucher_id, sale_id, amount_minor, clock::Now(), actor_id); !st) {
    return Fail(Wrap(st.error(), "reserve voucher"));
  }
  json body{{"sale_id", sale_id}, {"amount_minor", amount_minor}};
  addPerson(body, deps, "actor_id", actor_id);
  auto a = postToMainTill(ctx, deps, voucherPath(voucher_id, "redeem"), body.dump(), kVoucherWait);
  auto nothing_reserved = [&](Error why) -> Result<voucherReservation> {
    logStoreFailure(out.Forget(ctx, *deps.Db, voucher_id, sale_id));
    return Fail(std::move(why));
  };
  // The main till may hold the debit without this till knowing: given back
  // now, or by the retry from the record.
  auto possibly_reserved = [&]() -> Result<voucherReservation> {
    releaseVoucherOnPrimary(ctx, deps, voucher_id, sale_id, actor_id);
    return Fail(Wrap(ErrVoucherUnconfirmed, fmt::format("voucher {}", Quote(voucher_id))));
  };
  if (!a) {
    if (Is(a.error(), ErrNoSyncTarget)) return nothing_reserved(Wrap(ErrVoucherUnconfirmed, "voucher " + Quote(voucher_id)));
    logging::L().Infof("voucher payment refused: the main till did not answer the reservation of {} for sale {} ({})",
                       Quote(voucher_id), sale_id, a.error());
    if (mainTillNeverGotIt(a.error())) return nothing_reserved(Wrap(ErrVoucherUnconfirmed, "voucher " + Quote(voucher_id)));
    return possibly_reserved();
  }
  json env = envelope(*a);
  if (a->status == 200) {
    auto v = env.is_object() ? rowOf(env.value("data", json())) : std::nullopt;
    if (!v) {
      logging::L().Warnf("voucher payment refused: the main till reserved {} for sale {} but its answer was "
                         "malformed — releasing it",
                         Quote(voucher_id), sale_id);
      return possibly_reserved();
    }
    // The balance before this sale's debit, which the sale then takes here.
    if (auto st = vs::RefreshVoucherCopy(ctx, *deps.Db, *v); !st) {
      logging::L().Debugf("voucher proxy: local copy of primary-reserved {} failed: {}", voucher_id, st.error());
    }
    return voucherReservation{.Handled = true};
  }
  std::string code = errorCode(env);
  if (a->status == 403 && code == "proof_required") {
    logging::L().Infof("voucher payment refused: the main till did not take the sign-in proof of {} for {}", actor_id,
                       Quote(voucher_id));
    return nothing_reserved(Wrap(ErrVoucherPersonUnproven, fmt::format("voucher {}", Quote(voucher_id))));
  }
  if (a->status == 404) {
    return nothing_reserved(Wrap(vs::ErrVoucherNotFound, fmt::format("voucher {} on the main till", Quote(voucher_id))));
  }
  if (a->status == 409) {
    const Error* cause = code == "voucher_not_active"               ? &vs::ErrVoucherNotActive
                         : code == "voucher_not_multi_purpose"      ? &vs::ErrVoucherNotMultiPurpose
                         : code == "voucher_insufficient_balance"   ? &vs::ErrVoucherInsufficientBalance
                         : code == "voucher_redemption_amount_mismatch" ? &vs::ErrVoucherRedemptionAmountMismatch
                                                                        : nullptr;
    // Another amount for the sale: the first reservation stands, and so does its record.
    if (cause == &vs::ErrVoucherRedemptionAmountMismatch) {
      return Fail(Wrap(*cause, fmt::format("voucher {} retried at a different amount than the primary already "
                                           "recorded", Quote(voucher_id))));
    }
    if (cause) return nothing_reserved(Wrap(*cause, fmt::format("voucher {} refused by primary", Quote(voucher_id))));
  }
  // A refusal this till cannot read reserved nothing, and confirms nothing either.
  logging::L().Warnf("voucher payment refused: the main till answered {} ({}) on the reservation of {} for sale {}",
                     a->status, Quote(code), Quote(voucher_id), sale_id);
  return nothing_reserved(Wrap(ErrVoucherUnconfirmed, fmt::format("voucher {}", Quote(voucher_id))));
}

Result<voucherCorrection> adjustVoucherOnPrimary(const Context& ctx, const Deps& deps,
                                                 const vouchers::VoucherAdjustment& a) {
  if (!deps.FollowsMainTill(ctx)) return voucherCorrection{};
  if (!deps.SyncTarget(ctx)) {
    logging::L().Infof("voucher correction {}: this till holds no bearer for its main till and must join it again",
                       a.VoucherID);
    return Fail(ErrVoucherCorrectionUnreachable);
  }
  json body{{"adjustment_id", a.ID}, {"expected_balance_minor", a.ExpectedBalanceMinor},
            {"new_balance_minor", a.NewBalanceMinor}, {"reason", a.Reason}};
  addPerson(body, deps, "actor", a.ActorUserID);
  auto ans = postToMainTill(ctx, deps, voucherPath(a.VoucherID, "adjust"), body.dump(), kVoucherWait);
  if (!ans) {
    if (mainTillNeverGotIt(ans.error())) {
      logging::L().Infof("voucher correction {}: main till unreachable: {}", a.VoucherID, ans.error());
      return Fail(ErrVoucherCorrectionUnreachable);
    }
    // It may have arrived: the operator is told to look before trying again.
    logging::L().Warnf("voucher correction {} ({}): sent to the main till but no answer ({}) — it may or may not have "
                       "been applied there", a.VoucherID, a.ID, ans.error());
    return Fail(ErrVoucherCorrectionUnconfirmed);
  }
  json env = envelope(*ans);
  std::string code = errorCode(env);
  if (ans->status == 403 && code == "proof_required") {
    logging::L().Infof("voucher correction {}: the main till did not take the sign-in proof of {} — nothing applied",
                       a.VoucherID, a.ActorUserID);
    return Fail(ErrVoucherCorrectionUnproven);
  }
  auto wrapped = [&](const Error& cause) {
    return Fail(Wrap(cause, fmt::format("voucher {} on the main till", Quote(a.VoucherID))));
  };
  if (ans->status == 200) {
    if (auto v = env.is_object() ? rowOf(env.value("data", json())) : std::nullopt) {
      return voucherCorrection{.Handled = true, .Voucher = std::move(*v)};
    }
  }
  if (ans->status == 404) return wrapped(vs::ErrVoucherNotFound);
  static const std::pair<std::string_view, const Error*> kCodes[] = {
      {"voucher_balance_changed", &vs::ErrVoucherBalanceChanged},
      {"voucher_adjustment_no_change", &vs::ErrVoucherAdjustmentNoChange},
      {"voucher_not_active", &vs::ErrVoucherNotActive},
      {"voucher_not_multi_purpose", &vs::ErrVoucherNotMultiPurpose},
      {"voucher_adjustment_invalid", &vs::ErrVoucherAdjustmentInvalid},
      {"voucher_adjustment_reason", &vs::ErrVoucherAdjustmentReason},
  };
  for (const auto& [c, err] : kCodes) {
    if (code == c) return wrapped(*err);
  }
  if (ans->status >= 400 && ans->status < 500) {
    logging::L().Warnf("voucher correction {}: main till refused with {} ({}) — nothing applied", a.VoucherID,
                       ans->status, Quote(code));
    return Fail(ErrVoucherCorrectionUnreachable);
  }
  logging::L().Warnf("voucher correction {} ({}): main till answered {} ({}) — it may or may not have been applied "
                     "there", a.VoucherID, a.ID, ans->status, Quote(code));
  return Fail(ErrVoucherCorrectionUnconfirmed);
}

Status mirrorVoucherAdjustmentLocally(const Context& ctx, const Deps& deps, const vouchers::VoucherAdjustment& a,
                                      const vouchers::Voucher& main) {
  vs::VoucherRepo repo;
  return db::WithTx(ctx, *deps.Db, [&](db::Tx& tx) -> Status {
    vs::Voucher seen = main;
    seen.BalanceMinor = a.ExpectedBalanceMinor;
    seen.Status = a.ExpectedBalanceMinor == 0 ? "redeemed" : "active";
    if (auto st = repo.EnsureVoucherLocalRow(ctx, tx, seen); !st) return st;
    return repo.MirrorVoucherAdjustment(ctx, tx, a.VoucherID, a.ID, main.BalanceMinor, a.Reason, a.ActorUserID, a.Now);
  });
}

void releaseVoucherOnPrimary(const Context&, const Deps& deps, std::string_view voucher_id,
                             std::string_view sale_id, std::string_view actor_id) {
  vs::VoucherReservationsOutRepo out;
  const Context detached = Context::Background();
  logStoreFailure(out.MarkRelease(detached, *deps.Db, voucher_id, sale_id));
  if (releaseNow(detached, deps, voucher_id, sale_id, actor_id) == released::kDone) {
    logStoreFailure(out.Forget(detached, *deps.Db, voucher_id, sale_id));
  }
}

void keepVoucherReservations(const Context&, const Deps& deps, std::string_view sale_id) {
  logStoreFailure(vs::VoucherReservationsOutRepo().ForgetSale(Context::Background(), *deps.Db, sale_id));
}

size_t retryVoucherReleases(const Context& ctx, const Deps& deps, bool at_start) {
  vs::VoucherReservationsOutRepo out;
  // At start no tender of this run has begun yet: every one still being made
  // is left over, also one written in the same second or before the clock
  // was set back.
  Time stale = at_start ? clock::Now() + std::chrono::hours(24) : clock::Now() - kStaleReservation;
  auto pending = out.Pending(ctx, *deps.Db, stale);
  if (!pending) {
    logging::L().Errorf("voucher reservation retry: {}", pending.error());
    return 0;
  }
  size_t left = 0;
  for (const auto& p : *pending) {
    if (ctx.Done()) return left;
    if (!p.SaleStored) {
      released r = releaseNow(ctx, deps, p.VoucherID, p.SaleID, p.ActorID);
      if (r != released::kDone) {
        // Left for the next round (soon while the main till did not answer),
        // marked for release so that no later round takes it for a tender
        // still running; one that needs its person goes when they sign in.
        if (at_start) logStoreFailure(out.MarkRelease(ctx, *deps.Db, p.VoucherID, p.SaleID));
        if (r == released::kUnconfirmed) ++left;
        continue;
      }
    }
    if (!p.SaleStored) logging::L().Infof("voucher reservation of {} for sale {} released", Quote(p.VoucherID), p.SaleID);
    logStoreFailure(out.Forget(ctx, *deps.Db, p.VoucherID, p.SaleID));
  }
  return left;
}

std::chrono::milliseconds& voucherReleaseRoundEvery() {
  static std::chrono::milliseconds every = std::chrono::minutes(1);
  return every;
}

void StartVoucherReleaseRetry(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.voucherReleaseRetry", [ctx, &deps] {
    size_t left = retryVoucherReleases(ctx, deps, true);
    // A customer's balance held for a sale that never happened is given back
    // soon after the main till answers again, and a release that waits for
    // its cashier's proof goes as soon as someone signs in here with the
    // main till answering, not at the next round.
    while (!ctx.Done()) {
      const auto every = SyncInterval(left > 0 ? std::chrono::nanoseconds(kRetrySoon) : voucherReleaseRoundEvery());
      if (deps.PersonProofs) {
        // A proof that arrived and a round's time that passed both start the next round.
        (void)deps.PersonProofs->WaitForArrival(ctx, every);
      } else if (!ctx.SleepFor(every)) {
        return;
      }
      if (ctx.Done()) return;
      left = retryVoucherReleases(ctx, deps, false);
    }
  });
}

}  // namespace cv::pages
