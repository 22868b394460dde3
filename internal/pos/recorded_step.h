#pragma once
// A payment step that a payment plug-in takes (a card leg's authorisation, a
// refund paid back), kept as a payment attempt from before the plug-in is
// asked until its outcome is known. The row is written first, so that a
// plug-in stopped mid-step, a lost answer or a till that restarts meanwhile
// (the store turns "pending" into "unknown" at start) leaves an attempt a
// person settles, never a payment nobody knows of. An attempt whose outcome
// is open stays open until the plug-in itself answers under the same key or
// a person settles it: a stopped plug-in, a plug-in no longer loaded,
// switched off or uninstalled, a restart or a second press never turn it
// into a decline, nor into a payment that needs no plug-in. A plug-in that
// is switched off or uninstalled still owns its method: a step for it is
// recorded and refused as not run. Steps for a method no plug-in serves
// (cash) are neither sent nor recorded. Holds nothing; safe from any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/payments/event_dispatch.h"
#include "internal/pos/payment_env.h"

namespace cv::pos {

// What the step is and what its attempt keeps.
struct RecordedStep {
  std::string_view Kind;  // payments::kKindCard, kKindRefund or kKindReversal
  std::string Key;        // the attempt's idempotency key
  std::string EventID;    // the plug-in is asked under it; empty: the bus draws one
  std::string Method;     // the payment method, whose plug-in takes the step
  std::string_view Action;  // "authorize" or "refund"
  int64_t AmountMinor = 0;
  std::string Currency;
  std::string SaleID;     // a refund's refunded sale
  std::string Detail;     // a refund's screen fields
  std::string TenderRef;
  // Whether an answer settles the attempt as "approved" at once; false
  // leaves it pending for the caller, whose own work (a return stored)
  // must stand first (SettleStep).
  bool SettleOnAnswer = true;
  // Money the shop holds and must give back (a reversal): the step is
  // recorded even when no plug-in serves the method, and everything short
  // of the plug-in's clean, readable answer leaves the attempt "unknown"
  // with why, for a person: a decline, a failure, a plug-in not run, an
  // answer that is not a JSON object or carries a "decline_code". A repeat
  // of an open step that is not run again keeps the reason it had. Its
  // attempt is the one record that may be missing: when the storage refuses
  // it, the money is given back all the same (RecordErr).
  bool MustComeBack = false;
  // Runs once a plug-in serves the step, before its attempt is written and
  // anything is sent: a tender notes the leg its basket keeps as under way.
  std::function<void()> BeforeSend;
};

enum class StepOutcome {
  kUnhandled,  // no plug-in serves the method: nothing sent, nothing recorded (but MustComeBack)
               // and no earlier step under the key is open
  kAnswered,   // the plug-in answered: the money moved
  kDeclined,   // the plug-in said no, or the step failed in a way that moved nothing
  kNotRun,     // the plug-in was not run (stopped, not loaded): this call moved nothing
  kUnknown,    // the outcome is open: the money may have moved
};

struct RecordedStepResult {
  payments::DispatchOutcome Out;
  StepOutcome Outcome = StepOutcome::kUnhandled;
  // The key's attempt was of open outcome before this call: a repeat of a
  // step nobody knows the end of. Whatever this call says short of the
  // plug-in's own answer, that step stays open.
  bool WasOpen = false;
  std::string PluginID;  // the plug-in that serves the method
  // "stopped", "not_loaded", "switched_off" or "uninstalled" for kNotRun (and an
  // open step not run again)
  std::string NotRunWhy;
  // The outcome could not be written to the step's attempt (a full disk):
  // the outcome stands, but the attempt still shows what it showed before.
  std::optional<Error> SettleErr;
  // MustComeBack only: the storage refused the step's attempt, and the step
  // was sent all the same, so nothing records it or its outcome yet.
  std::optional<Error> RecordErr;
  // What SettleErr or RecordErr left unwritten is kept (env.Unrecorded) and
  // written to the attempt once the storage takes writes again.
  bool Kept = false;
};

// Sends the step to the method's plug-in under its attempt (payload gains
// "plugin_id", as DispatchPayment adds it). An attempt that cannot be
// written stops the step before anything is sent (kDeclined with the
// error): no money moves without its record.
RecordedStepResult DispatchRecordedStep(const Context& ctx, const PaymentEnv& env, const RecordedStep& step,
                                        nlohmann::json& payload);

// Settles the caller's step that SettleOnAnswer left pending, or marks one
// of open outcome again with a reason ("paid_not_recorded"); a missing or
// already settled attempt is left alone. Failures are logged; an outcome the
// storage refuses is kept in env.Unrecorded to be written later.
void SettleStep(const PaymentEnv& env, std::string_view key, std::string_view state, std::string_view reason);

}  // namespace cv::pos
