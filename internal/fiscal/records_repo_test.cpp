// The fiscal records on a real migrated database: the first record of a sale
// wins, payloads come back byte for byte, and stored lines that are not a
// list of texts fail the read instead of answering an empty record.

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"
#include "internal/fiscal/records_repo.h"

namespace cv::fiscal {
namespace {

// The store, its context and the raw SQL helpers are inherited. The repo carries no state, so
// whatever a test sees comes from rows it wrote to the database.
class Records : public dbtest::StoreTest {
 protected:
  FiscalRecordsRepo repo_;
};

TEST_F(Records, FirstSignatureOfASaleWins) {
  FiscalTSESignature first{.SaleID = "s-1", .TransactionNumber = 41, .SignatureCounter = 907,
                           .SerialNumber = "TSE-SN-1", .StartTime = "2026-03-01T09:15:00Z",
                           .LogTime = "2026-03-01T09:15:02Z", .Signature = "MEUCIQ==",
                           .SignatureAlgorithm = "ecdsa-plain-SHA256"};
  ASSERT_TRUE(repo_.RecordFiscalTSESignature(ctx_, DB(), first));
  // Same sale, with two fields changed. Both writes must report success, and the full comparison
  // further down shows that neither 42 nor "other" replaced the stored values.
  FiscalTSESignature later = first;
  later.TransactionNumber = 42;
  later.Signature = "other";
  ASSERT_TRUE(repo_.RecordFiscalTSESignature(ctx_, DB(), later));

  auto got = repo_.GetFiscalTSESignature(ctx_, DB(), "s-1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  // The database fills created_at while first leaves it empty, and operator== covers that member
  // too. The test checks that it was set, then clears it so the comparison judges the recorded
  // fields.
  EXPECT_FALSE((*got)->CreatedAt.empty());
  (*got)->CreatedAt.clear();
  EXPECT_EQ(**got, first);

  // Absence is a successful Result with an empty optional, hence the two separate checks.
  auto none = repo_.GetFiscalTSESignature(ctx_, DB(), "s-2");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(Records, ReceiptEvidenceKeepsPayloadAndLines) {
  // Quotes, semicolons, a caret and a non-ASCII letter would show up any escaping or re-encoding
  // of the payload on its way through the database.
  const std::string qr = "V0;till-1;Kassenbeleg-V1;Beleg^12.00_0.00;\"quoted\" ü ;;";
  struct Case {
    std::string sale;
    std::vector<std::string> lines;
    std::string stored_lines;
  };
  // An empty stored_lines means the raw column is not compared. For the empty list it is, because
  // "[]" has to be stored for the read to find an array.
  for (const auto& c : std::vector<Case>{{"s-none", {}, "[]"}, {"s-two", {"TSE 1", "Signatur: ä"}, ""}}) {
    SCOPED_TRACE(c.sale);
    ASSERT_TRUE(repo_.RecordFiscalReceiptEvidence(ctx_, DB(), {.SaleID = c.sale, .QRPayload = qr, .Lines = c.lines}));
    if (!c.stored_lines.empty()) {
      EXPECT_EQ(Text("SELECT lines_json FROM fiscal_receipt_evidence WHERE sale_id = ?", c.sale), c.stored_lines);
    }
    auto got = repo_.GetFiscalReceiptEvidence(ctx_, DB(), c.sale);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->QRPayload, qr);
    EXPECT_EQ((*got)->Lines, c.lines);
  }
  // The repeated write carries no lines and another payload; it succeeds, and the first payload
  // stays.
  ASSERT_TRUE(repo_.RecordFiscalReceiptEvidence(ctx_, DB(), {.SaleID = "s-two", .QRPayload = "later"}));
  EXPECT_EQ(Text("SELECT qr_payload FROM fiscal_receipt_evidence WHERE sale_id = 's-two'"), qr);
}

TEST_F(Records, StoredLinesThatAreNotTextsFailTheRead) {
  // Each text is turned down by a different test in the read: "{}" parses but is not an array,
  // "[1]" is an array whose element is not a string, and "not json" does not parse at all.
  for (std::string bad : {"{}", "[1]", "not json"}) {
    SCOPED_TRACE(bad);
    // The same sale id is used on each pass and this insert has no conflict clause, so the
    // previous row must go first.
    Exec("DELETE FROM fiscal_receipt_evidence");
    // Written with raw SQL because RecordFiscalReceiptEvidence encodes a list of strings and
    // cannot produce these texts.
    Exec("INSERT INTO fiscal_receipt_evidence (sale_id, lines_json) VALUES ('s-bad', ?)", bad);
    auto got = repo_.GetFiscalReceiptEvidence(ctx_, DB(), "s-bad");
    ASSERT_FALSE(got);
    // Matching the message shows that the decoding step failed, not the query or the scan, and
    // that the sale is named.
    EXPECT_NE(got.error().message().find("decode fiscal_receipt_evidence lines for sale s-bad"), std::string::npos)
        << got.error();
  }
}

TEST_F(Records, StartsAndDeviceReceiptsKeepTheFirst) {
  ASSERT_TRUE(repo_.RecordFiscalSignStart(ctx_, DB(), "s-1", "tx-9", 3));
  // Differs in both transaction and revision, so the checks below would catch either one being
  // overwritten.
  ASSERT_TRUE(repo_.RecordFiscalSignStart(ctx_, DB(), "s-1", "tx-10", 4));
  auto start = repo_.GetFiscalSignStart(ctx_, DB(), "s-1");
  ASSERT_TRUE(start && *start);
  EXPECT_EQ((*start)->TxID, "tx-9");
  EXPECT_EQ((*start)->TxRevision, 3);

  ASSERT_TRUE(repo_.RecordFiscalOrderStart(ctx_, DB(), "hold-1", "held", "tx-o1", 0));
  // A different kind under the same order id still counts as a repeat, since the id alone is the
  // key.
  ASSERT_TRUE(repo_.RecordFiscalOrderStart(ctx_, DB(), "hold-1", "counter", "tx-o2", 5));
  auto order = repo_.GetFiscalOrderStart(ctx_, DB(), "hold-1");
  ASSERT_TRUE(order && *order);
  EXPECT_EQ((*order)->OrderKind, "held");
  EXPECT_EQ((*order)->TxID, "tx-o1");
  auto no_order = repo_.GetFiscalOrderStart(ctx_, DB(), "hold-2");
  ASSERT_TRUE(no_order) << no_order.error();
  EXPECT_FALSE(*no_order);

  // DeviceKind and ReceiptKind are left empty on purpose, so the expectations below also cover the
  // defaults filled in at the insert.
  ASSERT_TRUE(repo_.RecordFiscalDeviceReceipt(ctx_, DB(), {.SaleID = "s-1", .Serial = "OKC-7", .ReceiptNo = "R-77",
                                                            .ZNo = 12, .IssuedAt = "2026-03-01 09:15"}));
  ASSERT_TRUE(repo_.RecordFiscalDeviceReceipt(ctx_, DB(), {.SaleID = "s-1", .ReceiptNo = "R-78"}));
  auto dev = repo_.GetFiscalDeviceReceipt(ctx_, DB(), "s-1");
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ((*dev)->ReceiptNo, "R-77");
  EXPECT_EQ((*dev)->DeviceKind, "okc");
  EXPECT_EQ((*dev)->ReceiptKind, "mali_fis");
  EXPECT_EQ((*dev)->ZNo, 12);
}

// Which of a sale's parts are stored, each found for its own sale only: a
// note of another sale, or of something other than a sale under the same
// id, is not the sale's.
TEST_F(Records, RecordsPresentFindEachPartOfTheSaleOnly) {
  struct Note {
    std::string type, id, action;
  };
  // Two of these are traps: "sale_discount" is a sale's note that belongs to no flag, and the
  // "pos_sale" row shares the id s-records but must not set UnsignedOverride for that sale.
  const std::vector<Note> notes = {
      {"sale", "s-notes", "unsigned_override"},       {"sale", "s-notes", "unsigned_fiscal_cannot_sign"},
      {"sale", "s-notes", "unsigned_fiscal_signing"}, {"sale", "s-notes", "fiscal_signing_resolved"},
      {"sale", "s-notes", "sale_discount"},           {"pos_sale", "s-records", "unsigned_override"},
      {"sale", "s-other", "unsigned_fiscal_signing"},
  };
  for (const auto& n : notes) {
    // The audit id is joined from type, id and action, which differ as a whole from note to note,
    // so no two rows share one.
    Exec("INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) VALUES (?, ?, ?, ?, "
         "'2026-03-01T09:00:00Z')",
         n.type + n.id + n.action, n.type, n.id, n.action);
  }
  ASSERT_TRUE(repo_.RecordFiscalTSESignature(ctx_, DB(), {.SaleID = "s-records", .Signature = "MEUCIQ=="}));
  ASSERT_TRUE(repo_.RecordFiscalReceiptEvidence(ctx_, DB(), {.SaleID = "s-records", .QRPayload = "qr"}));
  ASSERT_TRUE(repo_.RecordFiscalDeviceReceipt(ctx_, DB(), {.SaleID = "s-records", .ReceiptNo = "R-1"}));
  // A sale with a single record shows that the device flag does not depend on the other two
  // tables.
  ASSERT_TRUE(repo_.RecordFiscalDeviceReceipt(ctx_, DB(), {.SaleID = "s-device", .ReceiptNo = "R-2"}));

  using P = SaleFiscalRecordsPresent;
  struct Case {
    std::string sale;
    P want;
  };
  // The flags default to false, so a case names just those it expects to be true, and the rest are
  // checked as false.
  const std::vector<Case> cases = {
      {"s-none", P{}},
      {"s-notes", P{.UnsignedOverride = true, .UnsignedCannotSign = true, .UnsignedSigning = true,
                    .SigningResolved = true}},
      {"s-records", P{.TSE = true, .Receipt = true, .Device = true}},
      {"s-device", P{.Device = true}},
      {"s-other", P{.UnsignedSigning = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sale);
    auto got = repo_.SaleRecordsPresent(ctx_, DB(), c.sale);
    ASSERT_TRUE(got) << got.error();
    // Compared one by one, as the struct has no operator==, and a failure then names the flag. A
    // flag added to the struct needs its own line here.
    EXPECT_EQ(got->UnsignedOverride, c.want.UnsignedOverride);
    EXPECT_EQ(got->UnsignedCannotSign, c.want.UnsignedCannotSign);
    EXPECT_EQ(got->UnsignedSigning, c.want.UnsignedSigning);
    EXPECT_EQ(got->SigningResolved, c.want.SigningResolved);
    EXPECT_EQ(got->TSE, c.want.TSE);
    EXPECT_EQ(got->Receipt, c.want.Receipt);
    EXPECT_EQ(got->Device, c.want.Device);
  }
}

// The device screen's figures: the receipt stored last (within one second,
// the later row) and the count from a moment on, in created_at's UTC form.
TEST_F(Records, LatestDeviceReceiptAndCountSince) {
  // Needs a store without device receipts, so it comes before the inserts: an empty table answers
  // none, not an error.
  auto none = repo_.LatestFiscalDeviceReceipt(ctx_, DB());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // s-2 and s-3 share one second, which leaves the row id to decide, and s-3 is inserted later.
  // s-1 lies one second before them, just outside the count below.
  for (auto [sale, at] : {std::pair{"s-1", "2026-03-01 08:59:59"}, std::pair{"s-2", "2026-03-01 09:00:00"},
                          std::pair{"s-3", "2026-03-01 09:00:00"}}) {
    ASSERT_TRUE(repo_.RecordFiscalDeviceReceipt(ctx_, DB(), {.SaleID = sale, .ReceiptNo = std::string("R-") + sale}));
    // The repo offers no way to choose created_at, so the test overwrites the database's value to
    // get fixed moments.
    ASSERT_TRUE(DB().Exec(ctx_, "UPDATE fiscal_device_receipts SET created_at = ? WHERE sale_id = ?", at, sale));
  }
  auto latest = repo_.LatestFiscalDeviceReceipt(ctx_, DB());
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->SaleID, "s-3");
  // 12:00 at +03:00 is 09:00:00 UTC. The bound is inclusive, so s-2 and s-3 count and s-1 at
  // 08:59:59 does not, giving 2.
  auto since = ParseRFC3339("2026-03-01T12:00:00+03:00");
  ASSERT_TRUE(since);
  auto n = repo_.CountFiscalDeviceReceiptsSince(ctx_, DB(), since->time);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

// Only sales the back end left unanswered are asked about again: not those
// known offline or failed otherwise, not those too old or already reconciled.
TEST_F(Records, ReconcileCandidates) {
  int n = 0;
  // The counter gives every audit row its own id. The order of the calls matters as well: it sets
  // the row ids that the cursor part relies on.
  auto declare = [&](std::string sale, std::string action, std::string data, std::string at) {
    Exec("INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) "
         "VALUES (?, 'sale', ?, ?, ?, ?)",
         "a-" + std::to_string(n++), sale, action, data, at);
  };
  const std::string backend = R"({"outcome":"backend","known_offline":false,"failed_at":"2026-03-02T10:00:03Z"})";
  // Declared first but newest by time, so it has the lowest row id and the last place by age. This
  // makes the two orders tell apart.
  declare("s-late", "unsigned_fiscal_signing", backend, "2026-03-02T11:00:00Z");
  declare("s-backend", "unsigned_fiscal_signing", backend, "2026-03-02T10:00:04Z");
  // Lacks both known_offline and failed_at: the first must count as not offline, the second must
  // fall back to the row's created_at.
  declare("s-no-flag", "unsigned_fiscal_signing", R"({"outcome":"backend"})", "2026-03-02T10:30:00Z");
  declare("s-offline", "unsigned_fiscal_signing", R"({"outcome":"offline","known_offline":true})",
          "2026-03-02T10:00:00Z");
  // The outcome alone would admit this one; the known_offline flag is what keeps it out, whereas
  // s-offline above already fails on its outcome.
  declare("s-known", "unsigned_fiscal_signing", R"({"outcome":"backend","known_offline":true})",
          "2026-03-02T10:00:00Z");
  declare("s-entry", "unsigned_fiscal_signing", R"({"outcome":"entry"})", "2026-03-02T10:00:00Z");
  // Has the right outcome under another action, so it shows that the action is tested too.
  declare("s-refused", "unsigned_fiscal_cannot_sign", R"({"outcome":"backend"})", "2026-03-02T10:00:00Z");
  declare("s-old", "unsigned_fiscal_signing", backend, "2026-02-27T10:00:00Z");
  // json_extract raises an error on malformed text in SQLite, so this row must be skipped without
  // failing the listing.
  declare("s-broken", "unsigned_fiscal_signing", "not json", "2026-03-02T10:00:00Z");
  declare("s-done", "unsigned_fiscal_signing", backend, "2026-03-02T10:00:00Z");
  // The declaration of s-done would qualify by itself; this second row for the same sale takes it
  // out.
  declare("s-done", "fiscal_signing_reconciled", "{}", "2026-03-02T10:05:00Z");

  // after_row 0 lets every row through, so the result depends on the other conditions. s-old, from
  // 27 February, falls before the start moment.
  auto all = repo_.ListFiscalSignReconcileCandidates(ctx_, DB(), "2026-03-01T10:00:00Z", 0, 50);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.SaleID);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-backend", "s-no-flag", "s-late"})) << "oldest first";
  EXPECT_EQ((*all)[0].FailedAt, "2026-03-02T10:00:03Z");
  EXPECT_EQ((*all)[1].FailedAt, "2026-03-02T10:30:00Z") << "without failed_at, the row's time";

  auto first = repo_.ListFiscalSignReconcileCandidates(ctx_, DB(), "2026-03-01T10:00:00Z", 0, 1);
  ASSERT_TRUE(first && first->size() == 1u);
  // The first page ends at s-backend, the second row declared. s-late has a lower row id and is
  // not returned, although it is newer by time, which leaves s-no-flag.
  auto rest = repo_.ListFiscalSignReconcileCandidates(ctx_, DB(), "2026-03-01T10:00:00Z", (*first)[0].RowID, 50);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u) << "the cursor is the row id, not the age";
  EXPECT_EQ((*rest)[0].SaleID, "s-no-flag");

  // The times, serial number and algorithm stay empty and must come back that way, since the
  // comparison at the end covers the whole struct.
  FiscalTSEReconciledSignature found{.SaleID = "s-backend", .TxID = "tx-1", .CheckTier = "exact",
                                     .TransactionNumber = 5, .Signature = "sig"};
  ASSERT_TRUE(repo_.RecordFiscalTSEReconciledSignature(ctx_, DB(), found));
  FiscalTSEReconciledSignature later = found;
  later.Signature = "other";
  ASSERT_TRUE(repo_.RecordFiscalTSEReconciledSignature(ctx_, DB(), later));
  auto got = repo_.GetFiscalTSEReconciledSignature(ctx_, DB(), "s-backend");
  ASSERT_TRUE(got && *got);
  (*got)->CreatedAt.clear();
  EXPECT_EQ(**got, found);
}

}  // namespace
}  // namespace cv::fiscal
