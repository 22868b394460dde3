#pragma once
// The rollup of one business day and till that the cloud receives instead
// of individual sales, and the ledger of the rollups it accepted. A row
// belongs to its till id, else to the caller's own till (OwnTill). A day
// counts its sales as its Z does: a sale voided on a later day stays in the
// day it was sold, and the day of its void gives its money and tax back as
// a refund would and counts the void. Plain values.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::reports {

// The till a row without a till id of its own is filed under: Filed, where
// the cloud already holds this till's own rows under an id (a till that
// followed a main till, which posted them under the id it gave this till),
// so that the cloud sees one till whichever till posted; else the row's
// register, else Self. A text converts to a till no other till posted for.
// A row of another till goes under its till id, or where CloudIDs names
// that id (an id the till had before it joined again), under the id paired
// with it, which the cloud holds the till's other sales under.
struct OwnTill {
  std::string Self, Filed;
  std::vector<std::pair<std::string, std::string>> CloudIDs;
  OwnTill(std::string_view self) : Self(self) {}    // NOLINT(google-explicit-constructor)
  OwnTill(const char* self) : Self(self) {}          // NOLINT(google-explicit-constructor)
  OwnTill(const std::string& self) : Self(self) {}   // NOLINT(google-explicit-constructor)
  OwnTill(std::string_view self, std::string_view filed) : Self(self), Filed(filed) {}
};

struct SalesAggregateKey {
  std::string BusinessDate;  // local "YYYY-MM-DD"
  std::string TillID;
  auto operator<=>(const SalesAggregateKey&) const = default;
};

// The text of a key's source rows: any change in a count, a sum, the latest
// time or the number of returns changes it.
struct SalesAggregateFingerprint {
  SalesAggregateKey Key;
  std::string Fingerprint;
  bool operator==(const SalesAggregateFingerprint&) const = default;
};

struct SalesAggregateHour {
  int Hour = 0;  // local hour of creation
  int64_t Net = 0, Count = 0;
  bool operator==(const SalesAggregateHour&) const = default;
};
struct SalesAggregatePayment {
  std::string Method;
  int64_t Amount = 0, Tips = 0, ExpectedCash = 0;
  bool operator==(const SalesAggregatePayment&) const = default;
};
struct SalesAggregateItem {
  std::string ItemID;  // a variant line's item; empty for a line of neither
  double Qty = 0;
  std::string TopModifierID;
  bool operator==(const SalesAggregateItem&) const = default;
};
struct SalesAggregateCashier {
  std::string StaffID;  // empty for sales and openings without one
  int64_t Net = 0, Count = 0;
  double ItemQty = 0;
  int64_t Refunds = 0, Voids = 0, Discounts = 0, NoSaleOpens = 0;
  bool operator==(const SalesAggregateCashier&) const = default;
};

struct SalesAggregate {
  std::vector<SalesAggregateHour> Hourly;        // hours with a sale, ascending
  std::vector<SalesAggregatePayment> Payments;   // by method id
  std::vector<SalesAggregateItem> Items;         // by item id
  std::vector<SalesAggregateCashier> Cashiers;   // by staff id; only when asked for
  int64_t RefundCount = 0, VoidCount = 0, DiscountCount = 0, NoSaleCount = 0;
  int64_t ClearedBasketCount = 0, ClearedBasketTotal = 0;
  bool operator==(const SalesAggregate&) const = default;
};

struct SalesAggregateLedgerRow {
  std::string Hash;         // content_hash
  std::string Fingerprint;  // source_fingerprint; '' when unknown
  bool operator==(const SalesAggregateLedgerRow&) const = default;
};

}  // namespace cv::reports
