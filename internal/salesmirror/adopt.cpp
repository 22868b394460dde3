// A promoted till takes the copy into its own books: every copied sale it
// lacks, each on its own (a sale its books refuse stays in the copy), then
// the voids the copy shows. The log stays silent meanwhile: the other tills
// get these sales by a full transfer in the new epoch.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

namespace {

constexpr std::string_view kAdoptSaleCols =
    "id, receipt_no, display_no, status, sale_type, tender_type, order_type, offline, register_id, cashier_id, "
    "customer_id, table_id, currency, subtotal, discount_total, tax_total, total, rounding, note, created_at, "
    "completed_at, voided_at, service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, local_date, "
    "voided_local_date";

std::vector<std::string> adoptStatements() {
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
      fmt::format("INSERT INTO sales ({0}, sync_status, till_id) SELECT {0}, 'synced', CASE WHEN origin_till_id = "
                  "(SELECT value FROM mirror_state WHERE key = 'main_till_id') AND COALESCE(register_id, '') <> '' "
                  "THEN register_id ELSE origin_till_id END FROM mirror_sales WHERE id = ?",
                  kAdoptSaleCols),
      fmt::format("INSERT INTO sale_lines ({0}) SELECT {0} FROM mirror_sale_lines WHERE sale_id = ? ORDER BY line_no",
                  line_cols),
      fmt::format("INSERT INTO sale_line_modifiers ({0}) SELECT m.id, m.sale_line_id, m.group_id, m.option_id, "
                  "m.group_name_snapshot, m.option_name_snapshot, m.price_delta_minor FROM "
                  "mirror_sale_line_modifiers m JOIN mirror_sale_lines l ON l.id = m.sale_line_id WHERE l.sale_id = ?",
                  mod_cols),
      fmt::format("INSERT INTO payments ({0}) SELECT {0} FROM mirror_payments WHERE sale_id = ?", pay_cols),
      "INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base) SELECT sale_id, seq, "
      "key, label, amount_minor, tax_basis_bp, base FROM mirror_sale_charges WHERE sale_id = ?",
      "INSERT INTO sale_discounts (id, sale_id, line_id, type, value, amount, reason) SELECT id, sale_id, line_id, "
      "type, value, amount, reason FROM mirror_sale_discounts WHERE sale_id = ?",
      "INSERT INTO sale_links (id, sale_id, original_sale_id, reason) SELECT id, sale_id, original_sale_id, reason "
      "FROM mirror_sale_links WHERE sale_id = ? AND original_sale_id IN (SELECT id FROM sales)",
      "INSERT INTO sale_tax_bands (sale_id, rate_bp, net, tax, gross) SELECT sale_id, rate_bp, net, tax, gross "
      "FROM mirror_sale_tax_bands WHERE sale_id = ?",
  };
}

bool constraint(const Error& e) { return e.message().find("constraint failed") != std::string::npos; }

// The same statements for a whole batch at once: the ids as a JSON array.
std::vector<std::string> batchStatements() {
  std::vector<std::string> out;
  for (std::string sql : adoptStatements()) {
    size_t at = sql.find("= ?");
    out.push_back(sql.replace(at, 3, "IN (SELECT value FROM json_each(?))"));
  }
  return out;
}

// Runs the statements in a savepoint; a failure rolls them back and comes
// back as the error.
Result<bool> savepointed(const Context& ctx, db::Tx& tx, const std::vector<std::string>& statements,
                         const std::string& arg) {
  if (auto r = tx.Exec(ctx, "SAVEPOINT mirror_adopt"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: savepoint"));
  std::optional<Error> failed;
  for (const auto& sql : statements) {
    if (auto r = tx.Exec(ctx, sql, arg); !r) {
      failed = r.error();
      break;
    }
  }
  if (failed) {
    if (auto r = tx.Exec(ctx, "ROLLBACK TO mirror_adopt"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: rollback"));
  }
  if (auto r = tx.Exec(ctx, "RELEASE mirror_adopt"); !r) return Fail(Wrap(r.error(), "sales mirror adopt: release"));
  if (failed && !constraint(*failed)) return Fail(*failed);
  return !failed;
}

Status adoptBatch(const Context& ctx, db::DB& d, const std::vector<std::string>& ids, AdoptCounts& n) {
  static const std::vector<std::string> statements = adoptStatements();
  static const std::vector<std::string> whole = batchStatements();
  auto tx = d.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "sales mirror adopt: begin"));
  if (auto r = tx->Exec(ctx, "INSERT INTO sales_mirror_suppress (id) VALUES (1)"); !r) {
    return Fail(Wrap(r.error(), "sales mirror adopt: begin"));
  }
  // Most batches hold no sale these books refuse: all at once, and sale by
  // sale only when one is refused, so that it costs only itself.
  auto all = savepointed(ctx, *tx, whole, nlohmann::json(ids).dump());
  if (!all) return Fail(all.error());
  if (*all) {
    n.Adopted += static_cast<int64_t>(ids.size());
  } else {
    for (const auto& id : ids) {
      auto one = savepointed(ctx, *tx, statements, id);
      if (!one) return Fail(Wrap(one.error(), fmt::format("sales mirror adopt {}", id)));
      ++(*one ? n.Adopted : n.Failed);
    }
  }
  if (auto r = tx->Exec(ctx, "DELETE FROM sales_mirror_suppress"); !r) {
    return Fail(Wrap(r.error(), "sales mirror adopt: commit"));
  }
  return tx->Commit();
}

}  // namespace

Result<bool> SalesMirrorRepo::HasCopy(const Context& ctx) const {
  auto v = db::rowExists(ctx, *db_, "SELECT 1 FROM mirror_sales UNION ALL SELECT 1 FROM mirror_closes LIMIT 1");
  if (!v) return Fail(Wrap(v.error(), "sales mirror: has copy"));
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
    if (auto st = adoptBatch(ctx, *db_, ids, n); !st) return st;
    if (batch_held) batch_held(std::chrono::steady_clock::now() - t0);
    id = listed->back().first;
    at = listed->back().second;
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
