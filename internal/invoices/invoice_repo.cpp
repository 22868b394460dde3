/*
 * Stores invoices and credit notes in SQLite and reads them back. Create picks an id and calls
 * insertNumbered up to three times; the first attempt trusts the counter in number_series, and
 * later ones throw it away so that it is rebuilt from the numbers in use. The single-document
 * look-ups share one column list and one scanner, so a missing document is reported the same way
 * by each. List and Totals filter by comparing issued_at as text, which works because the
 * timestamps sort in time order.
 */
#include "internal/invoices/invoice_repo.h"

#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/sales/number_series.h"

namespace cv::invoices {

namespace {

// One attempt with the stored counter, then two that reseed it.
constexpr int kAttempts = 3;

// The order must match the Scan call in scanInvoice, which assigns by position. COALESCE turns the
// NULL of a document without an original into "", so it fits a plain string.
constexpr std::string_view kColumns =
    "id, series, invoice_no, display_no, kind, sale_id, COALESCE(original_invoice_id, ''), customer_name, "
    "customer_address, customer_vat_no, seller_json, net_total, tax_total, gross_total, vat_breakdown_json, "
    "issued_at, issued_by";

// Every issued_at that begins with `to` sorts below this.
std::string upperBound(std::string_view to) { return std::string(to) + "\xEF\xBF\xBF"; }

// No matching row is an ordinary answer, not an error: Found stays false and the row is empty.
// Other scan failures are returned as errors.
Result<FoundInvoice> scanInvoice(db::Row row) {
  FoundInvoice f;
  InvoiceRow& r = f.Row;
  auto st = row.Scan(r.ID, r.Series, r.InvoiceNo, r.DisplayNo, r.Kind, r.SaleID, r.OriginalInvoiceID, r.CustomerName,
                     r.CustomerAddress, r.CustomerVATNo, r.SellerJSON, r.NetTotal, r.TaxTotal, r.GrossTotal,
                     r.VATBreakdownJSON, r.IssuedAt, r.IssuedBy);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return FoundInvoice{};
    return Fail(Wrap(st.error(), "scan invoice"));
  }
  f.Found = true;
  return f;
}

}  // namespace

// Takes the number and inserts the row in one transaction, so the counter moves only together with
// a stored document and a refused insert uses up no number.
Status InvoiceRepo::insertNumbered(const Context& ctx, db::Querier& q, std::string_view id, bool reseed,
                                   const InvoiceInput& in) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(tx.error());
  // With the counter row gone, nextInSeries falls back to the callback and seeds from the highest
  // number in use. A counter left at 4 while 9 is stored thus continues with 10.
  if (reseed) {
    if (auto r = tx->Exec(ctx, "DELETE FROM number_series WHERE kind = ? AND series = ?", sales::kInvoiceSeriesKind,
                          in.Series);
        !r) {
      return Fail(r.error());
    }
  }
  auto no = sales::nextInSeries(ctx, *tx, sales::kInvoiceSeriesKind, in.Series, 0,
                                [&]() { return sales::maxInvoiceSeq(ctx, *tx, in.Series); });
  if (!no) return Fail(no.error());
  // An unset optional is bound as NULL, so "no original" is never stored as an empty id.
  std::optional<std::string> original;
  if (!in.OriginalInvoiceID.empty()) original = in.OriginalInvoiceID;
  // Numbered parameters let ?2 and ?3 serve twice, so display_no cannot disagree with series and
  // invoice_no. Series "2-" and number 1 give "2-INV-000001"; %06d is a minimum width, so 1000000
  // gives "INV-1000000".
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO invoices (id, series, invoice_no, display_no, kind, sale_id, original_invoice_id, "
                        "customer_name, customer_address, customer_vat_no, seller_json, net_total, tax_total, "
                        "gross_total, vat_breakdown_json, issued_at, issued_by) "
                        "VALUES (?1, ?2, ?3, ?2 || 'INV-' || printf('%06d', ?3), ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                        "?12, ?13, ?14, ?15, ?16)",
                        id, in.Series, *no, in.Kind, in.SaleID, original, in.CustomerName, in.CustomerAddress,
                        in.CustomerVATNo, in.SellerJSON, in.NetTotal, in.TaxTotal, in.GrossTotal, in.VATBreakdownJSON,
                        in.IssuedAt, in.IssuedBy);
      !r) {
    return Fail(r.error());
  }
  return tx->Commit();
}

