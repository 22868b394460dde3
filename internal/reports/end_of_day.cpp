// The end-of-day summary: one window's sales, returns, cancellations, cleared
// baskets, no-sales, money per method, tips and breakdowns, read query by
// query. Day mode selects by the stored local dates, instant mode by arrival
// time; the close holds the write lock around it, so its queries agree.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/windows.h"
#include "internal/sales/cash_reconciliation.h"
#include "internal/tills/shifts_repo.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::reports {

namespace {

// Fills an EODReport by a series of reads over one window, whose SQL conditions and arguments
// travel together in a Windows. Day mode and instant mode build different conditions and then
// share the same steps, with a Mode supplying the error labels. The order matters: totals sets Net
// and TaxNet and the payment reads fill Methods before takeOffVoidedEarlier changes all three.
// EODWindowInstant runs the instant summary together with a tax band read, which hands in totals
// it already has and receives payments and lines through a BandFeed. A failed main figure ends the
// summary, while a failed optional one leaves its field as it was.
struct Mode {
  // Picks the error label in takeOffVoidedEarlier; the queries themselves differ through the
  // conditions in Windows, not through this flag.
  bool instant;
  // Labels put on errors; the scan ones are for a failure while rows are read. kDay and kInstant
  // fill them by position, so a label added or moved here must move in both.
  std::string_view totals, cancellations, cleared, vouchers, methods, scan_method, tips, scan_tip, tills, scan_till;
};

constexpr Mode kDay{false,         "eod totals",  "eod cancellations", "eod cleared baskets",
                    "eod vouchers", "eod methods", "scan eod method",   "eod tips",
                    "scan eod tip", "eod tills",   "scan eod till"};
constexpr Mode kInstant{true,
                        "eod instant totals",
                        "eod instant cancellations",
                        "eod instant cleared baskets",
                        "eod instant vouchers",
                        "eod instant methods",
                        "scan eod instant method",
                        "eod instant tips",
                        "scan eod instant tip",
                        "eod instant tills",
                        "scan eod instant till"};

// The windows of one summary: the sales it counts and the earlier ones it
// voided (alias s), voided sales and cleared baskets.
struct Windows {
  SaleWindow sales;
  // Applied to sales and cleared_baskets without an alias, so their columns stand bare, unlike
  // those of the sales window.
  Where voided, cleared;
};

// One row of a count and a sum: what `select` gives under w.
Status countAndSum(const Context& ctx, db::Querier& q, std::string_view select, const Where& w, int64_t& count,
                   int64_t& sum, std::string_view op) {
  // The condition is appended as it is, so select has to end in WHERE or AND and give two columns.
  // The selects passed in aggregate without GROUP BY, so a window with no rows still scans as 0
  // and 0.
  if (auto st = q.QueryRow(ctx, std::string(select) + w.condition, w.args).Scan(count, sum); !st) {
    return Fail(Wrap(st.error(), op));
  }
  return Ok();
}

// The cancellations and cleared baskets of the windows' voided sales and
// cleared baskets.
Status eventTotals(const Context& ctx, db::Querier& q, const Windows& w, const Mode& m, EODReport& r) {
  // The status is tested here, so w.voided needs to pick only the time. The sale type is not
  // looked at: a voided return counts as a cancellation too.
  if (auto st = countAndSum(ctx, q, "SELECT COUNT(*), COALESCE(SUM(total), 0) FROM sales WHERE status = 'voided' AND ",
                            w.voided, r.CancelCount, r.CancelTotal, m.cancellations);
      !st) {
    return st;
  }
  return countAndSum(ctx, q, "SELECT COUNT(*), COALESCE(SUM(total_minor), 0) FROM cleared_baskets WHERE ", w.cleared,
                     r.ClearedBasketCount, r.ClearedBasketTotal, m.cleared);
}

// known: the totals of the sales as a read of the same window has them.
Status totals(const Context& ctx, db::Querier& q, const Windows& w, const Mode& m, EODReport& r,
              const SaleTotals* known = nullptr) {
  // The tax band read has already summed these sales, so the query is not run twice. known must
  // come from the same window and books, or these totals would not match the payments and lines
  // read afterwards.
  if (known) {
    r.SalesCount = known->sales;
    r.VoucherOnlySalesCount = known->voucher_only;
    r.Gross = known->gross;
    r.RefundCount = known->refunds;
    r.RefundTotal = known->refund_total;
    r.TaxNet = known->tax;
    r.FirstReceipt = known->first_receipt;
    r.LastReceipt = known->last_receipt;
  } else if (auto st = q.QueryRow(ctx, kSaleTotalsOf + w.sales.counted.condition, w.sales.counted.args)
                           .Scan(r.SalesCount, r.Gross, r.RefundCount, r.RefundTotal, r.TaxNet, r.FirstReceipt,
                                 r.LastReceipt, r.VoucherOnlySalesCount);
             !st) {
    // Receipts compare as text: within one prefix the sequence is zero-padded.
    return Fail(Wrap(st.error(), m.totals));
  }
  // Not final yet: takeOffVoidedEarlier lowers it further. On a day whose one event is the void of
  // an earlier sale of 500, Net is 0 here and -500 in the end.
  r.Net = r.Gross - r.RefundTotal;
  return eventTotals(ctx, q, w, m, r);
}

// The sales an earlier window counted that were voided in this one: their
// money went back as a refund's does, so they come off its net, its tax and
// what each method took (a voided return puts its money back). Read after
// the methods.
Status takeOffVoidedEarlier(const Context& ctx, db::Querier& q, const SaleWindow& w, const Mode& m, EODReport& r) {
  // Without this condition the figures stay as totals and the methods left them.
  if (!w.voided_earlier) return Ok();
  const Where& e = *w.voided_earlier;
  const std::string_view what = m.instant ? "eod instant voided earlier" : "eod voided earlier";
  int64_t tax = 0;
  // A voided sale counts plus and a voided return minus. A voided sale with takings of 500 and tax
  // of 24 beside a voided return of 200 with tax of 10 gives a total of 300 and tax of 14, which
  // then come off Net and TaxNet.
  std::string totals = fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(CASE s.sale_type WHEN 'sale' THEN {0} WHEN 'return' THEN -{0} END), 0), "
      "COALESCE(SUM(CASE s.sale_type WHEN 'sale' THEN s.tax_total WHEN 'return' THEN -s.tax_total END), 0) "
      "FROM sales s WHERE {1}",
      kSaleTakings, e.condition);
  if (auto st = q.QueryRow(ctx, totals, e.args).Scan(r.VoidedEarlierCount, r.VoidedEarlierTotal, tax); !st) {
    return Fail(Wrap(st.error(), what));
  }
  // The count decides and not the total: a voided sale and a voided return of the same amount add
  // up to 0, yet they may have moved money in different methods.
  if (r.VoidedEarlierCount == 0) return Ok();
  r.Net -= r.VoidedEarlierTotal;
  r.TaxNet -= tax;
  // In and Out are the other way round from methodsAndTips: the payment of a voided sale is money
  // going out, that of a voided return money coming back in. A voided sale paid with 1000 and 500
  // in change adds 500 to Out.
  std::string methods = fmt::format(
      "SELECT p.method_id, COALESCE(SUM(CASE WHEN s.sale_type = 'return' THEN p.amount - p.change_given END), 0), "
      "COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN p.amount - p.change_given END), 0) "
      "FROM payments p JOIN sales s ON s.id = p.sale_id WHERE {} GROUP BY p.method_id ORDER BY p.method_id",
      e.condition);
  auto back = collectRows<EODMethod>(ctx, q, methods, e.args, what, what,
                                     [](db::Rows& row, EODMethod& x) { return row.Scan(x.Method, x.In, x.Out); });
  if (!back) return Fail(back.error());
  // A method that took nothing in this window has no row yet and gets one, such as card with In 0
  // and Out 500 after a void.
  for (const EODMethod& b : *back) {
    auto it = std::find_if(r.Methods.begin(), r.Methods.end(), [&](const EODMethod& x) { return x.Method == b.Method; });
    if (it == r.Methods.end()) {
      r.Methods.push_back(b);
    } else {
      it->In += b.In;
      it->Out += b.Out;
    }
  }
  // The merge may have raised In and put new rows at the end, so the order by money taken in is
  // made again.
  std::stable_sort(r.Methods.begin(), r.Methods.end(), [](const EODMethod& a, const EODMethod& b) { return a.In > b.In; });
  return Ok();
}

