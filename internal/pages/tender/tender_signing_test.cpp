// Fiscal signing at the tender, on the real server over a real database with
// a scripted signing plug-in: every way the signer can answer, what is stored
// (the sale, its evidence, its audit declaration), what the receipt shows, and
// that a refusal gives the card money back and stores nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/dbtest/log_capture.h"
#include "internal/fiscal/records_repo.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/signing/scripted_signer_test.h"
#include "internal/pages/zbar_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"
#include "tests/support/eventually.h"

namespace cv::pages::tender {
namespace {

using testing::POSAPITest;

using payments::testing::InstallPaymentPlugin;
using payments::testing::ScriptedBus;
using testing::ScriptedSigner;

// Runs sales through the tender route, or calls the signing functions directly, and then reads the
// answer, the database rows and the calls that the scripted bus and signer recorded. A test puts
// its signer into sale_services_.Signer before it tenders, since the tender takes the signer from
// there. The path through a sale is scan, tender, then checks on the sales, the fiscal tables and
// the audit log. Work that the start hands to AsyncWork has to be waited for before its traces are
// read. The pricing, payload and limit tests near the end use no server or database.
constexpr std::string_view kQR = "V0;till-7;Kassenbeleg-V1;Beleg^12.00_0.00_0.00_0.00_0.00^12.00:Bar;41;907";

// The bus is shared between the services, which send calls to it, and the test, which scripts its
// answers and counts its calls. The signer is not part of the fixture: a test that sets none runs
// with what the base class left there.
class TenderSigningTest : public POSAPITest {
 protected:
  // The base set-up and the shop come first because the lines after them use the fixture's
  // database and services. By default a card authorisation succeeds with reference txn-1 and a
  // refund is accepted, so a card leg gets as far as the signer and a refund shows up in the
  // recorded calls.
  void SetUp() override {
    POSAPITest::SetUp();
    TenderShop();
    sale_services_.PaymentBus = bus_;
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-1"})"});
    bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  }
  // Posts as the cashier and sends no "Accept: application/json", so the body that comes back is
  // the sale screen's markup. That is why the tests search it for receipt texts and do not parse
  // it.
  http::testing::CurlResult Tender(const std::string& json) {
    return client_.Do("POST", URL("/api/pos/tender"), json,
                      {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
  }
  // A query that fails gives -1, so a wrong table name or a broken statement cannot pass for a
  // count of 0 in the tests that expect no rows.
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // The fiscal audit rows: action and details.
  std::vector<std::pair<std::string, nlohmann::json>> FiscalAudit() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    // COALESCE turns a row without details into an empty object, which the parse below accepts.
    // The patterns leave out "unsigned_override", and the order by rowid lets a test take audit[0]
    // and audit[1] as first and second written.
    auto rows = fx_->db().Query(ctx_,
                                "SELECT action, COALESCE(data_json, '{}') FROM audit_log WHERE entity_type = 'sale' "
                                "AND (action LIKE 'unsigned_fiscal%' OR action LIKE 'fiscal_%') ORDER BY rowid");
    while (rows && rows->Next()) {
      std::string action, data;
      EXPECT_TRUE(rows->Scan(action, data));
      out.emplace_back(action, nlohmann::json::parse(data));
    }
    return out;
  }
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
};

// Each case sells one coffee at 12.00 on the same database with a signer of its own. The checks
// split on whether the sale is stored: a refusal must leave no trace but the refund, while a
// stored sale is checked for its id, its declaration and its two kinds of evidence.
TEST_F(TenderSigningTest, EveryAnswerOfTheSigner) {
  const std::string approved = nlohmann::json{
      {"status", "approved"},
      {"tse",
       {{"transaction_number", 41}, {"signature_counter", 907}, {"serial_number", "TSE-SN-1"},
        {"start_time", "2026-03-01T09:15:00Z"}, {"log_time", "2026-03-01T09:15:02Z"},
        {"signature", "MEUCIQDsig=="}, {"signature_algorithm", "ecdsa-plain-SHA256"}}},
      {"receipt", {{"qr_payload", kQR}, {"lines", {"Kasse 7", "Prüfwert 1A2B"}}}}}.dump();
  // Differs from the approved answer in one thing, eleven receipt lines where ten are allowed. The
  // receipt part is then dropped whole, QR code included, while the signature in the same answer
  // is still stored.
  nlohmann::json eleven = nlohmann::json::parse(approved);
  eleven["receipt"]["lines"] = std::vector<std::string>(11, "x");

  // The defaults describe a sale that is stored with nothing fiscal kept and nothing declared, so
  // a short case such as "not this terminal" states just that. A case that expects more has to
  // name it.
  struct Case {
    std::string name;
    bool signer = true;
    std::optional<ScriptedSigner::Script> ask;  // none: nobody subscribes
    std::string offline;                        // known-offline reason
    std::string payments;  // empty: one card leg for the whole sale
    bool stored = true;
    std::string action;   // the declaration, empty for none
    std::string outcome;  // its "outcome"
    // Compared as the start of the stored reason, because the text after it may vary: the case
    // that runs out of time fixes "signing dispatch failed: " and leaves the rest open.
    std::string reason_prefix;
    bool tse = false, evidence = false;
    std::vector<std::string> receipt;  // texts the answer shows
  };
  // The outcomes fall into groups. "offline" means the signer was not contacted, "backend" that it
  // could not be reached or did not answer in time, and "entry" that its answer was unusable or
  // the ask itself failed. All three store the sale with a declaration. Statuses are matched by
  // exact case, so "Approved" is unknown. The two "cannot-sign" cases are the ones in this table
  // that stop the sale.
  const std::vector<Case> cases = {
      {"no signer at all", false},
      {"a signer that does not subscribe to the ask", true, std::nullopt},
      {"approved with signature and receipt evidence", true, ScriptedSigner::Script{.answer = approved}, "", {}, true,
       "", "", "", true, true,
       {"TSE serial: TSE-SN-1", "TSE transaction: 41", "TSE signature counter: 907", "TSE signature: MEUCIQDsig==",
        "Kasse 7", "Prüfwert 1A2B", R"(data-testid="receipt-fiscal-qr")"}},
      {"approved, the receipt over ten lines is dropped but the signature kept", true,
       ScriptedSigner::Script{.answer = eleven.dump()}, "", {}, true, "", "", "", true, false,
       {"TSE serial: TSE-SN-1"}},
      {"approved without a signature keeps nothing", true,
       ScriptedSigner::Script{.answer = R"({"status":"approved","tse":{"signature":"","serial_number":"X"}})"}},
      {"not this terminal", true, ScriptedSigner::Script{.answer = R"({"status":"not-this-terminal"})"}},
      {"no plug-in answered", true, ScriptedSigner::Script{}},
      {"known offline: not asked, declared", true, ScriptedSigner::Script{.answer = approved},
       "known-offline: dispatch skipped without contacting the signing plugin", {}, true, "unsigned_fiscal_signing",
       "offline", "known-offline", false, false, {"Not fiscally signed: the signing service was unavailable"}},
      {"the plug-in says its back end is unreachable", true,
       ScriptedSigner::Script{.answer = R"({"status":"unreachable"})"}, "", {}, true, "unsigned_fiscal_signing",
       "backend", "signing backend declared unreachable", false, false,
       {"Not fiscally signed: the signing service was unavailable"}},
      {"the ask runs out of its 3 s", true, ScriptedSigner::Script{.hang = true}, "", {}, true,
       "unsigned_fiscal_signing", "backend", "signing dispatch failed: ", false, false, {}},
      {"an answer that is not JSON", true, ScriptedSigner::Script{.answer = "<html>"}, "", {}, true,
       "unsigned_fiscal_signing", "entry", "signing plugin answered with unparseable JSON"},
      {"a status in other case", true, ScriptedSigner::Script{.answer = R"({"status":"Approved"})"}, "", {}, true,
       "unsigned_fiscal_signing", "entry", "signing plugin answered with unknown status \"Approved\""},
      {"the ask fails", true, ScriptedSigner::Script{.fail = "trap in guest"}, "", {}, true, "unsigned_fiscal_signing",
       "entry", "signing dispatch failed: trap in guest"},
      {"cannot sign: refused, card given back", true, ScriptedSigner::Script{.answer = R"({"status":"cannot-sign"})"},
       "", {}, false, "", "", "", false, false,
       {"The fiscal signer cannot sign this sale"}},
      {"cannot sign a cash sale: refused", true, ScriptedSigner::Script{.answer = R"({"status":"cannot-sign"})"}, "",
       "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FiscalAudit reads the whole log, so rows left by the case before would be counted as this
    // one's.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    auto signer = std::make_shared<ScriptedSigner>();
    // With no script set for the event nobody is subscribed to it, which is how a case plays a
    // signer that is present but does not take part in the ask.
    if (c.ask) signer->On("fiscal.sign.ask", *c.ask);
    if (!c.offline.empty()) signer->Offline(c.offline);
    sale_services_.Signer = c.signer ? signer : nullptr;
    const int64_t sales_before = Count("SELECT COUNT(*) FROM sales");
    // This is the length of the whole call list, not a number of refunds. It serves as the index
    // from which the loop after the tender looks for refund events, so calls of earlier cases are
    // left out.
    const size_t refunds_before = bus_->Calls().size();
    size_t refunds = 0;

    ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
    // The default card leg of 1200 is the price of the one coffee. The case that passes "{}" names
    // no leg at all, which the till takes as cash for the amount due, so there is no card money to
    // give back.
    const std::string body = c.payments.empty() ? R"({"payments":[{"method":"card","amount":1200}]})" : c.payments;
    auto res = Tender(body);
    // A refused sale answers 200 here as well, because the sale screen shows the refusal in its
    // own markup. The status proves nothing about storing, so the sales are counted below.
    ASSERT_EQ(res.status, 200) << res.body;
    for (const auto& text : c.receipt) EXPECT_NE(res.body.find(text), std::string::npos) << text << "\n" << res.body;
    for (size_t i = refunds_before; i < bus_->Calls().size(); ++i) refunds += bus_->Calls()[i].event == "payment.card.refund";

    if (!c.stored) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before);
      // The expected number comes from the body: one refund when it names a card, none for the
      // cash sale.
      EXPECT_EQ(refunds, body.find("card") != std::string::npos ? 1u : 0u) << "every capture is given back";
      EXPECT_EQ(deps_.Engine->Lines().size(), 1u) << "the basket stays for another try";
      EXPECT_TRUE(FiscalAudit().empty()) << "a refused sale declares nothing";
      // The refusal kept the basket, so it is cleared by hand. Otherwise the next scan would add
      // to it and a leg of 1200 would no longer match what is due.
      deps_.Engine->ResetBecause(std::string(pos::kAbandonCleared));
      continue;
    }
    ASSERT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before + 1);
    EXPECT_EQ(refunds, 0u);
    // The sale just stored is the one with the highest rowid; its id links the signer's payload
    // with the evidence rows checked below.
    const std::string sale_id =
        fx_->db().QueryRow(ctx_, "SELECT id FROM sales ORDER BY rowid DESC LIMIT 1").Get<std::string>().value_or("");
    auto asks = signer->Calls("fiscal.sign.ask");
    // An ask is expected when there is a signer, it subscribes and it is not known to be offline.
    // A missing condition means zero recorded asks, even though the known-offline case has an
    // approving script ready.
    const bool asked = c.signer && c.ask && c.offline.empty();
    ASSERT_EQ(asks.size(), asked ? 1u : 0u);
    if (asked) {
      // The ask comes before the sale is stored, so the id has to be fixed by then and reused for
      // the row. If storing made a new one, the signature would belong to a sale that does not
      // exist.
      EXPECT_EQ(nlohmann::json::parse(asks[0].payload)["sale_id"], sale_id) << "the signed id is the stored sale's";
    }
    auto audit = FiscalAudit();
    if (c.action.empty()) {
      EXPECT_TRUE(audit.empty()) << audit.front().first;
    } else {
      ASSERT_EQ(audit.size(), 1u);
      EXPECT_EQ(audit[0].first, c.action);
      EXPECT_EQ(audit[0].second["outcome"], c.outcome);
      // True for the outcome "offline" and false for "backend" and "entry", where the signer was
      // really contacted.
      EXPECT_EQ(audit[0].second["known_offline"], c.outcome == "offline");
      EXPECT_EQ(audit[0].second["reason"].get<std::string>().rfind(c.reason_prefix, 0), 0u) << audit[0].second;
      EXPECT_TRUE(audit[0].second.contains("failed_at"));
    }
    // Signature and receipt evidence are counted separately because an answer can leave one
    // without the other, as the eleven-line case does.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_tse_signatures WHERE sale_id = '" + sale_id + "'"), c.tse ? 1 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_receipt_evidence WHERE sale_id = '" + sale_id + "'"),
              c.evidence ? 1 : 0);
    // The markup of both kinds of evidence and of the unsigned note is searched by the shared
    // beginning of its names, so a sale with no evidence must show none of them.
    if (!c.tse && !c.evidence) {
      EXPECT_EQ(res.body.find("receipt-fiscal"), std::string::npos) << res.body;
    }
  }
}

