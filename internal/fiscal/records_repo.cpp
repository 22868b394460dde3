/*
 * Stores and loads the fiscal records with SQL, turning rows into structs and database errors into
 * wrapped ones that name the failing step. The Record methods bind their values by position into
 * an insert that steps aside when the key is already taken, so success does not tell whose data is
 * stored; only a read does. The single-record reads send their row through the one template, which
 * separates absence from failure. Receipt evidence needs an extra step in both directions, because
 * its lines are kept as JSON text in one column. No transaction is opened here and the methods do
 * not call each other, so a caller that needs two writes to stand or fall together has to arrange
 * that around them.
 */
#include "internal/fiscal/records_repo.h"

#include <nlohmann/json.hpp>

#include "internal/db/errors.h"

namespace cv::fiscal {

namespace {

// The row's record, none when the query found nothing.
template <class T, class ScanFn>
Result<std::optional<T>> one(db::Row row, std::string_view what, ScanFn scan) {
  // T must be default constructible, as scan fills the members in place. QueryRow's row is not
  // checked before this point, so the status of the scan is where a failed lookup shows.
  T out;
  auto st = scan(row, out);
  if (!st) {
    // ErrNoRows is the one error turned into a success, holding an empty optional. Callers
    // therefore test two levels: the Result for failure, then the optional for presence.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<T>();
    return Fail(Wrap(st.error(), what));
  }
  return std::optional<T>(std::move(out));
}

}  // namespace

// The conflict clause names sale_id, which SQLite accepts only when that column has a unique or
// primary key constraint. It absorbs a repeat of that key alone; breaking another constraint, such
// as NOT NULL, still comes back as an error.
Status FiscalRecordsRepo::RecordFiscalTSESignature(const Context& ctx, db::Querier& q,
                                                   const FiscalTSESignature& s) const {
  // Values are matched to columns by position, so a new column needs its name, its placeholder and
  // its argument at the same place in all three lists.
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_tse_signatures (sale_id, transaction_number, signature_counter, serial_number, "
                  "start_time, log_time, signature, signature_algorithm) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT (sale_id) DO NOTHING",
                  s.SaleID, s.TransactionNumber, s.SignatureCounter, s.SerialNumber, s.StartTime, s.LogTime,
                  s.Signature, s.SignatureAlgorithm);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_tse_signatures"));
  return {};
}

// Seven EXISTS subqueries yield exactly one row even for an unknown sale, where all seven are
// false. That is why this read has no branch for a missing row and returns a plain struct instead
// of an optional.
Result<SaleFiscalRecordsPresent> FiscalRecordsRepo::SaleRecordsPresent(const Context& ctx, db::Querier& q,
                                                                        std::string_view sale_id) const {
  SaleFiscalRecordsPresent p;
  // ?1 is reused in each subquery, so sale_id is bound once. The Scan targets must stay in the
  // order of the EXISTS terms: all are bool, so two swapped ones would still compile and run but
  // answer the wrong question.
  auto st = q.QueryRow(ctx,
                       "SELECT "
                       "EXISTS (SELECT 1 FROM audit_log WHERE entity_type = 'sale' AND entity_id = ?1 "
                       "AND action = 'unsigned_override'), "
                       "EXISTS (SELECT 1 FROM audit_log WHERE entity_type = 'sale' AND entity_id = ?1 "
                       "AND action = 'unsigned_fiscal_cannot_sign'), "
                       "EXISTS (SELECT 1 FROM audit_log WHERE entity_type = 'sale' AND entity_id = ?1 "
                       "AND action = 'unsigned_fiscal_signing'), "
                       "EXISTS (SELECT 1 FROM audit_log WHERE entity_type = 'sale' AND entity_id = ?1 "
                       "AND action = 'fiscal_signing_resolved'), "
                       "EXISTS (SELECT 1 FROM fiscal_tse_signatures WHERE sale_id = ?1), "
                       "EXISTS (SELECT 1 FROM fiscal_receipt_evidence WHERE sale_id = ?1), "
                       "EXISTS (SELECT 1 FROM fiscal_device_receipts WHERE sale_id = ?1)",
                       sale_id)
                .Scan(p.UnsignedOverride, p.UnsignedCannotSign, p.UnsignedSigning, p.SigningResolved, p.TSE,
                      p.Receipt, p.Device);
  if (!st) return Fail(Wrap(st.error(), "sale fiscal records present"));
  return p;
}

Result<std::optional<FiscalTSESignature>> FiscalRecordsRepo::GetFiscalTSESignature(const Context& ctx,
                                                                                   db::Querier& q,
                                                                                   std::string_view sale_id) const {
  return one<FiscalTSESignature>(
      q.QueryRow(ctx,
                 "SELECT sale_id, transaction_number, signature_counter, serial_number, start_time, log_time, "
                 "signature, signature_algorithm, created_at FROM fiscal_tse_signatures WHERE sale_id = ?",
                 sale_id),
      "select fiscal_tse_signatures", [](db::Row& row, FiscalTSESignature& s) {
        // Follows the column order of the SELECT above, with created_at last. Several neighbours
        // are text, so a swapped pair would go unnoticed here.
        return row.Scan(s.SaleID, s.TransactionNumber, s.SignatureCounter, s.SerialNumber, s.StartTime, s.LogTime,
                        s.Signature, s.SignatureAlgorithm, s.CreatedAt);
      });
}

// Encodes Lines as a JSON array and stores the QR payload as plain text. The encoding comes before
// the insert, so lines that cannot be encoded leave the table untouched.
Status FiscalRecordsRepo::RecordFiscalReceiptEvidence(const Context& ctx, db::Querier& q,
                                                      const FiscalReceiptEvidence& e) const {
  std::string lines;
  try {
    // An empty vector becomes "[]", which the read accepts as an empty list. dump() throws when a
    // string is not valid UTF-8, and the catch turns that into an ordinary error.
    lines = nlohmann::json(e.Lines).dump();
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Wrap(Error(ex.what()), "encode fiscal receipt lines"));
  }
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_receipt_evidence (sale_id, qr_payload, lines_json) VALUES (?, ?, ?) "
                  "ON CONFLICT (sale_id) DO NOTHING",
                  e.SaleID, e.QRPayload, lines);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_receipt_evidence"));
  return {};
}

