// The customer list: the searches of the data API and the promotion editor,
// the one-code look-up of the sale screen, and the right to erasure.
#include "internal/customers/customers_repo.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/customers/customer_import_repo.h"
#include "internal/customers/customers_repo.h"
#include "internal/customers/held_sales_customer.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/search_fold.h"
#include "internal/db/sql_like.h"
#include "internal/db/sql_reads.h"

namespace cv::customers {

namespace {

int searchLimit(int limit) { return limit >= 1 && limit <= 100 ? limit : 25; }

template <class T, class ScanFn>
Result<std::vector<T>> readCustomers(Result<db::Rows> rows, std::string_view context, ScanFn scan) {
  if (!rows) return Fail(Wrap(rows.error(), context));
  std::vector<T> out;
  while (rows->Next()) {
    T c;
    if (auto st = scan(*rows, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const CustomerSummary& c) {
  j = nlohmann::json{{"id", c.ID}, {"name", c.Name}, {"phone", c.Phone}, {"email", c.Email}};
}

void to_json(nlohmann::json& j, const CustomerPick& c) {
  j = nlohmann::json{{"id", c.ID}, {"name", c.Name}, {"phone", c.Phone}};
}

Result<bool> liveCustomerExists(const Context& ctx, db::Querier& q, std::string_view customer_id) {
  auto rows = q.Query(ctx, "SELECT 1 FROM customers WHERE id = ? AND name <> ''", customer_id);
  if (!rows) return Fail(rows.error());
  if (rows->Next()) return true;
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return false;
}

Result<std::vector<CustomerSummary>> CustomersRepo::SearchCustomers(const Context& ctx, db::Querier& q,
                                                                    std::string_view query, int limit) const {
  std::string_view trimmed = TrimUnicodeSpace(query);
  std::string like = db::LikeContains(trimmed);
  return readCustomers<CustomerSummary>(
      q.Query(ctx,
              "SELECT id, name, COALESCE(phone, ''), COALESCE(email, '') FROM customers "
              "WHERE name <> '' AND (instr(cv_search_fold(name), ?) > 0 OR phone LIKE ? ESCAPE '\\' "
              "OR email LIKE ? ESCAPE '\\') ORDER BY name LIMIT ?",
              db::SearchFold(trimmed), like, like, searchLimit(limit)),
      "search customers", [](db::Rows& r, CustomerSummary& c) { return r.Scan(c.ID, c.Name, c.Phone, c.Email); });
}

Result<std::vector<CustomerPick>> CustomersRepo::SearchCustomersForPicker(const Context& ctx, db::Querier& q,
                                                                          std::string_view query, int limit) const {
  std::string_view trimmed = TrimUnicodeSpace(query);
  if (trimmed.empty()) return std::vector<CustomerPick>();
  return readCustomers<CustomerPick>(
      q.Query(ctx,
              "SELECT id, name, COALESCE(phone, '') FROM customers "
              "WHERE name <> '' AND (instr(cv_search_fold(name), ?) > 0 OR phone LIKE ? ESCAPE '\\') "
              "ORDER BY name LIMIT ?",
              db::SearchFold(trimmed), db::LikeContains(trimmed), searchLimit(limit)),
      "search customers for picker", [](db::Rows& r, CustomerPick& c) { return r.Scan(c.ID, c.Name, c.Phone); });
}

std::optional<CustomerMatch> CustomersRepo::LookupCustomer(const Context& ctx, db::Querier& q,
                                                           std::string_view code) const {
  std::string_view c = TrimUnicodeSpace(code);
  if (c.empty()) return std::nullopt;
  CustomerMatch m;
  auto st = q.QueryRow(ctx,
                       "SELECT id, name FROM customers WHERE name <> '' AND (id = ?1 COLLATE NOCASE "
                       "OR loyalty_no = ?1 COLLATE NOCASE OR phone = ?1) LIMIT 1",
                       c)
                .Scan(m.ID, m.Name);
  if (!st) return std::nullopt;
  return m;
}

Result<bool> CustomersRepo::EraseCustomer(const Context& ctx, db::Querier& q, std::string_view customer_id,
                                          std::string_view actor_id, std::string_view blocked_actor_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(tx.error());
  // Nothing to erase writes nothing, not even a first salt for the hooks.
  auto found = db::rowExists(ctx, *tx, "SELECT 1 FROM customers WHERE id = ?", customer_id);
  if (!found) return Fail(Wrap(found.error(), "erase customer"));
  if (!*found) return false;
  constexpr std::string_view kUnlink[] = {
      "UPDATE sales SET customer_id = NULL WHERE customer_id = ?",
      "UPDATE sales_archive SET customer_id = NULL WHERE customer_id = ?",
      // A promotion reserved for the customer must not become open to all.
      "UPDATE promotions SET is_active = 0, customer_id = NULL WHERE customer_id = ?",
  };
  for (std::string_view sql : kUnlink) {
    if (auto r = tx->Exec(ctx, sql, customer_id); !r) return Fail(Wrap(r.error(), "erase customer unlink"));
  }
  if (auto st = stripCustomerFromHeldSales(ctx, *tx, customer_id, true); !st) {
    return Fail(Wrap(st.error(), "erase customer"));
  }
  if (auto st = recordCustomerErasure(ctx, *tx, customer_id); !st) return Fail(st.error());
  auto del = tx->Exec(ctx, "DELETE FROM customers WHERE id = ?", customer_id);
  if (!del) return Fail(Wrap(del.error(), "erase customer"));
  if (auto st = audit::AuditRepo().InsertAuditElevated(ctx, *tx,
                                                       {.ActorID = actor_id,
                                                        .EntityType = "customer",
                                                        .EntityID = customer_id,
                                                        .Action = "customer_erased",
                                                        .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                                       blocked_actor_id, nullptr);
      !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return true;
}

}  // namespace cv::customers
