#pragma once
// The core views: a fixed set of named, versioned, read-only views of the
// till's data ("sales.by_day.v1") that plug-ins query through the host's
// "view_query". Each view names the plug-in permission that grants it, the
// class of data it exposes (which gates AI agents), its integer arguments with
// their bounds and defaults, and how it makes its rows. A run is bounded by
// 5 seconds and the caller's byte cap on the JSON it answers.
//
// The registry is built once and never changes. Views whose rows come from a
// store above this package, and the shop's facts, are asked of the sources a
// run is given (CoreViewSources, which the start hands to the plug-in
// runtime); without them such a view fails with "<name>: not available in
// this build" or "<name>: no shop context provider installed". Everything
// here is safe from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
}

namespace cv::coreviews {

// Argument name -> value; after ParseArgs it holds exactly the declared ones.
using CoreViewArgs = std::map<std::string, int64_t, std::less<>>;

// The rows of one run, each one JSON object as text. Nothing when the source
// answered no list at all; that and an empty list both encode as [].
using CoreViewRows = std::optional<std::vector<std::string>>;

struct CoreViewSources;
using CoreViewRun =
    std::function<Result<CoreViewRows>(const Context&, db::DB&, const CoreViewSources&, const CoreViewArgs&)>;

struct CoreViewArg {
  std::string Name;
  int64_t Min = 0, Max = 0, Default = 0;  // inclusive bounds
};

struct CoreView {
  std::string Name;
  std::string Permission;  // the plug-in permission that grants it ("view:sales")
  std::string DataClass;   // "sales", "stock", "staff", "catalog" or "shop"
  std::vector<CoreViewArg> Args;
  CoreViewRun Run;

  // Every declared argument at its default, replaced by the members of the
  // raw JSON object (empty, blank or null: none). Refuses other JSON, unknown
  // members, values that are not whole numbers and values out of bounds.
  Result<CoreViewArgs> ParseArgs(std::string_view raw) const;
};

// The view of exactly this name, or null.
const CoreView* LookupCoreView(std::string_view name);
// Every view name, sorted.
std::vector<std::string> CoreViewNames();

// A result longer than the caller's cap.
extern const Error ErrCoreViewOverCap;  // "core view result over its byte cap"

// What the views that need more than their arguments are given besides them.
struct CoreViewQuery {
  CoreViewArgs Args;
  // The window of the "days" argument (lastDays), for the views that have one.
  Time WindowStart, WindowEnd;
  // The business day's start ("reports.business_day_start"), for the views
  // that read it; the sale views take the current time beside it.
  int DayStartHour = 0, DayStartMinute = 0;
  Time Now;
};

// The rows of the views whose stores are above this package
// ("sales.by_day.v1", "items.top.v1", "payments.breakdown.v1",
// "stock.levels.v1", "catalog.items.v1", "catalog.photos.v1",
// "catalog.gaps.v1", "sales.receipts.v1"); the analytics engine makes them.
class ViewRowSource {
 public:
  virtual ~ViewRowSource() = default;
  // The view's rows; an error for a view it does not make.
  virtual Result<CoreViewRows> Rows(const Context& ctx, db::DB& db, std::string_view view,
                                    const CoreViewQuery& query) const = 0;
};

// The one row of "shop.context.v1" and "shop.context.v2".
struct ShopContextRow {
  std::string StoreName;
  std::string TillName;
  std::string CurrencyCode;
  int64_t CurrencyDecimals = 0;
  std::string Locale;
  bool operator==(const ShopContextRow&) const = default;
};
void to_json(nlohmann::json& j, const ShopContextRow& row);

// The shop's facts the views show, from the settings screens: the
// shop-context row and the English texts of the settings' labels that
// "settings.describe.v1" lists.
class ShopFacts {
 public:
  virtual ~ShopFacts() = default;
  virtual Result<ShopContextRow> ShopContext(const Context& ctx, db::DB& db) const = 0;
  // The text of a message key; the key itself when there is none.
  virtual std::string SettingText(std::string_view key) const = 0;
};

// What a run asks beyond this package's own stores. Without rows the slotted
// views are not available; without shop facts the shop-context views fail
// and the settings are labelled with their message keys.
struct CoreViewSources {
  std::shared_ptr<const ViewRowSource> rows;
  std::shared_ptr<const ShopFacts> shop;
};

// Runs the view within 5 seconds (sooner when ctx ends) and answers its rows
// as a JSON array of at most cap bytes. Invalid UTF-8 in a row is written as
// U+FFFD. Errors of the run come back unchanged.
Result<std::string> RunCoreView(const Context& ctx, db::DB& db, const CoreViewSources& sources, const CoreView& view,
                                const CoreViewArgs& args, size_t cap);

// "HH:MM" (00:00 to 23:59, two digits each) as hour and minute; anything else
// is midnight.
std::pair<int, int> ParseBusinessDayStart(std::string_view text);

// The last n days up to a second from now: [now + 1 s - n days, now + 1 s].
std::pair<Time, Time> lastDays(int64_t n);

// The permission the asking operator's role needs before an AI agent may read
// a view of the class: "" when none is needed, nothing for an unknown class
// (the read is refused).
std::optional<std::string_view> AIReadRolePermission(std::string_view data_class);

}  // namespace cv::coreviews