// Voucher figures stand beside the sales: nothing here touches Gross or Net.
void applyVouchers(const VoucherRangeSummary& v, EODReport& r) {
  r.VouchersIssuedCount = v.IssuedCount;
  r.VouchersIssued = v.Issued;
  r.VouchersRedeemedCount = v.RedeemedCount;
  r.VouchersRedeemed = v.Redeemed;
  r.VouchersImportedCount = v.ImportedCount;
  r.VouchersImported = v.Imported;
  r.VouchersAdjustedCount = v.AdjustedCount;
  r.VouchersAdjusted = v.Adjusted;
}

// Reads the methods and the tips of the counted sales in two queries, replacing what r held. In is
// the amount less the change with the tip still inside: a payment of 1100 with a tip of 100 shows
// as In 1100 and again as a tip of 100. A method whose payments belong to neither a sale nor a
// return is still listed, with 0 and 0.
Status methodsAndTips(const Context& ctx, db::Querier& q, const Windows& w, const Mode& m, EODReport& r) {
  std::string methods = fmt::format(
      "SELECT p.method_id, "
      "COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN p.amount - p.change_given END), 0) AS amount_in, "
      "COALESCE(SUM(CASE WHEN s.sale_type = 'return' THEN p.amount - p.change_given END), 0) "
      "FROM payments p JOIN sales s ON s.id = p.sale_id WHERE {} "
      "GROUP BY p.method_id ORDER BY amount_in DESC",
      w.sales.counted.condition);
  auto ms = collectRows<EODMethod>(ctx, q, methods, w.sales.counted.args, m.methods, m.scan_method,
                                   [](db::Rows& row, EODMethod& e) { return row.Scan(e.Method, e.In, e.Out); });
  if (!ms) return Fail(ms.error());
  r.Methods = std::move(*ms);

  // Count is the number of payments that carried a tip, not of all payments by that method.
  std::string tips = fmt::format(
      "SELECT p.method_id, COUNT(*), COALESCE(SUM(p.tip_amount), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
      "WHERE p.tip_amount > 0 AND {} GROUP BY p.method_id ORDER BY p.method_id",
      w.sales.counted.condition);
  auto ts = collectRows<EODTip>(ctx, q, tips, w.sales.counted.args, m.tips, m.scan_tip,
                                [](db::Rows& row, EODTip& e) { return row.Scan(e.Method, e.Count, e.Amount); });
  if (!ts) return Fail(ts.error());
  r.Tips = std::move(*ts);
  return Ok();
}

