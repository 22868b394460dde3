#pragma once
// Where the money of a refund goes back to: what the sale's payments by the
// refund method have left after its earlier returns, and how the refund
// spreads over the legs of that method a provider can pay back (those with a
// trace), in payment order. A refund to a method other than cash never pays
// back more than that method took, one leg or many, traced or not; cash is
// the shop's own and pays back any sale. Pure.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pos {

// The refund is more than the method has left; the detail says how much is.
extern const Error ErrRefundMethodExhausted;  // "refund exceeds what is left on the method"
struct refundMethodExhaustedError {
  std::string method;
  int64_t left = 0;
};

struct RefundLegShare {
  const sales::SaleDetailPayment* Leg = nullptr;
  int64_t Amount = 0;
};

struct RefundLegPlan {
  std::vector<RefundLegShare> Shares;  // the traced legs that get a share; the only one when there is one
  int64_t SingleLeft = 0;              // with one traced leg: what is left on it
  bool Split = false;                  // two or more traced legs: amounts are kept per leg
};

// The plan for total to method. refunded_by_leg: what earlier returns sent
// back per leg (payment id); refunded_by_method: what they paid back through
// the method in all, per-leg rows or not. Refunds not attributed to a leg
// (made before amounts were kept per leg) come off the legs first, in order.
Result<RefundLegPlan> PlanRefundLegs(const sales::SaleDetail& sale, std::string_view method, int64_t total,
                                     const std::map<std::string, int64_t>& refunded_by_leg,
                                     int64_t refunded_by_method);

// The same over what the books here count against the sale: the returns
// and pending holds counted (CountedReturns::Of, but a refund pressed again
// planned as before its own hold) and the per-leg rows.
Result<RefundLegPlan> PlanRefundLegs(const sales::SaleDetail& sale, std::string_view method, int64_t total,
                                     const std::map<std::string, int64_t>& refunded_by_leg,
                                     std::span<const sales::SaleDetail> returns);

}  // namespace cv::pos
