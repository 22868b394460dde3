// The completed sales a set of tax bands is summed from, each with its
// non-zero lines, single-purpose voucher issues, charges and payments per
// method, loaded in a handful of set queries whatever the number of sales.
#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/windows.h"

namespace cv::reports {

namespace {

using sales::EODTaxBandSale;

using Index = TaxBandSalesRead::Index;

// Columns first, first + 1, ... into out, in order.
template <class... T>
Status scanColumns(const db::Stmt& st, int first, T&... out) {
  // The index advances with each column read, so the order of the arguments must match the order
  // of the SELECT list.
  int i = first;
  // The fold keeps the first failure: once res holds an error no further column is read, and the
  // remaining outputs stay as they were.
  Status res = Ok();
  ((res = res ? db::ScanColumn(st, i++, out) : res), ...);
  return res;
}

// The columns after the sale id, which attachRows has already matched.
template <class... T>
Status scanAfterID(db::Rows& r, T&... out) {
  const db::Stmt& st = r.stmt();
  // Catches a SELECT list and its outputs drifting apart: three values need a four-column row, the
  // sale id being the first.
  if (sizeof...(T) + 1 != static_cast<size_t>(st.ColumnCount())) {
    return Fail(Error(fmt::format("scan: {} columns for {} values after the id", st.ColumnCount(), sizeof...(T))));
  }
  return scanColumns(st, 1, out...);
}

// Error contexts in pairs, one for a failed query and one for a row that does not scan, so that a
// message tells which read it came from.
struct BandTexts {
  std::string_view sales, scan_sale, lines, scan_line, payments, scan_payment;
};

constexpr BandTexts kBandTexts{"eod band sales",     "scan eod band sale",   "eod band lines",
                               "scan eod band line", "eod band payments",    "scan eod band payment"};
constexpr BandTexts kInstantTexts{"eod instant band sales",    "scan eod instant band sale",
                                  "eod instant band lines",    "scan eod instant band line",
                                  "eod instant band payments", "scan eod instant band payment"};
// The payment texts are empty because the reads that use this set ask for no payments.
constexpr BandTexts kWindowTexts{"tax window sales", "scan tax window sale", "tax window lines",
                                 "scan tax window line", "", ""};

// Reads rows of (sale id, ...) and hands each row to add with the sale that
// resolve finds for its id (nullptr: the row is skipped).
template <class Resolve, class F>
Status attachRows(const Context& ctx, db::Querier& q, std::string_view sql, const std::vector<db::Value>& args,
                  std::string_view query_ctx, std::string_view scan_ctx, Resolve&& resolve, F&& add) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), query_ctx));
  // Rows come grouped by sale: most rows belong to the sale of the row before.
  std::string last_id;
  // Holds the resolved sale for a run of rows with the same id. It stays null for a run that
  // resolve does not know, so the lookup is not repeated for each of its rows.
  EODTaxBandSale* last = nullptr;
  // Tells "no row yet" from a first row whose id is empty, which would otherwise equal the empty
  // last_id and be skipped without a lookup.
  bool any = false;
  while (rows->Next()) {
    std::string_view sale_id = rows->stmt().Text(0);
    if (!any || sale_id != last_id) {
      last = resolve(sale_id);
      // A copy, since the text of a SQLite column need not outlive the step to the next row.
      last_id.assign(sale_id);
      any = true;
    }
    if (!last) continue;
    if (auto st = add(*rows, *last); !st) return Fail(Wrap(st.error(), scan_ctx));
  }
  // The loop also ends when reading breaks off, so the end of the rows counts as success only if
  // Err agrees.
  return rows->Err();
}

// The sale of out that index finds for an id.
auto inList(const Index& index, std::vector<EODTaxBandSale>& out) {
  // Both the index and the list are held by reference, and the result points into the list.
  // Nothing may be added to or moved within the list while rows are being attached.
  return [&index, &out](std::string_view sale_id) -> EODTaxBandSale* {
    auto it = index.find(sale_id);
    return it == index.end() ? nullptr : &out[it->second];
  };
}