// The QR code on the on-screen receipt is the signer's payload, read back by
// a real scanner from the PNG the browser shows.
TEST_F(TenderSigningTest, ScreenQRScansToTheSignersPayload) {
  // This answer approves and carries a QR payload but no signature, so the code on the screen has
  // to come from the receipt part alone.
  auto signer = std::make_shared<ScriptedSigner>();
  signer->On("fiscal.sign.ask", {.answer = nlohmann::json{{"status", "approved"},
                                                          {"receipt", {{"qr_payload", kQR}}}}
                                              .dump()});
  sale_services_.Signer = signer;
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  auto res = Tender("{}");
  ASSERT_EQ(res.status, 200) << res.body;
  std::smatch m;
  // The group captures what stands between the data prefix and the closing quote, which is the
  // image in base64 as the template escaped it.
  ASSERT_TRUE(std::regex_search(res.body, m, std::regex(R"re(class="receipt-fiscal-qr" src="data:image/png;base64,([^"]+)")re")))
      << res.body;
  // The attribute as the browser reads it: the template writes "+" and "="
  // as character references.
  std::string b64 = m[1].str();
  // Both the decimal and the hexadecimal reference of each character are undone, so the test does
  // not depend on which form the template writes. The inner loop searches from the start after
  // each replacement and ends because "+" and "=" contain no reference themselves.
  for (auto [ref, ch] : {std::pair{"&#43;", "+"}, {"&#61;", "="}, {"&#x2b;", "+"}, {"&#x3d;", "="}}) {
    for (size_t at; (at = b64.find(ref)) != std::string::npos;) b64.replace(at, std::string_view(ref).size(), ch);
  }
  auto png = Base64Decode(b64);
  ASSERT_TRUE(png) << b64;
  auto text = testing::ScanQRBytes(*png, "png");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kQR);
}

// The start announces the sale before any card is charged and keeps the
// transaction the signer opened; the ask echoes it and the stored sale keeps
// the same id throughout.
TEST_F(TenderSigningTest, StartIsKeptAndEchoedByTheAsk) {
  auto signer = std::make_shared<ScriptedSigner>();
  // The start is answered with a transaction id and a revision. Both have to survive until the
  // ask, which is a separate call and reads them back for the same sale.
  signer->On("fiscal.sign.start", {.answer = R"({"status":"acknowledged","tx_id":"tx-77","tx_revision":2})"});
  signer->On("fiscal.sign.ask", {.answer = R"({"status":"approved"})"});
  sale_services_.Signer = signer;

  pos::SaleInput in{.Currency = "GBP"};
  // The input is passed by reference and comes back with its SaleID filled in. The ask below must
  // be given this same input, since the id is what ties it to the start.
  signing::dispatchFiscalSignStart(ctx_, deps_, sale_services_, in);
  ASSERT_FALSE(in.SaleID.empty()) << "a subscribed signer gives the sale its id at the start";
  // The start is sent in the background. Without this wait the call might not be recorded yet when
  // at(0) reads it, and the ask could run before the transaction is kept.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  auto start = nlohmann::json::parse(signer->Calls("fiscal.sign.start").at(0).payload);
  EXPECT_EQ(start["sale_id"], in.SaleID);
  EXPECT_EQ(start["sale_type"], "sale");

  const std::string id = in.SaleID;
  auto result = signing::dispatchFiscalSignAsk(ctx_, deps_, sale_services_, in);
  EXPECT_EQ(result.Outcome, signing::fiscalSignOutcome::kApproved);
  // The ask gives an id to a sale that has none, but must leave one from the start alone; a new id
  // would part the ask from the transaction the signer opened.
  EXPECT_EQ(in.SaleID, id);
  auto ask = nlohmann::json::parse(signer->Calls("fiscal.sign.ask").at(0).payload);
  EXPECT_EQ(ask["started_tx_id"], "tx-77");
  EXPECT_EQ(ask["started_tx_revision"], 2);

  // Answers the start may not keep: a status other than acknowledged, an id
  // too long, a negative revision.
  const std::vector<std::string> unkept = {
      R"({"status":"ok","tx_id":"tx-1"})",
      R"({"status":"acknowledged","tx_id":")" + std::string(257, 't') + R"("})",
      R"({"status":"acknowledged","tx_id":"tx-2","tx_revision":-1})"};
  for (const auto& answer : unkept) {
    SCOPED_TRACE(answer);
    // Scripting the event again replaces the earlier answer. Each round uses a fresh SaleInput and
    // so a sale id of its own, which keeps the row stored for tx-77 out of the count.
    signer->On("fiscal.sign.start", {.answer = answer});
    pos::SaleInput other{.Currency = "GBP"};
    signing::dispatchFiscalSignStart(ctx_, deps_, sale_services_, other);
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_sign_starts WHERE sale_id = '" + other.SaleID + "'"), 0);
  }
}

// A signature that cannot be stored leaves the sale standing and says so in
// the audit trail.
TEST_F(TenderSigningTest, EvidenceThatCannotBeStoredIsAudited) {
  // With the table gone the insert is bound to fail, which reaches the failure path without a
  // special hook. The function is called directly, so no sale has to be tendered for it.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE fiscal_tse_signatures"));
  signing::recordFiscalTSEEvidence(ctx_, deps_, "sale-9", cashier_, signing::fiscalTSEEvidence{.Signature = "sig"});
  auto audit = FiscalAudit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "fiscal_evidence_persist_failed");
  EXPECT_NE(audit[0].second["reason"].get<std::string>().find("insert fiscal_tse_signatures"), std::string::npos);
  // A failed signature is recorded without an "evidence" member, while failed receipt evidence
  // further down is marked "receipt"; that member is what tells the two apart.
  EXPECT_FALSE(audit[0].second.contains("evidence"));

  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE fiscal_receipt_evidence"));
  signing::recordFiscalReceiptEvidence(ctx_, deps_, "sale-9", cashier_, signing::fiscalReceiptEvidence{.QRPayload = "q"});
  audit = FiscalAudit();
  // The log is not cleared between the two failures, so the second row joins the first and is
  // found at index 1.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].second["evidence"], "receipt");
}

// After the sale is stored: a resumed order's tracking token moves to the
// sale, and selling beyond stock is told in the log (only on a till that
// keeps its own stock, not one that follows a main till).
TEST_F(TenderSigningTest, AfterTheSale) {
  // Created before the first tender, so the warnings of both tenders are caught.
  dbtest::LogCapture log;
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  // The token is added by taking a snapshot of the scanned basket, setting it there and restoring
  // that snapshot as a held order. The tender then sees a resumed order and not a fresh basket.
  auto snap = deps_.Engine->Snapshot();
  snap.TrackingToken = "trk-order-1";
  deps_.Engine->RestoreHeld("held-1", "Window table", "2026-03-01T09:00:00Z", false, false, snap);
  auto res = Tender("{}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COALESCE(tracking_token, '') FROM sales").Get<std::string>().value_or(""),
            "trk-order-1");
  auto warned = log.Matching("below zero");
  ASSERT_EQ(warned.size(), 1u) << "one line sold beyond stock";
  EXPECT_NE(warned[0].find("item-cof"), std::string::npos) << warned[0];

  // A second order holding the same token cannot take it from the first sale;
  // the sale still stands and the failure is logged.
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  snap = deps_.Engine->Snapshot();
  snap.TrackingToken = "trk-order-1";
  deps_.Engine->RestoreHeld("held-2", "Bar", "2026-03-01T09:05:00Z", false, false, snap);
  ASSERT_EQ(Tender("{}").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 2);
  // The count covers both tenders, so one match also shows that the first adoption logged no
  // failure.
  EXPECT_EQ(log.Matching("could not adopt its order's tracking token").size(), 1u);
}

// A Turkish sale paid through the fiscal device: the device is told the
// sale, its receipt is stored and, being the first, confirms the device.
TEST_F(TenderSigningTest, ATurkishSaleThroughTheDeviceStoresItsReceipt) {
  // The confirmation is written as a setting, so the services get a store over the test's own
  // database and the flag can be read back at the end.
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  deps_.UpdateState([](RuntimeState& s) { s.Country = "TR"; });
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "okc-dev", "okc", "payment.okc.requested"));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, "
                             "package_url, sha256, min_pos_version, api_version, published_at) VALUES "
                             "('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', 'main.wasm', "
                             "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')"));
  // The market's tax plug-in has to be installed and active for the device to be confirmed; the
  // next test shows that a switched-off one marks nothing. The payment plug-in installed above is
  // a different one and just answers for the method.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active) VALUES "
                             "('com.corvane.tax-tr', 'Tax TR', '1.0.0', 'main.wasm', 'wasm', 1)"));
  // The receipt number arrives with a zero-width space before it and a blank after it, and is
  // stored as "0042". So the edges are cleaned, but the value stays text and keeps its leading
  // zeros.
  bus_->Subscribe("payment.okc.authorize",
                  {.answer = R"({"fiscal_device":{"maker":"Kestrel","serial":"KX-1","receipt_no":"\u200b0042 ","z_no":3}})"});
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  auto res = Tender(R"({"payments":[{"method":"okc","amount":1200}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string sent;
  for (const auto& c : bus_->Calls()) {
    if (c.event == "payment.okc.authorize") sent = c.payload;
  }
  auto payload = nlohmann::json::parse(sent);
  EXPECT_EQ(payload["total"], 1200);
  ASSERT_EQ(payload["lines"].size(), 1u);
  EXPECT_EQ(payload["lines"][0]["unit_price"], 1200);
  // The result is checked twice: once for a query that worked and once for a row that was found.
  auto stored = fiscal::FiscalRecordsRepo().LatestFiscalDeviceReceipt(ctx_, fx_->db());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ReceiptNo, "0042");
  EXPECT_EQ((*stored)->Serial, "KX-1");
  EXPECT_EQ((*stored)->ZNo, 3);
  EXPECT_EQ(deps_.Settings->Get(ctx_, "fiscal.signing_device_configured.tr").value().value_or(""), "true");
}

