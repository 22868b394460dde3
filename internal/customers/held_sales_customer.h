#pragma once
// Parked baskets that forget a customer: the erasure of a customer, and the
// admin apply of a till that follows a main till which no longer has them,
// take the customer out of every held sale, live and archived.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::customers {

// Removes "customer_id" and "customer_name" from the payload of every held
// sale (and archived held sale) whose payload names the customer, and gives a
// label that was the customer's name back the clock label of the hold. With
// renew, changed live held sales also get a new updated_at. An empty id does
// nothing. Errors: "strip customer from <table>: ..."; the rollback is the
// caller's.
Status stripCustomerFromHeldSales(const Context& ctx, db::Querier& tx, std::string_view customer_id, bool renew);

// "HH:MM" of a created_at in the database's UTC form ("YYYY-MM-DD HH:MM:SS"),
// in the till's local time; "" for a text of another form.
std::string heldSaleClockLabel(std::string_view created_at);

}  // namespace cv::customers