template <class Resolve>
Status attachSinglePurposeVoucherIssues(const Context& ctx, db::Querier& q, const Where& w,
                                        std::string_view sale_order, Resolve&& resolve) {
  // An issue without a recorded rate comes back as rate 0. The rowid keeps several issues of one
  // sale in the order they were stored.
  std::string sql = fmt::format(
      "SELECT vt.sale_id, COALESCE(v.issue_vat_rate_bp, 0), vt.amount FROM voucher_transactions vt "
      "JOIN vouchers v ON v.id = vt.voucher_id JOIN sales s ON s.id = vt.sale_id "
      "WHERE vt.type = 'issue' AND v.purpose = 'single_purpose' AND {} "
      "ORDER BY {}, vt.rowid",
      w.condition, sale_order);
  // resolve decides what happens to a sale not met before: inList skips its rows, while the
  // streaming read makes an entry for it.
  return attachRows(ctx, q, sql, w.args, "eod band single-purpose voucher issues",
                    "scan eod band single-purpose voucher issue", resolve,
                    [](db::Rows& r, EODTaxBandSale& s) -> Status {
                      sales::EODTaxBandVoucherIssue v;
                      if (auto st = scanAfterID(r, v.RateBP, v.Amount); !st) return st;
                      s.SinglePurposeVoucherIssues.push_back(v);
                      return Ok();
                    });
}

template <class Resolve>
Status attachSaleCharges(const Context& ctx, db::Querier& q, const Where& w, std::string_view sale_order,
                         Resolve&& resolve) {
  // The sale order comes first only to keep a sale's rows together; within the sale, seq decides
  // the order in which its charges are listed.
  std::string sql = fmt::format(
      "SELECT c.sale_id, c.key, c.label, c.amount_minor, c.tax_basis_bp, c.base FROM sale_charges c "
      "JOIN sales s ON s.id = c.sale_id WHERE {} ORDER BY {}, c.seq",
      w.condition, sale_order);
  return attachRows(ctx, q, sql, w.args, "eod band sale charges", "scan eod band sale charge", resolve,
                    [](db::Rows& r, EODTaxBandSale& s) -> Status {
                      sales::SaleCharge c;
                      if (auto st = scanAfterID(r, c.Key, c.Label, c.Amount, c.TaxBasisBP, c.Base); !st) return st;
                      s.Charges.push_back(std::move(c));
                      return Ok();
                    });
}

template <class Resolve>
Status attachStoredBands(const Context& ctx, db::Querier& q, const Where& w, std::string_view sale_order,
                         Resolve&& resolve) {
  // Bands come by ascending rate within a sale. The streaming read takes the same table through
  // kStoredBandsColumn instead.
  std::string sql = fmt::format(
      "SELECT b.sale_id, b.rate_bp, b.net, b.tax, b.gross FROM sale_tax_bands b "
      "JOIN sales s ON s.id = b.sale_id WHERE {} ORDER BY {}, b.rate_bp",
      w.condition, sale_order);
  return attachRows(ctx, q, sql, w.args, "eod band stored bands", "scan eod band stored band", resolve,
                    [](db::Rows& r, EODTaxBandSale& s) -> Status {
                      sales::TaxBand b;
                      if (auto st = scanAfterID(r, b.RateBP, b.Net, b.Tax, b.Gross); !st) return st;
                      s.StoredBands.push_back(b);
                      return Ok();
                    });
}

// A sale's stored bands as one column of its rows, "rate:net:tax:gross"
// joined by ",", so a walk over the sales needs no second statement.
constexpr std::string_view kStoredBandsColumn =
    "(SELECT group_concat(b.rate_bp || ':' || b.net || ':' || b.tax || ':' || b.gross, ',') "
    "FROM sale_tax_bands b WHERE b.sale_id = s.id)";

// Parses, for example, "2000:250:50:300,500:238:12:250" into two bands: rate 2000 with net 250,
// tax 50 and gross 300, then rate 500 with 238, 12 and 250. Empty text gives no bands. Bands are
// appended, so the caller clears out first.
Status storedBandsOf(const db::Stmt& st, int col, std::vector<sales::TaxBand>& out) {
  std::string_view text = st.Text(col);
  while (!text.empty()) {
    // Without a further comma find returns npos, and the min turns that into "up to the end".
    const size_t end = std::min(text.find(','), text.size());
    std::string_view one = text.substr(0, end);
    // Skips the comma too. After the last band there is none, and removing more than the view
    // holds would be undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
    int64_t v[4] = {};
    for (int64_t& x : v) {
      const size_t colon = std::min(one.find(':'), one.size());
      // The number has to fill the whole field. A band with too few fields fails here as well:
      // "2000:250:50" leaves nothing for the fourth value, and an empty range is no number.
      auto [p, ec] = std::from_chars(one.data(), one.data() + colon, x);
      if (ec != std::errc() || p != one.data() + colon) return Fail(Errorf("stored band {}", Quote(one)));
      one.remove_prefix(std::min(colon + 1, one.size()));
    }
    // The four values are positional: rate, net, tax and gross, as the column joins them.
    out.push_back({v[0], v[1], v[2], v[3]});
  }
  return Ok();
}

