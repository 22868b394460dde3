/*
 * Answers requests for named views with rows of JSON text. The factory at the end builds a fixed
 * map from view name to function; a request looks its name up there, and the function it finds
 * runs one repository query and encodes each record as one JSON object. A failed query comes back
 * as its error, with no rows. The functions create their repositories on the spot, so what lives
 * between calls is the map, including the photo stamps captured in one of its entries.
 */
#include "internal/analytics/core_view_sources.h"

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/analytics/analytics_repo.h"
#include "internal/catalog/catalog_views.h"
#include "internal/coreviews/core_views.h"
#include "internal/reports/receipt_view.h"
#include "internal/reports/reports_repo.h"
#include "internal/stock/stock_repo.h"

namespace cv::analytics {

namespace {

using Source = std::function<Result<coreviews::CoreViewRows>(const Context&, db::DB&, const coreviews::CoreViewQuery&)>;

template <class J>
std::string dump(const J& j) {
  // With the replace handler, invalid UTF-8 in a stored name becomes the replacement character;
  // the default handler would throw and lose the whole view over one bad record. The -1 keeps each
  // object on a single line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each record as one JSON object text, through its to_json.
template <class J, class T>
coreviews::CoreViewRows encode(const std::vector<T>& list) {
  std::vector<std::string> rows;
  rows.reserve(list.size());
  // J decides the key order: ordered_json keeps the order in which to_json adds the keys, plain
  // json sorts them by name. Changing J therefore changes the text of the rows.
  for (const auto& v : list) rows.push_back(dump(J(v)));
  return rows;
}

// An argument left out reads as 0, the same as an explicit 0. A top items request without a limit
// thus asks for 0 items and gets an empty list.
int64_t arg(const coreviews::CoreViewQuery& q, std::string_view name) {
  auto it = q.Args.find(name);
  return it == q.Args.end() ? 0 : it->second;
}

Result<coreviews::CoreViewRows> salesByDay(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) {
  // The day start decides which date a sale counts for: with a start of 04:00, a sale at 03:30 on
  // 2 March belongs to 1 March.
  auto days = AnalyticsRepo().SalesByDay(ctx, db, q.WindowStart, q.WindowEnd, q.DayStartHour, q.DayStartMinute);
  if (!days) return Fail(days.error());
  return encode<nlohmann::ordered_json>(*days);
}

Result<coreviews::CoreViewRows> topItems(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) {
  auto items = AnalyticsRepo().TopItems(ctx, db, q.WindowStart, q.WindowEnd, static_cast<int>(arg(q, "limit")));
  if (!items) return Fail(items.error());
  std::vector<std::string> rows;
  for (const auto& t : *items) {
    // The keys are written out here, so renaming a member of the record leaves the view's JSON as
    // it was.
    rows.push_back(dump(nlohmann::ordered_json{{"name", t.Name}, {"qty", t.Qty}, {"revenue", t.Revenue}}));
  }
  return rows;
}

Result<coreviews::CoreViewRows> paymentBreakdown(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) {
  auto methods = reports::ReportsRepo().PaymentBreakdown(ctx, db, q.WindowStart, q.WindowEnd);
  if (!methods) return Fail(methods.error());
  std::vector<std::string> rows;
  for (const auto& m : *methods) {
    rows.push_back(dump(nlohmann::ordered_json{{"method", m.Method}, {"count", m.Count}, {"amount", m.Amount}}));
  }
  return rows;
}

// The query is ignored: no window, limit or offset reaches the repository.
Result<coreviews::CoreViewRows> stockLevels(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery&) {
  auto levels = stock::StockRepo().ListStockLevels(ctx, db);
  if (!levels) return Fail(levels.error());
  return encode<nlohmann::json>(*levels);
}

Result<coreviews::CoreViewRows> receipts(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) {
  // The window comes from Now, the day start and days_ago; WindowStart and WindowEnd play no part.
  // Date, Start and End are taken from this one result, so the label and the bounds belong to the
  // same day.
  reports::ReceiptsDay day =
      reports::receiptsBusinessDay(q.Now, q.DayStartHour, q.DayStartMinute, static_cast<int>(arg(q, "days_ago")));
  auto rows = reports::ReceiptViewRepo().ListReceiptViewRows(
      ctx, db, day.Date, day.Start, day.End, static_cast<int>(arg(q, "limit")), static_cast<int>(arg(q, "offset")));
  if (!rows) return Fail(rows.error());
  return encode<nlohmann::ordered_json>(*rows);
}

Result<coreviews::CoreViewRows> catalogItems(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) {
  // Offset comes before limit here, while the receipts call takes limit first. Both are integers,
  // so a swap would compile unnoticed.
  auto items = catalog::CatalogViewRepo().ListCatalogViewItems(ctx, db, arg(q, "offset"), arg(q, "limit"));
  if (!items) return Fail(items.error());
  std::vector<std::string> rows;
  for (const auto& v : *items) {
    rows.push_back(dump(nlohmann::ordered_json{{"id", v.ID},
                                               {"sku", v.SKU},
                                               {"name", v.Name},
                                               {"category_id", v.CategoryID},
                                               {"category", v.Category},
                                               {"price_minor", v.PriceMinor},
                                               {"unit", v.Unit},
                                               {"weighed", v.Weighed},
                                               {"active", v.Active}}));
  }
  return rows;
}

Source catalogPhotos(std::string data_dir) {
  // PhotoStampsIn runs once, when the source is built, and the closure keeps its result for later
  // requests. std::function requires the capture to be copyable.
  return [stamps = catalog::PhotoStampsIn(std::move(data_dir))](
             const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) -> Result<coreviews::CoreViewRows> {
    auto photos = catalog::CatalogViewRepo().ListCatalogPhotoViewRows(ctx, db, stamps, arg(q, "offset"), arg(q, "limit"));
    if (!photos) return Fail(photos.error());
    std::vector<std::string> rows;
    for (const auto& p : *photos) {
      rows.push_back(dump(nlohmann::ordered_json{{"item_id", p.ItemID}, {"source", p.Source}, {"photo_at", p.PhotoAt}}));
    }
    return rows;
  };
}

Result<coreviews::CoreViewRows> catalogGaps(const Context& ctx, db::DB& db, const coreviews::CoreViewQuery& q) {
  auto gaps = catalog::CatalogViewRepo().ListCatalogGapRows(ctx, db, static_cast<int>(arg(q, "missing")),
                                                            arg(q, "offset"), arg(q, "limit"));
  if (!gaps) return Fail(gaps.error());
  std::vector<std::string> rows;
  for (const auto& g : *gaps) {
    rows.push_back(dump(nlohmann::ordered_json{{"item_id", g.ItemID},
                                               {"sku", g.SKU},
                                               {"name", g.Name},
                                               {"category", g.Category},
                                               {"price_minor", g.PriceMinor},
                                               {"has_barcode", g.HasBarcode},
                                               {"has_image", g.HasImage}}));
  }
  return rows;
}

// One source a view, chosen by its name.
class storeRows final : public coreviews::ViewRowSource {
 public:
  // data_dir is moved into the photos entry, so another entry that needs it must take a copy
  // before that move.
  explicit storeRows(std::string data_dir)
      : sources_{{"sales.by_day.v1", salesByDay},
                 {"items.top.v1", topItems},
                 {"payments.breakdown.v1", paymentBreakdown},
                 {"stock.levels.v1", stockLevels},
                 {"sales.receipts.v1", receipts},
                 {"catalog.items.v1", catalogItems},
                 {"catalog.photos.v1", catalogPhotos(std::move(data_dir))},
                 {"catalog.gaps.v1", catalogGaps}} {}

  Result<coreviews::CoreViewRows> Rows(const Context& ctx, db::DB& db, std::string_view view,
                                       const coreviews::CoreViewQuery& query) const override {
    auto it = sources_.find(view);
    // Names must match in full, version suffix included: "sales.by_day" without ".v1" ends here as
    // an error.
    if (it == sources_.end()) return Fail(Errorf("{}: not available in this build", view));
    return it->second(ctx, db, query);
  }

 private:
  // std::less<> lets find take the string_view directly, without building a std::string for each
  // request.
  const std::map<std::string, Source, std::less<>> sources_;
};

}  // namespace

std::shared_ptr<const coreviews::ViewRowSource> NewCoreViewRowSource(std::string data_dir) {
  return std::make_shared<const storeRows>(std::move(data_dir));
}

}  // namespace cv::analytics
