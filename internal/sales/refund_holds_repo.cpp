// Refund holds and the releases owed for them.
#include "internal/sales/refund_holds_repo.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/sales/till_lineage.h"

namespace cv::sales {

namespace {

using nlohmann::json;

// The keys written here are the ones parseLines looks up, so a field must be added in both places
// or it comes back as its default. Starting from json::array() makes a hold without lines store
// "[]"; a plain json value would dump "null", which parseLines refuses.
std::string linesJSON(const std::vector<SaleDetailLine>& lines) {
  json out = json::array();
  for (const auto& l : lines) {
    out.push_back({{"item_id", l.ItemID}, {"variant_id", l.VariantID}, {"unit_price", l.UnitPrice}, {"qty", l.Qty},
                   {"line_discount", l.LineDiscount}, {"order_type", l.OrderType}, {"tax_rate_bp", l.TaxRateBP}});
  }
  return out.dump();
}

// Each band is stored by position as rate, net, tax, gross, and parseBands reads by the same
// indexes. A band of rate 2000, net 1000, tax 200 and gross 1200 becomes [[2000,1000,200,1200]].
std::string bandsJSON(const std::vector<TaxBand>& bands) {
  json out = json::array();
  for (const auto& b : bands) out.push_back({b.RateBP, b.Net, b.Tax, b.Gross});
  return out.dump();
}

// The stored texts are this store's own; one that does not read is refused
// rather than read as nothing held.
Result<std::vector<SaleDetailLine>> parseLines(std::string_view text) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // array either, so both cases end in the refusal below.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return Fail(Error("refund hold: unreadable lines"));
  std::vector<SaleDetailLine> out;
  for (const auto& l : doc) {
    if (!l.is_object()) return Fail(Error("refund hold: unreadable line"));
    SaleDetailLine line;
    // A key that is absent takes the default given here, so a line stored without it still reads.
    line.ItemID = l.value("item_id", "");
    line.VariantID = l.value("variant_id", "");
    line.UnitPrice = l.value("unit_price", int64_t{0});
    line.Qty = l.value("qty", 0.0);
    line.LineDiscount = l.value("line_discount", int64_t{0});
    line.OrderType = l.value("order_type", "");
    line.TaxRateBP = l.value("tax_rate_bp", int64_t{0});
    out.push_back(std::move(line));
  }
  return out;
}

Result<std::vector<TaxBand>> parseBands(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return Fail(Error("refund hold: unreadable bands"));
  std::vector<TaxBand> out;
  for (const auto& b : doc) {
    // The size is checked before the four positions are indexed; a shorter or longer band refuses
    // the whole text.
    if (!b.is_array() || b.size() != 4) return Fail(Error("refund hold: unreadable band"));
    out.push_back({b[0].get<int64_t>(), b[1].get<int64_t>(), b[2].get<int64_t>(), b[3].get<int64_t>()});
  }
  return out;
}

}  // namespace

// Both kinds of owed release share one table, and the prefix of the id alone picks route and body.
// With ask 7, "void:s9" goes to the voids route with sale_id "s9", while "s9" goes to the refunds
// route with id "s9". The path is a view of a string literal, so it outlives the returned value.
ReleaseAsk ReleaseAskOf(const OwedRelease& owed) {
  const bool of_void = owed.ID.starts_with(kVoidHoldReleasePrefix);
  json body = of_void ? json{{"sale_id", owed.ID.substr(kVoidHoldReleasePrefix.size())}} : json{{"id", owed.ID}};
  // An ask of 0 stands for no number, so the field is left out instead of being sent as 0.
  if (owed.Ask > 0) body["ask"] = owed.Ask;
  return {of_void ? "/api/sync/voids/release" : "/api/sync/refunds/release", body.dump()};
}

SaleDetail HeldReturn(const RefundHold& h) {
  SaleDetail d;
  d.ID = h.ID;
  d.SaleType = "return";
  d.Status = "completed";
  d.Lines = h.Lines;
  d.TaxBands = h.Bands;
  d.Total = h.Total;
  d.DiscountTotal = h.Discount;
  d.ServiceCharge = h.ServiceCharge;
  // Tax and subtotal come from the bands and not from Total: bands with net 1000, tax 200 and net
  // 500, tax 50 give a Subtotal of 1500 and a TaxTotal of 250.
  int64_t tax = 0, net = 0;
  for (const auto& b : h.Bands) {
    tax += b.Tax;
    net += b.Net;
  }
  d.TaxTotal = tax;
  d.Subtotal = net;
  // A hold that pays nothing back yields a return without payments, not one with a payment of 0.
  if (h.Total > 0) d.Payments.push_back({.Method = h.Method, .Amount = h.Total});
  return d;
}