Result<InvoiceRow> InvoiceRepo::Create(const Context& ctx, db::Querier& q, const InvoiceInput& in) const {
  // One id serves all attempts, since a failed one leaves no row that could hold it.
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert invoice"));
  std::optional<Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto st = insertNumbered(ctx, q, *id, attempt > 0, in);
    if (st) {
      // Reads the row back through the same querier, because display_no is put together by the
      // INSERT and is not known here.
      auto back = ByID(ctx, q, *id);
      if (!back) return Fail(Wrap(back.error(), "read back invoice"));
      if (!back->Found) return Fail(Wrap(Error("invoice not found"), "read back invoice"));
      return std::move(back->Row);
    }
    // SQLite names the columns of a broken UNIQUE constraint, which the text search below depends
    // on. Errors without "sale_id" in them are retried whatever their cause, and the newest one is
    // reported.
    last = st.error();
    // The sale already has a document of this kind: another number would not help.
    if (last->message().find("sale_id") != std::string::npos) break;
  }
  return Fail(Wrap(*last, "insert invoice"));
}

Result<FoundInvoice> InvoiceRepo::BySale(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                         std::string_view kind) const {
  return scanInvoice(
      q.QueryRow(ctx, fmt::format("SELECT {} FROM invoices WHERE sale_id = ? AND kind = ?", kColumns), sale_id, kind));
}

Result<FoundInvoice> InvoiceRepo::ByDisplayNo(const Context& ctx, db::Querier& q, std::string_view display_no) const {
  return scanInvoice(q.QueryRow(ctx, fmt::format("SELECT {} FROM invoices WHERE display_no = ?", kColumns), display_no));
}

Result<FoundInvoice> InvoiceRepo::ByID(const Context& ctx, db::Querier& q, std::string_view id) const {
  return scanInvoice(q.QueryRow(ctx, fmt::format("SELECT {} FROM invoices WHERE id = ?", kColumns), id));
}

Result<std::vector<InvoiceListItem>> InvoiceRepo::List(const Context& ctx, db::Querier& q, std::string_view from,
                                                       std::string_view to) const {
  // The join leaves out documents whose sale is no longer in sales; Totals has no join and still
  // counts them. For from and to both "2026-03-14", "2026-03-14T17:30:00Z" sorts after the first
  // and below the extended second, so the whole day is included.
  auto rows = q.Query(ctx,
                      "SELECT i.display_no, i.kind, i.issued_at, i.customer_name, i.customer_vat_no, s.receipt_no, "
                      "i.net_total, i.tax_total, i.gross_total FROM invoices i JOIN sales s ON s.id = i.sale_id "
                      "WHERE i.issued_at >= ? AND i.issued_at <= ? ORDER BY i.issued_at DESC, i.display_no DESC",
                      from, upperBound(to));
  if (!rows) return Fail(Wrap(rows.error(), "list invoices"));
  std::vector<InvoiceListItem> out;
  while (rows->Next()) {
    InvoiceListItem it;
    if (auto st = rows->Scan(it.DisplayNo, it.Kind, it.IssuedAt, it.CustomerName, it.CustomerVATNo, it.ReceiptNo,
                             it.NetTotal, it.TaxTotal, it.GrossTotal);
        !st) {
      return Fail(Wrap(st.error(), "scan invoice list"));
    }
    out.push_back(std::move(it));
  }
  // Next returns false at the end and also on a failure, so without this check a broken read would
  // pass for a short list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<InvoiceTotals> InvoiceRepo::Totals(const Context& ctx, db::Querier& q, std::string_view from,
                                          std::string_view to) const {
  InvoiceTotals t;
  // Amounts are stored positive for both kinds, so the sign is applied here: an invoice of 1200
  // and its credit note of 1200 add up to 0. SUM over no rows is NULL, which COALESCE turns into
  // 0.
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(SUM(CASE WHEN kind = 'credit_note' THEN -net_total ELSE net_total END), 0), "
                       "COALESCE(SUM(CASE WHEN kind = 'credit_note' THEN -tax_total ELSE tax_total END), 0), "
                       "COALESCE(SUM(CASE WHEN kind = 'credit_note' THEN -gross_total ELSE gross_total END), 0) "
                       "FROM invoices WHERE issued_at >= ? AND issued_at <= ?",
                       from, upperBound(to))
                .Scan(t.Net, t.Tax, t.Gross);
  if (!st) return Fail(Wrap(st.error(), "sum invoice totals"));
  return t;
}

}  // namespace cv::invoices
