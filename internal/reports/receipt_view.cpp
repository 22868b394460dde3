// One business day's receipts, a page at a time.
#include "internal/reports/receipt_view.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/db/sql_lists.h"
#include "internal/reports/windows.h"

namespace cv::reports {

// The serialiser keeps keys in the order they are inserted, so the order of this list is the order
// of the JSON text, which the tests compare whole. Moving or renaming an entry changes the view's
// output.
void to_json(nlohmann::ordered_json& j, const ReceiptViewLine& l) {
  j = nlohmann::ordered_json{{"line_no", l.LineNo},
                             {"item_id", l.ItemID},
                             {"variant_id", l.VariantID},
                             {"name", l.Name},
                             {"sku", l.SKU},
                             {"quantity", l.Quantity},
                             {"unit_price_minor", l.UnitPriceMinor},
                             {"discount_minor", l.DiscountMinor},
                             {"tax_minor", l.TaxMinor},
                             {"total_minor", l.TotalMinor}};
}

void to_json(nlohmann::ordered_json& j, const ReceiptViewPayment& p) {
  j = nlohmann::ordered_json{{"method_id", p.MethodID}, {"amount_minor", p.AmountMinor}, {"tip_minor", p.TipMinor}};
}

// Both lists start as array() because a row without lines or payments must still write []. A key
// left null would become an array only once something was pushed to it.
void to_json(nlohmann::ordered_json& j, const ReceiptViewRow& r) {
  j = nlohmann::ordered_json{{"id", r.ID},
                             {"receipt_no", r.ReceiptNo},
                             {"sale_type", r.SaleType},
                             {"business_date", r.BusinessDate},
                             {"created_at", r.CreatedAt},
                             {"till_id", r.TillID},
                             {"cashier_id", r.CashierID},
                             {"currency", r.Currency},
                             {"subtotal_minor", r.SubtotalMinor},
                             {"discount_minor", r.DiscountMinor},
                             {"tax_minor", r.TaxMinor},
                             {"total_minor", r.TotalMinor},
                             {"tip_minor", r.TipMinor},
                             {"fiscal_signed", r.FiscalSigned},
                             {"lines", nlohmann::ordered_json::array()},
                             {"payments", nlohmann::ordered_json::array()}};
  // Each push_back converts its element through the matching to_json above, in the order the rows
  // were read.
  for (const auto& l : r.Lines) j["lines"].push_back(l);
  for (const auto& p : r.Payments) j["payments"].push_back(p);
}

namespace {

// The local instant of a wall-clock time; fields out of range roll over.
Time localInstant(const CivilTime& c) {
  // The offset depends on the instant and the instant on the offset, so it is settled in two
  // passes. The first reads the wall clock as if it were UTC. Take 01:30 in Berlin on 29 March
  // 2026, when clocks change at 01:00 UTC: 01:30 UTC already has +02:00, so the guess is 23:30 UTC
  // on the 28th. There the offset is +01:00, and the second pass gives 00:30 UTC, the right
  // instant.
  Time guess = FromCivil(c, LocalOffsetSeconds(FromCivil(c, 0)));
  return FromCivil(c, LocalOffsetSeconds(guess));
}

// Calendar arithmetic only: out-of-range fields carried into the date.
CivilTime normalised(const CivilTime& c) { return Civil(FromCivil(c, 0), 0); }

// datetime() on both sides brings stored forms to UTC before comparing:
// "2026-12-14T03:59:00+04:00" counts as 2026-12-13 23:59:00. The id breaks ties within a second,
// so LIMIT and OFFSET cut the same order on each call. Tips come from a subquery, since joining
// payments would repeat a sale once per payment. The column order must match the Scan in
// ListReceiptViewRows.
constexpr std::string_view kPage =
    "SELECT s.id, s.receipt_no, s.sale_type, s.created_at, COALESCE(s.till_id, ''), COALESCE(s.cashier_id, ''), "
    "s.currency, s.subtotal, s.discount_total, s.tax_total, s.total, "
    "COALESCE((SELECT SUM(p.tip_amount) FROM payments p WHERE p.sale_id = s.id), 0) "
    "FROM sales s WHERE s.status = 'completed' AND s.sale_type IN ('sale', 'return') "
    "AND datetime(s.created_at) >= datetime(?) AND datetime(s.created_at) < datetime(?) "
    "ORDER BY datetime(s.created_at), s.id LIMIT ? OFFSET ?";

}  // namespace

ReceiptsDay receiptsBusinessDay(Time now, int start_hour, int start_minute, int days_back) {
  CivilTime c = Civil(now, LocalOffsetSeconds(now));
  // Hour and minute may go below zero here; normalised borrows from the date. With a 00:30 start,
  // 00:10 on 1 January becomes minute -20, which is 23:50 on 31 December, so the business date is
  // the 31st.
  c.hour -= start_hour;
  c.minute -= start_minute;
  CivilTime day = normalised(c);
  // The day of the month may reach zero or less: one day back from 1 March 2026 is day 0, which
  // normalises to 28 February. Date is formatted only after that step.
  CivilTime start{day.year, day.month, day.day - days_back, start_hour, start_minute, 0, 0};
  start = normalised(start);
  // The end is the same wall-clock time on the next calendar date, not Start plus 24 hours. That
  // way one day's End is the next day's Start even across a clock change.
  CivilTime end = start;
  end.day += 1;
  ReceiptsDay out;
  out.Date = fmt::format("{:04d}-{:02d}-{:02d}", start.year, start.month, start.day);
  out.Start = localInstant(start);
  out.End = localInstant(end);
  return out;
}

// The page of sales is read first and its lines and payments are attached afterwards, so limit and
// offset count sales; in a joined query LIMIT could cut a sale in half. A failure at any step
// returns the error and no partial page. Since paging is by offset, a sale added or voided between
// two calls can shift the later pages.
Result<std::vector<ReceiptViewRow>> ReceiptViewRepo::ListReceiptViewRows(const Context& ctx, db::Querier& q,
                                                                         std::string_view business_date, Time start,
                                                                         Time end, int limit, int offset) const {
  auto [from, to] = windowArgs(start, end);
  std::vector<ReceiptViewRow> out;
  {
    auto rows = q.Query(ctx, kPage, from, to, limit, offset);
    if (!rows) return Fail(Wrap(rows.error(), "list receipt view rows"));
    while (rows->Next()) {
      ReceiptViewRow r;
      if (auto st = rows->Scan(r.ID, r.ReceiptNo, r.SaleType, r.CreatedAt, r.TillID, r.CashierID, r.Currency,
                               r.SubtotalMinor, r.DiscountMinor, r.TaxMinor, r.TotalMinor, r.TipMinor);
          !st) {
        return Fail(Wrap(st.error(), "scan receipt view row"));
      }
      // This is the caller's label, not a date taken from created_at: a sale at 03:59 on the 14th
      // carries the 13th when the day starts at 04:00.
      r.BusinessDate = std::string(business_date);
      out.push_back(std::move(r));
    }
    // Next() also ends the loop when reading fails, so Err() has to be asked, or a broken read
    // would pass for a short page.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list receipt view rows"));
  }
  // An empty page ends here, before any id list is built and without asking the fiscal look-up.
  if (out.empty()) return out;

  std::vector<std::string> ids;
  // Maps a sale's id to its index in out. The indexes hold because out neither grows nor is
  // reordered after this point.
  std::map<std::string, size_t, std::less<>> at;
  for (size_t i = 0; i < out.size(); ++i) {
    ids.push_back(out[i].ID);
    at.emplace(out[i].ID, i);
  }
  // Each chunk is a statement of its own, and ORDER BY sorts only within it. That is enough,
  // because a sale's id stands in one chunk and its lines therefore arrive together, by line
  // number.
  Status lines = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    auto in = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx,
                        fmt::format("SELECT sale_id, line_no, COALESCE(item_id, ''), COALESCE(variant_id, ''), "
                                    "name_snapshot, COALESCE(sku_snapshot, ''), quantity, unit_price, line_discount, "
                                    "tax_amount, total_after_tax FROM sale_lines WHERE sale_id IN ({}) "
                                    "ORDER BY sale_id, line_no",
                                    in.text),
                        in.args);
    if (!rows) return Fail(Wrap(rows.error(), "list receipt view lines"));
    while (rows->Next()) {
      std::string sale;
      ReceiptViewLine l;
      if (auto st = rows->Scan(sale, l.LineNo, l.ItemID, l.VariantID, l.Name, l.SKU, l.Quantity, l.UnitPriceMinor,
                               l.DiscountMinor, l.TaxMinor, l.TotalMinor);
          !st) {
        return Fail(Wrap(st.error(), "scan receipt view line"));
      }
      // The find relies on the IN list: a sale_id read here is one of the chunk's ids, and those
      // are all keys of the map. A wider WHERE would break this.
      out[at.find(sale)->second].Lines.push_back(std::move(l));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list receipt view lines"));
    return Ok();
  });
  if (!lines) return Fail(lines.error());

  // The amount is net of change: 5000 tendered with 4000 given back reads as 1000. The tip is not
  // subtracted and goes out beside it. rowid orders payments that share a paid_at.
  Status payments = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    auto in = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx,
                        fmt::format("SELECT sale_id, method_id, amount - change_given, tip_amount FROM payments "
                                    "WHERE sale_id IN ({}) ORDER BY sale_id, paid_at, rowid",
                                    in.text),
                        in.args);
    if (!rows) return Fail(Wrap(rows.error(), "list receipt view payments"));
    while (rows->Next()) {
      std::string sale;
      ReceiptViewPayment p;
      if (auto st = rows->Scan(sale, p.MethodID, p.AmountMinor, p.TipMinor); !st) {
        return Fail(Wrap(st.error(), "scan receipt view payment"));
      }
      out[at.find(sale)->second].Payments.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
    return Ok();
  });
  if (!payments) return Fail(payments.error());

  // An empty std::function leaves FiscalSigned false on each row. Otherwise the look-up is asked
  // once, with the whole page's ids in page order rather than in chunks, and ids it returns that
  // are not on the page have no effect.
  if (fiscal_) {
    auto signed_ids = fiscal_(ctx, q, ids);
    if (!signed_ids) return Fail(Wrap(signed_ids.error(), "list receipt view fiscal evidence"));
    for (auto& r : out) r.FiscalSigned = signed_ids->contains(r.ID);
  }
  return out;
}

}  // namespace cv::reports
