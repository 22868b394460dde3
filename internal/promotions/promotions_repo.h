#pragma once
// The promotion codes (table promotions): the sale screen's look-up and the
// back office's list, create, edit and switch. PromotionsRepo holds nothing:
// every operation runs on the querier it is given; the edits that read before
// they write run in a transaction of their own when given the pool.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::promotions {

extern const Error ErrPromotionCodeAlreadyExists;  // "promotion code already exists"
extern const Error ErrPromotionCustomerNotFound;   // "promotion customer not found"
extern const Error ErrPromotionNotFound;           // "promotion not found"

// A create or an edit. Empty texts are stored as NULL. The editor checks the
// value and the dates; the store checks only the customer.
struct PromotionInput {
  std::string Type;  // "amount" (minor units) or "percent" (basis points)
  int64_t Value = 0;
  std::string Description;
  std::string StartsAt;  // a date or date-time that SQLite's datetime() reads
  std::string EndsAt;
  std::string CustomerID;
  // On an edit: leave the stored customer as it is, whatever CustomerID says.
  bool KeepCustomer = false;
};

// One row of the editor's list; NULL texts read as "".
struct PromotionAdmin {
  std::string Code;
  std::string Type;
  int64_t Value = 0;
  std::string Description;
  std::string StartsAt;
  std::string EndsAt;
  std::string CustomerID;
  bool IsActive = false;
  std::string CustomerName;
  // A customer is named but no live customer answers for it.
  bool CustomerMissing = false;
  bool operator==(const PromotionAdmin&) const = default;
};

// One changed field of an edit: {"from", "to"}.
using PromotionFieldValue = std::variant<std::string, int64_t>;
struct PromotionFieldChange {
  PromotionFieldValue From;
  PromotionFieldValue To;
  bool operator==(const PromotionFieldChange&) const = default;
};
void to_json(nlohmann::json& j, const PromotionFieldChange& c);
// Field name ("type", "value", "description", "starts_at", "ends_at",
// "customer_id") to its change; unchanged fields are absent.
using PromotionChanges = std::map<std::string, PromotionFieldChange>;

// The condition of a promotion usable now, over table promotions, with the
// code as ?1 and the basket's customer (NULL for none) as ?2: active, for
// nobody or for that customer, started and not ended against the current UTC
// time (both bounds inclusive), worth more than nothing.
extern const std::string_view kUsablePromotionWhere;

// What the sale screen applies: a "percent" promotion as a rate in basis
// points, any other as an amount in minor units.
struct ActivePromotion {
  std::string Type;
  int64_t Value = 0;
  bool operator==(const ActivePromotion&) const = default;
};

class PromotionsRepo {
 public:
  // Codes are stored trimmed and compared exactly.

  // A usable promotion now for the basket's customer (empty for none): active,
  // within its window, for nobody or for that customer, with a value above 0.
  // Never fails: an error reads as none.
  std::optional<ActivePromotion> FindActivePromo(const Context& ctx, db::Querier& q, std::string_view customer_id,
                                                 std::string_view code) const;
  // ErrPromotionCodeAlreadyExists, ErrPromotionCustomerNotFound.
  Status CreatePromotion(const Context& ctx, db::Querier& q, std::string_view code, const PromotionInput& in) const;
  // Answers the fields it changed; never changes is_active. ErrPromotionNotFound,
  // ErrPromotionCustomerNotFound.
  Result<PromotionChanges> UpdatePromotion(const Context& ctx, db::Querier& q, std::string_view code,
                                           const PromotionInput& in) const;
  Status SetPromotionActive(const Context& ctx, db::Querier& q, std::string_view code, bool active) const;
  // Active first, then by code.
  Result<std::vector<PromotionAdmin>> ListPromotionsForAdmin(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::promotions
