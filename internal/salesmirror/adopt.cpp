// A promoted till takes the copy into its own books: every copied sale it
// lacks, each on its own (a sale its books refuse stays in the copy, with
// the reason), then the voids the copy shows, then the holds the old main
// till had of the sales. The log stays silent meanwhile: the other tills get
// these sales by a full transfer in the new epoch.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/sales/refund_hold_wire.h"
#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

namespace {

using nlohmann::json;

constexpr std::string_view kAdoptSaleCols =
    "id, receipt_no, display_no, status, sale_type, tender_type, order_type, offline, register_id, cashier_id, "
    "customer_id, table_id, currency, subtotal, discount_total, tax_total, total, rounding, note, created_at, "
    "completed_at, voided_at, service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, local_date, "
    "voided_local_date";

// The rows of one copied sale, each statement taking the sale's id (?1) and
// the lines also the map of refunded lines these books hold under other ids
// (?2, a JSON object from the copy's line id to this till's).
enum class Rows { kSale, kLines, kOther };
struct adoptStatement {
  std::string sql;
  Rows rows = Rows::kOther;
};

std::vector<adoptStatement> adoptStatements() {
  constexpr std::string_view line_cols =
      "id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, barcode_snapshot, quantity, "
      "unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type, "
      "refund_of_line_id";
  constexpr std::string_view mod_cols =
      "id, sale_line_id, group_id, option_id, group_name_snapshot, option_name_snapshot, price_delta_minor";
  constexpr std::string_view pay_cols =
      "id, sale_id, method_id, amount, currency, change_given, tip_amount, tip_recipient, paid_at, local_date, "
      "voucher_id, reference, masked_pan, auth_code, terminal_id, trace_id";
  return {
      {fmt::format("INSERT INTO sales ({0}, sync_status, till_id) SELECT {0}, 'synced', CASE WHEN origin_till_id = "
                   "(SELECT value FROM mirror_state WHERE key = 'main_till_id') AND COALESCE(register_id, '') <> '' "
                   "THEN register_id ELSE origin_till_id END FROM mirror_sales WHERE id = ?1",
                   kAdoptSaleCols),
       Rows::kSale},
      {fmt::format("INSERT INTO sale_lines ({0}) SELECT id, sale_id, line_no, item_id, variant_id, name_snapshot, "
                   "sku_snapshot, barcode_snapshot, quantity, unit_price, line_discount, tax_rate_bp, tax_amount, "
                   "total_before_tax, total_after_tax, order_type, COALESCE((SELECT j.value FROM json_each(?2) j "
                   "WHERE j.key = refund_of_line_id), refund_of_line_id) FROM mirror_sale_lines WHERE sale_id = ?1 "
                   "ORDER BY line_no",
                   line_cols),
       Rows::kLines},
      {fmt::format("INSERT INTO sale_line_modifiers ({0}) SELECT m.id, m.sale_line_id, m.group_id, m.option_id, "
                   "m.group_name_snapshot, m.option_name_snapshot, m.price_delta_minor FROM "
                   "mirror_sale_line_modifiers m JOIN mirror_sale_lines l ON l.id = m.sale_line_id WHERE l.sale_id = ?1",
                   mod_cols)},
      {fmt::format("INSERT INTO payments ({0}) SELECT {0} FROM mirror_payments WHERE sale_id = ?1", pay_cols)},
      {"INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base) SELECT sale_id, seq, "
       "key, label, amount_minor, tax_basis_bp, base FROM mirror_sale_charges WHERE sale_id = ?1"},
      {"INSERT INTO sale_discounts (id, sale_id, line_id, type, value, amount, reason) SELECT id, sale_id, line_id, "
       "type, value, amount, reason FROM mirror_sale_discounts WHERE sale_id = ?1"},
      {"INSERT INTO sale_links (id, sale_id, original_sale_id, reason) SELECT id, sale_id, original_sale_id, reason "
       "FROM mirror_sale_links WHERE sale_id = ?1 AND original_sale_id IN (SELECT id FROM sales)"},
      {"INSERT INTO sale_tax_bands (sale_id, rate_bp, net, tax, gross) SELECT sale_id, rate_bp, net, tax, gross "
       "FROM mirror_sale_tax_bands WHERE sale_id = ?1"},
  };
}

bool constraint(const Error& e) { return e.message().find("constraint failed") != std::string::npos; }

// The same statements for a whole batch at once: the ids as a JSON array.
std::vector<adoptStatement> batchStatements() {
  std::vector<adoptStatement> out;
  for (adoptStatement st : adoptStatements()) {
    size_t at = st.sql.find("= ?1");
    st.sql.replace(at, 4, "IN (SELECT value FROM json_each(?1))");
    out.push_back(std::move(st));
  }
  return out;
}

// A copied return of ids (a JSON array) whose link to its sale did not come
// with it: that sale is not in these books, and a return stored without its
// link would let the goods go back again once the sale arrives.
constexpr std::string_view kUnlinkedReturns =
    "SELECT m.id FROM mirror_sales m WHERE m.id IN (SELECT value FROM json_each(?)) AND m.sale_type = 'return' AND "
    "EXISTS (SELECT 1 FROM mirror_sale_links k WHERE k.sale_id = m.id) AND NOT EXISTS (SELECT 1 FROM sale_links k "
    "WHERE k.sale_id = m.id)";

// How one try of a sale (or a batch) ended: taken, or refused by the rows of
// that kind, or the books refusing it otherwise (a failure to report).
struct tried {
  bool taken = false;
  Rows refused_by = Rows::kOther;
  bool unique = false;    // the refusal was of a duplicate
  bool unlinked = false;  // taken but for its return's link, so rolled back
};

// Runs the statements for arg (a sale's id, or the JSON array of the batch's
// ids, ids) in a savepoint; a refusal rolls them back and comes back as what
// refused it; any other failure as the error.
Result<tried> savepointed(const Context& ctx, db::Tx& tx, const std::vector<adoptStatement>& statements,
                          const std::string& arg, const std::string& ids, const std::string& line_map) {
  if (auto r = tx.Exec(ctx, "SAVEPOINT mirror_adopt"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: savepoint"));
  std::optional<Error> failed;
  tried out;
  for (const auto& st : statements) {
    auto r = st.rows == Rows::kLines ? tx.Exec(ctx, st.sql, arg, line_map) : tx.Exec(ctx, st.sql, arg);
    if (!r) {
      failed = r.error();
      out.refused_by = st.rows;
      out.unique = db::isUniqueViolation(r.error());
      break;
    }
  }
  if (!failed) {
    auto unlinked = db::rowExists(ctx, tx, kUnlinkedReturns, ids);
    if (!unlinked) {
      failed = unlinked.error();
    } else {
      out.unlinked = *unlinked;
    }
  }
  if (failed || out.unlinked) {
    if (auto r = tx.Exec(ctx, "ROLLBACK TO mirror_adopt"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: rollback"));
  }
  if (auto r = tx.Exec(ctx, "RELEASE mirror_adopt"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: release"));
  if (failed && !constraint(*failed)) return Fail(*failed);
  out.taken = !failed && !out.unlinked;
  return out;
}

// The main till stores a sale another till pushed under line ids of its
// own, so its returns of it name lines these books hold under the ids the
// till that sold it gave them. Each such line is the line of the sale here
// that sold the same goods (item, variant and price), one the copy's other
// lines have not named yet first, in the order of the sale's lines, the same
// order type first: lines of the same goods are told apart as far as the
// returns tell them apart, and the goods and money they give back are the
// same whichever of them they name. A line with no such line here stays as
// it is, and its return is refused.
class lineMapper {
 public:
  Status Map(const Context& ctx, db::Tx& tx, const std::string& ids) {
    auto rows = tx.Query(
        ctx,
        "SELECT l.refund_of_line_id, k.original_sale_id, COALESCE(l.item_id, ''), COALESCE(l.variant_id, ''), "
        "l.unit_price, l.order_type FROM mirror_sale_lines l JOIN mirror_sales m ON m.id = l.sale_id JOIN "
        "mirror_sale_links k ON k.sale_id = l.sale_id JOIN sales o ON o.id = k.original_sale_id WHERE l.sale_id IN "
        "(SELECT value FROM json_each(?)) AND l.refund_of_line_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
        "sale_lines x WHERE x.id = l.refund_of_line_id) AND NOT EXISTS (SELECT 1 FROM mirror_sale_lines x WHERE x.id = "
        "l.refund_of_line_id AND NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = x.sale_id)) ORDER BY m.created_at, "
        "m.id, l.line_no",
        ids);
    if (!rows) return Fail(Wrap(rows.error(), "sales mirror adopt: refunded lines"));
    struct named {
      std::string line, sale;
      goods what;
    };
    std::vector<named> lines;
    while (rows->Next()) {
      named n;
      if (auto st = rows->Scan(n.line, n.sale, n.what.item, n.what.variant, n.what.price, n.what.order_type); !st) {
        return Fail(Wrap(st.error(), "sales mirror adopt: scan refunded line"));
      }
      if (!map_.contains(n.line)) lines.push_back(std::move(n));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sales mirror adopt: refunded lines"));
    for (const auto& n : lines) {
      if (map_.contains(n.line)) continue;
      auto own = linesOf(ctx, tx, n.sale);
      if (!own) return Fail(own.error());
      if (auto to = pick(**own, n.what)) {
        map_[n.line] = *to;
        named_.insert(*to);
      }
    }
    return Ok();
  }
  // The map as the lines statement takes it.
  std::string JSON() const { return json(map_).dump(); }

 private:
  struct goods {
    std::string item, variant;
    int64_t price = 0;
    std::string order_type;
  };
  struct line {
    std::string id;
    goods what;
  };
  Result<const std::vector<line>*> linesOf(const Context& ctx, db::Tx& tx, const std::string& sale) {
    if (auto it = sale_lines_.find(sale); it != sale_lines_.end()) return &it->second;
    auto rows = tx.Query(ctx,
                         "SELECT id, COALESCE(item_id, ''), COALESCE(variant_id, ''), unit_price, order_type FROM "
                         "sale_lines WHERE sale_id = ? ORDER BY line_no",
                         sale);
    if (!rows) return Fail(Wrap(rows.error(), "sales mirror adopt: lines of " + sale));
    std::vector<line> out;
    while (rows->Next()) {
      line l;
      if (auto st = rows->Scan(l.id, l.what.item, l.what.variant, l.what.price, l.what.order_type); !st) {
        return Fail(Wrap(st.error(), "sales mirror adopt: scan line of " + sale));
      }
      out.push_back(std::move(l));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sales mirror adopt: lines of " + sale));
    return &(sale_lines_[sale] = std::move(out));
  }
  std::optional<std::string> pick(const std::vector<line>& lines, const goods& g) const {
    // Fresh and of the same order type, fresh, then any of the same goods.
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto& l : lines) {
        if (l.what.item != g.item || l.what.variant != g.variant || l.what.price != g.price) continue;
        if (pass < 2 && named_.contains(l.id)) continue;
        if (pass == 0 && l.what.order_type != g.order_type) continue;
        return l.id;
      }
    }
    return std::nullopt;
  }
  std::map<std::string, std::string> map_;  // the copy's line id -> this till's
  std::set<std::string> named_;
  std::map<std::string, std::vector<line>> sale_lines_;
};

// Why the sale is refused, from what refused it and what the books hold.
Result<AdoptRefusal> refusalOf(const Context& ctx, db::Tx& tx, const std::string& id, const tried& t,
                               const std::string& line_map) {
  auto sale_missing = db::rowExists(
      ctx, tx,
      "SELECT 1 FROM mirror_sales m WHERE m.id = ? AND m.sale_type = 'return' AND EXISTS (SELECT 1 FROM "
      "mirror_sale_links k WHERE k.sale_id = m.id) AND NOT EXISTS (SELECT 1 FROM mirror_sale_links k JOIN sales s ON "
      "s.id = k.original_sale_id WHERE k.sale_id = m.id)",
      id);
  if (!sale_missing) return Fail(Wrap(sale_missing.error(), "sales mirror adopt: why " + id));
  if (*sale_missing || t.unlinked) return AdoptRefusal::kSaleNotHeld;
  if (t.refused_by == Rows::kSale && t.unique) return AdoptRefusal::kReceiptTaken;
  if (t.refused_by == Rows::kLines) {
    auto line_missing = db::rowExists(ctx, tx,
                                      "SELECT 1 FROM mirror_sale_lines l WHERE l.sale_id = ?1 AND l.refund_of_line_id "
                                      "IS NOT NULL AND NOT EXISTS (SELECT 1 FROM sale_lines x WHERE x.id = "
                                      "COALESCE((SELECT j.value FROM json_each(?2) j WHERE j.key = "
                                      "l.refund_of_line_id), l.refund_of_line_id))",
                                      id, line_map);
    if (!line_missing) return Fail(Wrap(line_missing.error(), "sales mirror adopt: why " + id));
    if (*line_missing) return AdoptRefusal::kLineNotHeld;
  }
  return AdoptRefusal::kUnknownReference;
}

Status adoptBatch(const Context& ctx, db::DB& d, const std::vector<std::string>& ids, lineMapper& lines,
                  AdoptCounts& n) {
  static const std::vector<adoptStatement> statements = adoptStatements();
  static const std::vector<adoptStatement> whole = batchStatements();
  auto tx = d.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "sales mirror adopt: begin"));
  if (auto r = tx->Exec(ctx, "INSERT INTO sales_mirror_suppress (id) VALUES (1)"); !r) {
    return Fail(Wrap(r.error(), "sales mirror adopt: begin"));
  }
  const std::string batch = json(ids).dump();
  if (auto st = lines.Map(ctx, *tx, batch); !st) return st;
  // Most batches hold no sale these books refuse: all at once, and sale by
  // sale only when one is refused, so that it costs only itself.
  auto all = savepointed(ctx, *tx, whole, batch, batch, lines.JSON());
  if (!all) return Fail(all.error());
  if (all->taken) {
    n.Adopted += static_cast<int64_t>(ids.size());
  } else {
    for (const auto& id : ids) {
      // The sales before it in this batch are in the books now: their lines
      // may be what it refunds.
      const std::string just = json::array({id}).dump();
      if (auto st = lines.Map(ctx, *tx, just); !st) return st;
      const std::string line_map = lines.JSON();
      auto one = savepointed(ctx, *tx, statements, id, just, line_map);
      if (!one) return Fail(Wrap(one.error(), fmt::format("sales mirror adopt {}", id)));
      if (one->taken) {
        ++n.Adopted;
        continue;
      }
      auto why = refusalOf(ctx, *tx, id, *one, line_map);
      if (!why) return Fail(why.error());
      RefusedSale r{.ID = id, .Why = *why};
      if (auto st = tx->QueryRow(ctx, "SELECT receipt_no, sale_type FROM mirror_sales WHERE id = ?", id)
                        .Scan(r.ReceiptNo, r.SaleType);
          !st) {
        return Fail(Wrap(st.error(), fmt::format("sales mirror adopt {}", id)));
      }
      ++n.Failed;
      n.Refused.push_back(std::move(r));
    }
  }
  if (auto r = tx->Exec(ctx, "DELETE FROM sales_mirror_suppress"); !r) {
    return Fail(Wrap(r.error(), "sales mirror adopt: commit"));
  }
  return tx->Commit();
}

// The holds the copy kept, into these books, each once: one these books hold
// already (this till's own, or one taken before) stays as they hold it, and
// the copy keeps none once they are here, so a hold a manager ended since
// never comes back. A void hold counts only for a sale here that is still
// completed.
Status carryHolds(const Context& ctx, db::DB& d, AdoptCounts& n) {
  return db::WithTx(ctx, d, [&](db::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "INSERT INTO sales_mirror_suppress (id) VALUES (1)"); !r) return Fail(r.error());
    auto rows = db::collectRows<std::tuple<std::string, std::string, std::string, std::string>>(
        ctx, tx,
        "SELECT m.id, m.sale_id, m.till_id, m.hold_json FROM mirror_refund_holds m WHERE NOT EXISTS (SELECT 1 FROM "
        "refund_holds h WHERE h.id = m.id) ORDER BY m.sale_id, m.ord",
        {}, "sales mirror adopt: copied refund holds", "sales mirror adopt: scan copied refund hold",
        [](db::Rows& r, std::tuple<std::string, std::string, std::string, std::string>& t) {
          return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t));
        });
    if (!rows) return Fail(rows.error());
    sales::RefundHoldsRepo holds;
    for (const auto& [id, sale, till, text] : *rows) {
      auto parsed = sales::ParseRefundHoldsWire(json::array({json::parse(text, nullptr, false)}));
      if (!parsed) return Fail(Wrap(parsed.error(), "sales mirror adopt: copied refund hold " + id));
      sales::RefundHold h = std::move(parsed->front());
      h.OriginalSaleID = sale;
      h.TillID = till;
      auto put = holds.Put(ctx, tx, h);
      if (!put) return Fail(put.error());
      if (!*put) continue;
      auto made = db::rowExists(ctx, tx,
                                "SELECT 1 FROM sales WHERE id = ?1 UNION ALL SELECT 1 FROM mirror_sales WHERE id = ?1",
                                id);
      if (!made) return Fail(Wrap(made.error(), "sales mirror adopt: copied refund hold " + id));
      ++(*made ? n.HoldsOfMadeReturns : n.HoldsCarried);
    }
    auto voids = tx.Exec(ctx,
                         "INSERT INTO void_holds (sale_id, till_id, created_at) SELECT v.sale_id, v.till_id, "
                         "v.created_at FROM mirror_void_holds v JOIN sales s ON s.id = v.sale_id AND s.status = "
                         "'completed' WHERE NOT EXISTS (SELECT 1 FROM void_holds w WHERE w.sale_id = v.sale_id)");
    if (!voids) return Fail(voids.error());
    n.HoldsCarried += voids->rows_affected;
    for (std::string_view sql : {"DELETE FROM mirror_refund_holds", "DELETE FROM mirror_void_holds",
                                 "DELETE FROM sales_mirror_suppress"}) {
      if (auto r = tx.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  });
}

}  // namespace

namespace {

Status scanTill(db::Rows& r, SalesMirrorRepo::CopiedTill& t) {
  int64_t main = 0;
  auto st = r.Scan(t.TillID, t.Name, t.NewestAt, main);
  t.Main = main != 0;
  return st;
}

}  // namespace

Result<bool> SalesMirrorRepo::HasCopy(const Context& ctx) const {
  auto v = db::rowExists(ctx, *db_, "SELECT 1 FROM mirror_sales UNION ALL SELECT 1 FROM mirror_closes LIMIT 1");
  if (!v) return Fail(Wrap(v.error(), "sales mirror: has copy"));
  return *v;
}

Result<std::vector<SalesMirrorRepo::CopiedTill>> SalesMirrorRepo::CopiedTills(const Context& ctx) const {
  return db::collectRows<CopiedTill>(
      ctx, *db_,
      "SELECT till, MAX(name), COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', MAX(MAX(datetime(created_at)), "
      "COALESCE(MAX(datetime(voided_at)), ''))), ''), MAX(main) FROM (SELECT CASE WHEN m.origin_till_id = (SELECT "
      "value FROM mirror_state WHERE key = 'main_till_id') AND COALESCE(m.register_id, '') <> '' THEN m.register_id "
      "ELSE m.origin_till_id END AS till, m.origin_till_name AS name, m.created_at, m.voided_at, m.origin_till_id = "
      "(SELECT value FROM mirror_state WHERE key = 'main_till_id') AS main FROM mirror_sales m WHERE NOT EXISTS "
      "(SELECT 1 FROM sales s WHERE s.id = m.id AND COALESCE(s.till_id, '') = '')) WHERE COALESCE(till, '') <> '' "
      "GROUP BY till ORDER BY 2, 1",
      {}, "sales mirror: copied tills", "sales mirror: scan copied till", scanTill);
}

Result<std::vector<SalesMirrorRepo::CopiedTill>> SalesMirrorRepo::BookedTills(const Context& ctx) const {
  return db::collectRows<CopiedTill>(
      ctx, *db_,
      "SELECT b.till, COALESCE((SELECT NULLIF(t.name, '') FROM tills t WHERE t.id = b.till), (SELECT NULLIF(r.name, "
      "'') FROM retired_tills r WHERE r.id = b.till), (SELECT NULLIF(t.name, '') FROM till_former_ids f JOIN tills t "
      "ON t.id = f.till_id WHERE f.former_id = b.till ORDER BY t.name LIMIT 1), (SELECT NULLIF(g.name, '') FROM "
      "registers g WHERE g.id = b.till), ''), b.newest, b.main FROM (SELECT s.till_id AS till, "
      "COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', MAX(MAX(datetime(s.created_at)), COALESCE(MAX(datetime(s.voided_at)), "
      "''))), '') AS newest, NOT EXISTS (SELECT 1 FROM tills t WHERE t.id = s.till_id) AND NOT EXISTS (SELECT 1 FROM "
      "retired_tills r WHERE r.id = s.till_id) AND NOT EXISTS (SELECT 1 FROM till_former_ids f WHERE f.former_id = "
      "s.till_id) AS main FROM sales s WHERE COALESCE(s.till_id, '') <> '' GROUP BY s.till_id) b ORDER BY 2, 1",
      {}, "sales mirror: booked tills", "sales mirror: scan booked till", scanTill);
}

Result<std::string> SalesMirrorRepo::LastCloseBefore(const Context& ctx, std::string_view before) const {
  auto v = db_->QueryRow(ctx,
                         "SELECT COALESCE(MAX(created_at), '') FROM report_archive WHERE kind = 'eod' AND "
                         "datetime(created_at) < datetime(?)",
                         before)
               .Get<std::string>();
  if (!v) return Fail(Wrap(v.error(), "sales mirror: the last close before the join"));
  return *v;
}

Result<bool> SalesMirrorRepo::HasUnadopted(const Context& ctx) const {
  auto v = db::rowExists(ctx, *db_,
                         "SELECT 1 FROM mirror_sales m WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = m.id) "
                         "LIMIT 1");
  if (!v) return Fail(Wrap(v.error(), "sales mirror: unadopted"));
  return *v;
}

Status SalesMirrorRepo::AdoptCopy(const Context& ctx, AdoptCounts& n,
                                  const std::function<void(Time::duration)>& batch_held) const {
  lineMapper lines;
  std::string at, id;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto listed = db::collectRows<std::pair<std::string, std::string>>(
        ctx, *db_,
        "SELECT m.id, m.created_at FROM mirror_sales m WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = m.id) "
        "AND (m.created_at > ? OR (m.created_at = ? AND m.id > ?)) ORDER BY m.created_at, m.id LIMIT 500",
        {db::Value(at), db::Value(at), db::Value(id)}, "sales mirror adopt: list", "sales mirror adopt: scan",
        [](db::Rows& r, std::pair<std::string, std::string>& p) { return r.Scan(p.first, p.second); });
    if (!listed) return Fail(listed.error());
    if (listed->empty()) break;
    std::vector<std::string> ids;
    for (const auto& [i, c] : *listed) ids.push_back(i);
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = adoptBatch(ctx, *db_, ids, lines, n); !st) return st;
    if (batch_held) batch_held(std::chrono::steady_clock::now() - t0);
    id = listed->back().first;
    at = listed->back().second;
  }
  // A return stamped before its sale (a till's clock stepped back) was tried
  // before the sale came in: once more, now the pass has added what it may.
  std::vector<std::string> waiting;
  std::erase_if(n.Refused, [&](const RefusedSale& r) {
    if (r.Why != AdoptRefusal::kSaleNotHeld) return false;
    waiting.push_back(r.ID);
    return true;
  });
  if (!waiting.empty()) {
    n.Failed -= static_cast<int64_t>(waiting.size());
    for (size_t from = 0; from < waiting.size(); from += 500) {
      std::vector<std::string> ids(waiting.begin() + from, waiting.begin() + std::min(waiting.size(), from + 500));
      if (auto st = adoptBatch(ctx, *db_, ids, lines, n); !st) return st;
    }
  }
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "sales mirror adopt: voids"));
  auto voided = tx->Exec(ctx, "INSERT INTO sales_mirror_suppress (id) VALUES (1)");
  if (voided) {
    voided = tx->Exec(ctx,
                      "UPDATE sales SET status = 'voided', voided_at = m.voided_at, voided_local_date = "
                      "m.voided_local_date FROM mirror_sales m WHERE m.id = sales.id AND sales.status = 'completed' "
                      "AND m.status = 'voided'");
  }
  if (!voided) return Fail(Wrap(voided.error(), "sales mirror adopt: voids"));
  n.Voided += voided->rows_affected;
  if (auto r = tx->Exec(ctx, "DELETE FROM sales_mirror_suppress"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: voids"));
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "sales mirror adopt: voids"));
  if (auto st = carryHolds(ctx, *db_, n); !st) return Fail(Wrap(st.error(), "sales mirror adopt: holds"));
  return Ok();
}

