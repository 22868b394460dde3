#include "internal/pos/recorded_step.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payment_bus.h"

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

bool openState(std::string_view state) {
  return state == payments::kAttemptPending || state == payments::kAttemptUnknown;
}

// On a context of its own: the step's may be gone by now, its record must
// still be written.
void mark(db::DB& db, std::string_view key, std::string_view state, std::string_view reason) {
  payments::AttemptUpdate up;
  up.Reason = std::string(reason);
  auto st = payments::PaymentAttemptRepo().Mark(Context::Background(), db, key, state, up);
  if (st || Is(st.error(), payments::ErrAttemptNotFound) || Is(st.error(), payments::ErrAttemptAlreadySettled)) return;
  logging::L().Warnf("payment attempt {}: mark {}: {}", key, state, st.error());
}

}  // namespace

RecordedStepResult DispatchRecordedStep(const Context& ctx, const PaymentEnv& env, const RecordedStep& step,
                                        nlohmann::json& payload) {
  RecordedStepResult res;
  if (!env.Db) {
    res.Outcome = StepOutcome::kDeclined;
    res.Out.Err = Error("payment gate: no database");
    return res;
  }
  auto route = payments::RoutePaymentAction(ctx, *env.Db, PaymentBusOf(env), step.Method, step.Action);
  if (!route) {
    res.Outcome = StepOutcome::kDeclined;
    res.Out.Err = route.error();
    return res;
  }
  if (route->PluginID.empty()) return res;
  res.PluginID = route->PluginID;

  payments::PaymentAttemptRepo repo;
  bool recorded = false;
  if (step.AmountMinor > 0 && !step.Key.empty()) {
    auto prior = repo.Get(ctx, *env.Db, step.Key);
    res.WasOpen = prior && *prior && openState((*prior)->State);
    payments::PaymentAttempt a;
    a.Key = step.Key;
    a.Provider = route->PluginID;
    a.AmountMinor = step.AmountMinor;
    a.Currency = attemptCurrency(step.Currency);
    a.TenderRef = step.TenderRef;
    a.Deadline = clock::Now() + kStepDeadline;
    a.Kind = std::string(step.Kind);
    a.Method = step.Method;
    a.PluginID = route->PluginID;
    a.SaleID = step.SaleID;
    a.Detail = step.Detail;
    auto begun = repo.Begin(ctx, *env.Db, a);
    if (begun) {
      recorded = true;
    } else if (!Is(begun.error(), payments::ErrAttemptAlreadySettled)) {
      // An approved attempt under the key is this step answered before: the
      // plug-in hears the same id again and knows it. Anything else leaves
      // no record, so nothing is sent.
      res.Outcome = StepOutcome::kDeclined;
      res.Out.Err = Wrap(begun.error(), "payment attempt");
      logging::L().Warnf("payment step {} for method {} not sent: {}", step.Action, Quote(step.Method), *res.Out.Err);
      return res;
    }
  }

  res.Out = DispatchPayment(ctx, env, step.Method, step.Action, step.EventID, payload);
  const auto settle = [&](std::string_view state, std::string_view reason) {
    if (recorded) mark(*env.Db, step.Key, state, reason);
  };
  if (!res.Out.Err) {
    res.Outcome = StepOutcome::kAnswered;
    if (step.SettleOnAnswer) settle(payments::kAttemptApproved, "answered");
    return res;
  }
  const Error& err = *res.Out.Err;
  if (payments::OutcomeUnknown(err)) {
    res.Outcome = StepOutcome::kUnknown;
    settle(payments::kAttemptUnknown, As<payments::HandlerStoppedError>(err) ? "plugin_stopped_mid_step"
                                                                             : "outcome_unknown");
    return res;
  }
  if (const auto* not_run = payments::NotRun(err)) {
    res.NotRunWhy = not_run->Why;
    if (res.WasOpen) {
      // This call moved nothing, but the step it repeats may have.
      res.Outcome = StepOutcome::kUnknown;
      return res;
    }
    res.Outcome = StepOutcome::kNotRun;
    settle(payments::kAttemptCancelled, "not_sent_" + not_run->Why);
    return res;
  }
  if (const std::string code = payments::DeclineCode(err);
      code == "refund_partial" || code == "refund_outcome_unknown") {
    // Some or maybe all of it went back: not a decline.
    res.Outcome = StepOutcome::kUnknown;
    settle(payments::kAttemptUnknown, code);
    return res;
  }
  if (As<payments::HandlerExitError>(err)) {
    // The plug-in itself said how the step ended.
    res.Outcome = StepOutcome::kDeclined;
    settle(payments::kAttemptDeclined, "declined");
    return res;
  }
  if (res.WasOpen) {
    res.Outcome = StepOutcome::kUnknown;
    return res;
  }
  res.Outcome = StepOutcome::kDeclined;
  settle(payments::kAttemptDeclined, "failed");
  return res;
}

void SettleStep(const PaymentEnv& env, std::string_view key, std::string_view state, std::string_view reason) {
  if (!env.Db || key.empty()) return;
  mark(*env.Db, key, state, reason);
}

}  // namespace cv::pos