// header_where selects the sales themselves (it may be written without the
// alias), in the order of the bands' list.
// With totals, the same rows also give the summary's totals of the sales
// (kSaleTotalsOf): receipts compare as text, a return's tax counts
// against the rest.
Status loadHeaders(const Context& ctx, db::Querier& q, const Where& header_where, std::string_view header_alias,
                   const BandTexts& t, std::vector<EODTaxBandSale>& out, Index& index, SaleTotals* totals = nullptr) {
  // With an alias each column is qualified by it; without one the bare names match a condition
  // written for the bare table.
  std::string prefix = header_alias.empty() ? "" : std::string(header_alias) + ".";
  std::string sql = fmt::format(
      "SELECT {0}id, {0}sale_type, {0}subtotal, {0}discount_total, {0}tax_total, {0}total, "
      "{0}service_charge_amount, {0}service_charge_tax_basis_bp, {0}voucher_issue_total, {0}receipt_no FROM sales "
      "{1} WHERE {2} ORDER BY {0}created_at, {0}id",
      prefix, header_alias, header_where.condition);
  // Marks whether a receipt has been seen, so that the empty starting value of first_receipt does
  // not win each comparison.
  bool any_receipt = false;
  auto list = collectRows<EODTaxBandSale>(
      ctx, q, sql, header_where.args, t.sales, t.scan_sale, [&](db::Rows& r, EODTaxBandSale& s) -> Status {
        // The receipt number may be NULL; such a sale still counts in the sums but does not touch
        // the receipt range.
        std::optional<std::string> receipt;
        if (auto st = r.Scan(s.ID, s.SaleType, s.Subtotal, s.DiscountTotal, s.TaxTotal, s.Total, s.ServiceCharge,
                             s.ServiceChargeTaxBasisBP, s.VoucherIssueTotal, receipt);
            !st) {
          return st;
        }
        if (!totals) return Ok();
        if (s.SaleType == "sale") {
          ++totals->sales;
          // A sale of 2000 that issued 2000 in vouchers counts as voucher-only and adds 0 to
          // gross. One of 2300 with 2000 in vouchers is an ordinary sale that adds 300. This
          // mirrors kVoucherOnlySale and kSaleTakings and has to change with them.
          if (s.VoucherIssueTotal > 0 && s.Total == s.VoucherIssueTotal) ++totals->voucher_only;
          totals->gross += s.Total - s.VoucherIssueTotal;
          totals->tax += s.TaxTotal;
        } else {
          // Only a return counts as a refund, yet the tax of any type other than "sale" is
          // subtracted.
          if (s.SaleType == "return") {
            ++totals->refunds;
            totals->refund_total += s.Total - s.VoucherIssueTotal;
          }
          totals->tax -= s.TaxTotal;
        }
        if (receipt) {
          if (!any_receipt || *receipt < totals->first_receipt) totals->first_receipt = *receipt;
          if (!any_receipt || *receipt > totals->last_receipt) totals->last_receipt = *receipt;
          any_receipt = true;
        }
        return Ok();
      });
  // The error is passed on as it is, because collectRows was already given both contexts.
  if (!list) return Fail(list.error());
  out = std::move(*list);
  index.reserve(out.size());
  // The index stores positions in out, not pointers, so it stays valid when the list is moved or
  // more sales are appended.
  for (size_t i = 0; i < out.size(); ++i) index.emplace(out[i].ID, i);
  return Ok();
}

