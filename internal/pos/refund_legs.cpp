/*
 * Plans how a refund to one payment method is shared among the sale's traced payments of that
 * method. The overload taking returns sums what they paid back through the method and hands that
 * figure to the other, which checks the total against the whole method (cash skips this) and then
 * against the traced legs. Nothing is stored.
 */
#include "internal/pos/refund_legs.h"

#include <algorithm>

#include "internal/base/text.h"

namespace cv::pos {

const Error ErrRefundMethodExhausted("refund exceeds what is left on the method");

namespace {

Error exhausted(int64_t total, std::string_view method, int64_t left) {
  return Errorw(fmt::format("refund {} exceeds what is left on the {} payments ({})", total, Quote(method), left),
                {ErrRefundMethodExhausted})
      .WithDetail(refundMethodExhaustedError{std::string(method), left});
}

}  // namespace

Result<RefundLegPlan> PlanRefundLegs(const sales::SaleDetail& sale, std::string_view method, int64_t total,
                                     const std::map<std::string, int64_t>& refunded_by_leg,
                                     int64_t refunded_by_method) {
  RefundLegPlan plan;
  int64_t method_left = 0;
  std::vector<const sales::SaleDetailPayment*> legs;
  for (const auto& p : sale.Payments) {
    if (p.Method != method) continue;
    method_left += p.Amount - p.ChangeGiven;
    // Shares point into sale.Payments, so the sale must outlive the plan.
    if (!p.TraceID.empty()) legs.push_back(&p);
  }
  method_left = std::max<int64_t>(0, method_left - refunded_by_method);
  if (method != "cash" && total > method_left) return Fail(exhausted(total, method, method_left));
  if (legs.empty()) return plan;
  if (legs.size() == 1) {
    const auto* leg = legs.front();
    // A lone leg bears every earlier refund through the method; refunded_by_leg is not consulted.
    // With a traced 1000, an untraced 500 and 300 refunded, the method has 1200 left but the leg
    // only 700, so 800 fails here.
    plan.SingleLeft = std::max<int64_t>(0, leg->Amount - leg->ChangeGiven - refunded_by_method);
    if (total > plan.SingleLeft) return Fail(exhausted(total, method, plan.SingleLeft));
    plan.Shares.push_back({leg, total});
    return plan;
  }
  plan.Split = true;
  std::vector<int64_t> left;
  int64_t attributed = 0;
  for (const auto* leg : legs) {
    auto it = refunded_by_leg.find(leg->ID);
    const int64_t sent = it == refunded_by_leg.end() ? 0 : it->second;
    attributed += sent;
    left.push_back(std::max<int64_t>(0, leg->Amount - leg->ChangeGiven - sent));
  }
  // Legs of 500 and 800 with 600 refunded, 200 of it on the second, start at 500 and 600 with 400
  // unattributed, and the first drops to 100. A refund of 300 then takes 100 and 200.
  int64_t unattributed = std::max<int64_t>(0, refunded_by_method - attributed);
  for (auto& l : left) {
    const int64_t take = std::min(l, unattributed);
    l -= take;
    unattributed -= take;
  }
  int64_t rest = total, available = 0;
  for (size_t i = 0; i < legs.size(); ++i) {
    available += left[i];
    const int64_t take = std::min(left[i], rest);
    rest -= take;
    if (take > 0) plan.Shares.push_back({legs[i], take});
  }
  if (rest > 0) return Fail(exhausted(total, method, available));
  return plan;
}

Result<RefundLegPlan> PlanRefundLegs(const sales::SaleDetail& sale, std::string_view method, int64_t total,
                                     const std::map<std::string, int64_t>& refunded_by_leg,
                                     std::span<const sales::SaleDetail> returns) {
  int64_t by_method = 0;
  for (const auto& r : returns) {
    for (const auto& p : r.Payments) {
      if (p.Method == method) by_method += p.Amount - p.ChangeGiven;
    }
  }
  return PlanRefundLegs(sale, method, total, refunded_by_leg, by_method);
}

}  // namespace cv::pos