// methodsAndTips from one read of the window's payments, which also feeds
// the tax bands' payments per sale: methods by money taken in (largest
// first, equal ones by method), tips by method.
Status methodsAndTipsFed(const Context& ctx, db::Querier& q, const Windows& w, const Mode& m, const BandFeed& feed,
                         EODReport& r) {
  // Reads one row per payment, because the feed needs the sale behind it. The sums that
  // methodsAndTips leaves to SQL are made in the loop, and both ways have to give the same
  // figures.
  std::string sql = fmt::format(
      "SELECT p.sale_id, s.sale_type, p.method_id, p.amount, p.change_given, p.tip_amount "
      "FROM payments p JOIN sales s ON s.id = p.sale_id WHERE {}",
      w.sales.counted.condition);
  auto rows = q.Query(ctx, sql, w.sales.counted.args);
  if (!rows) return Fail(Wrap(rows.error(), m.methods));
  struct Taken {
    int64_t in = 0, out = 0;
  };
  // The transparent comparison lets find take the text of the row without building a string first.
  // The maps are ordered, which also gives tips and equal methods their order by method.
  std::map<std::string, Taken, std::less<>> methods;
  std::map<std::string, EODTip, std::less<>> tips;
  const db::Stmt& st = rows->stmt();
  while (rows->Next()) {
    // These views point into the current row, whose text SQLite keeps only until the next step, so
    // whatever outlives this turn of the loop is copied into a string.
    const std::string_view type = st.Text(1), method = st.Text(2);
    const int64_t amount = st.Int64(3), change = st.Int64(4), tip = st.Int64(5);
    auto it = methods.find(method);
    // The entry is made before the sale type is looked at, so a method is listed even when it adds
    // to neither side, as GROUP BY does in methodsAndTips.
    if (it == methods.end()) it = methods.emplace(std::string(method), Taken{}).first;
    if (type == "sale") it->second.in += amount - change;
    if (type == "return") it->second.out += amount - change;
    if (tip > 0) {
      auto t = tips.find(method);
      if (t == tips.end()) t = tips.emplace(std::string(method), EODTip{.Method = std::string(method)}).first;
      ++t->second.Count;
      t->second.Amount += tip;
    }
    // The bands get the payment without its tip: an amount of 1100 with no change and a tip of 100
    // feeds 1000, while In above grew by 1100. The sale type is not passed on, and a return's
    // amount is not negated.
    feed.add_payment(st.Text(0), method, amount - change - tip);
  }
  // Next also stops on an error, so the sums may cover just part of the payments until this check
  // has passed. The feed has had that part by then, which is why EODWindowInstant drops its band
  // read when the summary fails.
  if (auto s = rows->Err(); !s) return Fail(Wrap(s.error(), m.scan_method));
  r.Methods.clear();
  for (auto& [method, taken] : methods) r.Methods.push_back({.Method = method, .In = taken.in, .Out = taken.out});
  // The map walk put the methods in order by name, and a stable sort keeps that among equals: card
  // and cash with 500 each stay card, then cash.
  std::stable_sort(r.Methods.begin(), r.Methods.end(), [](const EODMethod& a, const EODMethod& b) { return a.In > b.In; });
  r.Tips.clear();
  for (auto& [method, tip] : tips) r.Tips.push_back(std::move(tip));
  return Ok();
}

