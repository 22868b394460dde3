#pragma once
// The tenders a sale can take (table payment_methods) and the plug-ins that a
// completed sale notes. PaymentMethodsRepo holds nothing: every operation
// runs on the querier it is given.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::sales {

struct PaymentMethod {
  std::string ID;
  std::string Name;      // a message key for the built-in tenders
  std::string Type;      // "cash", "card", "voucher", "unknown" or a plug-in's type
  std::string PluginID;  // "" for built-in tenders and placeholders
  bool operator==(const PaymentMethod&) const = default;
};

// A payment of a stored sale with what the books say of its method.
struct SalePaymentMethod {
  std::string Method;
  std::optional<std::string> Type;  // none where the books do not list the method
  std::string PluginID;             // the plug-in that owns the method; "" for none
  bool ProviderRef = false;         // the payment carries a provider's reference (its trace id)
  std::string VoucherID;            // the voucher the payment redeemed; "" for none
  bool operator==(const SalePaymentMethod&) const = default;
};

struct PluginVersionRow {
  std::string ID;
  std::string Version;
  bool operator==(const PluginVersionRow&) const = default;
};

class PaymentMethodsRepo {
 public:
  // For sales and refunds that other tills push: makes sure a payment can
  // name the method. An unknown id becomes a retired placeholder (type
  // "unknown", or "cash" for exactly "cash"), so it is never offered as a
  // tender; the call fails unless the id then exists. Never call it with an id
  // a client typed.
  Status EnsurePaymentMethod(const Context& ctx, db::Querier& q, std::string_view method_id) const;
  // The names of the tenders plug-ins brought (their payment entry's label),
  // by method id, where a name is not the id itself; retired ones included,
  // since their sales still name them.
  Result<std::map<std::string, std::string, std::less<>>> PluginTenderNames(const Context& ctx,
                                                                            db::Querier& q) const;
  // Active methods by sort order, then id.
  Result<std::vector<PaymentMethod>> ListActivePaymentMethods(const Context& ctx, db::Querier& q) const;
  // The type of the active method id, as stored; none where id names no
  // active method.
  Result<std::optional<std::string>> ActiveMethodType(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The same without the types "cash" and "unknown".
  Result<std::vector<PaymentMethod>> ListActiveNonCashPaymentMethods(const Context& ctx, db::Querier& q) const;
  // Active plug-ins by id.
  Result<std::vector<PluginVersionRow>> ListActivePluginVersions(const Context& ctx, db::Querier& q) const;
  // The payments of the sale in payment order, each method as the books
  // hold it (retired ones too); none for a sale that does not exist.
  Result<std::vector<SalePaymentMethod>> SalePaymentMethods(const Context& ctx, db::Querier& q,
                                                            std::string_view sale_id) const;
};

}  // namespace cv::sales