Result<int64_t> SalesMirrorRepo::PruneCopyBefore(const Context& ctx, std::string_view sales_before,
                                                 std::string_view closes_before) const {
  int64_t n = 0;
  if (!sales_before.empty()) {
    for (;;) {
      auto r = db_->Exec(ctx,
                         "DELETE FROM mirror_sales WHERE id IN (SELECT id FROM mirror_sales WHERE local_date < ? "
                         "ORDER BY local_date LIMIT ?)",
                         sales_before, kPruneBatch);
      if (!r) return Fail(Wrap(r.error(), fmt::format("sales mirror prune copy ({} deleted)", n)));
      n += r->rows_affected;
      if (r->rows_affected < kPruneBatch) break;
    }
    if (auto r = db_->Exec(ctx, "DELETE FROM mirror_sale_arrivals WHERE local_date < ?", sales_before); !r) {
      return Fail(Wrap(r.error(), "sales mirror prune own arrivals"));
    }
    // The holds of the sales that went; those of this till's own stay with them.
    for (std::string_view table : {"mirror_refund_holds", "mirror_void_holds"}) {
      if (auto r = db_->Exec(ctx, fmt::format("DELETE FROM {} WHERE sale_id NOT IN (SELECT id FROM mirror_sales) AND "
                                              "sale_id NOT IN (SELECT id FROM sales)",
                                              table));
          !r) {
        return Fail(Wrap(r.error(), "sales mirror prune holds"));
      }
    }
  }
  if (!closes_before.empty()) {
    if (auto r = db_->Exec(ctx, "DELETE FROM mirror_closes WHERE created_at < ?", closes_before); !r) {
      return Fail(Wrap(r.error(), "sales mirror prune closes"));
    }
  }
  return n;
}

