/*
 * Turns the ledger's records into nlohmann JSON objects under fixed snake_case keys, with amounts
 * left as whole minor units. The list and history converters run the converter of the record they
 * wrap and then add their own keys to the same flat object, so a key added to a voucher or a
 * movement also appears in those. nlohmann's default object sorts its keys, so dumped text follows
 * the alphabet and not the order written here.
 */
#include "internal/vouchers/voucher_json.h"

#include <nlohmann/json.hpp>

namespace cv::vouchers {

void to_json(nlohmann::json& j, const Voucher& v) {
  j = nlohmann::json{{"id", v.ID},
                     {"holder_label", v.HolderLabel},
                     {"original_amount", v.OriginalAmountMinor},
                     {"balance", v.BalanceMinor},
                     {"currency", v.Currency},
                     {"voucher_type", v.VoucherType},
                     {"purpose", v.Purpose},
                     {"issue_vat_rate_bp", nullptr},
                     {"status", v.Status},
                     {"issued_sale_id", v.IssuedSaleID},
                     {"created_at", v.CreatedAt}};
  // Presence is tested, not the value: a rate of 0 is written as 0, and null is left for a voucher
  // without a rate.
  if (v.IssueVATRateBP) j["issue_vat_rate_bp"] = *v.IssueVATRateBP;
}

void to_json(nlohmann::json& j, const VoucherTransaction& t) {
  j = nlohmann::json{{"id", t.ID},         {"voucher_id", t.VoucherID}, {"sale_id", t.SaleID},
                     {"type", t.Type},     {"amount", t.AmountMinor},   {"created_at", t.CreatedAt}};
  // Unlike these two keys, sale_id is written even when it is empty.
  if (!t.ActorUserID.empty()) j["actor_user_id"] = t.ActorUserID;
  if (!t.Reason.empty()) j["reason"] = t.Reason;
}

void to_json(nlohmann::json& j, const VoucherTopUp& t) {
  j = nlohmann::json{{"voucher_id", t.VoucherID},
                     {"holder_label", t.HolderLabel},
                     {"amount", t.AmountMinor},
                     {"balance_after", t.BalanceAfterMinor},
                     {"reversed", t.Reversed},
                     {"voucher_void", t.VoucherVoid},
                     {"created_at", t.CreatedAt}};
}

void to_json(nlohmann::json& j, const VoucherRangeSummary& s) {
  j = nlohmann::json{{"issued_count", s.IssuedCount},     {"issued", s.IssuedMinor},
                     {"redeemed_count", s.RedeemedCount}, {"redeemed", s.RedeemedMinor},
                     {"imported_count", s.ImportedCount}, {"imported", s.ImportedMinor},
                     {"adjusted_count", s.AdjustedCount}, {"adjusted", s.AdjustedMinor}};
}

void to_json(nlohmann::json& j, const VoucherListRow& r) {
  // This call assigns the whole of j, so it must come before any key added here.
  to_json(j, r.V);
  j["issued_receipt_no"] = r.IssuedReceiptNo;
}

void to_json(nlohmann::json& j, const VoucherHistoryRow& r) {
  to_json(j, r.T);
  j["receipt_no"] = r.ReceiptNo;
  j["actor_name"] = r.ActorName;
}

}  // namespace cv::vouchers