// Optional figures never fail the summary: a failure leaves the field empty.
template <class T>
void keepIfRead(Result<T> got, T& field) {
  if (got) field = std::move(*got);
}

// The breakdowns are optional too: a failed read leaves them all empty.
void applyBreakdowns(Result<LineBreakdowns> b, EODReport& r) {
  if (!b) return;
  r.Departments = std::move(b->Departments);
  r.ArticleGroups = std::move(b->ArticleGroups);
  r.Articles = std::move(b->Articles);
  r.Operators = std::move(b->Operators);
  r.OrderTypes = std::move(b->OrderTypes);
}

// The drawer figures: the reconciliation of the shifts closed in the period
// and the cash taken and given back here with no shift open. Each is
// optional: a failed read leaves its field empty.
void attachDrawer(const Context& ctx, db::Querier& q, Result<std::optional<CashReconciliation>> rec,
                  const SaleWindow& sales, EODReport& r) {
  // The outer level tells whether the read worked, the inner one whether there is a
  // reconciliation. Without both the field stays unset, which is not the same as a block of zeros.
  if (rec && *rec) r.CashReconciliation = **rec;
  auto cond = [](const Where& w) { return tills::SaleCondition{w.condition, w.args}; };
  // Both reads below take the same span, built from the sales window of the summary, so their cash
  // covers the period the other figures cover.
  const tills::CashSpan span{.Made = cond(sales.made),
                             .VoidedAfter = cond(sales.voided_after),
                             .Voided = cond(sales.voided),
                             .MadeBefore = cond(sales.made_before)};
  // The sum is signed: a cash return of 300 with no shift open gives -300. A sale of 910 taken
  // before a shift and voided during it still counts 910 here, since the shift's drawer gave that
  // money back.
  if (auto outside = tills::ShiftsRepo().SumCashOutsideShifts(ctx, q, span)) r.CashOutsideShifts = *outside;
  if (auto back = tills::ShiftsRepo().SumCashGivenBackOutsideShifts(ctx, q, span)) {
    r.CashGivenBackOutsideShifts = *back;
  }
}

