/*
 * Rebuilds whole sale details from the mirror tables in two steps: a header query fills the totals
 * and the ID, then readParts runs four child queries keyed on that ID. CopiedSaleOf does this for
 * the newest row of one receipt number, CopiedReturnsOf for the completed returns linked to one
 * sale. The child readers append to the detail they are given, so they expect its ID set and its
 * lists empty. A failed query travels up as a failed result, while an unknown receipt number or a
 * sale without returns is an ordinary empty answer.
 */
#include "internal/salesmirror/copied_returns.h"

#include "internal/db/db.h"

namespace cv::salesmirror {

namespace {

// Scan fills its targets by position, so a column added to the SELECT needs its target at the same
// place in the list. A NULL item, variant or SKU arrives as empty text, and the two cannot be told
// apart afterwards.
Status readLines(const Context& ctx, db::Querier& q, sales::SaleDetail& d) {
  auto rows = q.Query(ctx,
                      "SELECT COALESCE(item_id, ''), COALESCE(variant_id, ''), name_snapshot, COALESCE(sku_snapshot, "
                      "''), quantity, unit_price, line_discount, tax_rate_bp, tax_amount, total_after_tax, order_type "
                      "FROM mirror_sale_lines WHERE sale_id = ? ORDER BY line_no",
                      d.ID);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    sales::SaleDetailLine l;
    if (auto st = rows->Scan(l.ItemID, l.VariantID, l.Name, l.SKU, l.Qty, l.UnitPrice, l.LineDiscount, l.TaxRateBP,
                             l.TaxAmount, l.LineTotal, l.OrderType);
        !st) {
      return Fail(st.error());
    }
    d.Lines.push_back(std::move(l));
  }
  // The loop also ends when stepping to the next row fails, so the error is asked for here;
  // otherwise a list cut short would pass for a complete one.
  return rows->Err();
}

// Two payments can share a paid_at, so the id settles the tie and repeated reads list them in the
// same order.
Status readPayments(const Context& ctx, db::Querier& q, sales::SaleDetail& d) {
  auto rows = q.Query(ctx, "SELECT method_id, amount, change_given FROM mirror_payments WHERE sale_id = ? ORDER BY paid_at, id",
                      d.ID);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    sales::SaleDetailPayment p;
    if (auto st = rows->Scan(p.Method, p.Amount, p.ChangeGiven); !st) return Fail(st.error());
    d.Payments.push_back(std::move(p));
  }
  return rows->Err();
}

Status readCharges(const Context& ctx, db::Querier& q, sales::SaleDetail& d) {
  auto rows = q.Query(ctx, "SELECT key, label, amount_minor, tax_basis_bp, base FROM mirror_sale_charges WHERE sale_id = ? "
                           "ORDER BY seq",
                      d.ID);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    sales::SaleCharge c;
    if (auto st = rows->Scan(c.Key, c.Label, c.Amount, c.TaxBasisBP, c.Base); !st) return Fail(st.error());
    d.Charges.push_back(std::move(c));
  }
  return rows->Err();
}

Status readBands(const Context& ctx, db::Querier& q, sales::SaleDetail& d) {
  auto rows = q.Query(ctx, "SELECT rate_bp, net, tax, gross FROM mirror_sale_tax_bands WHERE sale_id = ? ORDER BY rate_bp",
                      d.ID);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    sales::TaxBand b;
    if (auto st = rows->Scan(b.RateBP, b.Net, b.Tax, b.Gross); !st) return Fail(st.error());
    d.TaxBands.push_back(b);
  }
  return rows->Err();
}

// Stops at the first reader that fails, which can leave d partly filled; both callers then return
// the error and drop d. The sale's ID is added to the error because the readers do not name it.
Status readParts(const Context& ctx, db::Querier& q, sales::SaleDetail& d) {
  // The braced list works because the four readers share one signature; a reader with other
  // parameters would not compile here.
  for (auto* read : {readLines, readPayments, readCharges, readBands}) {
    if (auto st = read(ctx, q, d); !st) return Fail(Wrap(st.error(), "copied sale " + d.ID));
  }
  return Ok();
}

}  // namespace