// w selects the same sales under alias s for the joined queries, whose rows
// come grouped by sale in sale_order. An order the search of w already walks
// (its index) spares SQLite a sort of every line of the window.
Status attachLines(const Context& ctx, db::Querier& q, const Where& w, const BandTexts& t,
                   std::string_view sale_order, const Index& index, std::vector<EODTaxBandSale>& out) {
  // A free line (no value before or after tax) carries nothing to band.
  std::string lines = fmt::format(
      "SELECT l.sale_id, COALESCE(l.tax_rate_bp, 0), l.tax_amount, l.total_after_tax FROM sale_lines l "
      "JOIN sales s ON s.id = l.sale_id WHERE {} "
      "AND NOT (l.total_before_tax = 0 AND l.total_after_tax = 0) ORDER BY {}, l.line_no",
      w.condition, sale_order);
  // Lines without a rate arrive as rate 0, and rows of a sale that is not in the list are passed
  // over.
  return attachRows(ctx, q, lines, w.args, t.lines, t.scan_line, inList(index, out),
                    [](db::Rows& r, EODTaxBandSale& s) -> Status {
                      sales::EODTaxBandLine l;
                      if (auto st = scanAfterID(r, l.RateBP, l.TaxAmount, l.LineTotal); !st) return st;
                      s.Lines.push_back(l);
                      return Ok();
                    });
}

// Everything of the sales but their lines.
Status attachRest(const Context& ctx, db::Querier& q, const Where& w, bool payments, const BandTexts& t,
                  std::string_view sale_order, const Index& index, std::vector<EODTaxBandSale>& out) {
  // Each query runs over the whole window and finds its sales through the index, so the number of
  // statements does not grow with the number of sales.
  if (auto st = attachSinglePurposeVoucherIssues(ctx, q, w, sale_order, inList(index, out)); !st) return st;
  if (auto st = attachSaleCharges(ctx, q, w, sale_order, inList(index, out)); !st) return st;
  if (auto st = attachStoredBands(ctx, q, w, sale_order, inList(index, out)); !st) return st;
  if (!payments) return Ok();
  // What a method contributed is the amount less change and tip: 1000 handed over with 180 back
  // counts as 820. Two payments by one method become one row, and the rows come by method id, an
  // order that Finish reproduces.
  std::string pays = fmt::format(
      "SELECT p.sale_id, p.method_id, COALESCE(SUM(p.amount - p.change_given - p.tip_amount), 0) FROM payments p "
      "JOIN sales s ON s.id = p.sale_id WHERE {} "
      "GROUP BY p.sale_id, p.method_id ORDER BY p.sale_id, p.method_id",
      w.condition);
  return attachRows(ctx, q, pays, w.args, t.payments, t.scan_payment, inList(index, out),
                    [](db::Rows& r, EODTaxBandSale& s) -> Status {
                      sales::EODTaxBandPayment p;
                      if (auto st = scanAfterID(r, p.Method, p.Amount); !st) return st;
                      s.Payments.push_back(std::move(p));
                      return Ok();
                    });
}

// header_where and w must select the same sales. A sale matched by w alone has its rows dropped,
// and one matched by header_where alone comes back without lines.
Result<std::vector<EODTaxBandSale>> load(const Context& ctx, db::Querier& q, const Where& header_where,
                                         std::string_view header_alias, const Where& w, bool payments,
                                         const BandTexts& t, std::string_view sale_order = "s.id") {
  std::vector<EODTaxBandSale> out;
  Index index;
  if (auto st = loadHeaders(ctx, q, header_where, header_alias, t, out, index); !st) return Fail(st.error());
  // With no sales there is nothing to attach to, so the remaining queries are spared.
  if (out.empty()) return out;
  if (auto st = attachLines(ctx, q, w, t, sale_order, index, out); !st) return Fail(st.error());
  if (auto st = attachRest(ctx, q, w, payments, t, sale_order, index, out); !st) return Fail(st.error());
  return out;
}

