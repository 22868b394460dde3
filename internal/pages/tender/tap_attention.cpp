/*
 * Serves the screen and the JSON routes on which a manager sees payment attempts with an open
 * outcome and settles them. The page and the list read the same source and drop the attempts the
 * live basket is locked on. Resolve and retry take one key through shared checks: its size, a hold
 * on the key, steps not yet written, a fresh read of the attempt, then its state and age. Resolve
 * weighs the person's decision against what the broker says and marks the attempt; retry hands an
 * open reversal back to its plug-in. Each leaves an audit row once it has an outcome to tell.
 */
#include "internal/pages/tender/tap_attention.h"

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/checkout/main_till_link.h"
#include "internal/pages/checkout/payment_dispatch.h"
#include "internal/pages/checkout/stopped_payments.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/checkout/unrecorded_steps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/unrecorded_steps.h"
#include "internal/pos/sales.h"
#include "internal/pos/unfinished_holds.h"
#include "internal/pos/service.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/form_values.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/shell_page.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::pages::tender {

namespace {

// Checked with "greater than", so a key of 200 bytes still passes and one of 201 is refused as a
// bad request.
constexpr size_t kMaxKeyBytes = 200;
// Bounds the read, not what is shown: attempts of the live basket are dropped afterwards, so fewer
// rows than this can come out of a full read.
constexpr int kListLimit = 100;

// Every JSON answer here goes through this function, errors too. Headers are set before
// WriteHeader, because a header set after the status line is out no longer reaches the client.
void writeEnvelope(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.header().Set("Content-Type", "application/json");
  // An attempt can be settled from one request to the next, so a stored answer could show a
  // payment as open that is already decided.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body.dump()).Ignore("the client hung up; there is no one left to answer");
}

// The keys the register basket is locked on at this moment. Without an engine there is no basket,
// and the empty set filters nothing out.
std::set<std::string, std::less<>> liveKeysOf(const Deps& deps) {
  return deps.Engine ? checkout::liveLockedKeys(*deps.Engine) : std::set<std::string, std::less<>>{};
}

// A step whose outcome the storage still refuses to write is settled only
// once it is written: until then nobody decides it again here.
bool stillUnwritten(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view key) {
  // The start's sweep too: an attempt it still owes is not in the books yet.
  if (!checkout::sweepLastRun(ctx, deps, sale)) return true;
  // With no store of kept steps there is nothing that could still be waiting to be written.
  if (!sale.UnrecordedSteps) return false;
  // Writing is tried before the question is asked, so once the disk has room again this same
  // request goes through. Only a key still kept after the attempt to write holds the caller back.
  checkout::writeUnrecordedSteps(ctx, deps, sale);
  return sale.UnrecordedSteps->Kept(key).has_value();
}

// Both steps at the top answer for themselves when they refuse. The locale is resolved before the
// permission check because the refusal already carries a translated message.
void handleAttentionList(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  if (!tapSignedIn(w, r)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  if (!canPerform(deps, r, kRefund)) {
    return writeAttentionError(w, 403, locale, "forbidden", "common.error.manager_or_admin_required");
  }
  auto list = checkout::paymentsNeedingAttention(r.context(), deps, sale, kListLimit);
  if (!list) {
    logging::L().Errorf("tap attention list: {}", list.error());
    return writeAttentionError(w, 500, locale, "attempts_unreadable", "common.error.server");
  }
  auto live = liveKeysOf(deps);
  nlohmann::json attempts = nlohmann::json::array();
  for (const auto& a : *list) {
    if (!live.contains(a.Key)) attempts.push_back(attentionDTO(a));
  }
  // Taken before the array is moved into the answer: the moved-from value would report a size of
  // 0.
  size_t count = attempts.size();
  writeEnvelope(w, 200, {{"data", {{"attempts", std::move(attempts)}, {"count", count}}}, {"error", nullptr}});
}

// Settles one attempt on a person's word. The checks run from cheap to costly, and the broker is
// asked only when nothing in the till's own books speaks against the decision. Mark is the turning
// point: a refusal before it or by it leaves no "tap_resolve" audit row, and what comes after it
// runs only for the request that settled the attempt.
void handleAttentionResolve(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  auto fail = [&](int status, std::string_view code, std::string_view key) {
    writeAttentionError(w, status, locale, code, key);
  };
  if (auto st = r.ParseForm(); !st) return fail(400, "bad_request", "common.error.server");
  // The PIN is asked of everybody: any outcome but kApproved is refused, so an admin's own session
  // without a PIN gets the 403 too.
  elevationCheck check = checkStepUp(deps, r, kRefund, TrimSpace(r.FormValue(kOverridePINField)));
  if (check.Outcome != elevationOutcome::kApproved) {
    return fail(403, "step_up_required", "common.error.manager_or_admin_required");
  }
  const std::string decision = r.FormValue("decision");
  // A word outside these three is refused before the key is looked at, so later code may treat
  // "neither charged nor given back" as "not_charged".
  if (decision != "not_charged" && decision != "charged_refund_at_provider" && decision != "given_back") {
    return fail(400, "bad_choice", "tap.resolve.bad_choice");
  }
  const std::string key = r.FormValue("key");
  if (key.empty() || key.size() > kMaxKeyBytes) return fail(400, "bad_request", "tap.resolve.bad_choice");
  // Retry takes the same hold, so two managers, or a resolve and a retry, cannot work on one key
  // at once. It must be a named object: a temporary would be gone at the end of its own line.
  keyedHold hold(key);
  if (!hold.held()) return fail(409, "in_progress", "tap.attention.in_progress");
  // Has to come before the read below: it may write a kept step for this very key, and the read
  // must see the state that step leaves.
  if (stillUnwritten(r.context(), deps, sale, key)) return fail(507, "storage_full", kStorageErrorKey);

  payments::PaymentAttemptRepo repo;
  // Two layers come back: a failed read is the outer error and answers 500, while an empty inner
  // value means there is no such attempt and answers 404.
  auto got = repo.Get(r.context(), *deps.Db, key);
  if (!got) {
    logging::L().Errorf("tap attention resolve: {}", got.error());
    return fail(500, "attempts_unreadable", "common.error.server");
  }
  if (!*got) return fail(404, "not_found", "tap.attention.gone");
  // The attempt as it stood before the decision. The audit row, the hold's release and the native
  // resolver use this copy, since Mark changes the stored state.
  const payments::PaymentAttempt read = **got;
  // The list already hides these attempts, but the basket may have been locked on this one after
  // the manager's screen was loaded.
  if (liveKeysOf(deps).contains(key)) return fail(409, "in_progress", "tap.attention.in_progress");
  // Pending and unknown are the two open states. Anything else has been decided, and deciding it
  // again could turn money taken into money not taken.
  if (read.State != payments::kAttemptPending && read.State != payments::kAttemptUnknown) {
    return fail(409, "settled", "tap.attention.gone");
  }
  // A pending attempt may still be answered by the step that began it, so it has to be old enough
  // first.
  if (!read.NeedsAttention(clock::Now())) return fail(409, "in_progress", "tap.attention.in_progress");

  // The provider may be asked to cancel: that must not stop half way when the
  // manager's browser gives up on the answer.
  const Context ctx = Context::Background();
  pos::UnknownLeg leg;
  leg.RequestID = key;
  const bool tap = read.Kind == payments::kKindTap;
  // Card money of a sale that did not go through was taken for certain: it
  // is settled only once it went back, never as not charged.
  const bool reversal = read.Kind == payments::kKindReversal;
  if (reversal && decision != "given_back") return fail(409, "reversal_open", "tap.attention.reversal_open");
  // Together with the line above, "given_back" and a reversal now imply each other, so the code
  // below can branch on the kind without looking at that word again.
  if (!reversal && decision == "given_back") return fail(400, "bad_choice", "tap.resolve.bad_choice");
  // A refund paid back is recorded on its refund screen, where its lines are.
  if (read.Kind == payments::kKindRefund && decision != "not_charged") {
    // Settling it here would close the attempt with no return recorded against the sale.
    return fail(409, "refund_on_screen", "tap.attention.refund_on_screen");
  }
  checkout::tapAssessment a;
  if (tap) {
    a = checkout::tapAssess(ctx, deps, sale, leg);
    // The cancel comes first and the state is read again after it, so the checks below see a
    // payment that went through in the meantime. Judged on the first reading alone, such a payment
    // could be put down as not charged.
    if (decision == "not_charged") a = checkout::tapCancelThenAssess(ctx, deps, sale, a);
  } else {
    // A plug-in's card leg or refund has no payment service to ask: a
    // person's word settles it.
    a.Leg = leg;
    // BrokerKnown is left as it is by default, which makes the case unsettled below: a reason is
    // asked for, except for a reversal, and the audit says "manager_override".
    a.Attempt = read;
    a.Found = true;
    a.Reason = "no_broker";
  }
  // Unsettled means that the broker cannot decide it: either it gave no usable answer or the
  // payment is still open there.
  const bool unsettled = !a.BrokerKnown || a.Outcome == checkout::outcomeOpen;
  // A wrong amount is still money taken. With 300 received for an attempt of 800 the outcome is a
  // mismatch, which counts as paid and can only be settled as charged.
  const bool paid = a.Outcome == checkout::outcomeCharged || a.Outcome == checkout::outcomeMismatch;
  const std::string reason = r.FormValue("reason");
  const bool charged = decision == "charged_refund_at_provider";
  // Where the broker knows the outcome, the decision has to agree with it: paid takes only
  // "charged_refund_at_provider", not paid takes only "not_charged". Where it does not, both
  // checks are passed over and the person's reason stands in.
  if (!unsettled && paid && !charged) return fail(409, "broker_says_paid", "tap.resolve.broker_says_paid");
  if (!unsettled && !paid && charged) return fail(409, "nothing_to_approve", "tap.resolve.nothing_to_approve");
  // A reversal's decision is itself what the person saw: the money went back.
  if (unsettled && !reversal && !tapResolveReasonAccepted(reason)) {
    return fail(422, "reason_required", "tap.resolve.reason_required");
  }

  auto [brand, last4] = pos::SafeCardFacts(a.Status.CardBrand, a.Status.Last4);
  payments::AttemptUpdate up;
  std::string state, outcome;
  if (reversal) {
    state = std::string(payments::kAttemptApproved);
    outcome = "given_back";
    up.Reason = "confirmed_on_terminal";
  } else if (charged) {
    state = std::string(payments::kAttemptApproved);
    outcome = "charged_no_sale";
    // Filled by position: payment id, card brand, last four digits, reason. The values must keep
    // the order of AttemptUpdate's fields. The other two branches set the reason alone.
    up = {a.Status.PaymentIntentID, brand, last4, "charged_no_sale"};
  } else {
    state = std::string(payments::kAttemptResolvedNotCharged);
    outcome = "not_charged";
    // The stored reason keeps apart who knew: "manager_resolved" when the broker confirmed that
    // nothing was paid, "manager_override" when only the person said so.
    up.Reason = unsettled ? "manager_override" : "manager_resolved";
  }
  const std::string mode = unsettled ? "manager_override" : "broker";
  if (auto st = repo.Mark(ctx, *deps.Db, key, state, up); !st) {
    // Somebody else settled it between the read and this write. The answer is the same as if the
    // read had already found it settled, and nothing below runs a second time.
    if (Is(st.error(), payments::ErrAttemptAlreadySettled)) return fail(409, "settled", "tap.attention.gone");
    logging::L().Errorf("tap attention resolve: mark: {}", st.error());
    // A full disk gets its own status and text. The attempt stays open, so the same decision can
    // be sent again once there is room.
    if (db::IsNoSpace(st.error())) return fail(507, "storage_full", kStorageErrorKey);
    return fail(500, "attempts_unreadable", "common.error.server");
  }
  nlohmann::json details = tapResolveAuditDetails(decision, outcome, mode, a, check.ApproverID, reason,
                                                  read.AmountMinor, read.Currency);
  // The state before the decision, taken from the copy: by now the stored attempt holds the new
  // one.
  details["attempt_state"] = read.State;
  details["context"] = "needs_attention";
  settingsAudit(r, deps, check, "payment_attempt", key, "tap_resolve", details);
  if (reversal) pos::reversalSettled(read);
  // Nothing went back: the goods and money its hold kept from every till
  // may be refunded again, here and on the main till.
  if (read.Kind == payments::kKindRefund) {
    // Released only after Mark went through. Given up earlier, the goods could be refunded again
    // while this attempt still counted as possibly paid back. An empty id means that the attempt
    // names no hold.
    if (const std::string hold = pos::RefundHoldOf(read); !hold.empty()) {
      checkout::MainTillLink(deps).ReleaseRefund(ctx, hold);
    }
  }
  // A second copy, so that the resolver is told of the attempt as it was read while the answer
  // below still shows the broker's view from the assessment itself.
  checkout::tapAssessment as_read = a;
  as_read.Attempt = read;
  as_read.Found = true;
  if (tap) tellNativeResolver(ctx, r, charged ? "charged" : "not_charged", as_read);
  writeEnvelope(w, 200,
                {{"data", {{"key", key}, {"state", state}, {"outcome", outcome}, {"broker_status", checkout::tapBrokerView(a)}}},
                 {"error", nullptr}});
}

// An open reversal asked of its payment plug-in again, under its own id; no
// PIN: the money can only go back to the customer, and a plug-in that gave
// it back before knows the id.
void handleAttentionRetry(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  if (!tapSignedIn(w, r)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto fail = [&](int status, std::string_view code, std::string_view key) {
    writeAttentionError(w, status, locale, code, key);
  };
  // The signed-in person's own right is checked here, with no step-up, so a manager's PIN cannot
  // lift a cashier over it.
  if (!canPerform(deps, r, kRefund)) return fail(403, "forbidden", "common.error.manager_or_admin_required");
  if (auto st = r.ParseForm(); !st) return fail(400, "bad_request", "common.error.server");
  const std::string key = r.FormValue("key");
  if (key.empty() || key.size() > kMaxKeyBytes) return fail(400, "bad_request", "tap.resolve.bad_choice");
  // Shared with resolve: while the plug-in is being asked, nobody can confirm the same reversal by
  // hand, and a second press of the button does not ask twice.
  keyedHold hold(key);
  if (!hold.held()) return fail(409, "in_progress", "tap.attention.in_progress");
  // Stops before the plug-in is reached: it must not be asked about a step whose last outcome the
  // till has not yet written.
  if (stillUnwritten(r.context(), deps, sale, key)) return fail(507, "storage_full", kStorageErrorKey);
  auto got = payments::PaymentAttemptRepo().Get(r.context(), *deps.Db, key);
  if (!got) {
    logging::L().Errorf("tap attention retry: {}", got.error());
    return fail(500, "attempts_unreadable", "common.error.server");
  }
  if (!*got) return fail(404, "not_found", "tap.attention.gone");
  const payments::PaymentAttempt read = **got;
  if (read.State != payments::kAttemptPending && read.State != payments::kAttemptUnknown) {
    return fail(409, "settled", "tap.attention.gone");
  }
  // Charging or refunding a customer again is not a thing to repeat from here, so a tap, a card
  // leg or a refund is turned away.
  if (read.Kind != payments::kKindReversal) return fail(400, "bad_choice", "tap.resolve.bad_choice");
  if (!read.NeedsAttention(clock::Now())) return fail(409, "in_progress", "tap.attention.in_progress");
  // The plug-in may take its time: the money must not stop half way back
  // when the manager's browser gives up on the answer.
  auto rec = pos::retryReversal(Context::Background(), checkout::paymentEnvOf(deps, sale), read);
  // Only a failure of the retry as a whole lands here, and it leaves no audit row. A plug-in that
  // refused, was stopped or is absent comes back inside the record instead.
  if (!rec) {
    logging::L().Errorf("tap attention retry: {}", rec.error());
    return fail(500, "attempts_unreadable", "common.error.server");
  }
  const bool back = rec->Outcome == pos::StepOutcome::kAnswered;
  // No plug-in of this till takes the method: one this till never had (a
  // till that joined another carries the other's open payments, not its
  // plug-ins), or one gone with its method.
  const bool not_here = rec->Outcome == pos::StepOutcome::kUnhandled;
  // The first match wins. Answered with a settle error gives "given_back_not_recorded", answered
  // gives "given_back", nobody to ask gives "not_run", and what is left was asked without a
  // confirmation: "still_open".
  const std::string outcome = back && rec->SettleErr                 ? "given_back_not_recorded"
                              : back                                 ? "given_back"
                              : not_here || !rec->NotRunWhy.empty() ? "not_run"
                                                                     : "still_open";
  // No PIN was given, so the audit names the signed-in person as the one who acted.
  elevationCheck self{.Outcome = elevationOutcome::kAllowed, .ActorID = settingsActorID(r)};
  // Written before the answers branch, so an ask that brought nothing back is on record as well as
  // one that did.
  settingsAudit(r, deps, self, "payment_attempt", key, "reversal_retry",
                {{"outcome", outcome}, {"amount_minor", read.AmountMinor}, {"currency", read.Currency},
                 {"method", read.Method}, {"plugin_id", read.PluginID}, {"context", "needs_attention"}});
  if (!back) {
    if (rec->NotRunWhy == "uninstalled" || not_here) {
      // Its card on the Plugins page went with it, or was never here: the
      // store brings it, or the terminal gives the money back.
      const std::string plugin = rec->PluginID.empty() ? read.PluginID : rec->PluginID;
      // The two escapes are Unicode's first-strong isolate and its closing mark. They keep a
      // plug-in name in Latin letters from upsetting the word order of a right-to-left sentence.
      const std::string text = l10n::TM(
          locale, not_here ? "tap.attention.retry_not_installed" : "tap.attention.retry_uninstalled",
          {{"plugin", "\u2068" + checkout::paymentPluginName(r.context(), deps, plugin) + "\u2069"}});
      // Built by hand because fail takes only a message key, and this text has the plug-in's name
      // filled in.
      return writeEnvelope(w, 409, {{"data", nullptr}, {"error", {{"code", "plugin_not_running"}, {"message", text}}}});
    }
    // An empty NotRunWhy means the plug-in was asked and did not confirm; otherwise it is
    // installed but was not running.
    return rec->NotRunWhy.empty() ? fail(409, "still_open", "tap.attention.retry_still_open")
                                  : fail(409, "plugin_not_running", "tap.attention.retry_not_running");
  }
  // The money went back but the attempt still says open: never "settled".
  if (rec->SettleErr) {
    // Status and code tell a full disk from another failed write, but the message stays the same,
    // since what the manager must know is that the money did go back. The attempt stays open and
    // can be asked again under its id.
    const bool full = db::IsNoSpace(*rec->SettleErr);
    return fail(full ? 507 : 500, full ? "storage_full" : "not_recorded", "tap.attention.retry_back_not_recorded");
  }
  writeEnvelope(w, 200, {{"data", {{"key", key}, {"state", payments::kAttemptApproved}, {"outcome", outcome}}},
                         {"error", nullptr}});
}

// What the payments-needing-attention screen shows of one attempt.
tmpl::Value attentionRow(const payments::PaymentAttempt& a, std::string_view locale) {
  std::string receipt;
  // Parsed without exceptions: empty or broken detail gives a value that is no object, and the row
  // simply has no receipt.
  if (auto detail = nlohmann::json::parse(a.Detail, nullptr, false); detail.is_object()) {
    if (auto it = detail.find("receipt"); it != detail.end() && it->is_string()) receipt = it->get<std::string>();
  }
  // An attempt stored without a kind is shown as a tap, as in the JSON list.
  const std::string kind = a.Kind.empty() ? std::string(payments::kKindTap) : a.Kind;
  const std::string method = a.Method.empty() ? a.Provider : a.Method;
  // The link to the refund screen is empty when no receipt is known; receipt "1" gives
  // "/refund/1". The number is escaped because it becomes a part of the path.
  return tmpl::Value(tmpl::Map{
      {"Key", tmpl::Value(a.Key)},
      {"KindKey", tmpl::Value("payments.attention.kind." + kind)},
      {"Refund", tmpl::Value(kind == payments::kKindRefund)},
      {"Reversal", tmpl::Value(kind == payments::kKindReversal)},
      {"Method", tmpl::Value(papers::receiptMethodLabel(locale, method))},
      {"Amount", tmpl::Value(a.AmountMinor)},
      {"At", tmpl::Value(l10n::FormatShortDateTime(l10n::ZonedTime::Local(a.CreatedAt), clock::Now(), locale))},
      {"ReasonKey", tmpl::Value(attentionReasonKey(a))},
      {"RefundHref", tmpl::Value(receipt.empty() ? std::string() : "/refund/" + http::PathEscape(receipt))},
      {"Receipt", tmpl::Value(receipt)}});
}

// The same rows as the JSON list under the same right, but refusals and errors come as pages.
void handleAttentionPage(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, kRefund)) return;
  const std::string locale = l10n::ResolveLocale(w, r);
  auto list = checkout::paymentsNeedingAttention(r.context(), deps, sale, kListLimit);
  if (!list) return render::RenderError(w, r, 500, "common.error.server", list.error());
  auto live = liveKeysOf(deps);
  tmpl::List rows;
  for (const auto& a : *list) {
    if (!live.contains(a.Key)) rows.push_back(attentionRow(a, locale));
  }
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "payments.attention.title").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"Rows", tmpl::Value(std::move(rows))}};
  renderShellPage(w, r, "ui/pages/payments_attention.html", tmpl::Value(std::move(data)));
}

}  // namespace

