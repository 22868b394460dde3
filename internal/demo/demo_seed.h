#pragma once
// The sample data a shop can load to try the till out, and its removal.
// Every sample row of items, customers and promotions carries
// is_sample_data = 1; removal only ever deletes such rows, and keeps (and
// reports with its reason) every one the shop has come to rely on: sold,
// stocked, parked in a basket, checked at the age gate, written off, aimed at
// by a promotion or, while the till has real trading history, edited.
//
// Seeding and the bulk and single removals each run in one transaction of
// their own (or join the caller's); the keep and check operations are single
// statements.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::demo {

extern const Error ErrDemoItemNotFound;    // "demo item not found"
extern const Error ErrDemoItemHasTrading;  // "demo item has trading history"
extern const Error ErrDemoPromoNotFound;   // "demo promo not found"
extern const Error ErrDemoPromoTargeted;   // "demo promo is targeted at a customer"

// Why a sample row was kept.
inline constexpr std::string_view kKeptHeld = "held";          // a live or archived parked basket names it
inline constexpr std::string_view kKeptHistory = "history";    // trading history refers to it
inline constexpr std::string_view kKeptEdited = "edited";      // it no longer reads as seeded
inline constexpr std::string_view kKeptTargeted = "targeted";  // a promotion aimed at one customer, or that customer

struct KeptDemoItem {
  std::string ID;
  std::string SKU;  // empty when the item has none
  std::string Name;
  std::string Reason;
  bool operator==(const KeptDemoItem&) const = default;
};

struct KeptDemoCustomer {
  std::string ID;
  std::string Name;
  std::string Reason;
  bool operator==(const KeptDemoCustomer&) const = default;
};

struct KeptDemoPromo {
  std::string Code;
  std::string Description;  // empty when none
  std::string Reason;
  bool operator==(const KeptDemoPromo&) const = default;
};

struct DemoCatalogueRemoval {
  int64_t Removed = 0;
  std::vector<KeptDemoItem> Kept;  // by name
};

struct DemoCustomersPromosRemoval {
  int64_t Removed = 0;
  std::vector<KeptDemoCustomer> KeptCustomers;  // by name
  std::vector<KeptDemoPromo> KeptPromos;        // by code
};

// The tables that carry the sample flag. A closed set, so no outside text
// ever reaches the counting statement.
enum class SampleTable { Items, Customers, Promotions };

// Rows of the table flagged as sample data; failure "count sample <table>: ...".
Result<int64_t> sampleCount(const Context& ctx, db::Querier& q, SampleTable table);
// Sample customers plus sample promotions; the first failure comes back.
Result<int64_t> sampleCustomerPromoCount(const Context& ctx, db::Querier& q);

class DemoSeedRepo {
 public:
  // Both seeds add only what is missing: a sample row that clashes with one
  // of the shop's own (same id, SKU, barcode, brand or tax-code name) is
  // skipped with everything that hangs on it, and the rest still lands.
  Status SeedDemoCatalogue(const Context& ctx, db::Querier& q) const;
  Status SeedDemoCustomersPromos(const Context& ctx, db::Querier& q) const;

  // Removes every sample item nothing relies on with what hangs on it, then
  // the sample categories, brands and café tax code nothing uses any more.
  Result<DemoCatalogueRemoval> RemoveDemoCatalogue(const Context& ctx, db::Querier& q) const;
  Result<DemoCustomersPromosRemoval> RemoveDemoCustomersPromos(const Context& ctx, db::Querier& q) const;

  // One sample item: refused with ErrDemoItemHasTrading (and the reason) when
  // it is held or has history; categories, brands and the tax code stay for
  // the next bulk removal.
  Status RemoveDemoItem(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  // The item becomes the shop's own; ErrDemoItemNotFound when no sample item
  // has the id.
  Status KeepDemoItemAsOwn(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  Result<bool> IsSampleItem(const Context& ctx, db::Querier& q, std::string_view item_id) const;

  Status RemoveDemoPromo(const Context& ctx, db::Querier& q, std::string_view code) const;
  Status KeepDemoPromoAsOwn(const Context& ctx, db::Querier& q, std::string_view code) const;
  Result<bool> IsSamplePromo(const Context& ctx, db::Querier& q, std::string_view code) const;
};

}  // namespace cv::demo
