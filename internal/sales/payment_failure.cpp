// The audit trace of a tender whose payment failed.
#include "internal/sales/payment_failure.h"

#include "internal/audit/audit_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

// Builds one audit entry for a failed tender and writes it through the caller's querier.
// RecordPaymentFailure settles the sale id, copies chosen fields of each leg into JSON, passes
// card numbers through maskPAN, and returns the id it used, so a caller that sent none learns the
// drawn one.
std::string maskPAN(std::string_view pan) {
  size_t digits = 0;
  for (char c : pan) digits += (c >= '0' && c <= '9') ? 1 : 0;
  std::string out(pan);
  size_t seen = 0;
  for (char& c : out) {
    if (c < '0' || c > '9') continue;
    // The digit total must be known before this pass, since a digit is masked only while at least
    // four more follow it. With 16 digits the 12th is masked (12 + 4 <= 16) and the 13th stays.
    // Spaces and existing asterisks are kept, so "****1234" comes back unchanged.
    if (++seen + 4 <= digits) c = '*';
  }
  return out;
}

Result<std::string> SalesRepo::RecordPaymentFailure(const Context& ctx, db::Querier& q, const PaymentFailure& f) const {
  std::string sale_id = f.SaleID;
  if (sale_id.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(id.error());
    sale_id = std::move(*id);
  }
  // Read once, so the entry's CreatedAt and the "ts" in its details agree.
  std::string now = FormatRFC3339UTC(clock::Now());
  // A fixed set of fields per leg: whatever else the tender carried (card
  // data, provider tokens) stays out of the log.
  nlohmann::json legs = nlohmann::json::array();
  for (const PaymentFailureLeg& leg : f.Payments) {
    nlohmann::json j = {{"method_id", leg.MethodID}, {"amount", leg.Amount}, {"status", leg.Status}};
    if (!leg.MaskedPAN.empty()) j["masked_pan"] = maskPAN(leg.MaskedPAN);
    legs.push_back(std::move(j));
  }
  nlohmann::json details = {{"reason", f.Reason}, {"payments", std::move(legs)}, {"lines", f.Lines},
                            {"total", f.Total},   {"currency", f.Currency},      {"ts", now}};
  if (auto st = audit::AuditRepo().InsertAudit(ctx, q,
                                               {.ActorID = f.ActorID,
                                                .EntityType = "sale",
                                                .EntityID = sale_id,
                                                .Action = "payment_failed",
                                                .CreatedAt = now},
                                               details);
      !st) {
    return Fail(st.error());
  }
  return sale_id;
}

}  // namespace cv::sales