// Per-till sales are shown only when more than one till sold.
Status tills(const Context& ctx, db::Querier& q, const Windows& w, const Mode& m, EODReport& r) {
  auto t = tillSales(ctx, q, w.sales.counted, m.tills, m.scan_till);
  if (!t) return Fail(t.error());
  // With one till the list stays empty. The query has run by then all the same, and its failure
  // would have failed the summary.
  if (t->size() >= 2) r.Tills = std::move(*t);
  return Ok();
}

}  // namespace

namespace {

// Bridges two structs of the same name, the voucher ledger's and the report's. The fields are
// copied one by one, so a figure added to the ledger reaches the report only once it is added here
// and in applyVouchers.
VoucherRangeSummary fromLedger(const vouchers::VoucherRangeSummary& v) {
  return {.IssuedCount = v.IssuedCount,
          .Issued = v.IssuedMinor,
          .RedeemedCount = v.RedeemedCount,
          .Redeemed = v.RedeemedMinor,
          .ImportedCount = v.ImportedCount,
          .Imported = v.ImportedMinor,
          .AdjustedCount = v.AdjustedCount,
          .Adjusted = v.AdjustedMinor};
}

}  // namespace

Result<VoucherRangeSummary> ReportsRepo::VouchersIssuedRedeemedForRange(const Context& ctx, db::Querier& q,
                                                                        std::string_view from,
                                                                        std::string_view to) const {
  auto v = vouchers::VoucherRepo().VouchersIssuedRedeemedForRange(ctx, q, from, to);
  // Passed on without a label, which the summaries add with the one of their mode.
  if (!v) return Fail(v.error());
  return fromLedger(*v);
}

Result<VoucherRangeSummary> ReportsRepo::VouchersIssuedRedeemedForInstantWindow(const Context& ctx, db::Querier& q,
                                                                                Time from, Time to,
                                                                                const WindowBooks& books) const {
  // Carries over the two marks of books.Since that the voucher ledger takes; when books has no
  // such start, since stays empty.
  std::optional<vouchers::LedgerSince> since;
  if (books.Since) since = vouchers::LedgerSince{.Outbox = books.Since->Outbox, .Rows = books.Since->VoucherRows};
  auto v = vouchers::VoucherRepo().VouchersIssuedRedeemedForInstantWindow(ctx, q, from, to, books.OwnTill, since);
  if (!v) return Fail(v.error());
  return fromLedger(*v);
}

// The day mode summary over local dates, with from and to both included. The sales figures,
// vouchers, methods and tips must be readable, or there is no report.
Result<EODReport> ReportsRepo::dateRangeSummary(const Context& ctx, db::Querier& q, std::string_view from,
                                                std::string_view to) const {
  EODReport r;
  r.GeneratedAt = FormatRFC3339UTC(clock::Now());
  std::vector<db::Value> range{db::Value(from), db::Value(to)};
  // A cancellation belongs to the date of the void, so a sale of the 14th voided on the 15th is a
  // cancellation of the 15th. Rows without that date fall back to the date of the sale. The
  // condition names the range twice, hence the doubled arguments.
  Windows w{
      daySales(from, to),
      {"((voided_local_date IS NOT NULL AND voided_local_date BETWEEN date(?) AND date(?)) "
       "OR (voided_local_date IS NULL AND local_date BETWEEN date(?) AND date(?)))",
       concatArgs(range, range)},
      {"local_date BETWEEN date(?) AND date(?)", range},
  };
  if (auto st = totals(ctx, q, w, kDay, r); !st) return Fail(st.error());
  // A failed count leaves 0 and the summary goes on.
  if (auto n = NoSaleCountForDateRange(ctx, q, from, to)) r.NoSaleCount = *n;
  auto v = VouchersIssuedRedeemedForRange(ctx, q, from, to);
  if (!v) return Fail(Wrap(v.error(), kDay.vouchers));
  applyVouchers(*v, r);
  if (auto st = methodsAndTips(ctx, q, w, kDay, r); !st) return Fail(st.error());
  // Has to follow totals and methodsAndTips: it subtracts from Net and TaxNet and merges into
  // Methods, which methodsAndTips would overwrite. In a range holding both the sale and its void
  // nothing comes off, because that sale was not counted in the first place.
  if (auto st = takeOffVoidedEarlier(ctx, q, w.sales, kDay, r); !st) return Fail(st.error());
  // The extras of a single day; a longer range leaves breakdowns, drawer figures and tills empty.
  // The two dates are compared as text.
  if (from == to) {
    applyBreakdowns(lineBreakdowns(ctx, q, w.sales.counted), r);
    keepIfRead(noSaleOperators(ctx, q, "e.local_date = date(?)", {db::Value(from)}), r.NoSaleOperators);
    attachDrawer(ctx, q, CashReconciliationForLocalDay(ctx, q, from), w.sales, r);
    if (auto st = tills(ctx, q, w, kDay, r); !st) return Fail(st.error());
  }
  return r;
}

