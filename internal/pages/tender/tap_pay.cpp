/*
 * Answers the sale screen's requests about a tap payment whose result is still open, and settles
 * that payment on the basket and in the attempt store. The check and resolve POST routes share one
 * path: find the leg in the locked tender, take the tender mark, look the leg up again, hold its
 * key, ask for an assessment and act on the outcome. A charged leg is marked paid on the basket;
 * an uncharged one goes through the unlock, which also reverses captured legs. Process-wide state
 * is limited to the times of recent checks and the installed payment bridge, each behind its own
 * mutex.
 */
#include "internal/pages/tender/tap_pay.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/devicepay/devicepay.h"
#include "internal/db/db.h"
#include "internal/l10n/numbers.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/elevation.h"
#include "internal/db/storage_error.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pos/service.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/form_values.h"
#include "platform/http/http.h"

namespace cv::pages::tender {

namespace {

// The gap holds per attempt, not per cashier or browser: a check at 0 s makes one at 1.9 s refused
// and one at 2 s allowed.
constexpr auto kCheckGap = std::chrono::seconds(2);
constexpr auto kCheckForget = std::chrono::seconds(600);
const std::string kRemoteFile = "ui/partials/tap_remote_progress.html";
const std::string kResolveFile = "ui/partials/tap_resolve.html";

// The mutex guards the map, so hold it for every read and write. The transparent comparator lets a
// string_view key be looked up without building a string first.
struct checkTimes {
  std::mutex mu;
  std::map<std::string, Time, std::less<>> last;
};
checkTimes& processCheckTimes() {
  static checkTimes t;
  return t;
}

std::mutex resolver_mu;
// Lock resolver_mu before calling this and keep it while using the reference; the slot itself has
// no protection.
std::shared_ptr<NativePaymentResolver>& resolverSlot() {
  static std::shared_ptr<NativePaymentResolver> r;
  return r;
}

// The basket's tender mark, held until the route ends.
class tenderHold {
 public:
  // Taking the mark may fail, so callers must test held() before they touch the tender. The
  // destructor gives the mark back on every return path, but only if this object took it;
  // otherwise a refused request would end another request's tender.
  explicit tenderHold(pos::Service& s) : s_(s), held_(s.TryBeginTender()) {}
  ~tenderHold() {
    if (held_) s_.EndTender();
  }
  // A copy would end the same tender twice.
  tenderHold(const tenderHold&) = delete;
  tenderHold& operator=(const tenderHold&) = delete;
  bool held() const { return held_; }

