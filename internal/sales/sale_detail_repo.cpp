// The read model of one stored sale and its small companions: where it came
// from, when it completed and its headline amounts.
#include "internal/sales/sale_detail_repo.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/jsonnum/json_number.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::sales {

namespace {

using ordered_json = nlohmann::ordered_json;

// Runs one child read of the detail: each row through scan, with the step's
// own error texts.
template <class ScanFn>
Status readRows(const Context& ctx, db::Querier& db, std::string_view sql, std::string_view sale_id,
                std::string_view step, std::string_view scan_what, std::string_view iterate_what, ScanFn scan) {
  auto rows = db.Query(ctx, sql, sale_id);
  // The three texts tell a failed query, a failed row and a broken iteration apart. Callers pass
  // the error on as it is, since wrapping it again would repeat the step.
  if (!rows) return Fail(Wrap(rows.error(), step));
  while (rows->Next()) {
    if (auto st = scan(*rows); !st) return Fail(Wrap(st.error(), scan_what));
  }
  // Next also returns false when reading breaks off, so without this check a cut-off list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), iterate_what));
  return Ok();
}

// A list that must read null, not [], when it is empty.
template <class T, class F>
ordered_json listOrNull(const std::vector<T>& v, F each) {
  // nullptr becomes JSON null here; a default array would print as [].
  if (v.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const T& x : v) a.push_back(each(x));
  return a;
}

// ordered_json keeps keys in the order they are assigned, so the order of these statements is the
// order in the output. The same holds for the other builders below.
ordered_json lineJSON(const SaleDetailLine& l) {
  ordered_json j;
  j["name"] = l.Name;
  j["sku"] = l.SKU;
  j["item_id"] = l.ItemID;
  j["variant_id"] = l.VariantID;
  j["tax_rate_bp"] = l.TaxRateBP;
  jsonnum::SetShortestNumber(j["qty"], l.Qty);
  j["unit_price"] = l.UnitPrice;
  j["line_discount"] = l.LineDiscount;
  j["tax_amount"] = l.TaxAmount;
  j["line_total"] = l.LineTotal;
  // The key is present on each line, with null when the line has no modifiers, whereas order_type
  // below is left out when empty.
  j["modifiers"] = listOrNull(l.Modifiers, [](const std::string& m) { return ordered_json(m); });
  if (!l.OrderType.empty()) j["order_type"] = l.OrderType;
  return j;
}

ordered_json paymentJSON(const SaleDetailPayment& p) {
  ordered_json j;
  j["method"] = p.Method;
  j["amount"] = p.Amount;
  j["change_given"] = p.ChangeGiven;
  j["tip_amount"] = p.TipAmount;
  // GetSaleDetail turns a NULL recipient into 'employee', so for a sale it loaded the key is
  // missing only when the column holds an empty string.
  if (!p.TipRecipient.empty()) j["tip_recipient"] = p.TipRecipient;
  j["reference"] = p.Reference;
  if (!p.MaskedPAN.empty()) j["masked_pan"] = p.MaskedPAN;
  if (!p.AuthCode.empty()) j["auth_code"] = p.AuthCode;
  if (!p.TerminalID.empty()) j["terminal_id"] = p.TerminalID;
  if (!p.TraceID.empty()) j["trace_id"] = p.TraceID;
  if (!p.VoucherID.empty()) j["voucher_id"] = p.VoucherID;
  j["paid_at"] = p.PaidAt;
  return j;
}

// Optional facts are left out rather than written empty, so a reader must treat a missing top_up
// as false and a missing purpose as not stated.
ordered_json voucherIssueJSON(const SaleDetailVoucherIssue& v) {
  ordered_json j;
  j["voucher_id"] = v.VoucherID;
  if (!v.HolderLabel.empty()) j["holder_label"] = v.HolderLabel;
  j["amount"] = v.Amount;
  if (!v.Purpose.empty()) j["purpose"] = v.Purpose;
  // Tests whether a rate is present, not its value: a rate of 0 is still written, unlike the zero
  // amounts that SaleDetail leaves out.
  if (v.VATRateBP) j["vat_rate_bp"] = *v.VATRateBP;
  if (v.TopUp) j["top_up"] = true;
  return j;
}

}  // namespace

