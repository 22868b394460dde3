#include "internal/pos/recorded_step.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/tender_errors.h"
#include "internal/pos/unrecorded_steps.h"

namespace cv::pos {

namespace {

// Longer than any payment step may run (a tap entry's 120 s), so a step in
// flight is never listed as needing attention while it still runs.
constexpr auto kStepDeadline = std::chrono::seconds(180);

// The store keeps three lower-case letters; a sale without a currency code
// records ISO 4217's "no currency".
std::string attemptCurrency(std::string_view c) {
  std::string lower = ToLowerASCII(TrimSpace(c));
  if (lower.size() == 3 && std::all_of(lower.begin(), lower.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) {
    return lower;
  }
  return "xxx";
}

// An answer that says the step went through: nothing at all (the plug-in
// ended cleanly) or a JSON object that names no decline.
bool cleanAnswer(std::string_view answer) {
  answer = TrimSpace(answer);
  if (answer.empty()) return true;
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  return doc.is_object() && !doc.contains("decline_code");
}

bool openState(std::string_view state) {
  return state == payments::kAttemptPending || state == payments::kAttemptUnknown;
}

// On a context of its own: the step's may be gone by now, its record must
// still be written. A missing or already settled attempt is left alone; any
// other failure is logged and returned.
Status mark(db::DB& db, std::string_view key, std::string_view state, std::string_view reason,
            std::string_view ref = {}) {
  payments::AttemptUpdate up;
  up.Reason = std::string(reason);
  up.PIID = std::string(ref);
  auto st = payments::PaymentAttemptRepo().Mark(Context::Background(), db, key, state, up);
  if (st || Is(st.error(), payments::ErrAttemptNotFound) || Is(st.error(), payments::ErrAttemptAlreadySettled)) {
    return Ok();
  }
  logging::L().Warnf("payment attempt {}: mark {}: {}", key, state, st.error());
  return st;
}

// One step from its route to its outcome: each stage either ends the step
// with its result or hands on to the next.
class stepRun {
 public:
  stepRun(const Context& ctx, const PaymentEnv& env, const RecordedStep& step, nlohmann::json& payload)
      : ctx_(ctx), env_(env), step_(step), payload_(payload) {}

  RecordedStepResult Run() {
    if (!env_.Db) return declined(Error("payment gate: no database"));
    route_ = payments::RoutePaymentAction(ctx_, *env_.Db, PaymentBusOf(env_), step_.Method, step_.Action);
    served_ = route_ && !route_->PluginID.empty();
    // Money that must come back is kept even when nobody can be asked for it.
    if (!route_ && !step_.MustComeBack) return declined(route_.error());
    if (!served_ && !step_.MustComeBack) return heldOpenOrPassed();
    if (served_) res_.PluginID = route_->PluginID;
    if (served_ && step_.BeforeSend) step_.BeforeSend();
    if (!record()) return std::move(res_);
    if (!served_) return unserved();
    res_.Out = DispatchPayment(ctx_, env_, step_.Method, step_.Action, step_.EventID, payload_);
    // Where the full-disk harness fills the disk: the plug-in has answered,
    // and nothing of its answer is written yet.
    FaultPoint("payment_step.answered");
    PausePoint("payment_step.answered");
    if (!res_.Out.Err) return answered();
    return failed(*res_.Out.Err);
  }

 private:
  RecordedStepResult declined(Error err) {
    res_.Outcome = StepOutcome::kDeclined;
    res_.Out.Err = std::move(err);
    return std::move(res_);
  }

  // A method nobody serves now passes unhandled, unless this very step was
  // taken before by a plug-in that has since gone (uninstalled, or its
  // method handed back to the shop) and its outcome is still open: nobody
  // can say now what it did, so it stays open, never a payment that needs
  // no plug-in.
  RecordedStepResult heldOpenOrPassed() {
    if (step_.Key.empty()) return std::move(res_);
    auto prior = payments::PaymentAttemptRepo().Get(ctx_, *env_.Db, step_.Key);
    if (!prior || !*prior || !openState((*prior)->State)) return std::move(res_);
    res_.WasOpen = true;
    res_.PluginID = (*prior)->PluginID.empty() ? (*prior)->Provider : (*prior)->PluginID;
    res_.NotRunWhy = "uninstalled";
    res_.Out.Err = Errorf("payment gate: no plugin takes {} now; its open step {} stays open", Quote(step_.Method),
                          step_.Key)
                       .WithDetail(payments::HandlerNotRunError{res_.PluginID, "uninstalled"});
    return ends(StepOutcome::kUnknown);
  }

  // The attempt, written before anything is sent; false when it could not
  // be, and nothing may be sent.
  bool record() {
    if (step_.AmountMinor <= 0 || step_.Key.empty()) return true;
    payments::PaymentAttemptRepo repo;
    auto prior = repo.Get(ctx_, *env_.Db, step_.Key);
    res_.WasOpen = prior && *prior && openState((*prior)->State);
    payments::PaymentAttempt a;
    a.Key = step_.Key;
    a.Provider = served_ ? route_->PluginID : step_.Method;
    a.AmountMinor = step_.AmountMinor;
    a.Currency = attemptCurrency(step_.Currency);
    a.TenderRef = step_.TenderRef;
    a.Deadline = clock::Now() + kStepDeadline;
    a.Kind = std::string(step_.Kind);
    a.Method = step_.Method;
    a.PluginID = res_.PluginID;
    a.SaleID = step_.SaleID;
    a.Detail = step_.Detail;
    if (!served_ && prior && *prior) a.Provider = (*prior)->Provider;  // the plug-in that took it, since removed
    auto begun = repo.Begin(ctx_, *env_.Db, a);
    if (begun) {
      recorded_ = true;
      return true;
    }
    // An approved attempt under the key is this step answered before: the
    // plug-in hears the same id again and knows it. Anything else leaves no
    // record, so nothing is sent.
    if (Is(begun.error(), payments::ErrAttemptAlreadySettled)) return true;
    // Money the shop holds and must give back goes back even when the
    // storage cannot take its record: kept for want of a row, it would be a
    // customer charged for a sale that never was, with nothing listing it.
    if (step_.MustComeBack && db::IsStorageError(begun.error())) {
      res_.RecordErr = Wrap(begun.error(), "payment attempt");
      a.CreatedAt = a.UpdatedAt = clock::Now();
      unwritten_ = std::move(a);
      logging::L().Warnf("payment step {} for method {} sent without its record: {}", step_.Action,
                         Quote(step_.Method), *res_.RecordErr);
      return true;
    }
    res_.Outcome = StepOutcome::kDeclined;
    res_.Out.Err = Wrap(begun.error(), "payment attempt");
    logging::L().Warnf("payment step {} for method {} not sent: {}", step_.Action, Quote(step_.Method), *res_.Out.Err);
    return false;
  }

  // The outcome onto the step's attempt; what the storage refuses (the
  // outcome, or the attempt and its outcome) is kept to be written later.
  void settle(std::string_view state, std::string_view reason, std::string_view ref = {}) {
    if (unwritten_) {
      keep({step_.Key, std::move(unwritten_), std::string(state), std::string(reason)});
      unwritten_.reset();
      return;
    }
    if (!recorded_) return;
    if (auto st = mark(*env_.Db, step_.Key, state, reason, ref); !st) {
      res_.SettleErr = st.error();
      if (db::IsStorageError(st.error())) keep({step_.Key, std::nullopt, std::string(state), std::string(reason)});
    }
  }
  void keep(UnrecordedSteps::Step s) {
    if (!env_.Unrecorded) return;
    env_.Unrecorded->Keep(std::move(s));
    res_.Kept = true;
  }
  // How a step that moved nothing, or did not say so, ends: money that must
  // come back stays open for a person.
  void notDone(std::string_view state, std::string_view reason) {
    settle(step_.MustComeBack ? payments::kAttemptUnknown : state, reason);
  }
  RecordedStepResult ends(StepOutcome outcome) {
    res_.Outcome = outcome;
    return std::move(res_);
  }

  // Only money that must come back gets here unserved: nobody was asked.
  RecordedStepResult unserved() {
    if (!route_) {
      res_.Outcome = StepOutcome::kDeclined;
      res_.Out.Err = route_.error();
      if (!res_.WasOpen) settle(payments::kAttemptUnknown, "failed");
      return std::move(res_);
    }
    if (!res_.WasOpen) settle(payments::kAttemptUnknown, "no_plugin");
    return std::move(res_);
  }

  RecordedStepResult answered() {
    if (step_.MustComeBack && !cleanAnswer(res_.Out.Answer)) {
      // The plug-in ended without an error but said nothing one can read as
      // "given back".
      settle(payments::kAttemptUnknown, "unreadable_answer");
      return ends(StepOutcome::kUnknown);
    }
    if (step_.SettleOnAnswer && step_.Kind == payments::kKindCard) {
      // Charged for a sale that is still to be stored: the sale names the
      // attempt in its own commit, and a start that finds it naming none
      // owes the money back. The provider's reference goes with it.
      settle(payments::kAttemptApproved, payments::kReasonCharged,
             pluginReportedTransactionRef(res_.Out.Answer).value_or(""));
    } else if (step_.SettleOnAnswer) {
      settle(payments::kAttemptApproved, "answered");
    }
    return ends(StepOutcome::kAnswered);
  }

  RecordedStepResult failed(const Error& err) {
    if (payments::OutcomeUnknown(err)) {
      settle(payments::kAttemptUnknown,
             As<payments::HandlerStoppedError>(err) ? "plugin_stopped_mid_step" : "outcome_unknown");
      return ends(StepOutcome::kUnknown);
    }
    if (const auto* not_run = payments::NotRun(err)) {
      res_.NotRunWhy = not_run->Why;
      // This call moved nothing, but the step it repeats may have.
      if (res_.WasOpen) return ends(StepOutcome::kUnknown);
      notDone(payments::kAttemptCancelled, "not_sent_" + not_run->Why);
      return ends(StepOutcome::kNotRun);
    }
    if (const std::string code = payments::DeclineCode(err);
        code == "refund_partial" || code == "refund_outcome_unknown") {
      // Some or maybe all of it went back: not a decline.
      settle(payments::kAttemptUnknown, code);
      return ends(StepOutcome::kUnknown);
    }
    if (As<payments::HandlerExitError>(err)) {
      // The plug-in itself said how the step ended.
      notDone(payments::kAttemptDeclined, "declined");
      return ends(StepOutcome::kDeclined);
    }
    if (res_.WasOpen) return ends(StepOutcome::kUnknown);
    notDone(payments::kAttemptDeclined, "failed");
    return ends(StepOutcome::kDeclined);
  }

  const Context& ctx_;
  const PaymentEnv& env_;
  const RecordedStep& step_;
  nlohmann::json& payload_;
  Result<payments::PaymentRoute> route_ = payments::PaymentRoute{};
  bool served_ = false;
  bool recorded_ = false;
  // The attempt the storage refused to start (MustComeBack): written with
  // the step's outcome once it takes writes again.
  std::optional<payments::PaymentAttempt> unwritten_;
  RecordedStepResult res_;
};

}  // namespace

RecordedStepResult DispatchRecordedStep(const Context& ctx, const PaymentEnv& env, const RecordedStep& step,
                                        nlohmann::json& payload) {
  return stepRun(ctx, env, step, payload).Run();
}

void SettleStep(const PaymentEnv& env, std::string_view key, std::string_view state, std::string_view reason) {
  if (!env.Db || key.empty()) return;
  auto st = mark(*env.Db, key, state, reason);
  if (!st && env.Unrecorded && db::IsStorageError(st.error())) {
    env.Unrecorded->Keep({std::string(key), std::nullopt, std::string(state), std::string(reason)});
  }
}

}  // namespace cv::pos