 private:
  pos::Service& s_;
  bool held_;
};

// Method and amount come from the caller's copy of the leg, so the panel can still be built after
// the basket has let that leg go.
pos::TapPanel panelFor(const pos::UnknownLeg& leg, std::string state, std::string reason, bool still) {
  pos::TapPanel p;
  p.State = std::move(state);
  p.Method = leg.MethodID;
  p.Amount = leg.Amount;
  p.Reason = std::move(reason);
  p.Still = still;
  return p;
}

std::string localHourMinute(Time t) {
  // An unset time gives an empty string instead of a made-up hour; five past nine in the morning
  // gives "09:05".
  if (t == Time{}) return "";
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

void handleRemote(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r, bool cancel) {
  if (!tapSignedIn(w, r)) return;
  // The cancel goes out before the progress is read, so the view below shows the state after the
  // request.
  if (cancel && sale.ReaderPay && deps.Engine) sale.ReaderPay->CancelActive(deps.Engine->TenderAttemptID());
  tmpl::Map view = remoteProgressView(deps, sale);
  if (cancel) {
    // The collection may still be reported as active just after the cancel, so its phase is
    // overwritten for this answer. When nothing is active the view stays as it is and no
    // "cancelling" appears.
    if (auto it = view.find("Active"); it != view.end() && it->second.Truth()) view["Phase"] = "cancelling";
  }
  auto html = renderPartialText(w, r, kRemoteFile, "tap_remote_progress", tmpl::Value(std::move(view)));
  if (!html) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write(html.error().message()).Ignore("the client hung up; there is no one left to answer");
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void handleCheck(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  if (!tapSignedIn(w, r)) return;
  // Only to remember a "lang" from the address in its cookie; the errors below resolve it again.
  (void)l10n::ResolveLocale(w, r);
  // This first look answers 409 cheaply, before the form is read or the mark taken. A found leg
  // also proves that deps.Engine is set, which the dereference below relies on.
  auto leg = tapLockedLeg(deps);
  if (!leg) return LocalizedError(w, r, 409, "tap.nothing_pending");
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const bool cancel = r.FormValue("cancel") == "1";
  pos::Service& basket = *deps.Engine;
  tenderHold tender(basket);
  // Answers "still pending" with the reason last noted on the leg, without asking the broker. It
  // serves a busy tender, a check that comes too soon and a key already held.
  auto still = [&](const pos::UnknownLeg& l) {
    renderTapBasket(w, r, deps, panelFor(l, "pending", l.TapReason, true), 200);
  };
  if (!tender.held()) return still(*leg);
  // Another request may have settled or released the leg between the first look and the mark, so
  // only what is read under the mark counts from here on.
  leg = tapLockedLeg(deps);
  if (!leg) return LocalizedError(w, r, 409, "tap.nothing_pending");
  // The time is recorded before the key hold is tried, so a check that then finds the key held has
  // still used up its two seconds.
  if (!tapCheckAllowed(leg->RequestID)) return still(*leg);
  keyedHold key(leg->RequestID);
  if (!key.held()) return still(*leg);

  // A store write or a reversal must not stop half way when the cashier's
  // browser gives up on the answer.
  const Context ctx = Context::Background();
  checkout::tapAssessment a = checkout::tapAssess(ctx, deps, sale, *leg);
  // The broker is asked to cancel only an attempt that was found, whose broker status is known and
  // which is merely unconfirmed. If the cancel succeeds, the old assessment is out of date and is
  // made again; if it fails, the first one stands.
  if (cancel && a.Outcome == checkout::outcomeOpen && a.Found && a.BrokerKnown && a.Reason == "not_confirmed") {
    if (pos::TapBrokerCancel(ctx, a.Attempt)) a = checkout::tapAssess(ctx, deps, sale, *leg);
  }
  // Runs whether or not the cashier pressed cancel, and its result alone decides the outcome
  // below.
  checkout::tapAssessment res = checkout::tapCancelThenAssess(ctx, deps, sale, a);
  pos::RepoTapAttempts attempts(*deps.Db);
  switch (res.Outcome) {
    case checkout::outcomeCharged: {
      auto c = pos::ConfirmTap(ctx, attempts, leg->RequestID);
      if (c) {
        // The attempt is confirmed in the store before the basket is marked paid, so a failed
        // confirmation leaves the leg open.
        basket.MarkTapPaid(leg->RequestID, c->CardBrand, c->Last4);
      } else if (pos::PaymentPendingReason(c.error()) == "already_settled") {
        // An attempt settled earlier is no failure here: the basket still has to catch up, and the
        // card details come from the assessment because the confirmation returned none.
        basket.MarkTapPaid(leg->RequestID, res.Attempt.CardBrand, res.Attempt.Last4);
      } else if (answerIfNoSpace(w, r, c.error(), "tap check")) {
        return;
      } else {
        // The broker reports a charge but the store could not confirm it, so the leg goes back to
        // open with a reason.
        res.Outcome = checkout::outcomeOpen;
        res.Reason = pos::PaymentPendingReason(c.error()).value_or("lookup_failed");
        // value_or covers a missing reason but not an empty one, and tapNote does nothing with an
        // empty reason.
        if (res.Reason.empty()) res.Reason = "lookup_failed";
        tapNote(ctx, deps, res);
      }
      // With no panel passed, the basket's own is shown. After a failed confirmation that basket
      // already carries the reason tapNote has just set.
      return renderTapBasket(w, r, deps, std::nullopt, 200);
    }
    case checkout::outcomeNotCharged:
      // The only error tapUnlock returns is a full disk, in which case the basket is still held
      // and must not be shown as not paid.
      if (auto st = tapUnlock(ctx, deps, sale, payments::kAttemptCancelled, "not_paid", *leg); !st) {
        if (answerIfNoSpace(w, r, st.error(), "tap check")) return;
      }
      return renderTapBasket(w, r, deps, panelFor(*leg, "not_paid", "", false), 200);
    case checkout::outcomeOpen:
    case checkout::outcomeMismatch: break;
  }
  // Open and mismatched outcomes end here. Neither frees the basket; a mismatch is left to the
  // manager's route.
  tapNote(ctx, deps, res);
  renderTapBasket(w, r, deps, panelFor(*leg, "pending", res.Reason, true), 200);
}

void handleResolveView(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  if (!tapSignedIn(w, r)) return;
  auto leg = tapLockedLeg(deps);
  if (!leg) return LocalizedError(w, r, 409, "tap.nothing_pending");
  tmpl::Map view;
  view["Amount"] = leg->Amount;
  // Without the refund permission the fragment gets the amount and the "Ask" flag, and the broker
  // is not queried.
  if (!canPerform(deps, r, kRefund)) {
    view["Ask"] = true;
  } else {
    // Uses the request's own context, unlike the POST routes: this handler settles nothing itself,
    // so the query may end when the browser leaves.
    checkout::tapAssessment a = checkout::tapAssess(r.context(), deps, sale, *leg);
    view["Broker"] = checkout::tapBrokerView(a);
    view["Mismatch"] = a.Outcome == checkout::outcomeMismatch;
    view["Received"] = a.Status.AmountReceivedMinor;
    view["Paid"] = a.Outcome == checkout::outcomeCharged;
    view["NotPaid"] = a.Outcome == checkout::outcomeNotCharged;
    view["Unknown"] = a.Outcome == checkout::outcomeOpen;
    // The screens print every number in the language's own digits.
    view["Started"] = a.Found ? l10n::LocalizeDigits(localHourMinute(a.Attempt.CreatedAt),
                                                      l10n::ResolveLocale(w, r))
                              : std::string();
    // Received minus due, in minor units: 1200 received on a leg of 1000 gives 200, 800 gives
    // -200, and nothing received gives -1000.
    view["Diff"] = a.Status.AmountReceivedMinor - leg->Amount.Minor();
  }
  auto html = renderPartialText(w, r, kResolveFile, "tap_resolve", tmpl::Value(std::move(view)));
  if (!html) return LogAndLocalizedError(w, r, 500, "common.error.server", "tap resolve", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void handleTapResolve(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  if (auto st = r.ParseForm(); !st) return LocalizedError(w, r, 400, "common.error.server");
  // The approval is checked before the leg is looked up, so a refused caller gets the same 403
  // whether or not a payment is pending.
  elevationCheck check = checkStepUp(deps, r, kRefund, TrimSpace(r.FormValue(kOverridePINField)));
  if (check.Outcome != elevationOutcome::kApproved) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  if (!tapLockedLeg(deps)) return LocalizedError(w, r, 409, "tap.nothing_pending");
  pos::Service& basket = *deps.Engine;
  tenderHold tender(basket);
  if (!tender.held()) return LocalizedError(w, r, 409, "tap.resolve.in_progress");
  auto leg = tapLockedLeg(deps);
  if (!leg) return LocalizedError(w, r, 409, "tap.nothing_pending");
  const std::string decision = r.FormValue("decision");
  if (decision != "approve" && decision != "not_charged" && decision != "override") {
    return LocalizedError(w, r, 400, "tap.resolve.bad_choice");
  }
  keyedHold key(leg->RequestID);
  if (!key.held()) return LocalizedError(w, r, 409, "tap.resolve.in_progress");

  const Context ctx = Context::Background();
  checkout::tapAssessment a = checkout::tapAssess(ctx, deps, sale, *leg);
  // Before "not charged" is accepted, the attempt is cancelled where possible and assessed again,
  // so a charge that shows up late lands in the charged case below and is refused there.
  if (decision == "not_charged") a = checkout::tapCancelThenAssess(ctx, deps, sale, a);
  pos::RepoTapAttempts attempts(*deps.Db);
  const std::string reason = r.FormValue("reason");
  const bool reason_ok = tapResolveReasonAccepted(reason);

  // Captures the assessment by reference, so the entry describes the one that was acted on, after
  // any cancel.
  auto audit = [&](std::string_view outcome, std::string_view mode) {
    settingsAudit(r, deps, check, "payment_attempt", leg->RequestID, "tap_resolve",
                  tapResolveAuditDetails(decision, outcome, mode, a, check.ApproverID, reason, leg->Amount.Minor(),
                                         leg->Currency));
  };
  // The mode serves twice: it is stored as the attempt's reason and it picks the audit mode, where
  // "manager_resolved" is logged as "broker". A full disk returns before the audit and the bridge
  // call, so neither reports a release that did not happen.
  auto notPaid = [&](std::string_view outcome_mode) {
    if (auto st = tapUnlock(ctx, deps, sale, payments::kAttemptResolvedNotCharged, outcome_mode, *leg); !st) {
      if (answerIfNoSpace(w, r, st.error(), "tap resolve")) return;
    }
    audit("not_charged", outcome_mode == "manager_resolved" ? "broker" : "manager_override");
    tellNativeResolver(ctx, r, "not_charged", a);
    renderTapBasket(w, r, deps, panelFor(*leg, "not_paid", "", false), 200);
  };

  // The assessment limits the choice. Charged takes only "approve", mismatch only "override" with
  // an accepted reason, not charged only "not_charged". An "override" on a charged leg, for
  // example, gets 409 and changes nothing.
  switch (a.Outcome) {
    case checkout::outcomeCharged: {
      if (decision != "approve") return LocalizedError(w, r, 409, "tap.resolve.broker_says_paid");
      auto c = pos::ConfirmTap(ctx, attempts, leg->RequestID);
      if (c) {
        basket.MarkTapPaid(leg->RequestID, c->CardBrand, c->Last4);
      } else if (pos::PaymentPendingReason(c.error()) == "already_settled") {
        // The attempt was settled before this request, so the leg is marked paid without card
        // details.
        basket.MarkTapPaid(leg->RequestID, "", "");
      } else {
        if (answerIfNoSpace(w, r, c.error(), "tap resolve")) return;
        return LocalizedError(w, r, 409, "tap.pending.still");
      }
      audit("approved", "broker");
      tellNativeResolver(ctx, r, "charged", a);
      return renderTapBasket(w, r, deps, std::nullopt, 200);
    }
    case checkout::outcomeMismatch: {
      if (decision != "override") return LocalizedError(w, r, 409, "tap.resolve.broker_says_paid");
      if (!reason_ok) return LocalizedError(w, r, 422, "tap.resolve.reason_required");
      if (auto st = settleOverrideApproved(ctx, attempts, a); !st) {
        if (answerIfNoSpace(w, r, st.error(), "tap resolve")) return;
      }
      // Card details come from the broker's status here, since the broker did report money for
      // this attempt, though not the expected amount.
      auto [brand, last4] = pos::SafeCardFacts(a.Status.CardBrand, a.Status.Last4);
      basket.MarkTapPaid(leg->RequestID, brand, last4);
      audit("approved_mismatch", "manager_override");
      tellNativeResolver(ctx, r, "charged", a);
      return renderTapBasket(w, r, deps, std::nullopt, 200);
    }
    case checkout::outcomeNotCharged:
      if (decision != "not_charged") return LocalizedError(w, r, 409, "tap.resolve.nothing_to_approve");
      return notPaid("manager_resolved");
    case checkout::outcomeOpen: break;
  }
  // The broker gave no usable answer, so every decision needs an accepted reason. From here
  // "approve" and "override" do the same thing: both mark the leg paid and are audited as
  // "approved_without_broker".
  if (!reason_ok) return LocalizedError(w, r, 422, "tap.resolve.reason_required");
  if (decision == "not_charged") return notPaid("manager_override");
  if (auto st = settleOverrideApproved(ctx, attempts, a); !st) {
    if (answerIfNoSpace(w, r, st.error(), "tap resolve")) return;
  }
  basket.MarkTapPaid(leg->RequestID, a.Attempt.CardBrand, a.Attempt.Last4);
  audit("approved_without_broker", "manager_override");
  tellNativeResolver(ctx, r, "charged", a);
  renderTapBasket(w, r, deps, std::nullopt, 200);
}

}  // namespace

// Compares exactly, so an empty text or different capitals are refused. A reason newly offered on
// the screen has to be added here too, or the route answers 422.
bool tapResolveReasonAccepted(std::string_view reason) {
  return reason == "customer_left" || reason == "card_shown_charged" || reason == "card_not_charged" ||
         reason == "mismatch_refund_later" || reason == "terminal_shows_none";
}

// On false the answer has already been written, and the caller must return without writing more.
bool tapSignedIn(http::ResponseWriter& w, http::Request& r) {
  if (auth::FromContext(r)) return true;
  render::RefuseText(w, "sign in required", 401);
  return false;
}

std::optional<pos::UnknownLeg> tapLockedLeg(const Deps& deps) {
  if (!deps.Engine || deps.Engine->TenderLock().empty()) return std::nullopt;
  for (const auto& l : deps.Engine->PendingTender().Unknown) {
    // Returns a copy, so the caller can go on using the leg after the basket has changed or been
    // unlocked.
    if (l.Tap) return l;
  }
  return std::nullopt;
}

// Testing and recording happen under one lock, so two simultaneous checks of the same attempt
// cannot both pass.
bool tapCheckAllowed(std::string_view key) {
  auto& t = processCheckTimes();
  std::lock_guard lk(t.mu);
  Time now = clock::Now();
  if (auto it = t.last.find(key); it != t.last.end() && now - it->second < kCheckGap) return false;
  // Keeps the map at 256 entries or fewer. From 128 on, entries older than ten minutes are
  // dropped; if 256 are still left, all are cleared, and an attempt checked a moment ago may then
  // be checked again early.
  if (t.last.size() >= 128) {
    std::erase_if(t.last, [&](const auto& e) { return now - e.second > kCheckForget; });
    if (t.last.size() >= 256) t.last.clear();
  }
  t.last.insert_or_assign(std::string(key), now);
  return true;
}

void resetTapCheckTimesForTest() {
  auto& t = processCheckTimes();
  std::lock_guard lk(t.mu);
  t.last.clear();
}

void renderTapBasket(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                     const std::optional<pos::TapPanel>& panel, int status) {
  pos::Basket b = deps.Engine->Basket();
  // Changes this local basket only, so the panel appears in this one answer and is gone at the
  // next plain render.
  if (panel) b.TapPanel = panel;
  auto view = basketViewFor(w, r);
  if (!view) return LogAndLocalizedError(w, r, 500, "common.error.server", "tap basket", view.error());
  auto html = renderBasketText(*view, b);
  if (!html) return LogAndLocalizedError(w, r, 500, "common.error.server", "tap basket", html.error());
  // Headers and status wait until the whole fragment is rendered, so a render failure can still be
  // answered with 500.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void tapNote(const Context& ctx, const Deps& deps, const checkout::tapAssessment& a) {
  if (a.Reason.empty()) return;
  // The leg gets the reason even when no attempt was found, so the screen can show it without a
  // stored record.
  deps.Engine->SetTapReason(a.Leg.RequestID, a.Reason);
  if (!a.Found || !deps.Db) return;
  pos::RepoTapAttempts attempts(*deps.Db);
  checkout::settleAttempt(ctx, attempts, a.Leg.RequestID, payments::kAttemptUnknown, a.Reason);
}

Status tapUnlock(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view state,
                 std::string_view reason, const pos::UnknownLeg& leg) {
  pos::RepoTapAttempts attempts(*deps.Db);
  // Only a full disk stops the unlock. Other settle errors are passed over, so Ok does not prove
  // that the attempt's state was written.
  if (auto st = pos::trySettleAttempt(ctx, attempts, leg.RequestID, state, reason); !st && db::IsNoSpace(st.error())) {
    return st;
  }
  pos::Service& basket = *deps.Engine;
  pos::PendingTender pending = basket.PendingTender();
  // Read before the reversals, so the rotation below is tied to the tender this call worked on and
  // not to one begun meanwhile.
  std::string attempt_id = basket.TenderAttemptID();
  if (!pending.Captured.empty()) {
    auto legs = basket.NotHandedOff(pending.Captured);
    if (!legs.empty()) checkout::reversePaymentLegs(ctx, deps, sale, legs, "tap payment resolved as not charged");
  }
  basket.RotateTenderAttemptIDIf(attempt_id);
  return Ok();
}

Status settleOverrideApproved(const Context& ctx, pos::TapAttempts& attempts, const checkout::tapAssessment& a) {
  // Without a stored attempt there is nothing to mark, and the manager's approval still counts for
  // the basket.
  if (!a.Found) return Ok();
  auto [brand, last4] = pos::SafeCardFacts(a.Status.CardBrand, a.Status.Last4);
  payments::AttemptUpdate up{a.Status.PaymentIntentID, brand, last4, "manager_override"};
  auto st = attempts.Mark(ctx, a.Attempt.Key, payments::kAttemptApproved, up);
  // An attempt that is already settled counts as success, so repeating an approval does not fail.
  if (!st && !Is(st.error(), payments::ErrAttemptAlreadySettled)) {
    logging::L().Warnf("tap resolve: mark approved: {}", st.error());
    return st;
  }
  return Ok();
}

std::shared_ptr<NativePaymentResolver> SetNativePaymentResolver(std::shared_ptr<NativePaymentResolver> resolver) {
  std::lock_guard lk(resolver_mu);
  // After the swap the parameter holds the previous bridge. Returning it lets the caller put it
  // back later, and keeps its destructor from running under the lock.
  std::swap(resolverSlot(), resolver);
  return resolver;
}

void tellNativeResolver(const Context& ctx, http::Request& r, std::string_view resolution, const checkout::tapAssessment& a) {
  // Without a found attempt there is no provider or key to name to the bridge.
  if (!a.Found) return;
  std::shared_ptr<NativePaymentResolver> bridge;
  {
    std::lock_guard lk(resolver_mu);
    // The pointer is copied so that the call runs outside the lock: a slow bridge does not block
    // an install, and one replaced meanwhile stays alive until its call ends.
    bridge = resolverSlot();
  }
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(15));
  if (!bridge) {
    // Both resolutions reach here only with a manager's approval.
    struct approved final : devicepay::Actor {
      bool IsManager() const override { return true; }
    } manager;
    if (auto [ok, why] = devicepay::Resolve(limited, &manager, a.Attempt.Provider, a.Attempt.Key, resolution); !ok) {
      logging::L().Warnf("tap: the payment app was not told the manager found {} ({}): {}", resolution, a.Attempt.Key,
                         why);
    }
    cancel();
    return;
  }
  std::string reason = bridge->Resolve(limited, signedInID(r), a.Attempt.Provider, a.Attempt.Key, resolution);
  cancel();
  // These two answers are normal and stay out of the log; any other is logged as a warning and
  // goes no further.
  if (!reason.empty() && reason != "not_foreground") {
    logging::L().Warnf("tap resolve: native resolver answered {}", Quote(reason));
  }
}

tmpl::Map remoteProgressView(const Deps& deps, const SaleServices& sale) {
  tmpl::Map view;
  checkout::PhoneReaderPay::Progress p;
  if (sale.ReaderPay && deps.Engine) p = sale.ReaderPay->CurrentProgress(deps.Engine->TenderAttemptID());
  view["Active"] = p.Active;
  // An idle reader yields "Active" alone, so the template must not count on the other keys.
  if (!p.Active) return view;
  view["Reader"] = p.Reader;
  view["Phase"] = p.Phase;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(p.Deadline - clock::Now()).count();
  // Whole seconds, cut and not rounded: 12.9 s left shows 12, and a deadline already past shows 0.
  view["Seconds"] = static_cast<int64_t>(left < 0 ? 0 : left);
  return view;
}

nlohmann::json tapResolveAuditDetails(std::string_view decision, std::string_view outcome, std::string_view mode,
                                      const checkout::tapAssessment& a, std::string_view manager_id, std::string_view reason,
                                      int64_t amount_minor, std::string_view currency) {
  // The reason text is taken in English whatever the screen's language, so audit entries read
  // alike.
  nlohmann::json d = {
      {"decision", decision},
      {"outcome", outcome},
      {"mode", mode},
      {"broker_status", checkout::tapBrokerView(a)},
      {"amount_minor", amount_minor},
      {"currency", currency},
      {"attempt_state", a.Attempt.State},
      {"manager_id", manager_id},
      {"reason_text", l10n::T("en", "tap.resolve.audit_reason").str()},
  };
  // These three keys appear only when they carry something, so whoever reads the entry must allow
  // for their absence.
  if (!reason.empty()) d["reason"] = reason;
  if (!a.Code.empty()) d["broker_error"] = a.Code;
  if (a.Status.AmountReceivedMinor != 0) d["received_minor"] = a.Status.AmountReceivedMinor;
  return d;
}

// The handlers capture deps and sale by reference, so both must outlive the router. Every route
// asks only for a signed-in user; the manager's approval is checked inside the resolve handler and
// not by its path.
void registerTapPay(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle(
      "GET /ui/pay/tap/remote",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleRemote(deps, sale, w, r, false); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /pay/tap/remote/cancel",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleRemote(deps, sale, w, r, true); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /pay/tap/check",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleCheck(deps, sale, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "GET /ui/pay/tap/resolve",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleResolveView(deps, sale, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /manager/pay/tap/resolve",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleTapResolve(deps, sale, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::tender