// The JSON library finds this overload through the argument's namespace, which is what lets a
// whole vector of charges be assigned in the SaleDetail overload. A tax basis of 0 counts as none
// and gets no key.
void to_json(ordered_json& j, const SaleCharge& c) {
  j = ordered_json::object();
  j["key"] = c.Key;
  if (!c.Label.empty()) j["label"] = c.Label;
  j["amount"] = c.Amount;
  if (c.TaxBasisBP != 0) j["tax_basis_bp"] = c.TaxBasisBP;
  if (!c.Base.empty()) j["base"] = c.Base;
}

// Keys written without a condition are present for every sale, even when empty or 0; the guarded
// ones appear only with a value. Moving a key from one group to the other changes what readers of
// the JSON must expect.
void to_json(ordered_json& j, const SaleDetail& d) {
  j = ordered_json::object();
  j["id"] = d.ID;
  j["receipt_no"] = d.ReceiptNo;
  // A detail loaded by GetSaleDetail has the receipt number here when the sale has no display
  // number of its own.
  if (!d.DisplayNo.empty()) j["display_no"] = d.DisplayNo;
  j["status"] = d.Status;
  j["sale_type"] = d.SaleType;
  j["tender_type"] = d.TenderType;
  j["order_type"] = d.OrderType;
  if (!d.TableID.empty()) j["table_id"] = d.TableID;
  if (!d.TableLabel.empty()) j["table_label"] = d.TableLabel;
  j["offline"] = d.Offline;
  j["sync_status"] = d.SyncStatus;
  j["currency"] = d.Currency;
  j["subtotal"] = d.Subtotal;
  j["discount_total"] = d.DiscountTotal;
  j["tax_total"] = d.TaxTotal;
  j["total"] = d.Total;
  j["service_charge"] = d.ServiceCharge;
  if (d.ServiceChargeTaxBasisBP != 0) j["service_charge_tax_basis_bp"] = d.ServiceChargeTaxBasisBP;
  if (d.VoucherIssueTotal != 0) j["voucher_issue_total"] = d.VoucherIssueTotal;
  j["created_at"] = d.CreatedAt;
  j["cashier_id"] = d.CashierID;
  if (!d.RegisterID.empty()) j["register_id"] = d.RegisterID;
  // Lines and payments keep their keys and read null when empty, while charges and voucher issues
  // below are dropped altogether.
  j["lines"] = listOrNull(d.Lines, lineJSON);
  j["payments"] = listOrNull(d.Payments, paymentJSON);
  if (!d.Charges.empty()) j["charges"] = d.Charges;
  if (!d.VoucherIssues.empty()) {
    j["voucher_issues"] = listOrNull(d.VoucherIssues, voucherIssueJSON);
  }
}