namespace {

// The instant summary; with bands, its breakdowns' pass also hands the
// window's lines to the tax bands' read, which then cannot do without them.
Result<EODReport> summaryInstant(const ReportsRepo& repo, const Context& ctx, db::Querier& q, Time from, Time to,
                                 const BandFeed* bands, const WindowBooks& books) {
  EODReport r;
  r.GeneratedAt = FormatRFC3339UTC(clock::Now());
  // A cancellation falls at voided_at, or at created_at where that is null. The three conditions
  // pass through inBooks with the same books, so sales, voids and cleared baskets are narrowed
  // alike.
  Windows w{
      inBooks(instantSales(from, to, "s", books.Since), books, "s"),
      inBooks(instantWhere("COALESCE(voided_at, created_at)", from, to), books, BookRows::kSales, ""),
      inBooks(instantWhere(eventArrivalCol(), from, to), books, BookRows::kClearedBaskets, ""),
  };
  if (auto st = totals(ctx, q, w, kInstant, r, bands ? bands->totals : nullptr); !st) return Fail(st.error());
  // Unlike the no-sale count below, the late entries are not optional: a failure here ends the
  // summary.
  auto late = repo.LateEntriesForInstantWindow(ctx, q, from, to, books);
  if (!late) return Fail(Wrap(late.error(), "eod instant late entries"));
  r.LateEntries = std::move(*late);
  if (auto n = repo.NoSaleCountForInstantWindow(ctx, q, from, to, books)) r.NoSaleCount = *n;
  auto v = repo.VouchersIssuedRedeemedForInstantWindow(ctx, q, from, to, books);
  if (!v) return Fail(Wrap(v.error(), kInstant.vouchers));
  applyVouchers(*v, r);
  // Both ways fill Methods and Tips; the fed one also hands the payments to the tax bands.
  if (auto st = bands ? methodsAndTipsFed(ctx, q, w, kInstant, *bands, r) : methodsAndTips(ctx, q, w, kInstant, r); !st) {
    return Fail(st.error());
  }
  if (auto st = takeOffVoidedEarlier(ctx, q, w.sales, kInstant, r); !st) return Fail(st.error());
  auto breakdowns = lineBreakdowns(ctx, q, w.sales.counted, bands);
  if (!breakdowns && bands) return Fail(breakdowns.error());
  applyBreakdowns(std::move(breakdowns), r);
  keepIfRead(repo.NoSaleOperatorsForInstantWindow(ctx, q, from, to, books), r.NoSaleOperators);
  attachDrawer(ctx, q, repo.CashReconciliationForInstantWindow(ctx, q, from, to, books), w.sales, r);
  if (auto st = tills(ctx, q, w, kInstant, r); !st) return Fail(st.error());
  return r;
}

}  // namespace