// Works in two stages: the scan fills the plain columns, then the JSON text is checked and
// unpacked into Lines. An error in the second stage replaces the whole record, so a caller never
// sees a partly filled list.
Result<std::optional<FiscalReceiptEvidence>> FiscalRecordsRepo::GetFiscalReceiptEvidence(
    const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  // Held outside the lambda because the record has no member for the raw text. The reference
  // capture is sound since one() runs the scan before it returns.
  std::string lines_json;
  auto got = one<FiscalReceiptEvidence>(
      q.QueryRow(ctx,
                 "SELECT sale_id, qr_payload, lines_json, created_at FROM fiscal_receipt_evidence WHERE sale_id = ?",
                 sale_id),
      "select fiscal_receipt_evidence", [&](db::Row& row, FiscalReceiptEvidence& e) {
        return row.Scan(e.SaleID, e.QRPayload, lines_json, e.CreatedAt);
      });
  // Passes on both a failure and an absent row; past this line *got holds a record, which the loop
  // below relies on.
  if (!got || !*got) return got;
  // Names the sale in the message so that the offending row can be found.
  auto decode_error = [&](std::string why) {
    return Fail(Wrap(Error(std::move(why)), "decode fiscal_receipt_evidence lines for sale " + std::string(sale_id)));
  };
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so it
  // can share the check below with well-formed JSON of another shape, such as an object.
  auto parsed = nlohmann::json::parse(lines_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return decode_error("not a JSON array");
  for (const auto& line : parsed) {
    // get<std::string>() throws on a number or null, so the type is tested first.
    if (!line.is_string()) return decode_error("an element is not a string");
    (*got)->Lines.push_back(line.get<std::string>());
  }
  return got;
}

// Keeps the transaction id and revision of the first call. A later call with a higher revision
// succeeds but does not refresh the stored one.
Status FiscalRecordsRepo::RecordFiscalSignStart(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                std::string_view tx_id, int64_t revision) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_sign_starts (sale_id, tx_id, tx_revision) VALUES (?, ?, ?) "
                  "ON CONFLICT (sale_id) DO NOTHING",
                  sale_id, tx_id, revision);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_sign_starts"));
  return {};
}

Result<std::optional<FiscalSignStart>> FiscalRecordsRepo::GetFiscalSignStart(const Context& ctx, db::Querier& q,
                                                                             std::string_view sale_id) const {
  return one<FiscalSignStart>(
      q.QueryRow(ctx, "SELECT sale_id, tx_id, tx_revision, created_at FROM fiscal_sign_starts WHERE sale_id = ?",
                 sale_id),
      "select fiscal_sign_starts",
      [](db::Row& row, FiscalSignStart& s) { return row.Scan(s.SaleID, s.TxID, s.TxRevision, s.CreatedAt); });
}

