// The writers of one sale's rows, run by the sale engine inside the sale's
// transaction: header, lines, chosen modifiers, discounts, charges, payment
// legs and the link of a return to the sale it refunds.
#include "internal/base/text.h"
#include "internal/data/pos_repo.h"
#include "internal/data/sql_batch.h"
#include "internal/db/db.h"

namespace cv::data {

namespace {

// The first required field that is empty, in the order the header is checked.
std::string_view missingSaleField(const InsertSaleParams& p) {
  // The array's order decides which name is reported when several fields are empty: with both
  // ReceiptNo and Currency empty, the caller hears of ReceiptNo. The names are literals, so the
  // returned view stays valid after the call.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"SaleID", &p.SaleID},     {"ReceiptNo", &p.ReceiptNo},   {"SaleType", &p.SaleType},
      {"Currency", &p.Currency}, {"CreatedAt", &p.CreatedAt},   {"SyncStatus", &p.SyncStatus},
      {"TenderType", &p.TenderType},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) return name;
  }
  // An empty view means that nothing is missing.
  return {};
}

// Status is fixed to completed and rounding to 0, so the 30 columns take 28 bound values; a new
// column needs its place in the list, in VALUES and in InsertSale's arguments. local_date is the
// till's local day: a sale at 23:30 UTC on a till two hours ahead counts for the next day. A time
// that date() cannot read gives NULL, which COALESCE stores as ''.
constexpr std::string_view kInsertSale =
    "INSERT INTO sales (id, receipt_no, status, sale_type, tender_type, offline, sync_status, sync_attempts, "
    "sync_next_attempt_at, sync_last_error, register_id, cashier_id, customer_id, currency, subtotal, "
    "discount_total, tax_total, total, rounding, note, created_at, completed_at, till_id, service_charge_amount, "
    "order_type, table_id, service_charge_tax_basis_bp, voucher_issue_total, local_date, display_no) "
    "VALUES (?, ?, 'completed', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "COALESCE(date(?, 'localtime'), ''), ?)";

// Stops before VALUES: insertBatched gets the rows separately, with the number of values that one
// row has.
constexpr std::string_view kInsertLines =
    "INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, "
    "barcode_snapshot, quantity, unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, "
    "total_after_tax, order_type, refund_of_line_id)";
// Must equal both the columns listed above and the values that the binder in InsertSaleLinesBatch
// adds for one row (6 + 6 + 5).
constexpr int kLineValues = 17;

constexpr std::string_view kInsertModifiers =
    "INSERT INTO sale_line_modifiers (id, sale_line_id, group_id, option_id, group_name_snapshot, "
    "option_name_snapshot, price_delta_minor)";
// Seven columns, matched by the 4 + 3 values bound per row in InsertSaleLineModifiersBatch.
constexpr int kModifierValues = 7;

constexpr std::string_view kInsertDiscounts =
    "INSERT INTO sale_discounts (id, sale_id, line_id, type, value, amount, reason)";
// Has to stay equal to the column list and to the 4 + 3 values bound in InsertSaleDiscountsBatch.
constexpr int kDiscountValues = 7;

}  // namespace

// The required fields are tested before the statement runs, so a gap is reported by its field name
// and not as a database error.
Status POSRepo::InsertSale(const Context& ctx, db::Tx* tx, const InsertSaleParams& p) const {
  if (std::string_view missing = missingSaleField(p); !missing.empty()) {
    return Fail(Errorf("insert sale: {} is required", missing));
  }
  // A blank CompletedAt, spaces included, falls back to CreatedAt. Both branches are strings
  // inside p, so the reference copies nothing.
  const std::string& completed = TrimSpace(p.CompletedAt).empty() ? p.CreatedAt : p.CompletedAt;
  // The arguments follow the placeholders of kInsertSale by position. CreatedAt is passed twice,
  // for created_at and for local_date, so the local day is that of the sale's creation, not of its
  // completion.
  auto r = on(tx).Exec(ctx, kInsertSale, p.SaleID, p.ReceiptNo, p.SaleType, p.TenderType, p.Offline, p.SyncStatus,
                       p.SyncAttempts, nullIfEmpty(p.SyncNextAttemptAt), nullIfEmpty(p.SyncLastError),
                       nullIfEmpty(p.RegisterID), nullIfEmpty(p.CashierID), nullIfEmpty(p.CustomerID), p.Currency,
                       p.Subtotal, p.DiscountTotal, p.TaxTotal, p.Total, nullIfEmpty(p.Note), p.CreatedAt, completed,
                       p.TillID, p.ServiceCharge, p.OrderType, nullIfEmpty(p.TableID), p.ServiceChargeTaxBasisBP,
                       p.VoucherIssueTotal, p.CreatedAt, nullIfEmpty(p.DisplayNo));
  if (!r) return Fail(Wrap(r.error(), "insert sale"));
  return Ok();
}