// Reads the sale row first, because it yields the id that the child reads need, then lines,
// modifiers, payments, voucher issues, charges and tax bands, each as a separate statement on q.
// An unknown receipt number gives an empty optional; a failure in any part fails the whole call,
// so no partly filled detail is returned.
Result<std::optional<SaleDetail>> SaleDetailRepo::GetSaleDetail(const Context& ctx, db::Querier& q,
                                                                std::string_view receipt_no) const {
  SaleDetail d;
  int64_t offline = 0;
  // Columns are matched to Scan arguments by position, so a new column must go into both lists at
  // the same place. The LEFT JOIN keeps a sale that has no table or whose table row is gone; its
  // label is then "". NULLIF makes an empty display number fall back to the receipt number just as
  // NULL does.
  auto st = q.QueryRow(ctx,
                       "SELECT s.id, s.receipt_no, COALESCE(NULLIF(s.display_no, ''), s.receipt_no), s.status, "
                       "s.sale_type, s.tender_type, s.order_type, COALESCE(s.table_id, ''), COALESCE(t.label, ''), "
                       "s.offline, s.sync_status, s.currency, s.subtotal, s.discount_total, s.tax_total, s.total, "
                       "s.service_charge_amount, s.service_charge_tax_basis_bp, s.voucher_issue_total, "
                       "s.created_at, COALESCE(s.cashier_id, ''), COALESCE(s.register_id, '') "
                       "FROM sales s LEFT JOIN tables t ON t.id = s.table_id WHERE s.receipt_no = ?",
                       receipt_no)
                .Scan(d.ID, d.ReceiptNo, d.DisplayNo, d.Status, d.SaleType, d.TenderType, d.OrderType, d.TableID,
                      d.TableLabel, offline, d.SyncStatus, d.Currency, d.Subtotal, d.DiscountTotal, d.TaxTotal, d.Total,
                      d.ServiceCharge, d.ServiceChargeTaxBasisBP, d.VoucherIssueTotal, d.CreatedAt, d.CashierID,
                      d.RegisterID);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<SaleDetail>();
    return Fail(Wrap(st.error(), "get sale detail"));
  }
  d.Offline = offline == 1;

  // Maps a line id to its index in d.Lines, so modifiers can be attached later. An index stays
  // valid when push_back reallocates the vector; a pointer or reference would not.
  std::map<std::string, size_t> line_at;
  st = readRows(ctx, q,
                "SELECT id, name_snapshot, COALESCE(sku_snapshot, ''), COALESCE(item_id, ''), "
                "COALESCE(variant_id, ''), COALESCE(tax_rate_bp, 0), quantity, unit_price, line_discount, tax_amount, "
                "total_after_tax, COALESCE(order_type, '') FROM sale_lines WHERE sale_id = ? ORDER BY line_no",
                d.ID, "get sale lines", "scan sale line", "iterate sale lines", [&](db::Rows& r) -> Status {
                  SaleDetailLine l;
                  if (auto s = r.Scan(l.ID, l.Name, l.SKU, l.ItemID, l.VariantID, l.TaxRateBP, l.Qty, l.UnitPrice,
                                      l.LineDiscount, l.TaxAmount, l.LineTotal, l.OrderType);
                      !s) {
                    return s;
                  }
                  // Must run before the push_back: the current size is the index the line is about
                  // to get, 0 for the first, and l.ID is no longer reliable once l has been moved
                  // from.
                  line_at.emplace(l.ID, d.Lines.size());
                  d.Lines.push_back(std::move(l));
                  return Ok();
                });
  if (!st) return Fail(st.error());

  if (!d.Lines.empty()) {
    // One query fetches the modifiers of all lines, instead of one query per line. Within a line
    // they keep their insertion order by rowid, and the map sends each to its line.
    st = readRows(ctx, q,
                  "SELECT m.sale_line_id, m.option_name_snapshot FROM sale_line_modifiers m "
                  "JOIN sale_lines l ON l.id = m.sale_line_id WHERE l.sale_id = ? ORDER BY l.line_no, m.rowid",
                  d.ID, "get sale line modifiers", "scan sale line modifier", "iterate sale line modifiers",
                  [&](db::Rows& r) -> Status {
                    std::string line_id, option;
                    if (auto s = r.Scan(line_id, option); !s) return s;
                    // A modifier whose line was not among those just read is skipped, not treated
                    // as an error.
                    if (auto it = line_at.find(line_id); it != line_at.end()) {
                      d.Lines[it->second].Modifiers.push_back(std::move(option));
                    }
                    return Ok();
                  });
    if (!st) return Fail(st.error());
  }

  // rowid settles the order of payments with the same paid_at, so a split payment lists the same
  // way each time.
  st = readRows(ctx, q,
                "SELECT id, method_id, amount, change_given, tip_amount, COALESCE(tip_recipient, 'employee'), "
                "COALESCE(reference, ''), COALESCE(masked_pan, ''), COALESCE(auth_code, ''), "
                "COALESCE(terminal_id, ''), COALESCE(trace_id, ''), COALESCE(voucher_id, ''), paid_at "
                "FROM payments WHERE sale_id = ? ORDER BY paid_at, rowid",
                d.ID, "get sale payments", "scan sale payment", "iterate sale payments", [&](db::Rows& r) -> Status {
                  SaleDetailPayment p;
                  if (auto s = r.Scan(p.ID, p.Method, p.Amount, p.ChangeGiven, p.TipAmount, p.TipRecipient, p.Reference,
                                      p.MaskedPAN, p.AuthCode, p.TerminalID, p.TraceID, p.VoucherID, p.PaidAt);
                      !s) {
                    return s;
                  }
                  d.Payments.push_back(std::move(p));
                  return Ok();
                });
  if (!st) return Fail(st.error());

  // Only transactions that put value on a voucher in this sale are listed; other types, such as a
  // voucher used to pay, are filtered out. The inner join requires the voucher row to exist.
  st = readRows(ctx, q,
                "SELECT vt.voucher_id, COALESCE(v.holder_label, ''), vt.amount, vt.type, v.purpose, "
                "v.issue_vat_rate_bp FROM voucher_transactions vt JOIN vouchers v ON v.id = vt.voucher_id "
                "WHERE vt.sale_id = ? AND vt.type IN ('issue', 'top_up') ORDER BY vt.rowid",
                d.ID, "get sale voucher issues", "scan sale voucher issue", "iterate sale voucher issues",
                [&](db::Rows& r) -> Status {
                  SaleDetailVoucherIssue v;
                  std::string type, purpose;
                  // Optional because the voucher may have no rate stored; NULL then stays distinct
                  // from a rate of 0.
                  std::optional<int64_t> rate;
                  if (auto s = r.Scan(v.VoucherID, v.HolderLabel, v.Amount, type, purpose, rate); !s) return s;
                  v.TopUp = type == "top_up";
                  // Purpose and rate are shown only for the first issue of a single-purpose
                  // voucher. A top-up of the same voucher carries neither, and an issue with
                  // another purpose leaves both unset, so the JSON omits them.
                  if (purpose == "single_purpose" && !v.TopUp) {
                    v.Purpose = purpose;
                    v.VATRateBP = rate;
                  }
                  d.VoucherIssues.push_back(std::move(v));
                  return Ok();
                });
  if (!st) return Fail(st.error());

  // seq fixes the order of the charges, which the JSON list then keeps.
  st = readRows(ctx, q,
                "SELECT key, label, amount_minor, tax_basis_bp, base FROM sale_charges WHERE sale_id = ? ORDER BY seq",
                d.ID, "get sale charges", "scan sale charge", "iterate sale charges", [&](db::Rows& r) -> Status {
                  SaleCharge c;
                  if (auto s = r.Scan(c.Key, c.Label, c.Amount, c.TaxBasisBP, c.Base); !s) return s;
                  d.Charges.push_back(std::move(c));
                  return Ok();
                });
  if (!st) return Fail(st.error());

  // Bands come in rising order of rate, whatever order they were stored in.
  st = readRows(ctx, q, "SELECT rate_bp, net, tax, gross FROM sale_tax_bands WHERE sale_id = ? ORDER BY rate_bp", d.ID,
                "get sale tax bands", "scan sale tax band", "iterate sale tax bands", [&](db::Rows& r) -> Status {
                  TaxBand b;
                  if (auto s = r.Scan(b.RateBP, b.Net, b.Tax, b.Gross); !s) return s;
                  d.TaxBands.push_back(b);
                  return Ok();
                });
  if (!st) return Fail(st.error());
  return std::optional<SaleDetail>(std::move(d));
}

