// The caller look-up: an incoming number to the customers it may belong to,
// with their latest sales.
#include <algorithm>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/customers/customer_import_repo.h"
#include "internal/customers/customers_repo.h"
#include "internal/phonenumber/phonenumber.h"

namespace cv::customers {

namespace {

constexpr int kCallerCustomers = 10;
constexpr int kCallerSales = 5;

// A customer whose phone_e164 the back-fill has not computed yet, with it
// computed here.
struct pendingCaller {
  CallerCustomer c;
  // What phone_e164 would hold: the normalised number, or its bare digits when it does not
  // normalise.
  std::string key;
};

// Appends to out, whatever it already holds. The Scan order must match the column order of
// kCallerColumns, which both callers select.
Status scanCallerCustomers(db::Rows& rows, std::vector<CallerCustomer>& out) {
  while (rows.Next()) {
    CallerCustomer c;
    if (auto st = rows.Scan(c.ID, c.Name, c.Phone, c.Address, c.Notes); !st) return st;
    out.push_back(std::move(c));
  }
  return rows.Err();
}

constexpr std::string_view kCallerColumns =
    "SELECT id, name, COALESCE(phone, ''), COALESCE(address, ''), COALESCE(notes, '') FROM customers ";

template <class... A>
Status callerCustomers(const Context& ctx, db::Querier& q, std::vector<CallerCustomer>& out, std::string_view where,
                       const A&... args) {
  // The where text becomes part of the SQL, so it must be a fixed condition with placeholders;
  // values from outside go through args.
  const std::string sql = std::string(kCallerColumns) + "WHERE name <> '' AND " + std::string(where) +
                          " ORDER BY name, id LIMIT " + std::to_string(kCallerCustomers);
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return Fail(Wrap(rows.error(), "caller lookup"));
  if (auto st = scanCallerCustomers(*rows, out); !st) return Fail(Wrap(st.error(), "caller lookup"));
  return Ok();
}

// Fills c.RecentSales with the newest completed sales, leaving out other sale types. A sale
// without completed_at is dated by created_at, and the id settles equal times so that the order is
// stable.
Status callerRecentSales(const Context& ctx, db::Querier& q, CallerCustomer& c) {
  auto rows = q.Query(ctx,
                      "SELECT s.id, s.receipt_no, COALESCE(s.completed_at, s.created_at), s.total, "
                      "(SELECT COUNT(*) FROM sale_lines l WHERE l.sale_id = s.id) FROM sales s "
                      "WHERE s.customer_id = ? AND s.status = 'completed' AND s.sale_type = 'sale' "
                      "ORDER BY COALESCE(s.completed_at, s.created_at) DESC, s.id DESC LIMIT ?",
                      c.ID, kCallerSales);
  if (!rows) return Fail(Wrap(rows.error(), "caller recent sales"));
  while (rows->Next()) {
    CallerSale s;
    if (auto st = rows->Scan(s.SaleID, s.ReceiptNo, s.Date, s.Total, s.ItemCount); !st) {
      return Fail(Wrap(st.error(), "caller recent sales"));
    }
    c.RecentSales.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "caller recent sales"));
  return Ok();
}

}  // namespace

// Collects exact matches first, then numbers that share the trailing digits. Each step asks the
// database for stored keys and then goes through the pending customers, whose NULL phone_e164 no
// SQL comparison can match.
Result<std::vector<CallerCustomer>> CustomersRepo::LookupCustomersByPhone(const Context& ctx, db::Querier& q,
                                                                          std::string_view number) const {
  std::vector<CallerCustomer> found;
  // A caller without a single digit, such as a withheld number, matches nobody and costs no query.
  if (phonenumber::Digits(number).empty()) return found;
  auto region = CustomerImportRepo().Region(ctx, q);
  if (!region) return Fail(Wrap(region.error(), "caller lookup"));

  std::vector<pendingCaller> pending;
  {
    // No LIMIT here: whether a row matches is known only once its key has been computed.
    auto rows = q.Query(ctx, std::string(kCallerColumns) +
                                 "WHERE name <> '' AND phone_e164 IS NULL AND trim(COALESCE(phone, '')) <> ''");
    if (!rows) return Fail(Wrap(rows.error(), "caller lookup"));
    std::vector<CallerCustomer> list;
    if (auto st = scanCallerCustomers(*rows, list); !st) return Fail(Wrap(st.error(), "caller lookup"));
    for (auto& c : list) {
      // The key is computed before c is moved from in the next statement, which would leave no
      // phone to read.
      std::string key = phoneE164Value(c.Phone, *region);
      pending.push_back({std::move(c), std::move(key)});
    }
  }

  if (auto v = phonenumber::Normalise(number, *region)) {
    if (auto st = callerCustomers(ctx, q, found, "phone_e164 = ?", *v); !st) return Fail(st.error());
    for (const auto& p : pending) {
      if (p.key == *v) found.push_back(p.c);
    }
  }
  if (const std::string key = phonenumber::TrailingKey(number); !key.empty()) {
    // Beside an exact match only numbers that did not normalise are guesses worth showing.
    const bool plain_only = !found.empty();
    std::vector<CallerCustomer> trailing;
    // ?1 is the key's length and ?2 the key: with nine digits, substr(phone_e164, -9) takes the
    // last nine characters. A leading '+' marks a normalised number, which plain_only shuts out.
    const std::string where = std::string("phone_e164 <> '' AND length(phone_e164) >= ?1 AND substr(phone_e164, -?1) = ?2") +
                              (plain_only ? " AND substr(phone_e164, 1, 1) <> '+'" : "");
    if (auto st = callerCustomers(ctx, q, trailing, where, static_cast<int64_t>(key.size()), key); !st) {
      return Fail(st.error());
    }
    for (const auto& p : pending) {
      if (p.key.ends_with(key) && !(plain_only && p.key.starts_with('+'))) trailing.push_back(p.c);
    }
    std::unordered_set<std::string> seen;
    for (const auto& c : found) seen.insert(c.ID);
    for (auto& c : trailing) {
      // insert reports false for an ID already present, so a customer found by both steps is
      // listed once.
      if (seen.insert(c.ID).second) found.push_back(std::move(c));
    }
  }
  if (found.empty()) return found;
  // Stored and pending matches were appended in separate runs, so they are sorted again before the
  // cut. Ten stored and three pending matches make thirteen, of which the first ten by name
  // remain.
  std::stable_sort(found.begin(), found.end(), [](const CallerCustomer& a, const CallerCustomer& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.ID < b.ID;
  });
  if (found.size() > static_cast<size_t>(kCallerCustomers)) found.resize(kCallerCustomers);
  // Sales are read only for the customers that survived the cut, so at most ten more queries run.
  for (auto& c : found) {
    if (auto st = callerRecentSales(ctx, q, c); !st) return Fail(st.error());
  }
  return found;
}

}  // namespace cv::customers