// Insert and ownership check are one statement. On a known id, seq and created_at are absent from
// the SET list, which is what keeps the hold's place. The WHERE lets the update through for the
// same till, or when the stored till_id is a former id of the asking till that no longer stands in
// tills; the hold then moves to the current id. The ask is overwritten, not raised to the higher
// one.
Result<bool> RefundHoldsRepo::Put(const Context& ctx, db::Querier& q, const RefundHold& h) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO refund_holds (id, original_sale_id, till_id, method, total, discount, service_charge, "
                  "lines, bands, created_at, ask) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT (id) DO UPDATE SET original_sale_id = excluded.original_sale_id, "
                  "method = excluded.method, total = excluded.total, "
                  "discount = excluded.discount, service_charge = excluded.service_charge, lines = excluded.lines, "
                  "bands = excluded.bands, ask = excluded.ask, till_id = excluded.till_id WHERE "
                  "refund_holds.till_id = excluded.till_id OR refund_holds.till_id IN (SELECT f.former_id FROM "
                  "till_former_ids f WHERE f.till_id = excluded.till_id AND NOT EXISTS (SELECT 1 FROM tills t WHERE "
                  "t.id = f.former_id))",
                  h.ID, h.OriginalSaleID, h.TillID, h.Method, h.Total, h.Discount, h.ServiceCharge,
                  linesJSON(h.Lines), bandsJSON(h.Bands), h.CreatedAt, h.Ask);
  if (!r) return Fail(Wrap(r.error(), "put refund hold"));
  // No row is affected only when the conflict's WHERE turned the update down, so false means
  // another till's hold and not an error.
  return r->rows_affected > 0;
}

