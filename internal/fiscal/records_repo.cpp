#include "internal/fiscal/records_repo.h"

#include <nlohmann/json.hpp>

#include "internal/db/errors.h"

namespace cv::fiscal {

namespace {

// The row's record, none when the query found nothing.
template <class T, class ScanFn>
Result<std::optional<T>> one(db::Row row, std::string_view what, ScanFn scan) {
  T out;
  auto st = scan(row, out);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<T>();
    return Fail(Wrap(st.error(), what));
  }
  return std::optional<T>(std::move(out));
}

}  // namespace

Status FiscalRecordsRepo::RecordFiscalTSESignature(const Context& ctx, db::Querier& q,
                                                   const FiscalTSESignature& s) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_tse_signatures (sale_id, transaction_number, signature_counter, serial_number, "
                  "start_time, log_time, signature, signature_algorithm) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT (sale_id) DO NOTHING",
                  s.SaleID, s.TransactionNumber, s.SignatureCounter, s.SerialNumber, s.StartTime, s.LogTime,
                  s.Signature, s.SignatureAlgorithm);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_tse_signatures"));
  return {};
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
        return row.Scan(s.SaleID, s.TransactionNumber, s.SignatureCounter, s.SerialNumber, s.StartTime, s.LogTime,
                        s.Signature, s.SignatureAlgorithm, s.CreatedAt);
      });
}

Status FiscalRecordsRepo::RecordFiscalReceiptEvidence(const Context& ctx, db::Querier& q,
                                                      const FiscalReceiptEvidence& e) const {
  std::string lines;
  try {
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

Result<std::optional<FiscalReceiptEvidence>> FiscalRecordsRepo::GetFiscalReceiptEvidence(
    const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  std::string lines_json;
  auto got = one<FiscalReceiptEvidence>(
      q.QueryRow(ctx,
                 "SELECT sale_id, qr_payload, lines_json, created_at FROM fiscal_receipt_evidence WHERE sale_id = ?",
                 sale_id),
      "select fiscal_receipt_evidence", [&](db::Row& row, FiscalReceiptEvidence& e) {
        return row.Scan(e.SaleID, e.QRPayload, lines_json, e.CreatedAt);
      });
  if (!got || !*got) return got;
  auto decode_error = [&](std::string why) {
    return Fail(Wrap(Error(std::move(why)), "decode fiscal_receipt_evidence lines for sale " + std::string(sale_id)));
  };
  auto parsed = nlohmann::json::parse(lines_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return decode_error("not a JSON array");
  for (const auto& line : parsed) {
    if (!line.is_string()) return decode_error("an element is not a string");
    (*got)->Lines.push_back(line.get<std::string>());
  }
  return got;
}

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

Status FiscalRecordsRepo::RecordFiscalDeviceReceipt(const Context& ctx, db::Querier& q,
                                                    const FiscalDeviceReceipt& d) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO fiscal_device_receipts (sale_id, device_kind, maker, serial, receipt_no, receipt_kind, "
                  "z_no, issued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (sale_id) DO NOTHING",
                  d.SaleID, d.DeviceKind.empty() ? std::string("okc") : d.DeviceKind, d.Maker, d.Serial, d.ReceiptNo,
                  d.ReceiptKind.empty() ? std::string("mali_fis") : d.ReceiptKind, d.ZNo, d.IssuedAt);
  if (!r) return Fail(Wrap(r.error(), "insert fiscal_device_receipts"));
  return {};
}

Result<std::optional<FiscalDeviceReceipt>> FiscalRecordsRepo::GetFiscalDeviceReceipt(const Context& ctx,
                                                                                     db::Querier& q,
                                                                                     std::string_view sale_id) const {
  return one<FiscalDeviceReceipt>(
      q.QueryRow(ctx,
                 "SELECT sale_id, device_kind, maker, serial, receipt_no, receipt_kind, z_no, issued_at, created_at "
                 "FROM fiscal_device_receipts WHERE sale_id = ?",
                 sale_id),
      "select fiscal_device_receipts", [](db::Row& row, FiscalDeviceReceipt& d) {
        return row.Scan(d.SaleID, d.DeviceKind, d.Maker, d.Serial, d.ReceiptNo, d.ReceiptKind, d.ZNo, d.IssuedAt,
                        d.CreatedAt);
      });
}

}  // namespace cv::fiscal