// The fiscal payment device is confirmed by the first receipt it gives in the
// Turkish market, once; elsewhere, or without its plug-in, nothing is marked.
TEST_F(TenderSigningTest, TheFirstDeviceReceiptConfirmsTheDevice) {
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  const fiscal::DeviceEvidence evidence{.Kind = "okc", .Maker = "Kestrel", .Serial = "OKC-7", .ReceiptNo = "R-1"};
  struct Case {
    std::string name;
    std::string country;
    bool plugin_active;
    std::string stored;  // the flag before, "" for none
    std::string want;    // the flag after, "" for none
    bool audited;
  };
  // The cases pin how country and flag are read. " tr " counts as Turkey despite blanks and lower
  // case. A stored " ON " already means confirmed and is left exactly as written, blanks included,
  // whereas "no" is overwritten with "true".
  const std::vector<Case> cases = {
      {"Turkey with its plug-in: confirmed", " tr ", true, "", "true", true},
      {"a flag that reads false is set", "TR", true, "no", "true", true},
      {"already confirmed: left alone", "TR", true, " ON ", " ON ", false},
      {"the plug-in switched off", "TR", false, "", "", false},
      {"another country", "DE", true, "", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flag and plug-in row are removed so that each case starts unconfirmed and sets up its own
    // state. The catalogue row may stay, which is why it is inserted with OR IGNORE.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key LIKE 'fiscal.signing_device_configured.%'"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugins WHERE id = 'com.corvane.tax-tr'"));
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, "
                               "package_url, sha256, min_pos_version, api_version, published_at) VALUES "
                               "('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', 'main.wasm', "
                               "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')"));
    auto added = fx_->db().Exec(ctx_,
                                "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active) VALUES "
                                "('com.corvane.tax-tr', 'Tax TR', '1.0.0', 'main.wasm', 'wasm', ?)",
                                c.plugin_active ? 1 : 0);
    ASSERT_TRUE(added) << added.error();
    // The key uses the country trimmed and in lower case: " tr " gives the ending ".tr". The
    // country itself is handed to the till untouched, so the code under test has to do the same
    // clean-up.
    const std::string key = "fiscal.signing_device_configured." + ToLowerASCII(TrimSpace(c.country));
    if (!c.stored.empty()) {
      ASSERT_TRUE(deps_.Settings->Set(ctx_, key, c.stored));
    }
    deps_.UpdateState([&](RuntimeState& s) { s.Country = c.country; });
    const std::string sale = "sale-okc-" + std::to_string(n++);
    signing::recordFiscalDeviceEvidence(ctx_, deps_, sale, cashier_, evidence);
    // The receipt is stored in every case, also where no device is confirmed: keeping the evidence
    // does not depend on the country or the plug-in.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_device_receipts WHERE sale_id = '" + sale + "'"), 1);
    auto flag = deps_.Settings->Get(ctx_, key);
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->value_or(""), c.want);
    auto rows = fx_->db().Query(ctx_,
                                "SELECT COALESCE(data_json, '') FROM audit_log WHERE action = 'fiscal_device_confirmed' "
                                "AND entity_type = 'fiscal_device' AND entity_id = ?",
                                sale);
    std::vector<std::string> audits;
    while (rows && rows->Next()) {
      std::string data;
      ASSERT_TRUE(rows->Scan(data));
      audits.push_back(data);
    }
    ASSERT_EQ(audits.size(), c.audited ? 1u : 0u);
    if (c.audited) {
      // Comparing parsed objects ignores the order of the members, but an extra or missing one
      // fails the test.
      EXPECT_EQ(nlohmann::json::parse(audits[0]),
                nlohmann::json::parse(
                    R"({"maker":"Kestrel","serial":"OKC-7","receipt_no":"R-1","source":"first_receipt"})"));
    }
  }
}