namespace {

// The column order must match the Scan call in scanHolds, and the alias h is what kPending and the
// callers' conditions refer to.
constexpr std::string_view kColumns =
    "SELECT h.seq, h.id, h.original_sale_id, h.till_id, h.method, h.total, h.discount, h.service_charge, h.lines, "
    "h.bands, h.created_at, h.ask FROM refund_holds h";
// Pending is not stored as a flag. A hold shares its id with the return it becomes, so storing
// that sale ends the pending state without touching refund_holds.
constexpr std::string_view kPending = "NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = h.id)";

// Takes the query's result unopened, so callers can pass Query straight in, with what naming the
// read in a query error. One row that cannot be read fails the whole list, so a caller never works
// with fewer holds than are stored.
Result<std::vector<RefundHold>> scanHolds(Result<db::Rows> rows, std::string_view what = "pending refund holds") {
  if (!rows) return Fail(Wrap(rows.error(), what));
  std::vector<RefundHold> out;
  while (rows->Next()) {
    RefundHold h;
    std::string lines, bands;
    if (auto st = rows->Scan(h.Seq, h.ID, h.OriginalSaleID, h.TillID, h.Method, h.Total, h.Discount, h.ServiceCharge,
                             lines, bands, h.CreatedAt, h.Ask);
        !st) {
      return Fail(Wrap(st.error(), "scan refund hold"));
    }
    auto l = parseLines(lines);
    if (!l) return Fail(l.error());
    auto b = parseBands(bands);
    if (!b) return Fail(b.error());
    h.Lines = std::move(*l);
    h.Bands = std::move(*b);
    out.push_back(std::move(h));
  }
  // Next() also stops on a read error, so without this check a broken read would pass for a
  // shorter list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::vector<RefundHold>> RefundHoldsRepo::PendingOf(const Context& ctx, db::Querier& q,
                                                           std::string_view sale_id) const {
  return scanHolds(q.Query(
      ctx, fmt::format("{} WHERE {} AND h.original_sale_id = ? ORDER BY h.seq", kColumns, kPending), sale_id));
}

Result<std::vector<RefundHold>> RefundHoldsRepo::Pending(const Context& ctx, db::Querier& q) const {
  return scanHolds(q.Query(ctx, fmt::format("{} WHERE {} ORDER BY h.seq", kColumns, kPending)));
}

// kPending is left out so that done holds are listed too. The till is matched by its exact id, not
// through OfTillSQL as in Release.
Result<std::vector<RefundHold>> RefundHoldsRepo::TakenBy(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                         std::string_view till_id) const {
  return scanHolds(
      q.Query(ctx, fmt::format("{} WHERE h.original_sale_id = ? AND h.till_id = ? ORDER BY h.seq", kColumns), sale_id,
              till_id),
      "refund holds taken");
}

// The id is the conflict key of the table, so at most one row comes back and front() is the hold.
Result<std::optional<RefundHold>> RefundHoldsRepo::Get(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto found = scanHolds(q.Query(ctx, fmt::format("{} WHERE h.id = ?", kColumns), id), "refund hold");
  if (!found) return Fail(found.error());
  if (found->empty()) return std::optional<RefundHold>();
  return std::optional<RefundHold>(std::move(found->front()));
}

Result<std::vector<RefundHold>> RefundHoldsRepo::OfSales(const Context& ctx, db::Querier& q,
                                                         const std::vector<std::string>& sale_ids) const {
  if (sale_ids.empty()) return std::vector<RefundHold>();
  // The ids travel as one JSON array in a single parameter, so the statement stays the same for
  // any number of sales, and an id given twice does not list its holds twice. The columns are
  // spelled out here and must keep the order of kColumns, as scanHolds reads them too.
  return scanHolds(q.Query(ctx,
                           "SELECT seq, id, original_sale_id, till_id, method, total, discount, service_charge, "
                           "lines, bands, created_at, ask FROM refund_holds WHERE original_sale_id IN (SELECT value "
                           "FROM json_each(?)) ORDER BY original_sale_id, seq",
                           json(sale_ids).dump()),
                   "refund holds of sales");
}

// A missing row is an answer here, not a failure: ErrNoRows becomes an empty optional, and other
// errors are passed on.
Result<std::optional<int64_t>> RefundHoldsRepo::SeqOf(const Context& ctx, db::Querier& q, std::string_view id) const {
  int64_t seq = 0;
  auto st = q.QueryRow(ctx, "SELECT seq FROM refund_holds WHERE id = ?", id).Scan(seq);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<int64_t>();
  if (!st) return Fail(Wrap(st.error(), "refund hold order"));
  return std::optional<int64_t>(seq);
}

// All conditions sit in the DELETE itself, so nothing can change between a check and the removal.
// For a hold taken at ask 5, a release at 4 leaves it, while 5, 6 or 0 removes it. The parameters
// are numbered because id and ask are used twice and OfTillSQL is told which position holds the
// till.
Result<bool> RefundHoldsRepo::Release(const Context& ctx, db::Querier& q, std::string_view id,
                                      std::string_view till_id, int64_t ask) const {
  auto r = q.Exec(ctx,
                  fmt::format("DELETE FROM refund_holds WHERE id = ?1 AND {} AND (?3 = 0 OR ask <= ?3) AND NOT "
                              "EXISTS (SELECT 1 FROM sales s WHERE s.id = ?1)",
                              OfTillSQL("till_id", 2)),
                  id, till_id, ask);
  if (!r) return Fail(Wrap(r.error(), "release refund hold"));
  return r->rows_affected > 0;
}

// Only ask is updated on conflict, so a release owed again keeps its created_at and its turn in
// OwedReleases. Owed at 3 and then at 2, it stays at 3.
Status RefundHoldsRepo::OweRelease(const Context& ctx, db::Querier& q, std::string_view id, int64_t ask,
                                   std::string_view at) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO refund_hold_releases (id, created_at, ask) VALUES (?, ?, ?) ON CONFLICT (id) DO "
                  "UPDATE SET ask = MAX(refund_hold_releases.ask, excluded.ask)",
                  id, at, ask);
  if (!r) return Fail(Wrap(r.error(), "owe refund hold release"));
  return Ok();
}

// The bound on ask protects a release that grew meanwhile: if 5 was sent and the row has since
// been raised to 7, confirming 5 leaves the row to be sent again. Finding nothing to delete is no
// error.
Status RefundHoldsRepo::Released(const Context& ctx, db::Querier& q, std::string_view id, int64_t ask) const {
  auto r = q.Exec(ctx, "DELETE FROM refund_hold_releases WHERE id = ? AND ask <= ?", id, ask);
  if (!r) return Fail(Wrap(r.error(), "refund hold released"));
  return Ok();
}