// The first match wins, so a stored reason that says what happened goes before the state. A
// pending attempt without one gives "no_answer"; an unknown attempt with the reason
// "outcome_unknown" falls through to "unknown".
std::string attentionReasonKey(const payments::PaymentAttempt& a) {
  const std::string& r = a.Reason;
  if (r == "till_restarted") return "payments.attention.reason.till_restarted";
  if (r == "plugin_stopped_mid_step") return "payments.attention.reason.plugin_stopped";
  if (r == "paid_not_recorded") return "payments.attention.reason.paid_not_recorded";
  if (r == "refund_partial") return "payments.attention.reason.partial";
  // Why card money of a sale that did not go through is not back yet.
  if (r == "not_sent_stopped") return "payments.attention.reason.not_sent_stopped";
  if (r == "not_sent_not_loaded") return "payments.attention.reason.not_sent_not_loaded";
  if (r == "no_plugin") return "payments.attention.reason.no_plugin";
  if (r == "unreadable_answer") return "payments.attention.reason.unreadable_answer";
  if (r == "no_sale_stored") return "payments.attention.reason.no_sale_stored";
  // Tied to the kind: these texts speak of money that did not go back. A card leg that carries
  // "declined" must not get them and falls through to the state below.
  if (a.Kind == payments::kKindReversal && r == "declined") return "payments.attention.reason.refused";
  if (a.Kind == payments::kKindReversal && r == "failed") return "payments.attention.reason.failed";
  if (a.State == payments::kAttemptPending) return "payments.attention.reason.no_answer";
  return "payments.attention.reason.unknown";
}

