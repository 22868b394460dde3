// The customer list: the searches of the data API and the promotion editor,
// the one-code look-up of the sale screen, and the right to erasure.
#include "internal/customers/customers_repo.h"

#include <fmt/format.h>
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

// A search compares the search fold of the name with the fold of the text
// and the phone and e-mail with the text as LIKE does (A-Z as a-z). Each
// match holds every run of three characters of what it is compared with, so
// the trigram index of migration 167 (customer_search: the folded name, the
// phone and e-mail in lower case) finds every customer a fragment of three
// characters or more can match; they are then compared as the scan compares
// them. A shorter fragment walks the customers in name order, as a blank one
// does, and so does one held by many: in name order the first page is found
// after a few rows, where the index would hand every holder over to be sorted.
struct searchTerms {
  std::string folded;        // what the name is compared with
  std::string name_glob;     // the index's pattern for the name
  std::string contact_glob;  // and for the phone and e-mail
  bool indexed = false;
};

// Where more customers than this hold the fragment, the name order finds its page sooner.
constexpr int kMostCandidates = 1000;

size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

searchTerms termsOf(std::string_view trimmed) {
  searchTerms t;
  t.folded = db::SearchFold(trimmed);
  const std::string lowered = ToLowerASCII(trimmed);
  t.indexed = characters(t.folded) >= 3 && characters(lowered) >= 3;
  t.name_glob = db::GlobContains(t.folded);
  t.contact_glob = db::GlobContains(lowered);
  return t;
}

// Every read binds ?1 and ?2 (the patterns), ?3 (the folded text), ?4 (the
// LIKE pattern) and ?5 (the limit).
const std::string kOneGlob = "SELECT rowid FROM customer_search WHERE body GLOB ?1";
const std::string kTwoGlobs = kOneGlob + " UNION SELECT rowid FROM customer_search WHERE body GLOB ?2";

// A search's three reads of the same columns and comparison: the walk in
// name order, and through the index by one pattern or by two. Ties by name in
// the order of the name index, whichever way a read goes.
struct searchReads {
  std::string scan, one, two;
  searchReads(std::string_view cols, std::string_view match) {
    constexpr std::string_view by_name = "ORDER BY c.name, c.phone, c.email, c.id LIMIT ?5";
    const std::string candidates =
        fmt::format("{} FROM customer_search_rows r JOIN customers c ON c.id = r.customer_id WHERE r.n IN (", cols);
    scan = fmt::format("{} FROM customers c WHERE {} {}", cols, match, by_name);
    one = fmt::format("{}{}) AND {} {}", candidates, kOneGlob, match, by_name);
    two = fmt::format("{}{}) AND {} {}", candidates, kTwoGlobs, match, by_name);
  }

  // The read for the terms: through the index when the fragment is long
  // enough and few customers hold it, else the walk in name order.
  Result<const std::string*> For(const Context& ctx, db::Querier& q, const searchTerms& t) const {
    if (!t.indexed) return &scan;
    const bool same = t.name_glob == t.contact_glob;
    static const std::string kCountOne = "SELECT count(*) FROM (" + kOneGlob + " LIMIT ?3)";
    static const std::string kCountTwo = "SELECT count(*) FROM (" + kTwoGlobs + " LIMIT ?3)";
    auto held = q.QueryRow(ctx, same ? kCountOne : kCountTwo, t.name_glob, t.contact_glob, kMostCandidates + 1)
                    .Get<int64_t>();
    if (!held) return Fail(held.error());
    if (*held > kMostCandidates) return &scan;
    return same ? &one : &two;
  }
};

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
  const searchTerms t = termsOf(trimmed);
  static const std::string kMatch =
      "c.name <> '' AND (instr(cv_search_fold(c.name), ?3) > 0 OR c.phone LIKE ?4 ESCAPE '\\' "
      "OR c.email LIKE ?4 ESCAPE '\\')";
  static const std::string kCols = "SELECT c.id, c.name, COALESCE(c.phone, ''), COALESCE(c.email, '')";
  static const searchReads kReads(kCols, kMatch);
  auto sql = kReads.For(ctx, q, t);
  if (!sql) return Fail(Wrap(sql.error(), "search customers"));
  return readCustomers<CustomerSummary>(
      q.Query(ctx, **sql, t.name_glob, t.contact_glob, t.folded, db::LikeContains(trimmed), searchLimit(limit)),
      "search customers", [](db::Rows& r, CustomerSummary& c) { return r.Scan(c.ID, c.Name, c.Phone, c.Email); });
}

Result<std::vector<CustomerPick>> CustomersRepo::SearchCustomersForPicker(const Context& ctx, db::Querier& q,
                                                                          std::string_view query, int limit) const {
  std::string_view trimmed = TrimUnicodeSpace(query);
  if (trimmed.empty()) return std::vector<CustomerPick>();
  const searchTerms t = termsOf(trimmed);
  static const std::string kMatch =
      "c.name <> '' AND (instr(cv_search_fold(c.name), ?3) > 0 OR c.phone LIKE ?4 ESCAPE '\\')";
  static const std::string kCols = "SELECT c.id, c.name, COALESCE(c.phone, '')";
  static const searchReads kReads(kCols, kMatch);
  auto sql = kReads.For(ctx, q, t);
  if (!sql) return Fail(Wrap(sql.error(), "search customers for picker"));
  return readCustomers<CustomerPick>(
      q.Query(ctx, **sql, t.name_glob, t.contact_glob, t.folded, db::LikeContains(trimmed), searchLimit(limit)),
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