// Checks pricing and payload together: PriceSale works out the totals and buildFiscalSignPayload
// turns them into what the signer reads. Neither needs the server, so each case is an input with
// its expected numbers.
TEST(FiscalSignPayload, AmountsTheSignerIsAsked) {
  using money::Money;
  // Prices are in minor units and rates in basis points, so line(2, 199, 1900) is two pieces at
  // 1.99 with 19 % tax.
  auto line = [](double qty, int64_t price, int64_t rate) {
    return pos::SaleLineInput{.ItemID = "i", .Qty = qty, .UnitPrice = Money::FromMinor(price),
                              .TaxRateBasisPoints = rate, .LocationID = "loc"};
  };
  struct Case {
    std::string name;
    pos::SaleInput in;
    std::string vat;  // "vat_breakdown" as JSON
    int64_t total;
  };
  // On top: 2 x 199 = 398, 19 % of it is 75.62, so tax 76 and total 474. Included: 398 x 19/119 =
  // 63.5, so tax 64 and total 398; "net" then still holds the tax. A multi-purpose voucher adds
  // 2000 to the total and no band. A discount of 900 on goods of 500 stops at 0 and does not touch
  // the voucher. With tax on top, 1000 less 100 gives net 900, but the tax stays 190, so 1090 is
  // due.
  std::vector<Case> cases = {
      {"2 x 1.99 at 19 % before tax", {.Currency = "EUR", .Lines = {line(2, 199, 1900)}},
       R"([{"rate_bp":1900,"net":398,"tax":76}])", 474},
      {"the same with tax included", {.Currency = "EUR", .TaxInclusive = true, .Lines = {line(2, 199, 1900)}},
       R"([{"rate_bp":1900,"net":398,"tax":64}])", 398},
      {"rates in ascending order",
       {.Currency = "EUR", .TaxInclusive = true, .Lines = {line(1, 1190, 1900), line(1, 107, 700)}},
       R"([{"rate_bp":700,"net":107,"tax":7},{"rate_bp":1900,"net":1190,"tax":190}])", 1297},
      {"a multi-purpose voucher adds to the total only",
       {.Currency = "EUR", .TaxInclusive = true, .Lines = {line(1, 500, 1900)},
        .VoucherIssues = {{.Amount = Money::FromMinor(2000)}}},
       R"([{"rate_bp":1900,"net":500,"tax":80}])", 2500},
      {"a discount above the goods leaves the voucher alone and the goods at nothing",
       {.Currency = "EUR", .TaxInclusive = true, .Discount = Money::FromMinor(900), .Lines = {line(1, 500, 1900)},
        .VoucherIssues = {{.Amount = Money::FromMinor(2000)}}},
       R"([{"rate_bp":1900,"net":0,"tax":0}])", 2000},
      // 3.10 less 0.20 is 2.90 with 0.48 of tax inside (290 x 20/120 = 48.3),
      // as the stored sale and its receipt carry it.
      {"a sale discount comes off the band the signer is asked to sign",
       {.Currency = "GBP", .TaxInclusive = true, .Discount = Money::FromMinor(20), .Lines = {line(1, 310, 2000)}},
       R"([{"rate_bp":2000,"net":290,"tax":48}])", 290},
      // Tax on top stays as charged; the discount lowers what is paid.
      {"with tax on top a sale discount leaves the tax as charged",
       {.Currency = "EUR", .Discount = Money::FromMinor(100), .Lines = {line(1, 1000, 1900)}},
       R"([{"rate_bp":1900,"net":900,"tax":190}])", 1090},
      {"a single-purpose voucher is taxed when sold",
       {.Currency = "EUR", .TaxInclusive = true,
        .VoucherIssues = {{.Amount = Money::FromMinor(1190), .Purpose = "single_purpose", .VATRateBasisPoints = 1900}}},
       R"([{"rate_bp":1900,"net":1190,"tax":190}])", 1190},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto priced = pos::PriceSale(c.in);
    ASSERT_TRUE(priced) << priced.error();
    auto p = nlohmann::json::parse(signing::buildFiscalSignPayload(c.in, *priced, Time{}));
    // Array order counts in this comparison, so it also proves that the bands come in ascending
    // order of rate, whatever order the lines had.
    EXPECT_EQ(p["vat_breakdown"], nlohmann::json::parse(c.vat));
    EXPECT_EQ(p["total"], c.total);
    EXPECT_EQ(p["sale_type"], "sale");
  }

  // Legs: the amount less change, the tip always, its recipient only with a tip.
  pos::SaleInput two{.Currency = "EUR",
                     .Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(2000), .ChangeGiven = Money::FromMinor(50)},
                                  {.MethodID = "card", .Amount = Money::FromMinor(500), .TipAmount = Money::FromMinor(100)}}};
  // Empty totals are enough here because the legs are taken from the input. Cash of 2000 with 50
  // change is sent as 1950, while the card's tip of 100 is listed beside its 500 and not taken
  // off.
  auto p = nlohmann::json::parse(signing::buildFiscalSignPayload(two, pos::SaleTotals{}, Time{}));
  EXPECT_EQ(p["payments"], nlohmann::json::parse(R"([{"method":"cash","amount":1950,"tip_amount":0},
      {"method":"card","amount":500,"tip_amount":100,"tip_recipient":"employee"}])"));
  // A sale without a discount or vouchers leaves these members out altogether instead of sending
  // zeros or empty lists.
  EXPECT_FALSE(p.contains("sale_discount"));
  EXPECT_FALSE(p.contains("voucher_issues"));
}