Result<std::vector<OwedRelease>> RefundHoldsRepo::OwedReleases(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id, ask FROM refund_hold_releases ORDER BY created_at, id");
  if (!rows) return Fail(Wrap(rows.error(), "owed refund hold releases"));
  std::vector<OwedRelease> out;
  while (rows->Next()) {
    OwedRelease o;
    if (auto st = rows->Scan(o.ID, o.Ask); !st) return Fail(Wrap(st.error(), "scan owed release"));
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// The counter is the single row with id 1. Raising and reading it in one statement keeps two
// callers from drawing the same number; the first call inserts the row and gets 1.
Result<int64_t> RefundHoldsRepo::NextAsk(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx,
                      "INSERT INTO hold_ask_seq (id, seq) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET seq = seq + 1 "
                      "RETURNING seq")
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "next hold request number"));
  return *n;
}

// With the counter at 4 and at 9 the result is 10; with the counter at 12 it is 13. Without a row
// yet, the count starts at at + 1.
Result<int64_t> RefundHoldsRepo::NextAskAbove(const Context& ctx, db::Querier& q, int64_t at) const {
  auto n = q.QueryRow(ctx,
                      "INSERT INTO hold_ask_seq (id, seq) VALUES (1, ?1 + 1) ON CONFLICT (id) DO UPDATE SET seq = "
                      "MAX(seq, ?1) + 1 RETURNING seq",
                      at)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "next hold request number"));
  return *n;
}

// The inner SELECT inside COALESCE yields one row even before the counter exists, so the result is
// 0 rather than ErrNoRows. Reading does not advance the counter.
Result<int64_t> RefundHoldsRepo::LastAsk(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx, "SELECT COALESCE((SELECT seq FROM hold_ask_seq WHERE id = 1), 0)").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "latest hold request number"));
  return *n;
}

Status RefundHoldsRepo::GivenUp(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                                std::string_view till_id, int64_t ask, std::string_view at) const {
  // A request that waited in the network longer than this is long gone.
  auto t = ParseRFC3339(at);
  // A time that does not parse leaves this empty, which skips the pruning but still records the
  // give-up below. The pruning is not limited to this till or kind.
  const std::string before = t ? FormatRFC3339UTC(t->time - std::chrono::hours(24 * 30)) : std::string();
  if (!before.empty()) {
    if (auto r = q.Exec(ctx, "DELETE FROM hold_releases_seen WHERE at < ?", before); !r) {
      return Fail(Wrap(r.error(), "prune given-up holds"));
    }
  }
  // The number only rises while the time is replaced: given up at 8 and later at 6, the row stays
  // at 8 but its 30 days start again.
  auto r = q.Exec(ctx,
                  "INSERT INTO hold_releases_seen (kind, id, till_id, ask, at) VALUES (?, ?, ?, ?, ?) ON CONFLICT "
                  "(kind, id, till_id) DO UPDATE SET ask = MAX(hold_releases_seen.ask, excluded.ask), at = excluded.at",
                  kind, id, till_id, ask, at);
  if (!r) return Fail(Wrap(r.error(), "remember given-up hold"));
  return Ok();
}

// The till condition can match rows under several ids, hence MAX; over no rows MAX is NULL, which
// COALESCE turns into 0.
Result<int64_t> RefundHoldsRepo::AskSeen(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  auto n = q.QueryRow(ctx,
                      fmt::format("SELECT COALESCE((SELECT MAX(ask) FROM hold_asks_seen WHERE {}), 0)",
                                  OfTillSQL("till_id", 1)),
                      till_id)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "hold request numbers seen"));
  return *n;
}

// A request that arrives late cannot lower the mark: 9 followed by 7 stays 9.
Status RefundHoldsRepo::SawAsk(const Context& ctx, db::Querier& q, std::string_view till_id, int64_t ask) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO hold_asks_seen (till_id, ask) VALUES (?, ?) ON CONFLICT (till_id) DO UPDATE SET ask = "
                  "MAX(hold_asks_seen.ask, excluded.ask)",
                  till_id, ask);
  if (!r) return Fail(Wrap(r.error(), "hold request number seen"));
  return Ok();
}

// Reads what GivenUp stored, so once a row has been pruned the answer falls back to 0.
Result<int64_t> RefundHoldsRepo::GivenUpTo(const Context& ctx, db::Querier& q, std::string_view kind,
                                           std::string_view id, std::string_view till_id) const {
  auto n = q.QueryRow(ctx,
                      fmt::format("SELECT COALESCE((SELECT MAX(ask) FROM hold_releases_seen WHERE kind = ?1 AND id = ?2 "
                                  "AND {}), 0)",
                                  OfTillSQL("till_id", 3)),
                      kind, id, till_id)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "given-up hold"));
  return *n;
}

}  // namespace cv::sales