Status POSRepo::InsertSaleLinesBatch(const Context& ctx, db::Tx* tx, std::span<const SaleLineRow> rows) const {
  // The binder must add the values in the order of the column list, since only their position ties
  // them to a column.
  auto st = insertBatched(ctx, on(tx), kInsertLines, kLineValues, rows, [](paramBinder& b, const SaleLineRow& l) {
    // A line without an item or variant gets NULL in those ids, while its name is stored as text.
    b.text(l.ID).text(l.SaleID).i64(l.LineNo).textOrNull(l.ItemID).textOrNull(l.VariantID).text(l.Name);
    b.text(l.SKU).text(l.Barcode).real(l.Qty).i64(l.UnitPrice).i64(l.LineDiscount).i64(l.TaxRateBP);
    b.i64(l.TaxAmount).i64(l.TotalBeforeTax).i64(l.TotalAfterTax).text(l.OrderType).textOrNull(l.RefundOfLineID);
  });
  if (!st) return Fail(Wrap(st.error(), "insert sale lines batch"));
  return Ok();
}

Status POSRepo::InsertSaleLineModifiersBatch(const Context& ctx, db::Tx* tx,
                                             std::span<const SaleLineModifierRow> rows) const {
  auto st = insertBatched(ctx, on(tx), kInsertModifiers, kModifierValues, rows,
                          [](paramBinder& b, const SaleLineModifierRow& m) {
                            // The group and option ids may be NULL; the names beside them are
                            // copies, so the line can be shown without looking the ids up.
                            b.text(m.ID).text(m.SaleLineID).textOrNull(m.GroupID).textOrNull(m.OptionID);
                            b.text(m.GroupName).text(m.OptionName).i64(m.PriceDeltaMinor);
                          });
  if (!st) return Fail(Wrap(st.error(), "insert sale line modifiers batch"));
  return Ok();
}

Status POSRepo::InsertSaleDiscountsBatch(const Context& ctx, db::Tx* tx, std::span<const SaleDiscountRow> rows) const {
  auto st = insertBatched(ctx, on(tx), kInsertDiscounts, kDiscountValues, rows,
                          [](paramBinder& b, const SaleDiscountRow& d) {
                            // An empty LineID becomes NULL, so the row then names the sale but no
                            // line.
                            b.text(d.ID).text(d.SaleID).textOrNull(d.LineID).text(d.Type);
                            b.i64(d.Value).i64(d.Amount).text(d.Reason);
                          });
  if (!st) return Fail(Wrap(st.error(), "insert sale discounts batch"));
  return Ok();
}

Status POSRepo::InsertSaleCharges(const Context& ctx, db::Tx* tx, std::string_view sale_id,
                                  std::span<const SaleCharge> charges) const {
  db::Querier& q = on(tx);
  // The position in the span becomes seq, counted from 0, so the order of the charges is kept. The
  // first failure ends the loop; rows inserted before it are the caller's transaction to undo.
  for (size_t i = 0; i < charges.size(); ++i) {
    const SaleCharge& c = charges[i];
    auto r = q.Exec(ctx,
                    "INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    sale_id, static_cast<int64_t>(i), c.Key, c.Label, c.Amount, c.TaxBasisBP,
                    c.Base.empty() ? std::string_view("net_lines") : std::string_view(c.Base));
    if (!r) return Fail(Wrap(r.error(), fmt::format("insert sale charge {}", i)));
  }
  return Ok();
}

Status POSRepo::InsertPayment(const Context& ctx, db::Tx* tx, const InsertPaymentParams& p) const {
  // PaidAt is passed twice: the second fills local_date by the same rule as in the sale header.
  // The optional references, such as the voucher and terminal ids, go in as NULL when empty.
  auto r = on(tx).Exec(ctx,
                       "INSERT INTO payments (id, sale_id, method_id, amount, currency, reference, change_given, "
                       "tip_amount, tip_recipient, voucher_id, masked_pan, auth_code, terminal_id, trace_id, paid_at, "
                       "local_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "COALESCE(date(?, 'localtime'), ''))",
                       p.ID, p.SaleID, p.MethodID, p.Amount, p.Currency, nullIfEmpty(p.Reference), p.ChangeGiven,
                       p.TipAmount, p.TipRecipient, nullIfEmpty(p.VoucherID), nullIfEmpty(p.MaskedPAN),
                       nullIfEmpty(p.AuthCode), nullIfEmpty(p.TerminalID), nullIfEmpty(p.TraceID), p.PaidAt, p.PaidAt);
  if (!r) return Fail(Wrap(r.error(), "insert payment"));
  return Ok();
}

Status POSRepo::InsertSaleLink(const Context& ctx, db::Tx* tx, std::string_view link_id, std::string_view sale_id,
                               std::string_view original_sale_id, std::string_view reason) const {
  // The two sale ids are easy to swap: sale_id is the return, original_sale_id the sale it
  // refunds.
  auto r = on(tx).Exec(ctx, "INSERT INTO sale_links (id, sale_id, original_sale_id, reason) VALUES (?, ?, ?, ?)",
                       link_id, sale_id, original_sale_id, reason);
  if (!r) return Fail(Wrap(r.error(), "insert sale link"));
  return Ok();
}

}  // namespace cv::data