// The sales the window counts, each with its lines and the rest; then the
// earlier ones it voided, taken off as returns are (a voided return puts
// back what it paid out). bare and w are the same window over bare_alias
// (the bare columns for "") and over alias s.
Status appendVoidedEarlier(const Context& ctx, db::Querier& q, const SaleWindow& bare, const SaleWindow& w,
                           bool payments, const BandTexts& t, std::vector<EODTaxBandSale>& out,
                           std::string_view bare_alias = "") {
  // Not every window has a condition for voided sales; both forms of it are needed, one for the
  // headers and one for the joins.
  if (!w.voided_earlier || !bare.voided_earlier) return Ok();
  // These sales are loaded into a list and index of their own, so attaching their rows cannot
  // disturb the sales already in out.
  auto back = load(ctx, q, *bare.voided_earlier, bare_alias, *w.voided_earlier, payments, t);
  if (!back) return Fail(back.error());
  for (auto& s : *back) {
    // Only the type is swapped and the amounts keep their sign: a voided sale of 300 goes on as a
    // "return" of 300, which whoever sums the list subtracts.
    s.SaleType = s.SaleType == "return" ? "sale" : "return";
    out.push_back(std::move(s));
  }
  return Ok();
}

Result<std::vector<EODTaxBandSale>> loadWindow(const Context& ctx, db::Querier& q, const SaleWindow& bare,
                                               const SaleWindow& w, bool payments, const BandTexts& t,
                                               std::string_view sale_order = "s.id") {
  // sale_order applies to the counted sales only; the voided ones are read in the default order by
  // id.
  auto out = load(ctx, q, bare.counted, "", w.counted, payments, t, sale_order);
  if (!out) return out;
  if (auto st = appendVoidedEarlier(ctx, q, bare, w, payments, t, *out); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Takes one window written for alias s and uses it for both the headers and the joins, which is
// why "s" is passed as the alias of each.
Result<std::vector<EODTaxBandSale>> taxBandSalesOf(const Context& ctx, db::Querier& q, const SaleWindow& w) {
  auto out = load(ctx, q, w.counted, "s", w.counted, true, kBandTexts);
  if (!out) return out;
  if (auto st = appendVoidedEarlier(ctx, q, w, w, true, kBandTexts, *out, "s"); !st) return Fail(st.error());
  return out;
}

// The condition becomes part of the SQL text, so it has to name its columns through alias s and
// leave its values to args. Sales voided later are not taken off here.
Result<std::vector<EODTaxBandSale>> ReportsRepo::salesForTaxBandsWhere(const Context& ctx, db::Querier& q,
                                                                       std::string_view condition,
                                                                       const std::vector<db::Value>& args) const {
  // The parentheses keep an OR inside the condition from reaching past the status test: without
  // them "a OR b" would let in sales that are not completed.
  Where w{fmt::format("s.status = 'completed' AND ({})", condition), args};
  return load(ctx, q, w, "s", w, true, kBandTexts);
}

Result<std::vector<EODTaxBandSale>> ReportsRepo::SalesForTaxBands(const Context& ctx, db::Querier& q,
                                                                  std::string_view from_day,
                                                                  std::string_view to_day) const {
  // Both days belong to the range, so a single day is asked for by passing it twice.
  return loadWindow(ctx, q, daySales(from_day, to_day, ""), daySales(from_day, to_day, "s"), true, kBandTexts);
}

Result<std::vector<EODTaxBandSale>> ReportsRepo::SalesForTaxBandsInstant(const Context& ctx, db::Querier& q,
                                                                         Time from, Time to) const {
  // The order passed on only steers how the lines and other joined rows are walked; the sales
  // themselves stay in the order of their headers.
  return loadWindow(ctx, q, instantSales(from, to, ""), instantSales(from, to, "s"), true, kInstantTexts,
                    instantSaleOrder());
}

Result<std::vector<EODTaxBandSale>> ReportsRepo::SalesForTaxWindow(const Context& ctx, db::Querier& q, Time from,
                                                                   Time to) const {
  // Payments are not read, so the Payments of these sales are empty.
  return loadWindow(ctx, q, createdSales(from, to, ""), createdSales(from, to, "s"), false, kWindowTexts);
}

// Hands over one sale at a time instead of building a list. The sale passed to each is reused for
// the next one, so a callback that keeps anything must copy it. On an error, some sales may
// already have been handed over.
Status ReportsRepo::EachSaleForTaxWindow(const Context& ctx, db::Querier& q, Time from, Time to,
                                         const std::function<void(const EODTaxBandSale&)>& each) const {
  const SaleWindow window = createdSales(from, to, "s");
  const Where& w = window.counted;
  // Few sales issue single-purpose vouchers or carry charges: those rows are
  // read first, by sale, and looked up as each sale comes.
  std::unordered_map<std::string, EODTaxBandSale, TaxBandSalesRead::IDHash, std::equal_to<>> extras;
  // Makes the entry on first sight, so no row is skipped. attachRows may hold on to the pointer,
  // because an unordered_map does not move its elements when it grows.
  auto extra = [&extras](std::string_view sale_id) { return &extras.try_emplace(std::string(sale_id)).first->second; };
  if (auto st = attachSinglePurposeVoucherIssues(ctx, q, w, "s.id", extra); !st) return st;
  if (auto st = attachSaleCharges(ctx, q, w, "s.id", extra); !st) return st;
  // Every sale with its lines that carry a value (a sale without any still
  // comes, once), in the order idx_sales_status_created_dt walks the window
  // and each sale's lines by number: no sort of the window's lines.
  std::string sql = fmt::format(
      "SELECT s.rowid, s.id, s.sale_type, s.subtotal, s.discount_total, s.tax_total, s.total, "
      "s.service_charge_amount, s.service_charge_tax_basis_bp, s.voucher_issue_total, l.sale_id IS NOT NULL, "
      "COALESCE(l.tax_rate_bp, 0), l.tax_amount, l.total_after_tax, {} FROM sales s LEFT JOIN sale_lines l "
      "ON l.sale_id = s.id AND NOT (l.total_before_tax = 0 AND l.total_after_tax = 0) "
      "WHERE {} ORDER BY s.status, datetime(s.created_at), s.rowid, l.line_no",
      kStoredBandsColumn, w.condition);
  auto rows = q.Query(ctx, sql, w.args);
  if (!rows) return Fail(Wrap(rows.error(), kWindowTexts.lines));
  // One object serves all counted sales; clearing its lists keeps their memory for the next sale.
  EODTaxBandSale sale;
  bool open = false;
  int64_t rowid = 0;
  while (rows->Next()) {
    const db::Stmt& st = rows->stmt();
    // A new rowid starts a new sale. This relies on s.rowid in the ORDER BY, which keeps sales
    // created at the same moment from interleaving their lines.
    if (!open || st.Int64(0) != rowid) {
      // The previous sale is complete only now, and has to go out before its fields are
      // overwritten.
      if (open) each(sale);
      open = true;
      rowid = st.Int64(0);
      // The scan below replaces the plain fields only; without the clearing, each sale would also
      // carry the lines, charges and bands of those before it.
      sale.Lines.clear();
      sale.SinglePurposeVoucherIssues.clear();
      sale.Charges.clear();
      sale.StoredBands.clear();
      // Column 14 is the joined bands, the last of the SELECT list. The positions here and below
      // are counted by hand, so a column added in the middle shifts them.
      if (auto s = storedBandsOf(st, 14, sale.StoredBands); !s) return Fail(Wrap(s.error(), kWindowTexts.scan_sale));
      if (auto s = scanColumns(st, 1, sale.ID, sale.SaleType, sale.Subtotal, sale.DiscountTotal, sale.TaxTotal,
                               sale.Total, sale.ServiceCharge, sale.ServiceChargeTaxBasisBP, sale.VoucherIssueTotal);
          !s) {
        return Fail(Wrap(s.error(), kWindowTexts.scan_sale));
      }
      // Most fields come from the row, while vouchers and charges come from the rows read
      // beforehand. A sale without an entry keeps the lists just cleared.
      if (auto it = extras.find(sale.ID); it != extras.end()) {
        sale.SinglePurposeVoucherIssues = it->second.SinglePurposeVoucherIssues;
        sale.Charges = it->second.Charges;
      }
    }
    // Column 10 is 0 when the LEFT JOIN found no line with a value. The sale is already open and
    // will be handed over with no lines; the line columns of this row hold nothing to scan.
    if (st.Int64(10) == 0) continue;
    sales::EODTaxBandLine l;
    if (auto s = scanColumns(st, 11, l.RateBP, l.TaxAmount, l.LineTotal); !s) {
      return Fail(Wrap(s.error(), kWindowTexts.scan_line));
    }
    sale.Lines.push_back(l);
  }
  // Checked before the last sale goes out, so a read that broke off does not pass on a sale with
  // part of its lines.
  if (auto s = rows->Err(); !s) return s;
  // No further row announces the end of the last sale, so it is handed over here; open is false
  // when the window had no sales.
  if (open) each(sale);
  // The earlier sales the window voided: few, read whole.
  std::vector<EODTaxBandSale> back;
  if (auto st = appendVoidedEarlier(ctx, q, createdSales(from, to, ""), window, false, kWindowTexts, back); !st) {
    return st;
  }
  for (const auto& b : back) each(b);
  return Ok();
}

}  // namespace cv::reports

namespace cv::reports {

// First of three steps: this reads the headers and totals, Feed takes lines and payments from a
// reader that walks them anyway, and Finish loads the rest. The totals cover the counted sales
// only, not the earlier ones voided in the window.
Result<TaxBandSalesRead> TaxBandSalesRead::Instant(const Context& ctx, db::Querier& q, Time from, Time to,
                                                   const WindowBooks& books) {
  TaxBandSalesRead r;
  // The two forms have to be narrowed alike: the list and index come from bare_, while Finish
  // reads through window_.
  r.window_ = inBooks(instantSales(from, to, "s", books.Since), books, "s");
  r.bare_ = inBooks(instantSales(from, to, "", books.Since), books, "");
  r.order_ = instantSaleOrder();
  if (auto st = loadHeaders(ctx, q, r.bare_.counted, "", kInstantTexts, r.sales_, r.index_, &r.totals_);
      !st) {
    return Fail(st.error());
  }
  return r;
}

// The callbacks and the totals pointer refer to this object, so it must stay in place and alive
// while the feed is in use. Call it once the object has reached its final home.
BandFeed TaxBandSalesRead::Feed() {
  // The size of the list stands for "no current sale", since no position can equal it.
  last_ = sales_.size();
  return {.sale_order = order_,
          .add_line = [this](std::string_view sale_id, const sales::EODTaxBandLine& line) -> Status {
            // Consecutive lines of one sale need a single lookup. Lines in another order still
            // reach their sale, at the price of more lookups.
            if (last_ == sales_.size() || sale_id != last_id_) {
              auto it = index_.find(sale_id);
              if (it == index_.end()) {
                // Forgets the current sale, so the next line is looked up afresh whatever last_id_
                // still holds.
                last_ = sales_.size();
                return Ok();
              }
              last_ = it->second;
              last_id_.assign(sale_id);
            }
            sales_[last_].Lines.push_back(line);
            return Ok();
          },
          // Summed per method as the bands' own query groups them.
          .add_payment =
              [this](std::string_view sale_id, std::string_view method, int64_t amount) {
                auto it = index_.find(sale_id);
                if (it == index_.end()) return;
                auto& pays = sales_[it->second].Payments;
                // Two cash payments of 500 and 320 become one entry of 820. The list holds one
                // entry per method of the sale, so a linear search does.
                auto p = std::find_if(pays.begin(), pays.end(), [&](const auto& x) { return x.Method == method; });
                if (p == pays.end()) {
                  pays.push_back({.Method = std::string(method), .Amount = amount});
                } else {
                  p->Amount += amount;
                }
              },
          .totals = &totals_};
}

// Consumes the object: the list is moved out, so the feed must be done with before this call.
Result<std::vector<EODTaxBandSale>> TaxBandSalesRead::Finish(const Context& ctx, db::Querier& q) && {
  // Even when no sale was counted, the window may have voided earlier ones, so only the attaching
  // is skipped.
  if (!sales_.empty()) {
    for (auto& s : sales_) {
      // Payments arrived in the order they were fed; sorting by method gives the order the
      // payments query would have returned.
      std::sort(s.Payments.begin(), s.Payments.end(), [](const auto& a, const auto& b) { return a.Method < b.Method; });
    }
    // Payments are off because the feed has already added them; reading them again would list them
    // twice.
    if (auto st = attachRest(ctx, q, window_.counted, false, kInstantTexts, order_, index_, sales_); !st) {
      return Fail(st.error());
    }
  }
  // Here payments are read: the index knows only the counted sales, so the feed passed over those
  // of the voided ones. It comes last, as appending may move the list's elements.
  if (auto st = appendVoidedEarlier(ctx, q, bare_, window_, true, kInstantTexts, sales_); !st) return Fail(st.error());
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(sales_);
}

}  // namespace cv::reports