Result<std::optional<CopiedSale>> CopiedSaleOf(const Context& ctx, db::Querier& q, std::string_view receipt_no) {
  CopiedSale out;
  // An alias into out: the scan and readParts fill the result in place, so out may be moved from
  // only after both are done.
  sales::SaleDetail& d = out.Sale;
  // Several mirror rows may carry one receipt number, and the latest received_at wins. For the
  // refunded sale, the link's original ID is looked up in sales first and in mirror_sales second,
  // so an original known only to the copy still yields its receipt number; the outer COALESCE
  // gives '' when there is no link or no match.
  auto st = q.QueryRow(ctx,
                       "SELECT s.id, s.receipt_no, COALESCE(s.display_no, ''), s.status, s.sale_type, s.tender_type, "
                       "s.order_type, s.offline, s.currency, s.subtotal, s.discount_total, s.tax_total, s.total, "
                       "s.service_charge_amount, s.service_charge_tax_basis_bp, s.voucher_issue_total, s.created_at, "
                       "COALESCE(s.cashier_id, ''), s.origin_till_id, COALESCE((SELECT COALESCE((SELECT o.receipt_no "
                       "FROM sales o WHERE o.id = l.original_sale_id), (SELECT o.receipt_no FROM mirror_sales o WHERE "
                       "o.id = l.original_sale_id)) FROM mirror_sale_links l WHERE l.sale_id = s.id LIMIT 1), '') "
                       "FROM mirror_sales s WHERE s.receipt_no = ? ORDER BY s.received_at DESC LIMIT 1",
                       receipt_no)
                .Scan(d.ID, d.ReceiptNo, d.DisplayNo, d.Status, d.SaleType, d.TenderType, d.OrderType, d.Offline,
                      d.Currency, d.Subtotal, d.DiscountTotal, d.TaxTotal, d.Total, d.ServiceCharge,
                      d.ServiceChargeTaxBasisBP, d.VoucherIssueTotal, d.CreatedAt, d.CashierID, out.OriginTillID,
                      out.OriginalReceipt);
  // Tested before the general error check, or an unknown receipt number would be reported as a
  // failure.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<CopiedSale>();
  if (!st) return Fail(Wrap(st.error(), "copied sale"));
  // The main till holds it, whatever this till's own push knows of it.
  d.SyncStatus = "synced";
  if (auto parts = readParts(ctx, q, d); !parts) return Fail(parts.error());
  return std::optional<CopiedSale>(std::move(out));
}

Result<std::vector<sales::SaleDetail>> CopiedReturnsOf(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  // The NOT EXISTS keeps a return from being counted twice: with linked returns A, B and C, and B
  // also in sales, just A and C come back. The unary plus leaves the compared value alone; in
  // SQLite it keeps that column out of the index choice, so the search can start from the linked
  // IDs.
  auto rows = q.Query(ctx,
                      "SELECT s.id, s.receipt_no, s.currency, s.subtotal, s.discount_total, s.tax_total, s.total, "
                      "s.service_charge_amount, s.service_charge_tax_basis_bp, s.voucher_issue_total, s.created_at "
                      "FROM mirror_sales s WHERE s.id IN (SELECT l.sale_id FROM mirror_sale_links l "
                      "WHERE l.original_sale_id = ?) AND +s.sale_type = 'return' AND +s.status = 'completed' "
                      "AND NOT EXISTS (SELECT 1 FROM sales o WHERE o.id = s.id) ORDER BY s.created_at, s.id",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "copied returns"));
  std::vector<sales::SaleDetail> out;
  while (rows->Next()) {
    sales::SaleDetail d;
    // The WHERE clause has already fixed these two, so they are set without being selected. Other
    // header fields that are not selected, such as the cashier, tender type and display number,
    // keep their defaults.
    d.SaleType = "return";
    d.Status = "completed";
    if (auto st = rows->Scan(d.ID, d.ReceiptNo, d.Currency, d.Subtotal, d.DiscountTotal, d.TaxTotal, d.Total,
                             d.ServiceCharge, d.ServiceChargeTaxBasisBP, d.VoucherIssueTotal, d.CreatedAt);
        !st) {
      return Fail(Wrap(st.error(), "scan copied return"));
    }
    out.push_back(std::move(d));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "copied returns"));
  // The parts are read once the header rows have been walked to the end, so no child query starts
  // in the middle of that loop. One failure fails the whole call, since a shorter list would
  // understate what was returned.
  for (auto& d : out) {
    if (auto st = readParts(ctx, q, d); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace cv::salesmirror
