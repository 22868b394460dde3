/*
 * Finds signatures that came too late for their sale and stores those that can be matched to it.
 * The background task runs fiscalSignReconcileTick, which pages through the candidate sales and
 * gives each to reconcileFiscalSignGap. That function sends the transaction kept from the sale's
 * start, reads the reply, lets fiscalSignReconcileCheck decide whether it belongs to the sale, and
 * stores the signature before the audit marker. No state is held in memory between passes: a sale
 * left unconfirmed is listed again until it falls out of the look-back.
 */
#include "internal/pages/signing/fiscal_reconcile.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fiscal/records_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/json_text.h"
#include "internal/tasks/group.h"

namespace cv::pages::signing {

namespace {

constexpr std::string_view kReconcileAsk = "fiscal.sign.reconcile.ask";
constexpr auto kFirstPass = std::chrono::seconds(60);
constexpr auto kPassPeriod = std::chrono::seconds(300);
constexpr auto kLookBack = std::chrono::hours(48);
// Shorter than the 300 s period. It is looked at between batches, so a batch begun within it runs
// on. At 50 sales each, kPassLimit is reached after 100 full batches.
constexpr auto kPassBudget = std::chrono::seconds(240);
constexpr auto kReconcileAskLimit = std::chrono::seconds(10);
constexpr auto kWindow = std::chrono::seconds(600);
constexpr int kBatch = 50;
constexpr int kPassLimit = 5000;

}  // namespace

reconcileCheck fiscalSignReconcileCheck(std::string_view kept_tx, std::string_view failed_at,
                                        std::string_view answer_tx, const std::optional<fiscalTSEEvidence>& e) {
  if (!e) return {};
  // A kept transaction settles the matter alone: a different or empty answer_tx is refused, with
  // no second chance through the times.
  if (!kept_tx.empty()) return {.tier = "exact", .accepted = answer_tx == kept_tx};
  auto failed = ParseRFC3339(failed_at);
  if (!failed) return {.tier = "window"};
  // Each non-empty time must parse and lie within the window, both ends included. For a sale that
  // failed at 12:00:00, a time of 12:10:00 is 600 s away and passes, while 12:10:01 refuses the
  // evidence even if the other time fits. any stays false when both times are empty, so evidence
  // without a time is refused.
  bool any = false;
  for (const std::string& t : {e->StartTime, e->LogTime}) {
    if (t.empty()) continue;
    auto at = ParseRFC3339(t);
    if (!at) return {.tier = "window"};
    auto gap = at->time - failed->time;
    if (gap > kWindow || gap < -kWindow) return {.tier = "window"};
    any = true;
  }
  return {.tier = "window", .accepted = any};
}

reconcileGapResult reconcileFiscalSignGap(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                          std::string_view sale_id, std::string_view failed_at) {
  fiscal::FiscalRecordsRepo records;
  nlohmann::ordered_json payload{{"sale_id", sale_id}};
  std::string kept_tx;
  auto start = records.GetFiscalSignStart(ctx, *deps.Db, sale_id);
  if (!start) return {.err = Wrap(start.error(), "read fiscal.sign.start capture")};
  if (*start) {
    kept_tx = (*start)->TxID;
    payload["started_tx_id"] = kept_tx;
    if ((*start)->TxRevision != 0) payload["started_tx_revision"] = (*start)->TxRevision;
  }

  auto [ask_ctx, cancel] = WithTimeout(ctx, kReconcileAskLimit);
  auto answer = sale.Signer->Ask(ask_ctx, kReconcileAsk, payload.dump());
  // Read before cancel(), which ends ask_ctx as well. When ctx itself is done the sweep is being
  // stopped, and that does not count as a timeout.
  const bool timed_out = ask_ctx.Done() && !ctx.Done();
  cancel();
  if (!answer) {
    if (timed_out) return {.end_pass = true, .err = Wrap(answer.error(), "reconcile dispatch failed (budget exceeded)")};
    logging::L().Infof("[FiscalSignReconcile] sale {}: dispatch failed ({}) — skipping, continuing this pass", sale_id,
                       answer.error());
    // An empty result tells the sweep to go on with the next sale. The refusals below return the
    // same, and the sale stays a candidate for the next pass.
    return {};
  }
  if (!answer->answered) return {};
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (!doc.is_object()) {
    logging::L().Infof("[FiscalSignReconcile] sale {}: signer answered with unparseable JSON — no confirmation",
                       sale_id);
    return {};
  }
  const std::string status = jsonText(doc, "status");
  if (status == "not-found") return {};
  if (status != "confirmed") {
    logging::L().Infof("[FiscalSignReconcile] sale {}: signer answered with unrecognised status \"{}\" — no "
                       "confirmation",
                       sale_id, status);
    return {};
  }
  auto found = tseEvidenceFromAnswer(answer->body);
  if (!found) {
    logging::L().Infof(
        "[FiscalSignReconcile] sale {}: signer answered \"confirmed\" with no usable signature — no confirmation",
        sale_id);
    return {};
  }
  const fiscalTSEEvidence& e = *found;
  const std::string answer_tx = jsonText(doc, "tx_id");
  reconcileCheck check = fiscalSignReconcileCheck(kept_tx, failed_at, answer_tx, e);
  if (!check.accepted) {
    if (!kept_tx.empty()) {
      logging::L().Infof("[FiscalSignReconcile] sale {}: signer's tx_id \"{}\" did not match the held identifier — "
                         "refused",
                         sale_id, answer_tx);
    } else {
      logging::L().Infof("[FiscalSignReconcile] sale {}: no held tx_id and the evidence's timestamp(s) did not fall "
                         "within the reconcile window of failed_at — refused (degraded tier)",
                         sale_id);
    }
    return {};
  }
  // The signature goes in first, so a failed write leaves no marker claiming one. TxID is the kept
  // transaction, not the signer's, and is therefore empty for the window tier.
  auto st = records.RecordFiscalTSEReconciledSignature(
      ctx, *deps.Db,
      {.SaleID = std::string(sale_id), .TxID = kept_tx, .CheckTier = check.tier,
       .TransactionNumber = e.TransactionNumber, .SignatureCounter = e.SignatureCounter,
       .SerialNumber = e.SerialNumber, .StartTime = e.StartTime, .LogTime = e.LogTime, .Signature = e.Signature,
       .SignatureAlgorithm = e.SignatureAlgorithm});
  if (!st) {
    logging::L().Errorf("[FiscalSignReconcile] persist reconciled evidence for sale {}: {}", sale_id, st.error());
    return {};
  }
  const std::string now = FormatRFC3339UTC(clock::Now());
  auto audited = audit::AuditRepo().InsertAudit(
      ctx, *deps.Db,
      {.ActorID = "system", .EntityType = "sale", .EntityID = sale_id, .Action = "fiscal_signing_reconciled",
       .CreatedAt = now},
      nlohmann::json{{"check_tier", check.tier}, {"tx_id", kept_tx}, {"failed_at", failed_at}, {"reconciled_at", now}});
  if (!audited) {
    logging::L().Errorf("[FiscalSignReconcile] fiscal_signing_reconciled audit marker for sale {}: {}", sale_id,
                        audited.error());
    return {};
  }
  logging::L().Infof("[FiscalSignReconcile] sale {}: signer confirmed an existing TSE signature (check tier {}); "
                     "the sale stays declared unsigned and its receipt keeps its notice",
                     sale_id, check.tier);
  return {};
}

void fiscalSignReconcileTick(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  try {
    if (!sale.Signer || !sale.Signer->Subscribed(kReconcileAsk)) return;
    const Time now = clock::Now();
    const std::string since = FormatRFC3339UTC(now - kLookBack);
    const auto budget_end = std::chrono::steady_clock::now() + kPassBudget;
    fiscal::FiscalRecordsRepo records;
    // Each batch asks for the rows after the last one handled, so sales that stay candidates do
    // not come back within the pass. The next pass starts from 0 again.
    int64_t last_row = 0;
    int handled = 0;
    while (!ctx.Done() && std::chrono::steady_clock::now() < budget_end && handled < kPassLimit) {
      auto batch = records.ListFiscalSignReconcileCandidates(ctx, *deps.Db, since, last_row, kBatch);
      if (!batch) {
        logging::L().Warnf("[FiscalSignReconcile] list candidates: {}", batch.error());
        return;
      }
      if (batch->empty()) return;
      for (const auto& c : *batch) {
        if (ctx.Done()) return;
        auto r = reconcileFiscalSignGap(ctx, deps, sale, c.SaleID, c.FailedAt);
        // Only a timed-out ask ends the pass, since a signer that does not answer would cost up to
        // 10 s for each further sale. After other errors the sale counts as handled.
        if (r.err && r.end_pass) {
          logging::L().Infof("[FiscalSignReconcile] sale {}: {} — ending this pass, next tick re-considers the rest",
                             c.SaleID, *r.err);
          return;
        }
        ++handled;
        last_row = c.RowID;
      }
    }
  } catch (const std::exception& e) {
    // Caught here so that a thrown error costs this pass only and the loop in
    // StartFiscalSignReconcileSweep goes on.
    logging::L().Errorf("[FiscalSignReconcile] recovered from panic (next tick re-considers): {}", e.what());
  }
}

void StartFiscalSignReconcileSweep(const Context& ctx, const Deps& deps, const SaleServices& sale, tasks::Group& wg) {
  wg.Go("pages.fiscalSignReconcile", [ctx, &deps, &sale] {
    // A false from SleepFor ends the task. The period is waited after each pass, so passes never
    // overlap, and a pass of 200 s puts the next start 500 s after its own.
    if (!ctx.SleepFor(kFirstPass)) return;
    do {
      fiscalSignReconcileTick(ctx, deps, sale);
    } while (ctx.SleepFor(kPassPeriod));
  });
}

}  // namespace cv::pages::signing