// The first six fields are there in each answer, empty or not. Card facts, provider id, method,
// plug-in and receipt are left out when unknown, so a client has to test for them.
nlohmann::json attentionDTO(const payments::PaymentAttempt& a) {
  nlohmann::json j = {
      {"key", a.Key},           {"provider", a.Provider}, {"amount_minor", a.AmountMinor},
      {"currency", a.Currency}, {"state", a.State},       {"reason", a.Reason},
  };
  if (!a.PIID.empty()) j["provider_payment_id"] = a.PIID;
  if (!a.CardBrand.empty()) j["card_brand"] = a.CardBrand;
  if (!a.Last4.empty()) j["last4"] = a.Last4;
  j["kind"] = a.Kind.empty() ? std::string(payments::kKindTap) : a.Kind;
  if (!a.Method.empty()) j["method"] = a.Method;
  if (!a.PluginID.empty()) j["plugin_id"] = a.PluginID;
  if (auto detail = nlohmann::json::parse(a.Detail, nullptr, false); detail.is_object()) {
    if (auto it = detail.find("receipt"); it != detail.end() && it->is_string()) j["receipt"] = *it;
  }
  j["created_at"] = FormatRFC3339UTC(a.CreatedAt);
  j["updated_at"] = FormatRFC3339UTC(a.UpdatedAt);
  return j;
}

void writeAttentionError(http::ResponseWriter& w, int status, std::string_view locale, std::string_view code,
                         std::string_view message_key) {
  writeEnvelope(w, status,
                {{"data", nullptr}, {"error", {{"code", code}, {"message", l10n::T(locale, message_key).str()}}}});
}

// The handlers capture deps and sale by reference, so both must outlive the router. In return, a
// service put into them after this call is what the next request uses.
void registerTapAttention(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle(
      "GET /payments/attention",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleAttentionPage(deps, sale, w, r); },
      auth::kSignedInRoute);
  // The route asks only for a signed-in person. The right to refund is checked inside each
  // handler, which can then answer in the caller's language.
  router.Handle(
      "GET /api/pay/attempts/attention",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleAttentionList(deps, sale, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/pay/attempts/attention/resolve",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleAttentionResolve(deps, sale, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/pay/attempts/attention/retry",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleAttentionRetry(deps, sale, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::tender
