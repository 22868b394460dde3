#include "internal/pos/payment_reversal.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pos/tap_gate.h"

namespace cv::pos {

namespace {

constexpr std::string_view kKeyPrefix = "reversal:";

nlohmann::json reversalRequest(const pos::CapturedLeg& leg) {
  nlohmann::json req = {
      {"method", leg.MethodID},
      {"amount", leg.Amount.Minor()},
      {"currency", leg.Currency},
      {"reversal", true},
      {"authorize_request_id", leg.RequestID},
  };
  if (!leg.ReaderRef.empty()) req["reader_id"] = leg.ReaderRef;
  if (!leg.TransactionRef.empty()) {
    nlohmann::json original = {
        {"transaction_ref", leg.TransactionRef},
        {"amount", leg.Amount.Minor()},
        {"tip_amount", leg.TipAmount.Minor()},
    };
    if (!leg.ReaderRef.empty()) original["reader_id"] = leg.ReaderRef;
    req["original_payments"] = nlohmann::json::array({std::move(original)});
  }
  return req;
}

// One open problem per leg, so that a person checking the back office's
// problems finds each payment still to be given back.
std::string reversalProblemKey(const pos::CapturedLeg& leg) {
  return fmt::format("tender.reversal_failed:{}", leg.RequestID.empty() ? leg.MethodID : leg.RequestID);
}

// What the attempt keeps of the leg to ask for it again: the fields the
// columns do not hold, the event id and why it was given back.
std::string legDetail(const pos::CapturedLeg& leg, std::string_view event_id, std::string_view label) {
  return nlohmann::json{{"request_id", leg.RequestID},        {"currency", leg.Currency},
                        {"transaction_ref", leg.TransactionRef}, {"tip_amount", leg.TipAmount.Minor()},
                        {"reader_id", leg.ReaderRef},           {"event_id", event_id},
                        {"label", label}}
      .dump();
}

struct storedLeg {
  pos::CapturedLeg leg;
  std::string event_id;
  std::string label;
};

std::optional<storedLeg> legOf(const payments::PaymentAttempt& a) {
  auto d = nlohmann::json::parse(a.Detail, nullptr, false);
  if (!d.is_object()) return std::nullopt;
  auto text = [&](const char* k) { return d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : ""; };
  const int64_t tip = d.contains("tip_amount") && d["tip_amount"].is_number_integer() ? d["tip_amount"].get<int64_t>() : 0;
  storedLeg s;
  s.leg = pos::CapturedLeg{a.Method,
                           text("currency"),
                           text("request_id"),
                           money::Money::FromMinor(a.AmountMinor),
                           text("transaction_ref"),
                           money::Money::FromMinor(tip),
                           text("reader_id")};
  s.event_id = text("event_id");
  s.label = text("label");
  return s;
}

// One leg to its plug-in under its attempt, a tap payment's refund held to
// this payment and amount at the broker.
RecordedStepResult reverseLeg(const Context& ctx, const PaymentEnv& env, const pos::CapturedLeg& leg,
                              const std::string& key, const std::string& event_id, std::string_view label) {
  nlohmann::json req = reversalRequest(leg);
  std::shared_ptr<void> bound;
  if (auto binding = tapRefundBinding(ctx, env, leg.MethodID, leg.TransactionRef, leg.Amount.Minor(), leg.Currency,
                                      event_id)) {
    bound = pos::BindDispatch(*binding);
  }
  RecordedStep step{.Kind = payments::kKindReversal,
                    .Key = key,
                    .EventID = event_id,
                    .Method = leg.MethodID,
                    .Action = "refund",
                    .AmountMinor = leg.Amount.Minor(),
                    .Currency = leg.Currency,
                    .Detail = legDetail(leg, event_id, label),
                    .MustComeBack = true};
  return DispatchRecordedStep(ctx, env, step, req);
}

std::string whyNotBack(const RecordedStepResult& rec) {
  if (rec.Out.Err) return rec.Out.Err->message();
  if (rec.Outcome == StepOutcome::kUnhandled) return "no payment plug-in took the reversal";
  return "the plug-in's answer does not say it was given back";
}

}  // namespace

std::string maskedTransactionRef(std::string_view ref) {
  if (ref.empty()) return "\"\"";
  if (ref.size() <= 4) return "…";
  return fmt::format("…{}", ref.substr(ref.size() - 4));
}

int reversePaymentLegs(const Context& ctx, const PaymentEnv& env, const std::vector<pos::CapturedLeg>& captured,
                       std::string_view label) {
  int failed = 0;
  for (const auto& leg : captured) {
    std::string key = leg.RequestID.empty() ? std::string() : std::string(kKeyPrefix) + leg.RequestID;
    if (key.empty()) {
      auto drawn = db::RandomHex(16);
      // No key, no record: the problem below is then all that is left of it.
      if (drawn) key = std::string(kKeyPrefix) + "leg-" + *drawn;
    }
    // The key is also the event id, so that a plug-in asked again knows the
    // question and does not give the money back twice.
    auto rec = reverseLeg(ctx, env, leg, key, key, label);
    if (rec.RecordErr) {
      // Sent with no attempt yet: kept, it is written (and listed where it
      // did not plainly go back) once the storage takes writes again;
      // otherwise the problem is all a person has.
      if (rec.Outcome == StepOutcome::kAnswered) {
        logging::L().WarnProblemf(reversalProblemKey(leg),
                                  "{}: reversal of \"{}\" {} {} (request {}) was given back, but the till could not "
                                  "record it: {}; {}",
                                  label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID, *rec.RecordErr,
                                  rec.Kept ? "it is recorded as given back once the storage takes writes again"
                                           : "the provider's records show the capture and its reversal");
        continue;
      }
      ++failed;
      logging::L().WarnProblemf(reversalProblemKey(leg),
                                "{}: reversal of \"{}\" {} {} (request {}, transaction {}) could not be recorded ({}) "
                                "and was not plainly given back: {}; {}",
                                label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID,
                                maskedTransactionRef(leg.TransactionRef), *rec.RecordErr, whyNotBack(rec),
                                rec.Kept ? "it waits under Payments needing attention: check the provider and give it "
                                           "back by hand if the capture stands"
                                         : "it is not under Payments needing attention: check the provider and give "
                                           "it back by hand if the capture stands");
      continue;
    }
    if (rec.Outcome == StepOutcome::kAnswered && rec.SettleErr) {
      // Given back, but its attempt still says pending: kept, it is marked
      // once the storage takes writes; otherwise a person sees it under
      // Payments needing attention and asks again under the same id.
      logging::L().WarnProblemf(reversalProblemKey(leg),
                                "{}: reversal of \"{}\" {} {} (request {}) was given back but could not be recorded: "
                                "{}; {}",
                                label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID, *rec.SettleErr,
                                rec.Kept ? "it is recorded as given back once the storage takes writes again"
                                         : "ask it again under Payments needing attention once the till can save");
      continue;
    }
    if (rec.Outcome == StepOutcome::kAnswered) continue;
    ++failed;
    logging::L().WarnProblemf(reversalProblemKey(leg),
                              "{}: reversal of \"{}\" {} {} (request {}, transaction {}) failed: {}; it waits under "
                              "Payments needing attention: check the provider and give it back by hand if the "
                              "capture stands",
                              label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID,
                              maskedTransactionRef(leg.TransactionRef), whyNotBack(rec));
  }
  return failed;
}

Result<RecordedStepResult> retryReversal(const Context& ctx, const PaymentEnv& env,
                                         const payments::PaymentAttempt& attempt) {
  if (attempt.Kind != payments::kKindReversal ||
      (attempt.State != payments::kAttemptPending && attempt.State != payments::kAttemptUnknown)) {
    return Fail(Errorf("payment attempt {} is not an open reversal", attempt.Key));
  }
  auto stored = legOf(attempt);
  if (!stored) return Fail(Errorf("payment attempt {}: its leg cannot be read", attempt.Key));
  auto rec = reverseLeg(ctx, env, stored->leg, attempt.Key, stored->event_id, stored->label);
  if (rec.Outcome == StepOutcome::kAnswered && rec.SettleErr) {
    // It went back, but the attempt still says open: it stays on the list
    // and its problem stays raised until a later ask is written down.
    logging::L().Warnf("{}: reversal of \"{}\" {} {} (request {}) given back when asked again but not recorded: {}",
                       stored->label, stored->leg.MethodID, stored->leg.Amount.Minor(), stored->leg.Currency,
                       stored->leg.RequestID, *rec.SettleErr);
  } else if (rec.Outcome == StepOutcome::kAnswered) {
    logging::L().Infof("{}: reversal of \"{}\" {} {} (request {}) given back when asked again", stored->label,
                       stored->leg.MethodID, stored->leg.Amount.Minor(), stored->leg.Currency,
                       stored->leg.RequestID);
    reversalSettled(attempt);
  } else {
    logging::L().Warnf("{}: reversal of \"{}\" {} {} (request {}) asked again, still not given back: {}",
                       stored->label, stored->leg.MethodID, stored->leg.Amount.Minor(), stored->leg.Currency,
                       stored->leg.RequestID, whyNotBack(rec));
  }
  return rec;
}

Status OweReversal(const Context& ctx, db::Querier& q, const payments::PaymentAttempt& charged,
                   std::string_view method) {
  const std::string key = std::string(kKeyPrefix) + charged.Key;
  // Legs carry the currency as sales write it; the store keeps it lower-case.
  std::string currency = charged.Currency;
  for (char& c : currency) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  pos::CapturedLeg leg{method.empty() ? charged.Method : std::string(method),
                       currency,
                       charged.Key,
                       money::Money::FromMinor(charged.AmountMinor),
                       charged.PIID,
                       money::Money::FromMinor(0),
                       ""};
  payments::PaymentAttempt a;
  a.Key = key;
  a.Provider = charged.Provider;
  a.AmountMinor = charged.AmountMinor;
  a.Currency = charged.Currency;
  a.Kind = std::string(payments::kKindReversal);
  a.Method = leg.MethodID;
  a.PluginID = charged.PluginID;
  a.Detail = legDetail(leg, key, "charged, no sale stored");
  payments::PaymentAttemptRepo repo;
  auto begun = repo.Begin(ctx, q, a);
  if (!begun) return Fail(Wrap(begun.error(), "owe card money back"));
  if (begun->State != payments::kAttemptPending) return Ok();
  if (auto st = repo.Mark(ctx, q, key, payments::kAttemptUnknown, {.Reason = "no_sale_stored"}); !st) {
    return Fail(Wrap(st.error(), "owe card money back"));
  }
  logging::L().WarnProblemf(reversalProblemKey(leg),
                            "card payment \"{}\" {} {} (request {}, transaction {}) was charged but no sale was "
                            "stored: it waits under Payments needing attention to be given back",
                            leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID,
                            maskedTransactionRef(leg.TransactionRef));
  return Ok();
}

void reversalSettled(const payments::PaymentAttempt& attempt) {
  auto stored = legOf(attempt);
  // How many problems it resolved does not matter: none raised is none to resolve.
  if (stored) (void)logging::ResolveProblems(reversalProblemKey(stored->leg));
}

void warnUnknownLegs(const std::vector<pos::UnknownLeg>& unknown, std::string_view label) {
  for (const auto& leg : unknown) {
    logging::L().Warnf(
        "{}: payment \"{}\" {} {} (request {}) of unknown outcome was not reversed; check it at the provider and "
        "refund it there if it was charged",
        label, leg.MethodID, leg.Amount.Minor(), leg.Currency, leg.RequestID);
  }
}

}  // namespace cv::pos
