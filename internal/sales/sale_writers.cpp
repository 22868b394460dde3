// The writers of one sale's rows, run by the sale engine inside the sale's
// transaction: header, lines, chosen modifiers, discounts, charges, payment
// legs and the link of a return to the sale it refunds.
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/db/uuid.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

namespace {

// The first required field that is empty, in the order the header is checked.
std::string_view missingSaleField(const InsertSaleParams& p) {
  // Holds pointers, so no text is copied. The order decides which name is reported: with both
  // ReceiptNo and Currency empty, the caller hears of ReceiptNo.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"SaleID", &p.SaleID},         {"ReceiptNo", &p.ReceiptNo}, {"SaleType", &p.SaleType},
      {"Currency", &p.Currency},     {"CreatedAt", &p.CreatedAt}, {"SyncStatus", &p.SyncStatus},
      {"TenderType", &p.TenderType},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) return name;
  }
  // An empty name means that all required fields are set; InsertSale tests for just that.
  return {};
}

// A sale of this till's own belongs to the shift open on its register as it
// is written, in its transaction: a shift's close, in a write transaction of
// its own, counts it or the next shift does, never both.
constexpr std::string_view kInsertSale =
    "INSERT INTO sales (id, receipt_no, status, sale_type, tender_type, offline, sync_status, sync_attempts, "
    "sync_next_attempt_at, sync_last_error, register_id, cashier_id, customer_id, currency, subtotal, "
    "discount_total, tax_total, total, rounding, note, created_at, completed_at, till_id, service_charge_amount, "
    "order_type, table_id, service_charge_tax_basis_bp, voucher_issue_total, local_date, display_no, shift_id) "
    "VALUES (?1, ?2, 'completed', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, ?18, ?19, "
    "?20, ?21, ?22, ?23, ?24, ?25, ?26, COALESCE(date(?27, 'localtime'), ''), ?28, "
    "CASE WHEN ?21 = '' THEN (SELECT id FROM shifts WHERE register_id = ?10 AND closed_at IS NULL) END)";

// Ends before VALUES because the placeholders are added when the statement is built. The column
// order here is the order in which InsertSaleLinesBatch binds its values, so the two must change
// together.
constexpr std::string_view kInsertLines =
    "INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, "
    "barcode_snapshot, quantity, unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, "
    "total_after_tax, order_type, refund_of_line_id)";
// Must equal the number of columns above and of values bound per row; a new column means raising
// it too.
constexpr int kLineValues = 17;
// A single line leaves order_type and refund_of_line_id to their defaults.
constexpr std::string_view kInsertLine =
    "INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, "
    "barcode_snapshot, quantity, unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, "
    "total_after_tax) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Used both by the batch writer and, through singleRow, by InsertSaleLineModifiers, so a change of
// columns has to reach the bindings of both.
constexpr std::string_view kInsertModifiers =
    "INSERT INTO sale_line_modifiers (id, sale_line_id, group_id, option_id, group_name_snapshot, "
    "option_name_snapshot, price_delta_minor)";
constexpr int kModifierValues = 7;

// Shared in the same way by InsertSaleDiscountsBatch and InsertSaleDiscount.
constexpr std::string_view kInsertDiscounts =
    "INSERT INTO sale_discounts (id, sale_id, line_id, type, value, amount, reason)";
constexpr int kDiscountValues = 7;

constexpr std::string_view kInsertTaxBands = "INSERT INTO sale_tax_bands (sale_id, rate_bp, net, tax, gross)";
constexpr int kTaxBandValues = 5;