// Only translates the id into a receipt number and leaves the rest to GetSaleDetail, so both entry
// points return the same detail. This relies on a receipt number naming one sale. The result is
// empty if either lookup finds no row.
Result<std::optional<SaleDetail>> SaleDetailRepo::GetSaleDetailByID(const Context& ctx, db::Querier& q,
                                                                    std::string_view sale_id) const {
  std::string receipt_no;
  auto st = q.QueryRow(ctx, "SELECT receipt_no FROM sales WHERE id = ?", sale_id).Scan(receipt_no);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<SaleDetail>();
    return Fail(Wrap(st.error(), "sale by id"));
  }
  return GetSaleDetail(ctx, q, receipt_no);
}

Result<std::optional<sales::SaleProvenance>> SaleDetailRepo::SaleProvenance(const Context& ctx, db::Querier& q,
                                                                            std::string_view sale_id) const {
  // The sales:: prefix is needed: inside this member function the plain name SaleProvenance means
  // the method, which hides the type.
  sales::SaleProvenance p;
  // Both joins are outer joins, so a sale whose register or cashier is missing still gives a
  // result, with "" for that name. Only a missing sale gives an empty optional.
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(s.till_id, ''), COALESCE(r.name, ''), COALESCE(u.display_name, '') "
                       "FROM sales s LEFT JOIN registers r ON r.id = s.register_id "
                       "LEFT JOIN users u ON u.id = s.cashier_id WHERE s.id = ?",
                       sale_id)
                .Scan(p.TillID, p.RegisterName, p.CashierName);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<sales::SaleProvenance>();
    return Fail(Wrap(st.error(), "sale provenance"));
  }
  return std::optional<sales::SaleProvenance>(std::move(p));
}

