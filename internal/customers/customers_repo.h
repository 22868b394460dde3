#pragma once
// The customer list (table customers): the searches of the data API and the
// promotion editor, the one-code look-up of the sale screen, and the right to
// erasure. NULL columns read as "". CustomersRepo holds nothing: every
// operation runs on the querier it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::customers {

struct CustomerSummary {
  std::string ID;
  std::string Name;
  std::string Phone;
  std::string Email;
  bool operator==(const CustomerSummary&) const = default;
};
// {"id", "name", "phone", "email"}.
void to_json(nlohmann::json& j, const CustomerSummary& c);

struct CustomerPick {
  std::string ID;
  std::string Name;
  std::string Phone;
  bool operator==(const CustomerPick&) const = default;
};
// {"id", "name", "phone"}.
void to_json(nlohmann::json& j, const CustomerPick& c);

struct CustomerMatch {
  std::string ID;
  std::string Name;
  bool operator==(const CustomerMatch&) const = default;
};

// One of a caller's latest sales: its completion time (its creation time
// without one) as stored.
struct CallerSale {
  std::string SaleID;
  std::string ReceiptNo;
  std::string Date;
  int64_t Total = 0;
  int64_t ItemCount = 0;
  bool operator==(const CallerSale&) const = default;
};

// A customer an incoming number may belong to; NULL columns read as "".
struct CallerCustomer {
  std::string ID;
  std::string Name;
  std::string Phone;
  std::string Address;
  std::string Notes;
  std::vector<CallerSale> RecentSales;
  bool operator==(const CallerCustomer&) const = default;
};

// Whether a customer with the id and a name exists, on the handle or inside
// the caller's transaction.
Result<bool> liveCustomerExists(const Context& ctx, db::Querier& q, std::string_view customer_id);

class CustomersRepo {
 public:
  // A customer with an empty name is an erased-customer shell: never found.

  // By folded name, or phone or e-mail as a plain substring; by name; a limit
  // outside 1 to 100 means 25. A blank query lists the first customers.
  Result<std::vector<CustomerSummary>> SearchCustomers(const Context& ctx, db::Querier& q, std::string_view query,
                                                       int limit) const;
  // By folded name or phone; a blank query answers nothing.
  Result<std::vector<CustomerPick>> SearchCustomersForPicker(const Context& ctx, db::Querier& q, std::string_view query,
                                                             int limit) const;
  // The customer a typed or scanned code names: id or loyalty number (ASCII
  // case ignored) or the phone exactly. Never fails: an error reads as none.
  std::optional<CustomerMatch> LookupCustomer(const Context& ctx, db::Querier& q, std::string_view code) const;
  // The customers behind a caller's number, for a caller-ID pop-up: those
  // stored under its E.164 form for the shop's country, beside them only
  // numbers that did not normalise and end in the same digits; without an
  // exact match, every stored number ending in its trailing key. At most 10
  // by name and id, each with its 5 latest completed sales.
  Result<std::vector<CallerCustomer>> LookupCustomersByPhone(const Context& ctx, db::Querier& q,
                                                             std::string_view number) const;
  // Removes the customer and every link to them in one transaction: sales
  // and archived sales lose the customer, their promotions are switched off,
  // held sales forget them, the erasure is recorded against later imports,
  // and one "customer"/"customer_erased" audit row is written (blocked_actor
  // for a step-up approval, else empty). false, with nothing changed, for an
  // unknown id.
  Result<bool> EraseCustomer(const Context& ctx, db::Querier& q, std::string_view customer_id,
                             std::string_view actor_id, std::string_view blocked_actor_id) const;
};

}  // namespace cv::customers
