/*
 * Serves the main till's half of the sales copy over SQLite: it reads, acknowledges and prunes the
 * change log, builds whole sales and closes from the books, lists them page by page for a state
 * transfer, and files the closes other tills push. A log entry holds just an op and a reference
 * id, and the Load methods turn such ids into records. The list methods take their position from
 * the caller (a log number, or a date or time with a tie-breaker), so nothing is remembered
 * between calls. LoadMirrorSales starts from LoadMirrorSaleHeaders, which adds the refund and void
 * holds last. InsertPeerCloses works in one transaction; pruning runs as separate statements, so
 * what it deleted before a failure stays deleted.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

namespace {

// Upper limit of ids bound to one statement, which keeps the IN lists below SQLite's cap on bound
// parameters.
constexpr size_t kBatch = 500;

// Builds the inside of an IN list: marks(3) gives "?,?,?".
std::string marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Runs fn(values, placeholders) over ids in batches of kBatch.
template <class F>
Status inBatches(const std::vector<std::string>& ids, F&& fn) {
  // 1200 ids run as batches of 500, 500 and 200. Without ids fn is not called and the answer is
  // Ok, so no statement with an empty IN list is sent. The first failing batch ends the run. An id
  // repeated across two batches is queried twice, so callers whose fn appends rows must pass
  // distinct ids.
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    size_t n = std::min(kBatch, ids.size() - at);
    std::vector<db::Value> vals(ids.begin() + at, ids.begin() + at + n);
    if (auto st = fn(vals, marks(n)); !st) return st;
  }
  return Ok();
}

// Keeps the first occurrence of each id and the order of the input; the set only remembers what
// was seen.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Reads every row of sql over one batch; fn(rows) handles one row.
template <class F>
Status eachRow(const Context& ctx, db::Querier& q, const std::string& sql, const std::vector<db::Value>& vals,
               std::string_view query_ctx, std::string_view scan_ctx, F&& fn) {
  // A failure to start the query is wrapped with query_ctx and one from fn with scan_ctx, which
  // tells the two apart in the message. The first error from fn ends the read, with the earlier
  // rows already handled.
  auto rows = q.Query(ctx, sql, vals);
  if (!rows) return Fail(Wrap(rows.error(), query_ctx));
  while (rows->Next()) {
    if (auto st = fn(*rows); !st) return Fail(Wrap(st.error(), scan_ctx));
  }
  // Asked after the loop so that a read that broke off is not taken for a complete result.
  return rows->Err();
}

// The order must match the Scan in LoadMirrorSaleHeaders field by field. The statement using it
// has to alias sales as s and tills as t, with t outer-joined: COALESCE turns the missing name of
// a till without a roster row into an empty one.
constexpr std::string_view kSaleCols =
    "s.id, s.till_id, COALESCE(t.name, ''), s.receipt_no, s.display_no, s.status, s.sale_type, s.tender_type, "
    "s.order_type, s.register_id, s.cashier_id, s.customer_id, s.table_id, s.currency, s.subtotal, "
    "s.discount_total, s.tax_total, s.total, s.rounding, s.service_charge_amount, s.service_charge_tax_basis_bp, "
    "s.voucher_issue_total, s.note, s.offline, s.created_at, s.completed_at, s.voided_at, s.local_date, "
    "s.voided_local_date";

// Read by scanClose in this order, from report_archive without an alias. OwnClosesAfterSeq spells
// the same columns out with its own prefix, so a new column has to be added there and in the peer
// close queries as well.
constexpr std::string_view kCloseCols =
    "id, kind, period, z_number, prev_z_number, prev_closed_at, first_receipt, last_receipt, content_json, "
    "created_at";

// Reads one row selected with kCloseCols. The origin fields are not columns of that list;
// LoadMirrorCloses fills them in afterwards.
Status scanClose(db::Rows& r, MirrorClose& c) {
  return r.Scan(c.ID, c.Kind, c.Period, c.ZNumber, c.PrevZNumber, c.PrevClosedAt, c.FirstReceipt, c.LastReceipt,
                c.ContentJSON, c.CreatedAt);
}

// The sales' refund and void holds, the main till's own under its id. They
// go with the header: the till that made a sale is sent them too.
Status loadHolds(const Context& ctx, db::Querier& q, std::map<std::string, MirrorSale>& sales,
                 std::string_view own_id) {
  // Both reads take their ids from the map's keys, so each sale is asked for once and its holds
  // are not appended twice, even when the caller's id list had duplicates.
  if (sales.empty()) return Ok();
  std::vector<std::string> ids;
  for (const auto& [id, s] : sales) ids.push_back(id);
  auto holds = sales::RefundHoldsRepo().OfSales(ctx, q, ids);
  if (!holds) return Fail(Wrap(holds.error(), "sales mirror: load refund holds"));
  for (auto& h : *holds) {
    auto it = sales.find(h.OriginalSaleID);
    if (it == sales.end()) continue;
    // An empty till id marks a hold the main till took itself. That meaning holds only in its own
    // books, so the id is written out before the record leaves for another till.
    if (h.TillID.empty()) h.TillID = own_id;
    // Cleared only after the lookup above has used it. The sale is now implied by the record
    // holding the hold, and the number is a place in the main till's own order; left in, either
    // would make otherwise equal holds compare as different.
    h.OriginalSaleID.clear();
    h.Seq = 0;
    it->second.RefundHolds.push_back(std::move(h));
  }
  // The void hold is a single optional field, so this read assigns where the refund holds are
  // appended. A sale without a row keeps it unset.
  return inBatches(ids, [&](const std::vector<db::Value>& vals, const std::string& m) {
    return eachRow(ctx, q, fmt::format("SELECT sale_id, till_id, created_at FROM void_holds WHERE sale_id IN ({})", m),
                   vals, "sales mirror: load void holds", "sales mirror: scan void hold", [&](db::Rows& r) -> Status {
                     std::string sale;
                     sales::VoidHold v;
                     if (auto st = r.Scan(sale, v.TillID, v.CreatedAt); !st) return st;
                     if (v.TillID.empty()) v.TillID = own_id;
                     if (auto it = sales.find(sale); it != sales.end()) it->second.VoidHold = std::move(v);
                     return Ok();
                   });
  });
}

}  // namespace

// Whatever is not copied here keeps its default: totals read 0, and lines, payments and tax bands
// are empty. The stub therefore must not be stored over the whole sale or counted as one. A field
// added to MirrorSale that the making till has to learn from the main till needs a line here too.
MirrorSale OwnSaleStub(const MirrorSale& s) {
  MirrorSale o;
  o.ID = s.ID;
  o.OriginTillID = s.OriginTillID;
  o.OriginTillName = s.OriginTillName;
  o.ReceiptNo = s.ReceiptNo;
  o.Status = s.Status;
  o.SaleType = s.SaleType;
  o.Currency = s.Currency;
  o.CreatedAt = s.CreatedAt;
  o.CompletedAt = s.CompletedAt;
  o.LocalDate = s.LocalDate;
  o.RefundHolds = s.RefundHolds;
  o.VoidHold = s.VoidHold;
  return o;
}

// ---- the log ----

Result<int64_t> SalesMirrorRepo::LogHead(const Context& ctx) const {
  // SQLite keeps the highest number an AUTOINCREMENT table has given out in sqlite_sequence, and
  // deleting rows does not lower it. With entries 1 to 40 written and all pruned this still
  // answers 40, where MAX(seq) would be null. Before the first insert there is no row for the
  // table, and the answer is 0.
  auto v = db::QueryOptional<std::optional<int64_t>>(
      ctx, *db_, "SELECT seq FROM sqlite_sequence WHERE name = 'sales_mirror_log'");
  if (!v) return Fail(Wrap(v.error(), "sales mirror log head"));
  return v->value_or(std::nullopt).value_or(0);
}

// Answers the highest number below which the log may have lost entries. If the oldest entry left
// is 41 the horizon is 40: a follower standing at 40 or later can go on reading the log, while one
// at 39 has missed entry 40.
Result<int64_t> SalesMirrorRepo::LogHorizon(const Context& ctx) const {
  std::optional<int64_t> low;
  // MIN over an empty table yields one row holding null, not no row, hence the optional.
  if (auto st = db_->QueryRow(ctx, "SELECT MIN(seq) FROM sales_mirror_log").Scan(low); !st) {
    return Fail(Wrap(st.error(), "sales mirror log horizon"));
  }
  if (low) return *low - 1;
  // With no entries left, everything up to the head is gone, so the head itself is the horizon; a
  // log that was never written gives 0.
  auto head = LogHead(ctx);
  if (!head) return Fail(Wrap(head.error(), "sales mirror log horizon"));
  return *head;
}

// The position is exclusive: passing the number of the last entry read continues without repeating
// it. Numbers may have gaps, so a caller should go on from the last Seq returned and not from
// after plus limit.
Result<std::vector<MirrorLogEntry>> SalesMirrorRepo::ReadLog(const Context& ctx, int64_t after, int limit) const {
  return db::collectRows<MirrorLogEntry>(
      ctx, *db_,
      "SELECT seq, op, ref_id, origin_till_id, logged_at FROM sales_mirror_log WHERE seq > ? ORDER BY seq LIMIT ?",
      {db::Value(after), db::Value(int64_t{limit})}, "sales mirror read log", "sales mirror scan log",
      [](db::Rows& r, MirrorLogEntry& e) { return r.Scan(e.Seq, e.Op, e.RefID, e.OriginTillID, e.LoggedAt); });
}

Result<int64_t> SalesMirrorRepo::LogCount(const Context& ctx) const {
  auto n = db_->QueryRow(ctx, "SELECT COUNT(*) FROM sales_mirror_log").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "sales mirror log count"));
  return *n;
}

Status SalesMirrorRepo::UpsertAck(const Context& ctx, std::string_view till_id, std::string_view epoch, int64_t seq,
                                  Time at) const {
  // One row per till. With 50 stored under an epoch, a late 30 of the same epoch leaves 50 in
  // place, but a 3 under another epoch replaces it, since numbers of different epochs cannot be
  // compared. The CASE still sees the stored epoch although the same statement sets it, because
  // SQLite evaluates every SET expression against the old row. The time is refreshed even when the
  // number is kept.
  auto r = db_->Exec(ctx,
                     "INSERT INTO sales_mirror_acks (till_id, epoch, acked_seq, acked_at) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT (till_id) DO UPDATE SET acked_seq = CASE WHEN sales_mirror_acks.epoch = "
                     "excluded.epoch AND sales_mirror_acks.acked_seq > excluded.acked_seq THEN "
                     "sales_mirror_acks.acked_seq ELSE excluded.acked_seq END, epoch = excluded.epoch, "
                     "acked_at = excluded.acked_at",
                     till_id, epoch, seq, FormatRFC3339UTC(at));
  if (!r) return Fail(Wrap(r.error(), fmt::format("sales mirror ack {}", till_id)));
  return Ok();
}

Result<std::vector<MirrorAck>> SalesMirrorRepo::Acks(const Context& ctx) const {
  return db::collectRows<MirrorAck>(
      ctx, *db_, "SELECT till_id, epoch, acked_seq, acked_at FROM sales_mirror_acks ORDER BY till_id", {},
      "sales mirror acks", "sales mirror scan ack",
      [](db::Rows& r, MirrorAck& a) { return r.Scan(a.TillID, a.Epoch, a.AckedSeq, a.AckedAt); });
}

// Deletes from the low end upwards, so if it stops midway what remains is still an unbroken tail
// of the log and LogHorizon stays right. batch must be above 0: with 0 no round would ever count
// as short and the loop would not end.
Result<int64_t> deleteLogUpTo(const Context& ctx, db::Querier& q, int64_t upto, int64_t batch) {
  int64_t total = 0;
  for (;;) {
    // The limit sits in a subselect because plain SQLite builds accept no LIMIT on DELETE itself.
    auto r = q.Exec(ctx,
                    "DELETE FROM sales_mirror_log WHERE seq IN (SELECT seq FROM sales_mirror_log WHERE seq <= ? "
                    "ORDER BY seq LIMIT ?)",
                    upto, batch);
    // Earlier batches may already be committed, so the message carries how many rows went before
    // the failure.
    if (!r) return Fail(Wrap(r.error(), fmt::format("sales mirror prune: delete ({} deleted)", total)));
    total += r->rows_affected;
    // A short batch means nothing is left at or below upto. 1200 rows in batches of 500 take three
    // statements; exactly 1000 also take three, the last deleting none.
    if (r->rows_affected < batch) return total;
  }
}

// Works in two stages: first it drops what every till that counts has acknowledged, then, if the
// age or row cap reaches further, it deletes entries some tills still need and names those tills
// in CutOff. A max_days or max_rows of 0 or less turns that cap off.
Result<PruneResult> SalesMirrorRepo::PruneLog(const Context& ctx, std::string_view epoch, int max_days,
                                              int64_t max_rows, Time now) const {
  std::string e(epoch);
  // Trims spaces at both ends. For a text of spaces alone the first erase removes everything and
  // the second then starts at 0 on an empty string, which is allowed; the check below refuses the
  // result.
  e.erase(0, e.find_first_not_of(' '));
  e.erase(e.find_last_not_of(' ') + 1);
  if (e.empty()) return Fail(Error("sales mirror prune: no epoch"));
  PruneResult out;
  // The acknowledgements that hold the log back: given under this epoch, by a till still on the
  // roster that is not a satellite. It is shared by the floor and the CutOff query so both judge
  // the same tills, and it ends inside its WHERE clause so that a further AND can follow.
  constexpr std::string_view kHeld =
      "FROM sales_mirror_acks a JOIN tills t ON t.id = a.till_id WHERE a.epoch = ? AND t.role <> 'satellite'";
  std::optional<int64_t> floor;
  if (auto st = db_->QueryRow(ctx, fmt::format("SELECT MIN(a.acked_seq) {}", kHeld), e).Scan(floor); !st) {
    return Fail(Wrap(st.error(), "sales mirror prune: min ack"));
  }
  // No till counts, so nobody holds the log back and all of it up to the head may go.
  if (!floor) {
    auto head = LogHead(ctx);
    if (!head) return Fail(Wrap(head.error(), "sales mirror prune: min ack"));
    floor = *head;
  }
  out.Floor = *floor;
  // Runs before the caps are worked out, so the row count below sees only entries that some till
  // has yet to acknowledge or that arrived since.
  auto del = deleteLogUpTo(ctx, *db_, out.Floor);
  if (!del) return Fail(del.error());
  out.Deleted = *del;
  // The highest number the caps want gone; 0 means neither applies. When both do, the one reaching
  // further wins.
  int64_t cap = 0;
  if (max_days > 0) {
    std::string before = FormatRFC3339UTC(now - std::chrono::hours(24) * max_days);
    // Cuts the time after the seconds (19 characters, as in 2024-03-01T10:20:30) and puts the zone
    // letter back. The query compares text, so the limit has to have the same shape as logged_at.
    before = before.substr(0, 19) + "Z";
    std::optional<int64_t> c;
    if (auto st = db_->QueryRow(ctx, "SELECT MAX(seq) FROM sales_mirror_log WHERE logged_at < ?", before).Scan(c);
        !st) {
      return Fail(Wrap(st.error(), "sales mirror prune: age cap"));
    }
    // The newest entry older than the limit decides, and everything numbered up to it goes,
    // whatever time the lower entries carry.
    if (c && *c > 0) cap = *c;
  }
  if (max_rows > 0) {
    int64_t n = 0;
    std::optional<int64_t> m;
    if (auto st = db_->QueryRow(ctx, "SELECT COUNT(*), MAX(seq) FROM sales_mirror_log").Scan(n, m); !st) {
      return Fail(Wrap(st.error(), "sales mirror prune: row cap"));
    }
    // With entries 101 to 1100 and max_rows 200, the count of 1000 is over the limit and the cap
    // becomes 900, which keeps 901 to 1100. The cap is worked out from numbers and not from rows,
    // so gaps in the numbering leave fewer than max_rows.
    if (n > max_rows && m) cap = std::max(cap, *m - max_rows);
  }
  // Up to the floor everything is deleted already, so only a higher cap has work left. With floor
  // 300 and cap 900, tills that acknowledged 300 and 700 are cut off, while one at 900 has all it
  // needs.
  if (cap > out.Floor) {
    auto tills = db::collectRows<std::string>(
        ctx, *db_, fmt::format("SELECT a.till_id {} AND a.acked_seq < ? ORDER BY a.till_id", kHeld),
        {db::Value(e), db::Value(cap)}, "sales mirror prune: cap tills", "sales mirror prune: cap tills",
        [](db::Rows& r, std::string& id) { return r.Scan(id); });
    if (!tills) return Fail(tills.error());
    out.CutOff = std::move(*tills);
    auto more = deleteLogUpTo(ctx, *db_, cap);
    if (!more) return Fail(more.error());
    out.Deleted += *more;
  }
  return out;
}

// ---- records ----

Result<std::map<std::string, MirrorSale>> SalesMirrorRepo::LoadMirrorSaleHeaders(const Context& ctx,
                                                                                 const std::vector<std::string>& ids,
                                                                                 std::string_view own_id,
                                                                                 std::string_view own_name) const {
  // Only completed and voided sales are loaded; one in another status is absent from the map just
  // like an unknown id, so callers have to look ids up and not assume them. Repeated ids do no
  // harm here, since a second read of a sale replaces the first.
  std::map<std::string, MirrorSale> out;
  auto st = inBatches(ids, [&](const std::vector<db::Value>& vals, const std::string& m) {
    return eachRow(ctx, *db_,
                   fmt::format("SELECT {} FROM sales s LEFT JOIN tills t ON t.id = s.till_id WHERE s.id IN ({}) AND "
                               "s.status IN ('completed', 'voided')",
                               kSaleCols, m),
                   vals, "sales mirror: load sales", "sales mirror: scan sale", [&](db::Rows& r) -> Status {
                     MirrorSale s;
                     int64_t offline = 0;
                     if (auto st = r.Scan(s.ID, s.OriginTillID, s.OriginTillName, s.ReceiptNo, s.DisplayNo, s.Status,
                                          s.SaleType, s.TenderType, s.OrderType, s.RegisterID, s.CashierID,
                                          s.CustomerID, s.TableID, s.Currency, s.Subtotal, s.DiscountTotal,
                                          s.TaxTotal, s.Total, s.Rounding, s.ServiceChargeAmount,
                                          s.ServiceChargeTaxBasisBP, s.VoucherIssueTotal, s.Note, offline,
                                          s.CreatedAt, s.CompletedAt, s.VoidedAt, s.LocalDate, s.VoidedLocalDate);
                         !st) {
                       return st;
                     }
                     s.Offline = offline != 0;
                     // The main till files its own sales under an empty till id. Followers need to
                     // know whose they are, so its real id and name go in, replacing the empty
                     // name the outer join gave.
                     if (s.OriginTillID.empty()) {
                       s.OriginTillID = own_id;
                       s.OriginTillName = own_name;
                     }
                     // The key is copied out first because the move on the next line may empty
                     // s.ID.
                     std::string id = s.ID;
                     out[id] = std::move(s);
                     return Ok();
                   });
  });
  if (!st) return Fail(st.error());
  // Has to follow the sales, since it looks holds up by the keys of the finished map.
  if (auto held = loadHolds(ctx, *db_, out, own_id); !held) return Fail(held.error());
  return out;
}

// Fills in the child rows of the sales the header pass found, one table at a time across all
// sales, so the number of statements grows with the batches and not with the sales. The map is
// completed in place through m and returned in the same Result; an error in any pass gives up the
// whole load, so no half-filled sale gets out.
Result<std::map<std::string, MirrorSale>> SalesMirrorRepo::LoadMirrorSales(const Context& ctx,
                                                                           const std::vector<std::string>& ids,
                                                                           std::string_view own_id,
                                                                           std::string_view own_name) const {
  auto heads = LoadMirrorSaleHeaders(ctx, ids, own_id, own_name);
  if (!heads || heads->empty()) return heads;
  auto& m = *heads;
  // The passes below append to vectors, so a sale asked for in two batches would get its lines and
  // payments twice. Repeated ids and ids without a header are dropped here.
  std::vector<std::string> found;
  for (const auto& id : distinct(ids)) {
    if (m.contains(id)) found.push_back(id);
  }
  // Reads one child table keyed by sale_id. That column is selected first, so each fn must scan
  // the sale id before the columns it named. The order clause sorts the rows within a sale, which
  // gives the same sale the same vectors on every load; MirrorSale equality compares them in
  // order.
  auto pass = [&](std::string_view table, std::string_view cols, std::string_view order, std::string_view what,
                  std::string_view one, auto&& fn) {
    return inBatches(found, [&](const std::vector<db::Value>& vals, const std::string& mk) {
      return eachRow(ctx, *db_,
                     fmt::format("SELECT sale_id, {} FROM {} WHERE sale_id IN ({}) ORDER BY sale_id, {}", cols, table,
                                 mk, order),
                     vals, fmt::format("sales mirror: load {}", what), fmt::format("sales mirror: scan {}", one), fn);
    });
  };
  // Holds an index and not a pointer, because the Lines vector may move its elements while it
  // grows.
  std::map<std::string, std::pair<std::string, size_t>> line_at;  // line id -> sale, index
  std::vector<std::string> line_ids;
  auto st = pass("sale_lines",
                 "id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, barcode_snapshot, quantity, "
                 "unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type, "
                 "refund_of_line_id",
                 "line_no", "lines", "line", [&](db::Rows& r) -> Status {
                   std::string sale;
                   MirrorSaleLine l;
                   if (auto st = r.Scan(sale, l.ID, l.LineNo, l.ItemID, l.VariantID, l.NameSnapshot, l.SKUSnapshot,
                                        l.BarcodeSnapshot, l.Quantity, l.UnitPrice, l.LineDiscount, l.TaxRateBP,
                                        l.TaxAmount, l.TotalBeforeTax, l.TotalAfterTax, l.OrderType,
                                        l.RefundOfLineID);
                       !st) {
                     return st;
                   }
                   auto it = m.find(sale);
                   if (it == m.end()) return Ok();
                   // Taken before the push, so the current size is the index the line is about to
                   // get: the third line of a sale is filed under 2. The id has to be read here as
                   // well, since the line is moved away below.
                   if (!line_at.contains(l.ID)) line_at[l.ID] = {sale, it->second.Lines.size()};
                   line_ids.push_back(l.ID);
                   it->second.Lines.push_back(std::move(l));
                   return Ok();
                 });
  if (!st) return Fail(st.error());
  // Modifiers hang on a line and not on a sale, so pass does not fit; they are fetched by the
  // collected line ids and led back to sale and line through line_at. This can only run once the
  // lines are complete.
  st = inBatches(line_ids, [&](const std::vector<db::Value>& vals, const std::string& mk) {
    return eachRow(ctx, *db_,
                   fmt::format("SELECT sale_line_id, id, group_id, option_id, group_name_snapshot, "
                               "option_name_snapshot, price_delta_minor FROM sale_line_modifiers WHERE sale_line_id "
                               "IN ({}) ORDER BY sale_line_id, id",
                               mk),
                   vals, "sales mirror: load modifiers", "sales mirror: scan modifier", [&](db::Rows& r) -> Status {
                     std::string line;
                     MirrorLineModifier x;
                     if (auto st = r.Scan(line, x.ID, x.GroupID, x.OptionID, x.GroupNameSnapshot,
                                          x.OptionNameSnapshot, x.PriceDeltaMinor);
                         !st) {
                       return st;
                     }
                     auto at = line_at.find(line);
                     if (at == line_at.end()) return Ok();
                     m[at->second.first].Lines[at->second.second].Modifiers.push_back(std::move(x));
                     return Ok();
                   });
  });
  if (!st) return Fail(st.error());
  // The id breaks the tie between payments taken at the same time, which keeps their order stable.
  st = pass("payments",
            "id, method_id, amount, currency, change_given, tip_amount, tip_recipient, paid_at, local_date, "
            "voucher_id, reference, masked_pan, auth_code, terminal_id, trace_id",
            "paid_at, id", "payments", "payment", [&](db::Rows& r) -> Status {
              std::string sale;
              MirrorPayment p;
              if (auto st = r.Scan(sale, p.ID, p.MethodID, p.Amount, p.Currency, p.ChangeGiven, p.TipAmount,
                                   p.TipRecipient, p.PaidAt, p.LocalDate, p.VoucherID, p.Reference, p.MaskedPAN,
                                   p.AuthCode, p.TerminalID, p.TraceID);
                  !st) {
                return st;
              }
              if (auto it = m.find(sale); it != m.end()) it->second.Payments.push_back(std::move(p));
              return Ok();
            });
  if (!st) return Fail(st.error());
  st = pass("sale_charges", "seq, key, label, amount_minor, tax_basis_bp, base", "seq", "charges", "charge",
            [&](db::Rows& r) -> Status {
              std::string sale;
              MirrorSaleCharge c;
              if (auto st = r.Scan(sale, c.Seq, c.Key, c.Label, c.AmountMinor, c.TaxBasisBP, c.Base); !st) return st;
              if (auto it = m.find(sale); it != m.end()) it->second.Charges.push_back(std::move(c));
              return Ok();
            });
  if (!st) return Fail(st.error());
  st = pass("sale_discounts", "id, line_id, type, value, amount, reason", "id", "discounts", "discount",
            [&](db::Rows& r) -> Status {
              std::string sale;
              MirrorSaleDiscount d;
              if (auto st = r.Scan(sale, d.ID, d.LineID, d.Type, d.Value, d.Amount, d.Reason); !st) return st;
              if (auto it = m.find(sale); it != m.end()) it->second.Discounts.push_back(std::move(d));
              return Ok();
            });
  if (!st) return Fail(st.error());
  st = pass("sale_links", "id, original_sale_id, reason", "id", "links", "link", [&](db::Rows& r) -> Status {
    std::string sale;
    MirrorSaleLink l;
    if (auto st = r.Scan(sale, l.ID, l.OriginalSaleID, l.Reason); !st) return st;
    if (auto it = m.find(sale); it != m.end()) it->second.Links.push_back(std::move(l));
    return Ok();
  });
  if (!st) return Fail(st.error());
  st = pass("sale_tax_bands", "rate_bp, net, tax, gross", "rate_bp", "tax bands", "tax band",
            [&](db::Rows& r) -> Status {
              std::string sale;
              MirrorTaxBand b;
              if (auto st = r.Scan(sale, b.RateBP, b.Net, b.Tax, b.Gross); !st) return st;
              if (auto it = m.find(sale); it != m.end()) it->second.TaxBands.push_back(b);
              return Ok();
            });
  if (!st) return Fail(st.error());
  return heads;
}

// Reads this till's own archive, so every close found is stamped with the id and name given.
// Closes pushed by other tills live in peer_closes and come from LoadMirrorPeerCloses. Ids not
// found are absent.
Result<std::map<std::string, MirrorClose>> SalesMirrorRepo::LoadMirrorCloses(const Context& ctx,
                                                                             const std::vector<std::string>& ids,
                                                                             std::string_view own_id,
                                                                             std::string_view own_name) const {
  std::map<std::string, MirrorClose> out;
  auto st = inBatches(distinct(ids), [&](const std::vector<db::Value>& vals, const std::string& m) {
    return eachRow(ctx, *db_, fmt::format("SELECT {} FROM report_archive WHERE id IN ({})", kCloseCols, m), vals,
                   "sales mirror: load closes", "sales mirror: scan close", [&](db::Rows& r) -> Status {
                     MirrorClose c;
                     if (auto st = scanClose(r, c); !st) return st;
                     c.OriginTillID = own_id;
                     c.OriginTillName = own_name;
                     std::string id = c.ID;
                     out[id] = std::move(c);
                     return Ok();
                   });
  });
  if (!st) return Fail(st.error());
  return out;
}

// Matches till and id as a pair, so a close is found only under the till it is filed for. The name
// comes from the roster and is empty for a till no longer on it.
Result<std::map<MirrorPeerCloseKey, MirrorClose>> SalesMirrorRepo::LoadMirrorPeerCloses(
    const Context& ctx, const std::vector<MirrorPeerCloseKey>& keys) const {
  std::map<MirrorPeerCloseKey, MirrorClose> out;
  // Each key binds two values, so 250 keys make the same 500 parameters as a full kBatch.
  for (size_t at = 0; at < keys.size(); at += 250) {
    size_t n = std::min<size_t>(250, keys.size() - at);
    std::vector<db::Value> vals;
    std::string pairs;
    for (size_t i = 0; i < n; ++i) {
      vals.emplace_back(keys[at + i].TillID);
      vals.emplace_back(keys[at + i].ID);
      // Two keys give "(?,?),(?,?)", the rows of the VALUES list that the (till_id, id) pair is
      // looked up in.
      pairs += i ? ",(?,?)" : "(?,?)";
    }
    auto st = eachRow(ctx, *db_,
                      fmt::format("SELECT p.till_id, COALESCE(t.name, ''), p.id, p.kind, p.period, p.z_number, "
                                  "p.prev_z_number, p.prev_closed_at, p.first_receipt, p.last_receipt, "
                                  "p.content_json, p.created_at FROM peer_closes p LEFT JOIN tills t ON t.id = "
                                  "p.till_id WHERE (p.till_id, p.id) IN (VALUES {})",
                                  pairs),
                      vals, "sales mirror: load peer closes", "sales mirror: scan peer close",
                      [&](db::Rows& r) -> Status {
                        MirrorClose c;
                        if (auto st = r.Scan(c.OriginTillID, c.OriginTillName, c.ID, c.Kind, c.Period, c.ZNumber,
                                             c.PrevZNumber, c.PrevClosedAt, c.FirstReceipt, c.LastReceipt,
                                             c.ContentJSON, c.CreatedAt);
                            !st) {
                          return st;
                        }
                        // Built before the move, which may empty the strings it copies.
                        MirrorPeerCloseKey k{c.OriginTillID, c.ID};
                        out[k] = std::move(c);
                        return Ok();
                      });
    if (!st) return Fail(st.error());
  }
  return out;
}

// ---- state lists ----

Result<StateSales> SalesMirrorRepo::StateSaleIDs(const Context& ctx, std::string_view start,
                                                 std::string_view cursor_date, int64_t cursor_row, int limit,
                                                 std::string_view asking_till) const {
  // A cursor before the window start is moved up to it. With start 2024-03-01 and a cursor at
  // 2024-02-20, row 77, the row number belongs to another day, so it becomes -1 and every sale of
  // March 1 qualifies. A cursor on the start date itself keeps its row. Dates compare as text,
  // which works for YYYY-MM-DD.
  std::string date(cursor_date);
  if (date < start) {
    date = start;
    cursor_row = -1;
  }
  StateSales out;
  // The rowid separates sales of one date, so a page may end in the middle of a day and the next
  // one continues there. INDEXED BY makes SQLite refuse the statement when that index is missing
  // or unusable, so dropping or renaming the index breaks this call instead of slowing it down.
  auto st = eachRow(ctx, *db_,
                    "SELECT id, local_date, rowid, till_id FROM sales INDEXED BY idx_sales_local_date WHERE status "
                    "IN ('completed', 'voided') AND (local_date > ? OR (local_date = ? AND rowid > ?)) ORDER BY "
                    "local_date, rowid LIMIT ?",
                    {db::Value(date), db::Value(date), db::Value(cursor_row), db::Value(int64_t{limit})},
                    "sales mirror: state sales", "sales mirror: scan state sale", [&](db::Rows& r) -> Status {
                      std::string id, d, till;
                      int64_t row = 0;
                      if (auto st = r.Scan(id, d, row, till); !st) return st;
                      // The four lists run in parallel: entry i of each describes the same sale.
                      // The last date and row id together are the cursor for the next page.
                      out.IDs.push_back(id);
                      out.LocalDates.push_back(d);
                      out.RowIDs.push_back(row);
                      // The asking till's own sales stay in the list, marked, and count towards
                      // the limit. An empty till id stands for the main till and never counts as
                      // the asker's.
                      out.Own.push_back(!till.empty() && till == asking_till);
                      return Ok();
                    });
  if (!st) return Fail(st.error());
  return out;
}

// Continues strictly after the pair of time and id, the id separating closes made at the same
// time. The window start is a condition of its own here, so a cursor older than the start needs no
// adjusting: the later of the two bounds takes effect.
Result<StateCloses> SalesMirrorRepo::StateCloseIDs(const Context& ctx, std::string_view start,
                                                   std::string_view cursor_time, std::string_view cursor_id,
                                                   int limit) const {
  StateCloses out;
  auto st = eachRow(ctx, *db_,
                    "SELECT id, created_at FROM report_archive WHERE created_at >= ? AND (created_at > ? OR "
                    "(created_at = ? AND id > ?)) ORDER BY created_at, id LIMIT ?",
                    {db::Value(start), db::Value(cursor_time), db::Value(cursor_time), db::Value(cursor_id),
                     db::Value(int64_t{limit})},
                    "sales mirror: state closes", "sales mirror: scan state close", [&](db::Rows& r) -> Status {
                      std::string id, at;
                      if (auto st = r.Scan(id, at); !st) return st;
                      out.IDs.push_back(id);
                      out.CreatedAts.push_back(at);
                      return Ok();
                    });
  if (!st) return Fail(st.error());
  return out;
}

// Pages like StateSaleIDs, by creation time and rowid, with the same step up to the window start.
// The asking till's own closes are left out by the query itself, so they use up none of the limit.
Result<StatePeerCloses> SalesMirrorRepo::StatePeerCloseKeys(const Context& ctx, std::string_view start,
                                                            std::string_view cursor_time, int64_t cursor_row,
                                                            int limit, std::string_view asking_till) const {
  std::string at(cursor_time);
  if (at < start) {
    at = start;
    cursor_row = -1;
  }
  StatePeerCloses out;
  auto st = eachRow(ctx, *db_,
                    "SELECT till_id, id, created_at, rowid FROM peer_closes INDEXED BY idx_peer_closes_created "
                    "WHERE (created_at > ? OR (created_at = ? AND rowid > ?)) AND till_id <> ? ORDER BY created_at, "
                    "rowid LIMIT ?",
                    {db::Value(at), db::Value(at), db::Value(cursor_row), db::Value(asking_till),
                     db::Value(int64_t{limit})},
                    "sales mirror: state peer closes", "sales mirror: scan state peer close",
                    [&](db::Rows& r) -> Status {
                      MirrorPeerCloseKey k;
                      std::string c;
                      int64_t row = 0;
                      if (auto st = r.Scan(k.TillID, k.ID, c, row); !st) return st;
                      out.Keys.push_back(std::move(k));
                      out.CreatedAts.push_back(c);
                      out.RowIDs.push_back(row);
                      return Ok();
                    });
  if (!st) return Fail(st.error());
  return out;
}

// ---- peer closes ----

Result<int64_t> SalesMirrorRepo::InsertPeerCloses(const Context& ctx, std::string_view till_id,
                                                  const std::vector<MirrorClose>& closes, Time now,
                                                  std::vector<std::string>* others) const {
  // One transaction covers all closes: each error below returns before Commit, so nothing of the
  // push is kept. A close that belongs elsewhere is no error; it is skipped and the rest goes on.
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "peer closes: begin"));
  std::string received = FormatRFC3339UTC(now);
  int64_t n = 0;
  for (const auto& c : closes) {
    // A close's id is its till's: a till learns another's only from the
    // sales copy, once this till holds it under that till.
    auto elsewhere = tx->QueryRow(ctx,
                                  "SELECT EXISTS (SELECT 1 FROM report_archive WHERE id = ?) OR EXISTS (SELECT 1 FROM "
                                  "peer_closes WHERE id = ? AND till_id <> ?)",
                                  c.ID, c.ID, till_id)
                         .Get<int64_t>();
    if (!elsewhere) return Fail(Wrap(elsewhere.error(), fmt::format("peer close {}: whose", c.ID)));
    if (*elsewhere) {
      // Reported so that the caller can tell a close refused for its owner from one already
      // stored, as neither adds to the count.
      if (others) others->push_back(c.ID);
      continue;
    }
    // A close sent again meets its stored row and changes nothing, so a till may repeat a push
    // whose answer it lost. The first version and its received time stay.
    auto r = tx->Exec(ctx,
                      "INSERT INTO peer_closes (till_id, id, kind, period, z_number, prev_z_number, prev_closed_at, "
                      "first_receipt, last_receipt, content_json, created_at, received_at) VALUES (?, ?, ?, ?, ?, ?, "
                      "?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                      till_id, c.ID, c.Kind, c.Period, c.ZNumber, c.PrevZNumber, c.PrevClosedAt, c.FirstReceipt,
                      c.LastReceipt, c.ContentJSON, c.CreatedAt, received);
    if (!r) return Fail(Wrap(r.error(), fmt::format("peer close {}", c.ID)));
    // Adds 1 for a new row and 0 for a repeat. A push of three closes, one already stored and one
    // held under another till, answers 1.
    n += r->rows_affected;
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "peer closes: commit"));
  return n;
}

// The position is the time and id of the last close handled, and only closes after that pair are
// answered. The id decides between closes with the same time, so neither is repeated nor skipped
// when a page ends between them.
Result<std::vector<MirrorClose>> SalesMirrorRepo::OwnClosesAfter(const Context& ctx, std::string_view after_time,
                                                                 std::string_view after_id, int limit) const {
  return db::collectRows<MirrorClose>(
      ctx, *db_,
      fmt::format("SELECT {} FROM report_archive WHERE created_at > ? OR (created_at = ? AND id > ?) ORDER BY "
                  "created_at, id LIMIT ?",
                  kCloseCols),
      {db::Value(after_time), db::Value(after_time), db::Value(after_id), db::Value(int64_t{limit})},
      "sales mirror: own closes", "sales mirror: scan own close", scanClose);
}

// Ordered by outbox number and not by creation time, so a close is met in the order it was queued.
// Entries of other kinds and entries whose archived report is gone are passed over; the numbers
// returned can therefore have gaps, and the next call should start from the last one returned.
Result<std::vector<std::pair<int64_t, MirrorClose>>> SalesMirrorRepo::OwnClosesAfterSeq(const Context& ctx,
                                                                                        int64_t after,
                                                                                        int limit) const {
  return db::collectRows<std::pair<int64_t, MirrorClose>>(
      ctx, *db_,
      "SELECT o.seq, r.id, r.kind, r.period, r.z_number, r.prev_z_number, r.prev_closed_at, r.first_receipt, "
      "r.last_receipt, r.content_json, r.created_at FROM sync_push_outbox o JOIN report_archive r ON r.id = "
      "o.entry_id WHERE o.kind = 'close' AND o.seq > ? ORDER BY o.seq LIMIT ?",
      {db::Value(after), db::Value(int64_t{limit})}, "sales mirror: own closes", "sales mirror: scan own close",
      [](db::Rows& r, std::pair<int64_t, MirrorClose>& p) {
        auto& c = p.second;
        return r.Scan(p.first, c.ID, c.Kind, c.Period, c.ZNumber, c.PrevZNumber, c.PrevClosedAt, c.FirstReceipt,
                      c.LastReceipt, c.ContentJSON, c.CreatedAt);
      });
}

// Cuts each receipt number after its first dash, dash included: T2-0001 gives "T2-" and 1-0042
// gives "1-". Both patterns demand a dash, so instr is never 0 on a row that is kept. The star in
// GLOB matches any characters, so letters between the leading digit and the dash pass as well. The
// order is that of text, which puts "10-" before "2-".
Result<std::vector<std::string>> mirrorReceiptPrefixesInUse(const Context& ctx, db::Querier& q) {
  return db::collectRows<std::string>(
      ctx, q,
      "SELECT DISTINCT substr(receipt_no, 1, instr(receipt_no, '-')) AS p FROM mirror_sales WHERE receipt_no GLOB "
      "'T[0-9]*-*' OR receipt_no GLOB '[1-9]*-*' ORDER BY p",
      {}, "receipt prefixes in the sales copy", "scan copied receipt prefix",
      [](db::Rows& r, std::string& p) { return r.Scan(p); });
}

}  // namespace cv::salesmirror