// An empty result covers three cases the caller cannot tell apart: no such sale, a NULL
// completed_at, and one that is blank after trimming. Text that is present but does not parse is
// an error, so damaged data is not mistaken for an uncompleted sale.
Result<std::optional<ParsedTime>> SaleDetailRepo::SaleCompletedAt(const Context& ctx, db::Querier& q,
                                                                  std::string_view sale_id) const {
  // Optional so that a NULL column can be scanned and told from a failed read.
  std::optional<std::string> stored;
  auto st = q.QueryRow(ctx, "SELECT completed_at FROM sales WHERE id = ?", sale_id).Scan(stored);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<ParsedTime>();
    return Fail(Wrap(st.error(), "sale completed_at"));
  }
  // A view into stored, not a copy; stored must stay alive and unchanged until the text has been
  // parsed or quoted in the error.
  std::string_view text = stored ? TrimUnicodeSpace(*stored) : std::string_view();
  if (text.empty()) return std::optional<ParsedTime>();
  auto parsed = ParseRFC3339(text);
  if (!parsed) return Fail(Errorf("parse completed_at: cannot parse {} as RFC 3339", Quote(text)));
  return std::optional<ParsedTime>(*parsed);
}

Result<SaleHeadline> SaleDetailRepo::SaleTotals(const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  SaleHeadline h;
  auto st = q.QueryRow(ctx, "SELECT receipt_no, subtotal, tax_total, total FROM sales WHERE id = ?", sale_id)
                .Scan(h.ReceiptNo, h.Subtotal, h.TaxTotal, h.Total);
  // Unlike the lookups above, a missing sale is an error here, passed on without a step text.
  // Callers that need to tell it from other failures can test for db::ErrNoRows.
  if (!st) return Fail(st.error());
  return h;
}

Result<std::vector<SaleLineSnapshot>> SaleDetailRepo::ListSaleLineSnapshots(const Context& ctx, db::Querier& q,
                                                                            std::string_view sale_id) const {
  // The location is that of the line's first stock movement by rowid, or "" when there is none. A
  // subquery with LIMIT 1 keeps one row per line; a plain join would repeat a line for each of its
  // movements and drop lines without any.
  auto rows = q.Query(ctx,
                      "SELECT sl.id, COALESCE(sl.item_id, ''), COALESCE(sl.variant_id, ''), sl.name_snapshot, "
                      "COALESCE(sl.sku_snapshot, ''), COALESCE(sl.barcode_snapshot, ''), sl.quantity, "
                      "sl.unit_price, sl.tax_rate_bp, COALESCE((SELECT sm.location_id FROM stock_movements sm "
                      "WHERE sm.sale_line_id = sl.id ORDER BY sm.rowid LIMIT 1), ''), sl.order_type "
                      "FROM sale_lines sl WHERE sl.sale_id = ? ORDER BY sl.line_no",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "fetch lines"));
  // An unknown sale id and a sale without lines both give an empty list, not an error.
  std::vector<SaleLineSnapshot> out;
  while (rows->Next()) {
    SaleLineSnapshot l;
    if (auto st = rows->Scan(l.ID, l.ItemID, l.VariantID, l.Name, l.SKU, l.Barcode, l.Qty, l.UnitPrice, l.TaxRateBP,
                             l.LocationID, l.OrderType);
        !st) {
      return Fail(Wrap(st.error(), "scan line"));
    }
    out.push_back(std::move(l));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "fetch lines"));
  return out;
}

// Returns the ids of the sale's lines whose item is sold by weight, as a set for quick membership
// tests. The flag is read from the item as it is now, not from a snapshot on the line, so changing
// an item also changes the answer for old sales.
Result<std::set<std::string>> SaleDetailRepo::WeighedLineIDs(const Context& ctx, db::Querier& q,
                                                              std::string_view sale_id) const {
  // A line may name its item directly or only through its variant; COALESCE prefers the direct
  // one. A line for which neither leads to an existing item is dropped by the inner join and so
  // counts as not weighed.
  auto rows = q.Query(ctx,
                      "SELECT sl.id FROM sale_lines sl LEFT JOIN item_variants v ON v.id = sl.variant_id "
                      "JOIN items i ON i.id = COALESCE(sl.item_id, v.item_id) "
                      "WHERE sl.sale_id = ? AND i.is_weighed = 1",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "weighed lines"));
  std::set<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan weighed line"));
    out.insert(std::move(id));
  }
  // Checked before returning, since a set cut short would make weighed lines look like counted
  // ones.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "weighed lines"));
  return out;
}

}  // namespace cv::sales
