// The reconcile sweep over a real database with a signer that answers per
// sale: which declared sales are asked about, which reported signatures are
// kept, and that a kept one ends the asking while the declaration stays.

#include "internal/pages/signing/fiscal_reconcile.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/fiscal/records_repo.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/pages_fixture_test.h"

namespace cv::pages::signing {
namespace {

// Answers "fiscal.sign.reconcile.ask" with the text scripted for the sale
// named in the payload (none: no plug-in answered), counting the asks.
class ReconcileSigner final : public FiscalSigner {
 public:
  // Scripts the answer for a sale; a later call for the same sale replaces it.
  void Reply(std::string sale, std::string body) {
    std::lock_guard lock(mu_);
    answers_[std::move(sale)] = std::move(body);
  }
  int Asked(const std::string& sale) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(sale);
    return it == asked_.end() ? 0 : it->second;
  }
  // Throws when the sale was never asked about, so call it only for a sale that Asked counts.
  nlohmann::json LastPayload(const std::string& sale) const {
    std::lock_guard lock(mu_);
    return payloads_.at(sale);
  }
  bool Subscribed(std::string_view event) const override { return event == "fiscal.sign.reconcile.ask"; }
  std::optional<std::string> KnownOffline(const Context&, std::string_view, bool) const override {
    return std::nullopt;
  }
  // Records the ask before looking for an answer, so a sale without a script is counted too.
  // Answer{} stands for no plug-in having answered. The payload is parsed with exceptions on: one
  // that is not JSON makes Ask throw.
  Result<Answer> Ask(const Context&, std::string_view, std::string_view payload) const override {
    auto doc = nlohmann::json::parse(payload);
    std::string sale = doc["sale_id"];
    std::lock_guard lock(mu_);
    ++asked_[sale];
    payloads_[sale] = doc;
    auto it = answers_.find(sale);
    if (it == answers_.end()) return Answer{};
    return Answer{.answered = true, .body = it->second};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;
  // Mutable because Ask is const in the signer's interface yet has to count.
  mutable std::map<std::string, int> asked_;
  mutable std::map<std::string, nlohmann::json> payloads_;
};

// An empty argument stays in the document as an empty text. An empty signature makes
// tseEvidenceFromAnswer find no evidence, and empty times are skipped by the window check.
std::string confirmed(std::string tx, std::string start_time, std::string log_time = "",
                      std::string signature = "MEQsig==") {
  return nlohmann::json{{"status", "confirmed"},
                        {"tx_id", tx},
                        {"tse",
                         {{"transaction_number", 77}, {"signature_counter", 9001}, {"serial_number", "TSE-SN-3"},
                          {"start_time", start_time}, {"log_time", log_time}, {"signature", signature},
                          {"signature_algorithm", "ecdsa-plain-SHA256"}}}}
      .dump();
}

// Each test gets a database, a pinned clock and a scripted signer. The signer is not on the sale
// services until a test puts it there.
class FiscalReconcileTest : public testing::PagesTest {
 protected:
  // A sale declared unsigned at failed_at with the given details.
  void Declare(const std::string& sale, const std::string& failed_at, std::string outcome = "backend",
               bool known_offline = false) {
    // The row has the shape that declareGap leaves: the same action and details, with failed_at
    // also as created_at. The id is built from the sale, so each declared sale has its own row.
    ASSERT_TRUE(fx_->db().Exec(
        ctx_,
        "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) "
        "VALUES (?, 'sale', ?, 'unsigned_fiscal_signing', ?, ?)",
        "decl-" + sale, sale,
        nlohmann::json{{"outcome", outcome}, {"known_offline", known_offline}, {"failed_at", failed_at},
                       {"reason", "timed out"}}
            .dump(),
        failed_at));
  }
  // A query that fails gives -1, which no expected count matches.
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }

  // With the clock at 12:30 on 3 March the 48-hour look-back starts at 12:30 on 1 March. The pin
  // also fixes reconciled_at, which is compared exactly.
  clock::ScopedPin pin_{ParseRFC3339("2026-03-03T12:30:00Z")->time};
  std::shared_ptr<ReconcileSigner> signer_ = std::make_shared<ReconcileSigner>();
};

TEST_F(FiscalReconcileTest, WhatIsAskedAndWhatIsKept) {
  sale_services_.Signer = signer_;
  const fiscal::FiscalRecordsRepo records;
  const std::string failed = "2026-03-03T12:00:00Z";
  struct Case {
    std::string sale;
    std::string kept_tx;  // the sale's kept start, "" for none
    std::string answer;   // "" for no answer
    std::string tier;     // kept with this tier, "" for nothing kept
    std::string declared_as = "backend";
    bool known_offline = false;
    std::string failed_at = "2026-03-03T12:00:00Z";
  };
  // The sales fail at 12:00:00 on 3 March, except s-too-old. s-window is 599 s late, s-window-edge
  // touches both ends at -600 and +600, and s-window-over is refused at 601 s. s-exact is kept
  // without any time, while s-other-tx is refused although its time fits: a kept transaction rules
  // the window out. The rows from s-offline on carry acceptable answers, so what keeps them out is
  // the candidate list alone.
  const std::vector<Case> cases = {
      {"s-exact", "tx-A", confirmed("tx-A", ""), "exact"},
      {"s-other-tx", "tx-A", confirmed("tx-B", failed), ""},
      {"s-window", "", confirmed("", "2026-03-03T12:09:59Z"), "window"},
      {"s-window-edge", "", confirmed("", "2026-03-03T11:50:00Z", "2026-03-03T12:10:00Z"), "window"},
      {"s-window-over", "", confirmed("", "2026-03-03T12:10:01Z"), ""},
      {"s-no-times", "", confirmed("", ""), ""},
      {"s-bad-time", "", confirmed("", "yesterday noon"), ""},
      {"s-no-signature", "tx-A", confirmed("tx-A", "", "", ""), ""},
      {"s-not-found", "", R"({"status":"not-found"})", ""},
      {"s-odd-status", "", R"({"status":"Confirmed"})", ""},
      {"s-not-json", "", "<html>", ""},
      {"s-silent", "", "", ""},
      {"s-offline", "", confirmed("", failed), "", "offline", true},
      {"s-known", "", confirmed("", failed), "", "backend", true},
      {"s-entry", "", confirmed("", failed), "", "entry"},
      {"s-too-old", "", confirmed("", "2026-03-01T11:00:00Z"), "", "backend", false, "2026-03-01T11:00:00Z"},
  };
  for (const auto& c : cases) {
    Declare(c.sale, c.failed_at, c.declared_as, c.known_offline);
    // Only these sales have a kept start, with revision 2, and so are checked by transaction; the
    // others fall to the window.
    if (!c.kept_tx.empty()) {
      ASSERT_TRUE(records.RecordFiscalSignStart(ctx_, fx_->db(), c.sale, c.kept_tx, 2));
    }
    if (!c.answer.empty()) signer_->Reply(c.sale, c.answer);
  }

  // Two passes tell the outcomes apart: a kept sale is asked about once, an unconfirmed candidate
  // twice, anything else not at all.
  fiscalSignReconcileTick(ctx_, deps_, sale_services_);
  fiscalSignReconcileTick(ctx_, deps_, sale_services_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sale);
    // Says again, from the case itself, what the candidate query lets through: declared for an
    // unanswered back end, not known offline, inside the look-back.
    const bool candidate = c.declared_as == "backend" && !c.known_offline && c.sale != "s-too-old";
    auto kept = records.GetFiscalTSEReconciledSignature(ctx_, fx_->db(), c.sale);
    ASSERT_TRUE(kept) << kept.error();
    const int64_t marked = Count("SELECT COUNT(*) FROM audit_log WHERE action = 'fiscal_signing_reconciled' AND "
                                 "entity_id = '" + c.sale + "'");
    if (!candidate) {
      EXPECT_EQ(signer_->Asked(c.sale), 0);
      continue;
    }
    if (c.tier.empty()) {
      EXPECT_FALSE(*kept);
      EXPECT_EQ(marked, 0);
      EXPECT_EQ(signer_->Asked(c.sale), 2) << "asked again on the next pass";
    } else {
      ASSERT_TRUE(*kept);
      EXPECT_EQ((*kept)->CheckTier, c.tier);
      // Empty for the window tier: what is stored is the kept transaction, not the one the signer
      // sent.
      EXPECT_EQ((*kept)->TxID, c.kept_tx);
      EXPECT_EQ((*kept)->Signature, "MEQsig==");
      EXPECT_EQ((*kept)->TransactionNumber, 77);
      EXPECT_EQ(marked, 1);
      EXPECT_EQ(signer_->Asked(c.sale), 1) << "a kept signature ends the asking";
    }
    if (!c.kept_tx.empty()) {
      EXPECT_EQ(signer_->LastPayload(c.sale)["started_tx_id"], c.kept_tx);
      EXPECT_EQ(signer_->LastPayload(c.sale)["started_tx_revision"], 2);
    }
    EXPECT_EQ(saleFiscalSigningGapKind(ctx_, fx_->db(), c.sale), "unsigned_fiscal_signing")
        << "the declaration stands";
  }
  auto mark = fx_->db()
                  .QueryRow(ctx_, "SELECT COALESCE(actor_id, '') || ' ' || data_json FROM audit_log WHERE action = "
                                  "'fiscal_signing_reconciled' AND entity_id = 's-exact'")
                  .Get<std::string>()
                  .value_or("");
  // The query joins actor and details with a space, so the JSON begins after the seven characters
  // of "system ".
  ASSERT_TRUE(mark.starts_with("system ")) << mark;
  auto data = nlohmann::json::parse(mark.substr(7));
  EXPECT_EQ(data["check_tier"], "exact");
  EXPECT_EQ(data["tx_id"], "tx-A");
  EXPECT_EQ(data["failed_at"], failed);
  EXPECT_EQ(data["reconciled_at"], "2026-03-03T12:30:00Z");
}

// The sale is a candidate and its scripted answer would match, so only the missing signer can be
// the reason that nothing is kept.
TEST_F(FiscalReconcileTest, NothingIsAskedWithoutASubscribedSigner) {
  Declare("s-1", "2026-03-03T12:00:00Z");
  signer_->Reply("s-1", confirmed("", "2026-03-03T12:00:00Z"));
  fiscalSignReconcileTick(ctx_, deps_, sale_services_);  // no signer at all
  EXPECT_EQ(signer_->Asked("s-1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_tse_reconciled_signatures"), 0);
}

// 60 candidates need two batches, 50 and then 10, before an empty one ends the pass. Exactly one
// ask each shows that paging by row id neither skips nor repeats a sale, even though all of them
// stay candidates.
TEST_F(FiscalReconcileTest, MoreCandidatesThanOneBatch) {
  sale_services_.Signer = signer_;
  for (int i = 0; i < 60; ++i) {
    std::string sale = fmt::format("s-{:02}", i);
    Declare(sale, fmt::format("2026-03-03T11:{:02}:00Z", i % 60));
    signer_->Reply(sale, R"({"status":"not-found"})");
  }
  fiscalSignReconcileTick(ctx_, deps_, sale_services_);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(signer_->Asked(fmt::format("s-{:02}", i)), 1) << i;
}

}  // namespace
}  // namespace cv::pages::signing
