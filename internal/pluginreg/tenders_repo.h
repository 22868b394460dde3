#pragma once
// Plug-in tenders: each live payment entry of a plug-in becomes a row of
// payment_methods (the entry key its id, the label its name), mirrored by
// SyncPluginPaymentMethods at start and on every reload of the registry. Ids
// and names are unique in payment_methods, so the manifest checks ask the
// conflict queries, inside the install transaction, before a manifest is
// stored. Keys, labels and routes are compared byte for byte.
//
// Mirrored rows are deactivated, never deleted: past sales keep their method.
// The till's own tenders ("cash", "card", "gift", "voucher") never belong to
// a plug-in. PluginTendersRepo holds nothing; failures come back as
// "plugin.<op>: ..." (the mirroring: "sync plugin payment methods (...): ..."),
// never logged.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct PaymentKeyConflict {
  std::string Key;    // the key, or for the name query the label
  std::string Owner;  // the holding plug-in; empty for a tender no plug-in owns
  bool OwnerInstalled = false;
  bool operator==(const PaymentKeyConflict&) const = default;
};

struct PageKeyConflict {
  std::string Key;
  std::string Owner;
  bool operator==(const PageKeyConflict&) const = default;
};

struct PageRouteConflict {
  std::string Route;
  std::string Owner;
  bool operator==(const PageRouteConflict&) const = default;
};

struct OrphanedPaymentMethod {
  std::string ID, Name, PluginID;
  bool operator==(const OrphanedPaymentMethod&) const = default;
};

// A plug-in that owns a payment method but cannot take it now.
struct AbsentPaymentPlugin {
  std::string PluginID;
  std::string TriggerEvent;  // of its switched-off entry; empty once the plug-in is removed
  bool Removed = false;      // uninstalled: its tender outlives it in payment_methods
  bool operator==(const AbsentPaymentPlugin&) const = default;
};

struct SuppressedPaymentNameEntry {
  std::string PluginID, Key, Label, BlockingID;
  bool operator==(const SuppressedPaymentNameEntry&) const = default;
};

class PluginTendersRepo {
 public:
  // Conflicts in input order, one per input value that is taken (a value
  // listed twice conflicts twice). A key the plug-in's own earlier version
  // mirrors is free for it.
  Result<std::vector<PaymentKeyConflict>> FindPaymentKeyConflicts(const Context& ctx, db::Querier& q,
                                                                  std::string_view plugin_id,
                                                                  std::span<const std::string> keys) const;
  Result<std::vector<PaymentKeyConflict>> FindPaymentNameConflicts(const Context& ctx, db::Querier& q,
                                                                   std::string_view plugin_id,
                                                                   std::span<const std::string> labels) const;
  Result<std::vector<PageKeyConflict>> FindPageKeyConflicts(const Context& ctx, db::Querier& q,
                                                            std::string_view plugin_id,
                                                            std::span<const std::string> keys) const;
  Result<std::vector<PageRouteConflict>> FindPageRouteConflicts(const Context& ctx, db::Querier& q,
                                                                std::string_view plugin_id,
                                                                std::span<const std::string> routes) const;
  // Tenders whose owning plug-in is gone.
  Result<std::vector<OrphanedPaymentMethod>> FindOrphanedPaymentMethods(const Context& ctx, db::Querier& q) const;
  // Who owns method although no live entry serves it: the first payment
  // entry of the key (by sort order, label and plug-in id) that is switched
  // off, itself or with its plug-in; else the removed plug-in its mirrored
  // tender names. None for a method no plug-in ever brought (cash, a
  // tender of the shop's own).
  Result<std::optional<AbsentPaymentPlugin>> AbsentPaymentPluginOf(const Context& ctx, db::Querier& q,
                                                                   std::string_view method) const;
  // Live payment entries kept out of payment_methods by a name another
  // tender already carries.
  Result<std::vector<SuppressedPaymentNameEntry>> FindSuppressedPaymentNameEntries(const Context& ctx,
                                                                                   db::Querier& q) const;
  // In one transaction: a failure leaves payment_methods as it was.
  Status SyncPluginPaymentMethods(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::pluginreg