// The batch statements' column lists with one row of placeholders.
std::string singleRow(std::string_view insert, int values) {
  // With values = 3 the text gains " VALUES (?, ?, ?)"; the comma goes before each placeholder but
  // the first.
  std::string sql(insert);
  sql += " VALUES (";
  for (int i = 0; i < values; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

}  // namespace

// Refuses a header with an empty required field before any SQL runs, so the error names the field
// instead of a table constraint.
Status SalesRepo::InsertSale(const Context& ctx, db::Querier& q, const InsertSaleParams& p) const {
  if (std::string_view missing = missingSaleField(p); !missing.empty()) {
    return Fail(Errorf("insert sale: {} is required", missing));
  }
  // A text of blanks counts as missing too. Both choices are fields of p, so the reference stays
  // valid for the whole call without a copy.
  const std::string& completed = TrimSpace(p.CompletedAt).empty() ? p.CreatedAt : p.CompletedAt;
  // The arguments follow ?1 to ?28 in order. CreatedAt is bound twice, as ?19 for the time itself
  // and as ?27 for the local date. TillID must go in as the empty text and not as NULL, since the
  // shift is looked up only when ?21 = ''. An empty RegisterID becomes NULL, which equals no
  // shift's register, so such a sale gets no shift.
  auto r = q.Exec(ctx, kInsertSale, p.SaleID, p.ReceiptNo, p.SaleType, p.TenderType, p.Offline, p.SyncStatus,
                  p.SyncAttempts, db::NullIfEmpty(p.SyncNextAttemptAt), db::NullIfEmpty(p.SyncLastError),
                  db::NullIfEmpty(p.RegisterID), db::NullIfEmpty(p.CashierID), db::NullIfEmpty(p.CustomerID),
                  p.Currency, p.Subtotal, p.DiscountTotal, p.TaxTotal, p.Total, db::NullIfEmpty(p.Note), p.CreatedAt,
                  completed, p.TillID, p.ServiceCharge, p.OrderType, db::NullIfEmpty(p.TableID),
                  p.ServiceChargeTaxBasisBP, p.VoucherIssueTotal, p.CreatedAt, db::NullIfEmpty(p.DisplayNo));
  if (!r) return Fail(Wrap(r.error(), "insert sale"));
  return Ok();
}

Status SalesRepo::InsertSaleLinesBatch(const Context& ctx, db::Querier& q, std::span<const SaleLineRow> rows) const {
  // The binder calls are positional: their order, not the field names, decides which column a
  // value lands in.
  auto st = db::InsertBatched(ctx, q, kInsertLines, kLineValues, rows, [](db::ParamBinder& b, const SaleLineRow& l) {
    // Of ItemID and VariantID the unset one has to become NULL, or the table would see two ids on
    // the line.
    b.Text(l.ID).Text(l.SaleID).Int64(l.LineNo).TextOrNull(l.ItemID).TextOrNull(l.VariantID).Text(l.Name);
    b.Text(l.SKU).Text(l.Barcode).Real(l.Qty).Int64(l.UnitPrice).Int64(l.LineDiscount).Int64(l.TaxRateBP);
    // Unlike InsertSaleLine, this writer stores the order type and the refunded line, so lines
    // that need either must come through here.
    b.Int64(l.TaxAmount).Int64(l.TotalBeforeTax).Int64(l.TotalAfterTax).Text(l.OrderType).TextOrNull(l.RefundOfLineID);
  });
  if (!st) return Fail(Wrap(st.error(), "insert sale lines batch"));
  return Ok();
}

Status SalesRepo::InsertSaleLineModifiersBatch(const Context& ctx, db::Querier& q,
                                               std::span<const SaleLineModifierRow> rows) const {
  // The caller supplies each row's ID here, while InsertSaleLineModifiers draws its own.
  auto st = db::InsertBatched(ctx, q, kInsertModifiers, kModifierValues, rows,
                              [](db::ParamBinder& b, const SaleLineModifierRow& m) {
                                b.Text(m.ID).Text(m.SaleLineID).TextOrNull(m.GroupID).TextOrNull(m.OptionID);
                                b.Text(m.GroupName).Text(m.OptionName).Int64(m.PriceDeltaMinor);
                              });
  if (!st) return Fail(Wrap(st.error(), "insert sale line modifiers batch"));
  return Ok();
}

Status SalesRepo::InsertSaleDiscountsBatch(const Context& ctx, db::Querier& q,
                                           std::span<const SaleDiscountRow> rows) const {
  auto st = db::InsertBatched(ctx, q, kInsertDiscounts, kDiscountValues, rows,
                              [](db::ParamBinder& b, const SaleDiscountRow& d) {
                                // A discount of the whole sale gets a NULL line_id, as an empty
                                // text would be taken for the id of a line.
                                b.Text(d.ID).Text(d.SaleID).TextOrNull(d.LineID).Text(d.Type);
                                b.Int64(d.Value).Int64(d.Amount).Text(d.Reason);
                              });
  if (!st) return Fail(Wrap(st.error(), "insert sale discounts batch"));
  return Ok();
}

// Writes the first fifteen of the batch's columns. The OrderType and RefundOfLineID of l are not
// read, so a value set there has no effect on the stored line.
Status SalesRepo::InsertSaleLine(const Context& ctx, db::Querier& q, const SaleLineRow& l) const {
  auto r = q.Exec(ctx, kInsertLine, l.ID, l.SaleID, l.LineNo, db::NullIfEmpty(l.ItemID), db::NullIfEmpty(l.VariantID),
                  l.Name, l.SKU, l.Barcode, l.Qty, l.UnitPrice, l.LineDiscount, l.TaxRateBP, l.TaxAmount,
                  l.TotalBeforeTax, l.TotalAfterTax);
  if (!r) return Fail(Wrap(r.error(), "insert sale line"));
  return Ok();
}

Status SalesRepo::InsertSaleDiscount(const Context& ctx, db::Querier& q, const SaleDiscountRow& d) const {
  // The statement is put together from the batch's column list on each call, and the arguments
  // keep that list's order.
  auto r = q.Exec(ctx, singleRow(kInsertDiscounts, kDiscountValues), d.ID, d.SaleID, db::NullIfEmpty(d.LineID), d.Type,
                  d.Value, d.Amount, d.Reason);
  if (!r) return Fail(Wrap(r.error(), "insert sale discount"));
  return Ok();
}

// Takes a transaction because it prepares one statement and runs it again for each option. It
// stops at the first failure, and the options written before that stay in the transaction until
// the caller ends it, so the caller has to roll back to drop them.
Status SalesRepo::InsertSaleLineModifiers(const Context& ctx, db::Tx& tx, std::string_view sale_line_id,
                                          std::span<const SelectedModifier> modifiers) const {
  // A line without modifiers costs no statement at all.
  if (modifiers.empty()) return Ok();
  // Released however this returns: the statement goes with its Stmt.
  auto st = tx.Prepare(ctx, singleRow(kInsertModifiers, kModifierValues));
  if (!st) return Fail(Wrap(st.error(), "prepare insert sale_line_modifiers"));
  for (const SelectedModifier& m : modifiers) {
    // SelectedModifier has no id of its own, so each stored row gets a fresh one.
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "insert sale_line_modifier"));
    // SQLite refuses new bindings on a statement that has run and was not reset, so this must come
    // before BindAll; on the first pass it changes nothing.
    st->Reset();
    // Brings bind and execute failures together, so that both get the same prefix below.
    auto run = [&]() -> Status {
      if (auto b = st->BindAll(*id, sale_line_id, db::NullIfEmpty(m.GroupID), db::NullIfEmpty(m.OptionID),
                               m.GroupName, m.OptionName, m.PriceDeltaMinor);
          !b) {
        return b;
      }
      if (auto r = st->Exec(); !r) return Fail(r.error());
      return Ok();
    };
    if (auto r = run(); !r) return Fail(Wrap(r.error(), "insert sale_line_modifier"));
  }
  return Ok();
}