// Runs without a tax band read, so a failed breakdown leaves its fields empty and does not end the
// summary.
Result<EODReport> ReportsRepo::dateRangeSummaryInstant(const Context& ctx, db::Querier& q, Time from,
                                                       Time to) const {
  return summaryInstant(*this, ctx, q, from, to, nullptr, WindowBooks::kAll);
}

// Gives the report and the tax band sales of one window while reading its payments and lines once.
// The steps depend on each other: the band read is opened first, its feed is filled by the
// summary, and Finish then turns what was fed into sales. A failure at any step gives up both
// results.
Result<EODWindowFigures> ReportsRepo::EODWindowInstant(const Context& ctx, db::Querier& q, Time from, Time to,
                                                       const WindowBooks& books) const {
  // After a join the rows bound the window, and the earliest of them starts it.
  if (books.Since) {
    // Replaces the caller's from, so that the band read and the summary start at the same moment.
    auto start = earliestWrittenSince(ctx, q, *books.Since, to);
    if (!start) return Fail(start.error());
    from = *start;
  }
  auto bands = TaxBandSalesRead::Instant(ctx, q, from, to, books);
  if (!bands) return Fail(bands.error());
  // The feed leads into bands, which must therefore stay where it is until the summary is done.
  const BandFeed feed = bands->Feed();
  auto report = summaryInstant(*this, ctx, q, from, to, &feed, books);
  if (!report) return Fail(report.error());
  // Finish uses up bands, so it comes after the summary has fed in the payments and lines, and the
  // feed is not used again.
  auto sales = std::move(*bands).Finish(ctx, q);
  if (!sales) return Fail(sales.error());
  return EODWindowFigures{.Report = std::move(*report), .BandSales = std::move(*sales)};
}

// Passing the day as both ends is what turns on the single-day extras in dateRangeSummary. The
// report is then labelled by Day, with From and To left unset.
Result<EODReport> ReportsRepo::EndOfDay(const Context& ctx, db::Querier& q, std::string_view day) const {
  auto r = dateRangeSummary(ctx, q, day, day);
  if (!r) return r;
  r->Day = std::string(day);
  return r;
}

// Labelled by From and To even when they are the same date, in which case the single-day extras
// are there as well.
Result<EODReport> ReportsRepo::EndOfDayRange(const Context& ctx, db::Querier& q, std::string_view from,
                                             std::string_view to) const {
  auto r = dateRangeSummary(ctx, q, from, to);
  if (!r) return r;
  r->From = std::string(from);
  r->To = std::string(to);
  return r;
}

// Reads just the cancellations, cleared baskets and no-sales, with the same conditions as the
// instant summary over all books, so the two agree for the same window. The sales window stays
// empty because eventTotals does not look at it. A window with one cleared basket of 450 and one
// no-sale gives cancellations of 0 and 0, baskets of 1 and 450, and a no-sale count of 1.
Result<TillEventFigures> ReportsRepo::TillEventsForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                 Time to) const {
  Windows w{{}, instantWhere("COALESCE(voided_at, created_at)", from, to), instantWhere(eventArrivalCol(), from, to)};
  EODReport r;
  if (auto st = eventTotals(ctx, q, w, kInstant, r); !st) return Fail(st.error());
  // The count is part of the answer itself here, so a failed read is an error and not a 0 as in
  // the summary.
  auto no_sale = NoSaleCountForInstantWindow(ctx, q, from, to);
  if (!no_sale) return Fail(Wrap(no_sale.error(), "till events"));
  return TillEventFigures{.CancelCount = r.CancelCount,
                          .CancelTotal = r.CancelTotal,
                          .ClearedBasketCount = r.ClearedBasketCount,
                          .ClearedBasketTotal = r.ClearedBasketTotal,
                          .NoSaleCount = *no_sale};
}

// A default Time as from sets no lower bound, which is how the window before a first close takes
// in everything up to its end.
Result<EODReport> ReportsRepo::EndOfDayInstant(const Context& ctx, db::Querier& q, Time from, Time to) const {
  return dateRangeSummaryInstant(ctx, q, from, to);
}

}  // namespace cv::reports
