#pragma once
// Records of the customer list (table customers) as POSRepo's searches and
// look-ups answer them (pos_repo.h). NULL columns read as "".

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
class Tx;
}  // namespace cv::db

namespace cv::data {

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

// Whether a customer with the id and a name exists, on the handle or inside
// the caller's transaction.
Result<bool> liveCustomerExists(const Context& ctx, db::Querier& q, std::string_view customer_id);

}  // namespace cv::data