TEST(FiscalReceiptEvidence, Limits) {
  // Each letter takes two bytes in UTF-8, so 200 of them make 400 bytes. The string passes only if
  // the line limit counts characters and not bytes.
  const std::string arabic200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ب";
    return s;
  }();
  struct Case {
    std::string name;
    signing::fiscalReceiptEvidence e;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"ten lines", {.Lines = std::vector<std::string>(10, "x")}, ""},
      {"eleven lines", {.Lines = std::vector<std::string>(11, "x")}, "receipt object has 11 lines, over the 10-line limit"},
      {"a tab", {.Lines = {"a\tb"}}, "receipt object line 1: contains control character U+0009"},
      {"200 Arabic letters (400 bytes)", {.Lines = {arabic200}}, ""},
      {"201 Arabic letters", {.Lines = {"ok", arabic200 + "ب"}},
       "receipt object line 2 is 201 characters, over the 200-character limit"},
      {"a QR of 1024 bytes", {.QRPayload = std::string(1024, 'q')}, ""},
      {"a QR of 1025 bytes", {.QRPayload = std::string(1025, 'q')},
       "receipt object qr_payload is 1025 bytes, over the 1024-byte limit"},
      {"a QR that is not UTF-8", {.QRPayload = "\xff"}, "receipt object qr_payload: not valid UTF-8"},
      {"a C1 control", {.Lines = {"a\u0085"}}, "receipt object line 1: contains control character U+0085"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = signing::validateReceiptEvidence(c.e);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Writes audit rows directly and checks two readers of them against each other: the function that
// names the gap and the view the receipt is built from. If the two ranked the actions differently,
// a receipt could contradict the sale's state.
TEST_F(TenderSigningTest, SigningGapKinds) {
  struct Case {
    std::string name;
    std::vector<std::string> actions;
    std::string gap;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"signing failed", {"unsigned_fiscal_signing"}, "unsigned_fiscal_signing"},
      {"both: the refusal counts first", {"unsigned_fiscal_signing", "unsigned_fiscal_cannot_sign"},
       "unsigned_fiscal_cannot_sign"},
      {"resolved", {"unsigned_fiscal_signing", "fiscal_signing_resolved"}, ""},
      {"reconciled is not resolved", {"unsigned_fiscal_signing", "fiscal_signing_reconciled"},
       "unsigned_fiscal_signing"},
      {"refused, then resolved", {"unsigned_fiscal_cannot_sign", "fiscal_signing_resolved"}, ""},
      {"an override is no gap", {"unsigned_override"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sale = "gap-" + std::to_string(n++);
    for (const auto& a : c.actions) {
      // The row id joins the sale and the action, so a case must not list the same action twice.
      // The rows share one created_at, which means that the expected precedence cannot come from
      // their times.
      ASSERT_TRUE(fx_->db().Exec(ctx_,
                                 "INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) VALUES "
                                 "(?, 'sale', ?, ?, '2026-03-01T09:00:00Z')",
                                 sale + a, sale, a));
    }
    EXPECT_EQ(signing::saleFiscalSigningGapKind(ctx_, fx_->db(), sale), c.gap);
    // The receipt's view of the sale says the same gap, and the override.
    const signing::saleFiscalView view = signing::loadSaleFiscalView(ctx_, fx_->db(), sale);
    // At most one of the two flags is set. In the case with both actions the refusal wins, and
    // UnsignedSigning is false although its row exists.
    EXPECT_EQ(view.UnsignedCannotSign, c.gap == "unsigned_fiscal_cannot_sign");
    EXPECT_EQ(view.UnsignedSigning, c.gap == "unsigned_fiscal_signing");
    EXPECT_EQ(view.UnsignedOverride, std::ranges::count(c.actions, "unsigned_override") == 1);
  }
}

}  // namespace
}  // namespace cv::pages::tender
