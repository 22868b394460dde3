// Tenders: the placeholder that lets a pushed payment name a method this till
// does not know, the lists of active methods, an active method's type, and
// the active plug-ins a sale records.
#include "internal/sales/payment_methods_repo.h"

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/sales/payment_methods_repo.h"

namespace cv::sales {

namespace {

// Serves the tender lists, type lookups and plug-in reads of sales, and lets a pushed payment name
// a method missing from the table. The two tender lists differ only in the condition they hand to
// listMethods, so order and columns stay the same in both. EnsurePaymentMethod is the one writer
// here; it has to run before the payment that names the method is inserted, as that payment's
// foreign key needs the row. The rest only read, and any failed query or scan ends the call
// without a partial list.
Result<std::vector<PaymentMethod>> listMethods(const Context& ctx, db::Querier& db, std::string_view where,
                                               std::string_view context) {
  // The condition is pasted in right after "is_active = 1", so it must be empty or start with "
  // AND", and must be fixed SQL text, never a value from outside.
  auto rows = db.Query(ctx, fmt::format("SELECT id, name, type, COALESCE(plugin_id, '') FROM payment_methods "
                                        "WHERE is_active = 1{} ORDER BY sort_order, id",
                                        where));
  if (!rows) return Fail(Wrap(rows.error(), context));
  std::vector<PaymentMethod> out;
  while (rows->Next()) {
    PaymentMethod m;
    if (auto st = rows->Scan(m.ID, m.Name, m.Type, m.PluginID); !st)
      return Fail(Wrap(st.error(), "scan payment method"));
    out.push_back(std::move(m));
  }
  // Next returns false both at the end and on a failed step; without this check a broken read
  // would pass for a shorter list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Works in three steps: an active row ends the call at once, otherwise a placeholder insert is
// tried, then a count by id decides. A row that exists but is retired goes through all three: the
// insert meets its id and is skipped, and the count finds it, so it stays retired and the call
// succeeds.
Status PaymentMethodsRepo::EnsurePaymentMethod(const Context& ctx, db::Querier& q, std::string_view method_id) const {
  if (method_id.empty()) return Fail(Error("ensure payment method: method id required"));
  int64_t active = 0;
  // A failed read is treated as a missing row: the insert below decides.
  if (q.QueryRow(ctx, "SELECT is_active FROM payment_methods WHERE id = ?", method_id).Scan(active) && active == 1) {
    return Ok();
  }
  // Retired from birth: a placeholder lets the pushed payment refer to it,
  // but is never offered as a tender nor counted as drawer cash unless it is
  // the cash tender itself.
  if (auto r = q.Exec(ctx,
                      "INSERT INTO payment_methods (id, name, type, is_active) VALUES (?1, ?1, ?2, 0) "
                      "ON CONFLICT DO NOTHING",
                      method_id, method_id == "cash" ? "cash" : "unknown");
      !r) {
    return Fail(r.error());
  }
  // The insert is skipped silently when another method already holds the id
  // as its name; the payment would then fail on its foreign key.
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM payment_methods WHERE id = ?", method_id).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), fmt::format("ensure payment method {}", Quote(method_id))));
  // For example, with a method "card" named "tender.card", the id "tender.card" has no row of its
  // own, yet the placeholder's name would collide, so the count is 0.
  if (*n == 0) {
    return Fail(Errorf("ensure payment method {}: not stored, another method is named so", Quote(method_id)));
  }
  return Ok();
}

// The map's transparent comparator lets callers look up an id by string_view without building a
// string. A method whose name equals its id is left out, which includes placeholders, so a missing
// key means the id has no separate name.
Result<std::map<std::string, std::string, std::less<>>> PaymentMethodsRepo::PluginTenderNames(const Context& ctx,
                                                                                           db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT id, name FROM payment_methods WHERE plugin_id IS NOT NULL AND plugin_id <> '' AND "
                      "name <> id AND name <> ''");
  if (!rows) return Fail(Wrap(rows.error(), "list plugin tender names"));
  std::map<std::string, std::string, std::less<>> out;
  while (rows->Next()) {
    std::string id, name;
    if (auto st = rows->Scan(id, name); !st) return Fail(Wrap(st.error(), "list plugin tender names"));
    out.emplace(std::move(id), std::move(name));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list plugin tender names"));
  return out;
}

Result<std::vector<PaymentMethod>> PaymentMethodsRepo::ListActivePaymentMethods(const Context& ctx,
                                                                                db::Querier& q) const {
  return listMethods(ctx, q, "", "list payment methods");
}

// There are two layers of result: an error means the read failed, while a successful empty
// optional means no active row has this id. The id is matched exactly, so "CARD" does not find
// "card".
Result<std::optional<std::string>> PaymentMethodsRepo::ActiveMethodType(const Context& ctx, db::Querier& q,
                                                                       std::string_view id) const {
  auto type = db::QueryOptional<std::string>(ctx, q, "SELECT type FROM payment_methods WHERE id = ? AND is_active = 1",
                                             id);
  if (!type) return Fail(Wrap(type.error(), fmt::format("type of payment method {}", Quote(id))));
  return std::move(*type);
}

Result<std::vector<PaymentMethod>> PaymentMethodsRepo::ListActiveNonCashPaymentMethods(const Context& ctx,
                                                                                       db::Querier& q) const {
  return listMethods(ctx, q, " AND type NOT IN ('cash', 'unknown')", "list non-cash payment methods");
}

Result<std::vector<PluginVersionRow>> PaymentMethodsRepo::ListActivePluginVersions(const Context& ctx,
                                                                                   db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id, version FROM plugins WHERE is_active = 1 ORDER BY id");
  if (!rows) return Fail(Wrap(rows.error(), "list active plugins"));
  std::vector<PluginVersionRow> out;
  while (rows->Next()) {
    PluginVersionRow p;
    if (auto st = rows->Scan(p.ID, p.Version); !st) return Fail(Wrap(st.error(), "scan active plugins"));
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list active plugins"));
  return out;
}

// Starts from the payments and joins the methods loosely, so a payment whose method has no row is
// still returned, with Type left empty. There is no filter on is_active, because a past payment
// may name a retired method. Payments with the same paid_at fall back to rowid, which keeps their
// order stable.
Result<std::vector<SalePaymentMethod>> PaymentMethodsRepo::SalePaymentMethods(const Context& ctx, db::Querier& q,
                                                                              std::string_view sale_id) const {
  auto rows = q.Query(ctx,
                      "SELECT p.method_id, m.type, COALESCE(m.plugin_id, ''), COALESCE(p.trace_id, '') <> '', "
                      "COALESCE(p.voucher_id, '') "
                      "FROM payments p LEFT JOIN payment_methods m ON m.id = p.method_id WHERE p.sale_id = ? "
                      "ORDER BY p.paid_at, p.rowid",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "sale payment methods"));
  std::vector<SalePaymentMethod> out;
  while (rows->Next()) {
    SalePaymentMethod m;
    int64_t ref = 0;
    if (auto st = rows->Scan(m.Method, m.Type, m.PluginID, ref, m.VoucherID); !st) return Fail(Wrap(st.error(), "sale payment methods"));
    // The query yields 1 or 0 for a non-empty trace id, so the reference itself is never read out,
    // only whether there is one.
    m.ProviderRef = ref != 0;
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sale payment methods"));
  return out;
}

}  // namespace cv::sales