Status SalesRepo::InsertSaleCharges(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                    std::span<const SaleCharge> charges) const {
  for (size_t i = 0; i < charges.size(); ++i) {
    const SaleCharge& c = charges[i];
    // The position in the span becomes seq, counted from 0: three charges get 0, 1 and 2, and
    // their order can be read back. Both sides of the choice for base are views, so the text of
    // c.Base isn't copied.
    auto r = q.Exec(ctx,
                    "INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    sale_id, static_cast<int64_t>(i), c.Key, c.Label, c.Amount, c.TaxBasisBP,
                    c.Base.empty() ? std::string_view("net_lines") : std::string_view(c.Base));
    // Names the position of the charge that failed; the charges before it have already been
    // inserted.
    if (!r) return Fail(Wrap(r.error(), fmt::format("insert sale charge {}", i)));
  }
  return Ok();
}

Status SalesRepo::InsertSaleTaxBands(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                     std::span<const TaxBand> bands) const {
  // TaxBand carries no sale id, since it also describes a day or a range, so the lambda captures
  // sale_id and binds the same one to each band.
  auto st = db::InsertBatched(ctx, q, kInsertTaxBands, kTaxBandValues, bands,
                              [&](db::ParamBinder& b, const TaxBand& t) {
                                b.Text(sale_id).Int64(t.RateBP).Int64(t.Net).Int64(t.Tax).Int64(t.Gross);
                              });
  if (!st) return Fail(Wrap(st.error(), "insert sale tax bands"));
  return Ok();
}

Status SalesRepo::InsertPayment(const Context& ctx, db::Querier& q, const InsertPaymentParams& p) const {
  // PaidAt fills the last two placeholders, once as the time itself and once to derive the local
  // date; a time SQLite can't read gives an empty local date instead of failing the insert. The
  // text fields bound without NullIfEmpty keep an empty text as it is.
  auto r =
      q.Exec(ctx,
             "INSERT INTO payments (id, sale_id, method_id, amount, currency, reference, change_given, "
             "tip_amount, tip_recipient, voucher_id, masked_pan, auth_code, terminal_id, trace_id, paid_at, "
             "local_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
             "COALESCE(date(?, 'localtime'), ''))",
             p.ID, p.SaleID, p.MethodID, p.Amount, p.Currency, db::NullIfEmpty(p.Reference), p.ChangeGiven, p.TipAmount,
             p.TipRecipient, db::NullIfEmpty(p.VoucherID), db::NullIfEmpty(p.MaskedPAN), db::NullIfEmpty(p.AuthCode),
             db::NullIfEmpty(p.TerminalID), db::NullIfEmpty(p.TraceID), p.PaidAt, p.PaidAt);
  if (!r) return Fail(Wrap(r.error(), "insert payment"));
  return Ok();
}

Status SalesRepo::InsertSaleLink(const Context& ctx, db::Querier& q, std::string_view link_id, std::string_view sale_id,
                                 std::string_view original_sale_id, std::string_view reason) const {
  // Both sale ids have the same type, so swapping them would still compile and turn the link
  // around: sale_id is the return, original_sale_id the sale it refunds.
  auto r = q.Exec(ctx, "INSERT INTO sale_links (id, sale_id, original_sale_id, reason) VALUES (?, ?, ?, ?)", link_id,
                  sale_id, original_sale_id, reason);
  if (!r) return Fail(Wrap(r.error(), "insert sale link"));
  return Ok();
}

}  // namespace cv::sales