// The key is order_id alone, without order_kind: an id already stored as "held" keeps that kind
// and its transaction when it is recorded again as "counter".
Status FiscalRecordsRepo::RecordFiscalOrderStart(const Context& ctx, db::Querier& q, std::string_view order_id,
                                                 std::string_view order_kind, std::string_view tx_id,
                                                 int64_t revision) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_order_starts (order_id, order_kind, tx_id, tx_revision) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (order_id) DO NOTHING",
                  order_id, order_kind, tx_id, revision);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_order_starts"));
  return {};
}

Result<std::optional<FiscalOrderStart>> FiscalRecordsRepo::GetFiscalOrderStart(const Context& ctx, db::Querier& q,
                                                                               std::string_view order_id) const {
  return one<FiscalOrderStart>(
      q.QueryRow(ctx,
                 "SELECT order_id, order_kind, tx_id, tx_revision, created_at FROM fiscal_order_starts "
                 "WHERE order_id = ?",
                 order_id),
      "select fiscal_order_starts", [](db::Row& row, FiscalOrderStart& s) {
        return row.Scan(s.OrderID, s.OrderKind, s.TxID, s.TxRevision, s.CreatedAt);
      });
}

// Goes into its own table and touches neither fiscal_tse_signatures nor audit_log. The TSE flag of
// SaleRecordsPresent therefore stays as it was, and ListFiscalSignReconcileCandidates goes on
// listing the sale until a "fiscal_signing_reconciled" audit row exists for it.
Status FiscalRecordsRepo::RecordFiscalTSEReconciledSignature(const Context& ctx, db::Querier& q,
                                                             const FiscalTSEReconciledSignature& s) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_tse_reconciled_signatures (sale_id, tx_id, check_tier, transaction_number, "
                  "signature_counter, serial_number, start_time, log_time, signature, signature_algorithm) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (sale_id) DO NOTHING",
                  s.SaleID, s.TxID, s.CheckTier, s.TransactionNumber, s.SignatureCounter, s.SerialNumber,
                  s.StartTime, s.LogTime, s.Signature, s.SignatureAlgorithm);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_tse_reconciled_signatures"));
  return {};
}

Result<std::optional<FiscalTSEReconciledSignature>> FiscalRecordsRepo::GetFiscalTSEReconciledSignature(
    const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  return one<FiscalTSEReconciledSignature>(
      q.QueryRow(ctx,
                 "SELECT sale_id, tx_id, check_tier, transaction_number, signature_counter, serial_number, "
                 "start_time, log_time, signature, signature_algorithm, created_at "
                 "FROM fiscal_tse_reconciled_signatures WHERE sale_id = ?",
                 sale_id),
      "select fiscal_tse_reconciled_signatures", [](db::Row& row, FiscalTSEReconciledSignature& s) {
        // Same order as the SELECT: tx_id and check_tier come right after sale_id, ahead of the
        // columns shared with the plain signature.
        return row.Scan(s.SaleID, s.TxID, s.CheckTier, s.TransactionNumber, s.SignatureCounter, s.SerialNumber,
                        s.StartTime, s.LogTime, s.Signature, s.SignatureAlgorithm, s.CreatedAt);
      });
}

// Both sides of the age test go through datetime(), so "2026-03-02T10:00:00Z" and "2026-03-02
// 10:00:00" compare as the same moment. Text it cannot read gives NULL, which drops the row, or
// every row when it is since_rfc3339. A missing known_offline counts as 0, the value JSON false
// also extracts to. In SQLite a limit of 0 returns nothing and a negative one removes the bound.
Result<std::vector<FiscalSignReconcileCandidate>> FiscalRecordsRepo::ListFiscalSignReconcileCandidates(
    const Context& ctx, db::Querier& q, std::string_view since_rfc3339, int64_t after_row, int limit) const {
  // Details that are not JSON never name an outcome, so they are never asked about.
  auto rows = q.Query(
      ctx,
      "SELECT a.entity_id, COALESCE(json_extract(a.data_json, '$.failed_at'), a.created_at), a.rowid "
      "FROM audit_log a "
      "WHERE a.entity_type = 'sale' AND a.action = 'unsigned_fiscal_signing' AND json_valid(a.data_json) "
      "AND json_extract(a.data_json, '$.outcome') = 'backend' "
      "AND COALESCE(json_extract(a.data_json, '$.known_offline'), 0) = 0 "
      "AND datetime(a.created_at) >= datetime(?) AND a.rowid > ? "
      "AND NOT EXISTS (SELECT 1 FROM audit_log r WHERE r.entity_type = 'sale' AND r.entity_id = a.entity_id "
      "AND r.action = 'fiscal_signing_reconciled') "
      "ORDER BY datetime(a.created_at), a.rowid LIMIT ?",
      since_rfc3339, after_row, limit);
  if (!rows) return Fail(Wrap(rows.error(), "list fiscal sign reconcile candidates"));
  std::vector<FiscalSignReconcileCandidate> out;
  // A row that fails to scan ends the whole listing with an error; the candidates gathered so far
  // are not returned.
  while (rows->Next()) {
    FiscalSignReconcileCandidate c;
    if (auto st = rows->Scan(c.SaleID, c.FailedAt, c.RowID); !st) {
      return Fail(Wrap(st.error(), "scan fiscal sign reconcile candidate"));
    }
    out.push_back(std::move(c));
  }
  // Tells a loop that broke off from one that reached the end. Without it a shortened list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate fiscal sign reconcile candidates"));
  return out;
}

