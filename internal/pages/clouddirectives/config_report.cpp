/*
 * Builds the configuration report from the database and decides whether the current check-in
 * carries it. Four builders each read one area through its repositories, cap the lists and return
 * JSON, or none after logging a failed read; remoteConfigReport joins them only if all four
 * succeeded. add() then puts in the staff on a till without a primary URL, serialises the whole,
 * checks its size and compares its hash with the last accepted one. It only marks the hash as
 * pending: commit() has to follow, and either turns it into the sent one or drops it.
 */
#include "internal/base/sha256.h"
#include "internal/pages/clouddirectives/config_report.h"


#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/clock/clock.h"
#include "internal/pages/clouddirectives/shop_reports.h"
#include "internal/cloud/agent/services.h"
#include "internal/db/db.h"
#include "internal/iconid/icon_library.h"
#include "internal/kitchen/station_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"

namespace cv::clouddirectives {

namespace {

using json = nlohmann::json;
constexpr auto kRefresh = std::chrono::minutes(30);

// Takes the vector by value, so the caller's list stays whole and a range-for can hold the result.
// A list of n or fewer comes back unchanged.
template <class T>
std::vector<T> first(std::vector<T> v, size_t n) {
  if (v.size() > n) v.resize(n);
  return v;
}

json ids(const std::vector<std::string>& v, size_t n = 500) { return json(first(v, n)); }

// An image path outranks the stored icon. A library path yields the stored icon or, failing that,
// the file's bare name; another path yields an empty string and leaves image_sha256 to tell of the
// picture.
std::string categoryIcon(const catalog::CategoryNode& c) {
  const std::string& path = c.ImagePath;
  if (path.empty()) return c.Icon;
  if (path.starts_with(iconid::kLibraryAssetPrefix) && path.ends_with(".svg")) {
    if (!c.Icon.empty()) return c.Icon;
    // The 4 is the length of ".svg": with a 6-character prefix, a 13-character path leaves 13 - 6
    // - 4 = 3 characters of name.
    return path.substr(iconid::kLibraryAssetPrefix.size(), path.size() - iconid::kLibraryAssetPrefix.size() - 4);
  }
  return "";
}

std::optional<json> categoriesReport(const Context& ctx, db::DB& db) {
  auto cats = catalog::CatalogRepo().ListCategories(ctx, db);
  if (!cats) return logging::L().Warnf("cloudsync: categories report failed: {}", cats.error()), std::nullopt;
  auto groups = catalog::ModifierRepo().AllCategoryModifierGroupLinks(ctx, db);
  if (!groups) {
    return logging::L().Warnf("cloudsync: categories report (modifier group links) failed: {}", groups.error()),
           std::nullopt;
  }
  auto routes = kitchen::StationRepo().AllCategoryStationRoutes(ctx, db);
  if (!routes) {
    return logging::L().Warnf("cloudsync: categories report (station routes) failed: {}", routes.error()), std::nullopt;
  }
  json out = json::array();
  for (const auto& c : first(*cats, 1000)) {
    // operator[] gives a category without links an empty list, so its ids come out as [] and not
    // as null.
    out.push_back({{"id", c.ID},
                   {"name", c.Name},
                   {"parent_id", c.ParentID},
                   {"color", c.Color},
                   {"icon", categoryIcon(c)},
                   {"icon_stored", c.Icon},
                   {"show_on_sale_screen", !c.SellScreenHidden},
                   {"sort_order", c.SortOrder},
                   {"active", c.IsActive},
                   {"image_sha256", cloudsync::ServedImageSHA256(c.ImagePath)},
                   {"modifier_group_ids", ids((*groups)[c.ID])},
                   {"station_ids", ids((*routes)[c.ID])}});
  }
  return out;
}

// A group's or an option set's items the report lists, by name; their
// count beside them says how many there are in all.
constexpr size_t kReportedItems = 200;

json itemsOf(const std::vector<catalog::AssignedItem>& items) {
  json out = json::array();
  for (const auto& i : first(items, kReportedItems)) out.push_back({{"id", i.ID}, {"name", i.Name}});
  return out;
}

std::optional<json> modifierGroupsReport(const Context& ctx, db::DB& db) {
  // The query is given the item cap too, which is why the total below comes from ItemCount and not
  // from the size of Items.
  auto groups = catalog::ModifierRepo().ListAllModifierGroupsWithAssignments(ctx, db, kReportedItems);
  if (!groups) return logging::L().Warnf("cloudsync: modifier groups report failed: {}", groups.error()), std::nullopt;
  json out = json::array();
  for (const auto& g : first(*groups, 500)) {
    json options = json::array(), categories = json::array();
    for (const auto& o : first(g.Options, 100)) {
      options.push_back({{"id", o.ID}, {"name", o.Name}, {"price_delta_minor", o.PriceDeltaMinor},
                         {"sort_order", o.SortOrder}, {"active", o.IsActive}});
    }
    for (const auto& c : first(g.Categories, 500)) categories.push_back(c.ID);
    out.push_back({{"id", g.ID}, {"name", g.Name}, {"required", g.Required}, {"min_select", g.MinSelect},
                   {"max_select", g.MaxSelect}, {"sort_order", g.SortOrder}, {"active", g.IsActive},
                   {"options", std::move(options)}, {"category_ids", std::move(categories)},
                   {"items", itemsOf(g.Items)}, {"items_total", g.ItemCount}});
  }
  return out;
}

std::optional<json> optionSetsReport(const Context& ctx, db::DB& db) {
  auto sets = catalog::OptionSetRepo().ListOptionSetsWithItems(ctx, db);
  if (!sets) return logging::L().Warnf("cloudsync: option sets report failed: {}", sets.error()), std::nullopt;
  json out = json::array();
  for (const auto& s : first(*sets, 500)) {
    json values = json::array();
    for (const auto& v : first(s.Values, 100)) values.push_back({{"id", v.ID}, {"value", v.Value}, {"sort_order", v.SortOrder}});
    // The total is the size of the uncut list: a set loaded with 250 items lists 200 and reports
    // 250.
    out.push_back({{"id", s.ID}, {"name", s.Name}, {"active", s.IsActive}, {"values", std::move(values)},
                   {"items", itemsOf(s.Items)}, {"items_total", s.Items.size()}});
  }
  return out;
}

std::optional<json> kitchenStationsReport(const Context& ctx, db::DB& db) {
  auto stations = kitchen::StationRepo().ListKitchenStations(ctx, db);
  if (!stations) return logging::L().Warnf("cloudsync: kitchen stations report failed: {}", stations.error()), std::nullopt;
  // Sorting comes before the cut, so beyond 200 stations the last by name drop out. Equal names
  // keep the order they were read in.
  std::stable_sort(stations->begin(), stations->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  json out = json::array();
  for (const auto& s : first(*stations, 200)) out.push_back({{"id", s.ID}, {"name", s.Name}});
  return out;
}

}  // namespace

std::optional<json> remoteConfigReport(const Context& ctx, const pages::Deps& deps) {
  if (!deps.Db) return std::nullopt;
  // All four run before the check, so one pass logs each source that fails.
  auto cats = categoriesReport(ctx, *deps.Db);
  auto groups = modifierGroupsReport(ctx, *deps.Db);
  auto stations = kitchenStationsReport(ctx, *deps.Db);
  auto sets = optionSetsReport(ctx, *deps.Db);
  if (!cats || !groups || !stations || !sets) return std::nullopt;
  // nlohmann::json keeps its keys sorted: one encoding for equal content.
  return json{{"categories", std::move(*cats)},
              {"modifier_groups", std::move(*groups)},
              {"kitchen_stations", std::move(*stations)},
              {"option_sets", std::move(*sets)}};
}

void configReportGate::add(const Context& ctx, const pages::Deps& deps, nlohmann::ordered_json& record) {
  auto report = remoteConfigReport(ctx, deps);
  // The ledger is untouched here, so the next check-in reads everything again.
  if (!report) return;
  // The staff are the main till's to report, with the catalogue's structure.
  if (deps.SyncPrimaryURL(ctx).empty()) {
    // The staff go in before the dump and so count towards the size and the hash: a changed user
    // alone makes the report go out again.
    auto users = remoteUsersReport(ctx, deps);
    if (!users) return;
    (*report)["users"] = std::move(*users);
  }
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8; uncaught, one such name would throw out
    // of add().
    text = report->dump();
  } catch (const std::exception& e) {
    return logging::L().Warnf("cloudsync: config report marshal failed: {}", e.what());
  }
  // Exactly 1048576 bytes still pass. An oversized report never becomes pending, so the warning
  // returns at each check-in until it shrinks.
  if (text.size() > kConfigReportBudget) {
    return logging::L().Warnf("cloudsync: config report is {} bytes, over the {}-byte budget; not sent", text.size(),
                              kConfigReportBudget);
  }
  SHA256Sum hash = SHA256Of(text);
  {
    // Only the ledger needs the lock; the slow reads and the hashing are done by now and do not
    // hold up commit() on another thread.
    std::lock_guard lock(mu_);
    // An empty sent_ equals no hash, so the first report goes out. The comparison is strict: at 29
    // minutes an unchanged report is held back, at exactly 30 it is sent.
    if (sent_ == hash && clock::Now() - sent_at_ < kRefresh) return;
    pending_ = hash;
  }
  for (auto& [k, v] : report->items()) record[k] = v;
}

}  // namespace cv::clouddirectives