// The three big tables' rows come from the counts their triggers keep: a count
// of a million-row copy at every budget check cost as much as the check itself.
Result<MirrorCopyStats> SalesMirrorRepo::CopyStats(const Context& ctx) const {
  MirrorCopyStats s;
  auto row = db_->QueryRow(ctx,
                           "SELECT (SELECT n FROM mirror_copy_counts WHERE name = 'sales'), (SELECT n FROM mirror_copy_counts "
                           "WHERE name = 'lines'), (SELECT n FROM mirror_copy_counts WHERE name = 'payments'), "
                           "(SELECT COUNT(*) FROM mirror_closes), "
                           "(SELECT COALESCE(SUM(length(content_json)), 0) FROM mirror_closes), "
                           "(SELECT COALESCE(MIN(local_date), '') FROM mirror_sales)");
  if (auto st = row.Scan(s.Sales, s.Lines, s.Payments, s.Closes, s.CloseBytes, s.OldestLocalDate); !st) {
    return Fail(Wrap(st.error(), "sales mirror stats"));
  }
  return s;
}

Result<std::string> SalesMirrorRepo::PreviousMainLastClose(const Context& ctx) const {
  auto st = State(ctx);
  if (!st) return Fail(st.error());
  if (st->MainTillID.empty()) return std::string();
  auto v = db_->QueryRow(ctx,
                         "SELECT COALESCE(MAX(created_at), '') FROM mirror_closes WHERE origin_till_id = ? AND "
                         "kind = 'eod'",
                         st->MainTillID)
               .Get<std::string>();
  if (!v) return Fail(Wrap(v.error(), "sales mirror: previous main till's last close"));
  return *v;
}