Status FiscalRecordsRepo::RecordFiscalDeviceReceipt(const Context& ctx, db::Querier& q,
                                                    const FiscalDeviceReceipt& d) const {
  // Empty kinds are replaced before binding, so this method never stores an empty device_kind or
  // receipt_kind. The other fields are stored as given, empty or not.
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_device_receipts (sale_id, device_kind, maker, serial, receipt_no, receipt_kind, "
                  "z_no, issued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (sale_id) DO NOTHING",
                  d.SaleID, d.DeviceKind.empty() ? std::string("okc") : d.DeviceKind, d.Maker, d.Serial, d.ReceiptNo,
                  d.ReceiptKind.empty() ? std::string("mali_fis") : d.ReceiptKind, d.ZNo, d.IssuedAt);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_device_receipts"));
  return {};
}

namespace {

// Shared by both device receipt reads, so one column list serves the single Scan below. It ends in
// a space because the callers append their WHERE or ORDER BY clause directly.
constexpr const char* kDeviceReceiptCols =
    "SELECT sale_id, device_kind, maker, serial, receipt_no, receipt_kind, z_no, issued_at, created_at "
    "FROM fiscal_device_receipts ";

Result<std::optional<FiscalDeviceReceipt>> scanFiscalDeviceReceipt(db::Row row) {
  return one<FiscalDeviceReceipt>(std::move(row), "select fiscal_device_receipts",
                                  [](db::Row& r, FiscalDeviceReceipt& d) {
                                    return r.Scan(d.SaleID, d.DeviceKind, d.Maker, d.Serial, d.ReceiptNo,
                                                  d.ReceiptKind, d.ZNo, d.IssuedAt, d.CreatedAt);
                                  });
}

}  // namespace

Result<std::optional<FiscalDeviceReceipt>> FiscalRecordsRepo::GetFiscalDeviceReceipt(const Context& ctx,
                                                                                     db::Querier& q,
                                                                                     std::string_view sale_id) const {
  return scanFiscalDeviceReceipt(q.QueryRow(ctx, std::string(kDeviceReceiptCols) + "WHERE sale_id = ?", sale_id));
}

// "Last" goes by when the row was stored, not by issued_at, which comes from the caller.
// created_at has whole seconds, so rowid decides between receipts stored within the same second.
Result<std::optional<FiscalDeviceReceipt>> FiscalRecordsRepo::LatestFiscalDeviceReceipt(const Context& ctx,
                                                                                        db::Querier& q) const {
  return scanFiscalDeviceReceipt(
      q.QueryRow(ctx, std::string(kDeviceReceiptCols) + "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
}

// The moment may carry any offset or a fraction: it is formatted in UTC and cut to 19 characters,
// which rounds down to the whole second. Receipts stored within that second are counted.
Result<int64_t> FiscalRecordsRepo::CountFiscalDeviceReceiptsSince(const Context& ctx, db::Querier& q,
                                                                  Time since) const {
  // created_at is SQLite's UTC "YYYY-MM-DD HH:MM:SS", so text order is time order.
  std::string at = FormatRFC3339UTC(since).substr(0, 19);
  // For 14:30:05 at +02:00 the cut text is "2026-03-01T12:30:05", and index 10 holds the 'T'. A
  // space sorts before 'T', so if the letter stayed, every row of that same day would compare as
  // earlier and be left out.
  at[10] = ' ';
  int64_t n = 0;
  // COUNT(*) gives one row even on an empty table, so n becomes 0 there and a missing row needs no
  // handling.
  auto st = q.QueryRow(ctx, "SELECT COUNT(*) FROM fiscal_device_receipts WHERE created_at >= ?", at).Scan(n);
  if (!st) return Fail(Wrap(st.error(), "count fiscal_device_receipts"));
  return n;
}

}  // namespace cv::fiscal