Result<int64_t> SalesMirrorRepo::MarkOwnLateArrivals(const Context& ctx, std::string_view last_close,
                                                     std::string_view own_last_z) const {
  auto r = db_->Exec(ctx,
                     "UPDATE sales SET recorded_at = a.completed_at FROM mirror_sale_arrivals a WHERE a.id = "
                     "sales.id AND COALESCE(sales.till_id, '') = '' AND sales.status = 'completed' AND "
                     "sales.recorded_at IS NULL AND datetime(a.completed_at) >= datetime(?1) AND "
                     "datetime(sales.created_at) < datetime(?1) AND (?2 = '' OR datetime(sales.created_at) >= "
                     "datetime(?2))",
                     last_close, own_last_z);
  if (!r) return Fail(Wrap(r.error(), "sales mirror: mark own late sales"));
  return r->rows_affected;
}

Status SalesMirrorRepo::ClearOwnArrivals(const Context& ctx) const {
  if (auto r = db_->Exec(ctx, "DELETE FROM mirror_sale_arrivals"); !r) {
    return Fail(Wrap(r.error(), "sales mirror: clear own arrivals"));
  }
  return Ok();
}

Result<SalesMirrorRepo::OutsideZ> SalesMirrorRepo::SalesOutsideAnyZ(const Context& ctx, std::string_view last_close,
                                                                    std::string_view own_last_z,
                                                                    std::string_view push_cursor) const {
  OutsideZ out;
  // The push cursor is a number of the push outbox: a sale after it never
  // reached the main till.
  auto own = db_->QueryRow(ctx,
                           "SELECT COUNT(*) FROM sales s WHERE COALESCE(s.till_id, '') = '' AND s.status = "
                           "'completed' AND s.recorded_at IS NULL AND datetime(s.created_at) < datetime(?1) AND "
                           "(?2 = '' OR datetime(s.created_at) >= datetime(?2)) AND (?3 = '' OR EXISTS (SELECT 1 "
                           "FROM sync_push_outbox o WHERE o.kind = 'sale' AND o.entry_id = s.id AND o.seq > "
                           "CAST(?3 AS INTEGER)))",
                           last_close, own_last_z, push_cursor)
                 .Get<int64_t>();
  if (!own) return Fail(Wrap(own.error(), "sales mirror: own sales outside any Z"));
  out.Own = *own;
  auto late = db_->QueryRow(ctx,
                            "SELECT COUNT(*) FROM mirror_sales m WHERE datetime(m.created_at) < datetime(?1) AND "
                            "m.src_seq > (SELECT MAX(c.src_seq) FROM mirror_closes c WHERE c.epoch = m.epoch AND "
                            "c.kind = 'eod' AND c.created_at = ?1)",
                            last_close)
                  .Get<int64_t>();
  if (!late) return Fail(Wrap(late.error(), "sales mirror: late sales outside any Z"));
  out.Late = *late;
  return out;
}

}  // namespace cv::salesmirror
