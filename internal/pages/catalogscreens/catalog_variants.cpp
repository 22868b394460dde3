/*
 * Serves the HTTP routes behind the variants panel of the catalogue screen: two reads, and writes
 * for variants, item cost, lead time, reorder level and kitchen station routes. A write first
 * passes admitVariantRoute, which may hand the request to the main till, then checks its own
 * fields, calls a repository or the pos layer, and ends by drawing fresh HTML. panelData gathers
 * what the template needs and renderVariantsPanel turns it into the answer, so the panel shows
 * what the database holds after the write. The helpers that return bool have already answered the
 * request when they return false, and the handler must then stop at once. Nothing is kept between
 * requests here; state lives in the database and in Deps.
 */
#include "internal/pages/catalogscreens/catalog_variants.h"

#include <filesystem>

#include "internal/render/shell.h"
#include "internal/itemimages/itemimages.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/db/db.h"
#include "internal/kitchen/station_repo.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/l10n/numbers.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogscreens/photo_cutout.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/form_values.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pos/catalog_writes.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// In major units, so the limit in minor units depends on the currency; maxCostMinor does the
// scaling.
constexpr int64_t kMaxCostMajor = 1'000'000;
constexpr int kMaxLeadTimeDays = 365;
constexpr int kMaxReorderLevel = 1'000'000;

// The code in the current state wins; the active currency stands in only when that code is empty.
// Decimals, limits and error texts all go through this, so they agree on one currency.
std::string shopCurrency(const Deps& deps) {
  std::string code = deps.CurrentState().Currency;
  return code.empty() ? l10n::ActiveCurrency().Code : code;
}

int shopDecimals(const Deps& deps) { return l10n::CurrencyByCode(shopCurrency(deps)).Decimals; }

// The most a cost may be in minor units, never past the one bound on amounts.
int64_t maxCostMinor(int decimals) {
  // With two decimals scale ends at 100 and the limit is 1,000,000 * 100 = 100,000,000 minor
  // units, or kMaxAmountMinor if that is smaller. The loop also stops once scale passes that
  // bound, so an odd decimal count cannot keep multiplying.
  int64_t scale = 1;
  for (int i = 0; i < decimals && scale <= money::kMaxAmountMinor; ++i) scale *= 10;
  return std::min(kMaxCostMajor * scale, money::kMaxAmountMinor);
}

// Minor units as the grid's inputs show them: fixed point, "." as the mark.
std::string majorText(int64_t minor, int decimals) {
  // A currency without decimals has no mark at all: 500 gives "500".
  if (decimals <= 0) return std::to_string(minor);
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // The sign is written on its own because integer division loses it for small amounts: with two
  // decimals -50 / 100 is 0, yet the text must be "-0.50". The remainder is padded with zeros to
  // the number of decimals, so 1205 gives "12.05" and not "12.5".
  return fmt::format("{}{}.{:0{}}", minor < 0 ? "-" : "", std::abs(minor / scale), std::abs(minor % scale), decimals);
}

// A whole number from 0 to max written in plain digits.
std::optional<int> parseBounded(std::string_view s, int max) {
  // Nine digits at most keeps std::stoi inside the range of int, so it cannot throw here. Signs,
  // blanks and marks are refused, while leading zeros pass: "007" is 7.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int v = std::stoi(std::string(s));
  if (v > max) return std::nullopt;
  return v;
}

// The grid sends a hidden "0" and, when ticked, a "1".
bool gridActiveFlag(http::Request& r) {
  // No field at all means active, so a form without the box does not switch a variant off. A lone
  // "0" is an unticked box and gives false; "0" followed by "1" is a ticked one and gives true.
  // Any other lone value counts as active.
  const auto* all = r.form().All("isActive");
  if (!all || all->empty()) return true;
  if (all->size() == 1) return all->front() != "0";
  return std::find(all->begin(), all->end(), "1") != all->end();
}

std::string aiCutoutEngine(http::Request& r, const Deps& deps, const PluginServices& plugins) {
  return aiCutoutOffered(r, deps, plugins);
}

// Method, right, then the main till for the write-through routes.
bool admitVariantRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool forward) {
  if (r.method() != "POST") {
    http::PlainError(w, "method not allowed", 405);
    return false;
  }
  if (!canPerform(deps, r, "catalog_management")) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // When Forward returns true the handler ends here and no local write follows. This stands before
  // ParseForm, so this function has not parsed the form when the request is handed over.
  if (forward && catalogsync::Forward(w, r, deps)) return false;
  if (!r.ParseForm()) {
    LocalizedError(w, r, 400, "catalog.error.invalid_request");
    return false;
  }
  return true;
}

bool admitRead(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (canPerform(deps, r, "catalog_management")) return true;
  LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  return false;
}

// What the panel shows about kitchen stations. The default values are also the answer for a shop
// without stations.
struct routing {
  tmpl::List stations;
  std::string category_names;
  bool has_item_routes = false;
};

routing itemRoutingData(const Context& ctx, const Deps& deps, const catalog::CatalogRepo& repo,
                        const std::string& item_id) {
  routing out;
  cv::kitchen::StationRepo kitchen_repo;
  auto stations = kitchen_repo.ListKitchenStations(ctx, *deps.Db);
  // Without a station list there is nothing to tick, so the item's and the category's routes are
  // not even read.
  if (!stations || stations->empty()) return out;
  auto own = kitchen_repo.ItemStationRoutes(ctx, *deps.Db, item_id);
  std::set<std::string> routed;
  // A failed read leaves the set empty: no station is shown as ticked and has_item_routes stays
  // false.
  if (own) routed.insert(own->begin(), own->end());
  // Filled while the stations are listed, then used to turn the category's station ids into names.
  // An id that is not in the list is left out of the text.
  std::map<std::string, std::string> names;
  for (const auto& s : *stations) {
    names[s.ID] = s.Name;
    out.stations.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)},
                                     {"Name", tmpl::Value(s.Name)},
                                     {"Checked", tmpl::Value(routed.contains(s.ID))},
                                     {"Enabled", tmpl::Value(s.Enabled)}});
  }
  // Three things must hold before the category is read: the lookup worked, the item exists, and it
  // has a category.
  if (auto item = repo.GetItem(ctx, *deps.Db, item_id); item && *item && (*item)->CategoryID) {
    if (auto cat = kitchen_repo.CategoryStationRoutes(ctx, *deps.Db, *(*item)->CategoryID)) {
      for (const auto& id : *cat) {
        if (auto it = names.find(id); it != names.end()) {
          // The separator goes in front of every name but the first, so "Bar" and "Grill" become
          // "Bar, Grill".
          out.category_names += (out.category_names.empty() ? "" : ", ") + it->second;
        }
      }
    }
  }
  out.has_item_routes = own && !own->empty();
  return out;
}

// A variant's own photo is a file only: shown when it is there.
std::string variantPhotoURL(const std::string& item_id, const std::string& variant_id) {
  // Both ids end up in a file path and in a URL, so they are checked before either is built.
  if (!itemimages::ValidID(item_id) || !itemimages::ValidID(variant_id)) return "";
  std::error_code ec;
  // The overload with an error code does not throw for a file system error; such an error counts
  // as no photo.
  if (!std::filesystem::is_regular_file(itemimages::VariantThumbFile(item_id, variant_id), ec)) return "";
  return render::imgVersion(fmt::format("/public/assets/items/{}/variants/{}/thumb.png", item_id, variant_id));
}

// Reads everything the template needs for one item. Apart from the item label, a read that fails
// does not stop the panel: its part is shown empty or as zero.
tmpl::Map panelData(http::Request& r, const Deps& deps, const PluginServices& plugins, const std::string& item_id) {
  const Context& ctx = r.context();
  catalog::CatalogRepo repo;
  // The answer when the item is missing or its label cannot be read. Its empty ItemID is the sign
  // renderVariantsPanel uses to tell that no item was found.
  tmpl::Map minimal{{"ItemID", tmpl::Value(std::string())}, {"ItemName", tmpl::Value(std::string())}};
  if (item_id.empty()) return minimal;
  auto label = repo.GetItemLabel(ctx, *deps.Db, item_id);
  if (!label || !*label) return minimal;

  const int decimals = shopDecimals(deps);
  tmpl::List variants;
  // True if either a variant or the item itself carries a barcode, so it is updated in both loops.
  bool any_barcode = false;
  if (auto vs = repo.VariantsForItem(ctx, *deps.Db, item_id)) {
    for (const auto& v : *vs) {
      any_barcode = any_barcode || !v.Barcodes.empty();
      tmpl::List codes;
      for (const auto& c : v.Barcodes) codes.push_back(tmpl::Value(c));
      // A cost of zero becomes an empty CostMajor, so the input is blank and not "0.00"; with two
      // decimals 250 becomes "2.50". The price is written out even when it is zero.
      variants.push_back(tmpl::Map{{"ID", tmpl::Value(v.ID)},
                                   {"Name", tmpl::Value(v.Name)},
                                   {"SKU", tmpl::Value(std::string(TrimSpace(v.SKU)))},
                                   {"PriceMinor", tmpl::Value(v.PriceMinor)},
                                   {"PriceMajor", tmpl::Value(majorText(v.PriceMinor, decimals))},
                                   {"CostMinor", tmpl::Value(v.CostMinor)},
                                   {"CostMajor", tmpl::Value(v.CostMinor > 0 ? majorText(v.CostMinor, decimals) : "")},
                                   {"IsActive", tmpl::Value(v.IsActive)},
                                   {"Barcodes", tmpl::Value(std::move(codes))},
                                   {"PhotoURL", tmpl::Value(variantPhotoURL(item_id, v.ID))},
                                   {"UpdatedAt", tmpl::Value(v.UpdatedAt)}});
    }
  }
  tmpl::List barcodes;
  if (auto bs = repo.BarcodesForItem(ctx, *deps.Db, item_id)) {
    any_barcode = any_barcode || !bs->empty();
    for (const auto& b : *bs) {
      barcodes.push_back(tmpl::Map{{"Barcode", tmpl::Value(b.Barcode)}, {"IsPrimary", tmpl::Value(b.IsPrimary)}});
    }
  }
  int64_t cost = repo.ItemCostPrice(ctx, *deps.Db, item_id).value_or(0);
  int lead = repo.ItemLeadTimeDays(ctx, *deps.Db, item_id).value_or(0);
  int reorder = repo.ItemReorderLevel(ctx, *deps.Db, item_id).value_or(0);
  routing route = itemRoutingData(ctx, deps, repo, item_id);

  catalog::OptionSetRepo sets;
  tmpl::List option_sets;
  if (auto all = sets.ListOptionSets(ctx, *deps.Db)) {
    for (const auto& s : *all) {
      // Inactive sets are not offered. The applied ids below are not filtered this way, so they
      // may name a set that is absent from this list.
      if (!s.IsActive) continue;
      tmpl::List values;
      for (const auto& v : s.Values) values.push_back(tmpl::Map{{"ID", tmpl::Value(v.ID)}, {"Value", tmpl::Value(v.Value)}});
      option_sets.push_back(
          tmpl::Map{{"ID", tmpl::Value(s.ID)}, {"Name", tmpl::Value(s.Name)}, {"Values", tmpl::Value(std::move(values))}});
    }
  }
  // A map used as a set: the id is the key and the value is just true, which lets a set be looked
  // up by its id.
  tmpl::Map applied;
  if (auto mine = sets.ItemOptionSets(ctx, *deps.Db, item_id)) {
    for (const auto& s : *mine) applied.emplace(s.ID, tmpl::Value(true));
  }
  // Three outcomes: a stamp is found and used, there is none and the text stays empty, or the read
  // failed, which also leaves it empty but is logged.
  std::string stamp;
  if (auto st = repo.CatalogUpdatedAt(ctx, *deps.Db, "item", item_id); st && *st) {
    stamp = **st;
  } else if (!st) {
    logging::L().Warnf("[catalog] item updated_at for the variants panel: {}", st.error());
  }
  std::string primary = deps.SyncPrimaryURL(ctx);
  // The order matters: a till with no primary address is never reported as unreachable, and Links
  // is tested for null before it is used.
  bool unreachable = !primary.empty() && deps.Links && deps.Links->MainTillUnreachable(ctx);
  return tmpl::Map{
      {"ItemID", tmpl::Value(item_id)},
      {"ItemName", tmpl::Value((*label)->Name)},
      {"ItemUpdatedAt", tmpl::Value(stamp)},
      {"ItemImageURL", tmpl::Value(repo.ItemThumbnailFor(ctx, *deps.Db, item_id).value_or(""))},
      {"Variants", tmpl::Value(std::move(variants))},
      {"ItemBarcodes", tmpl::Value(std::move(barcodes))},
      {"AnyBarcodes", tmpl::Value(any_barcode)},
      {"CostMajor", tmpl::Value(cost > 0 ? majorText(cost, decimals) : std::string())},
      {"LeadTimeDays", tmpl::Value(static_cast<int64_t>(lead))},
      {"ReorderLevel", tmpl::Value(static_cast<int64_t>(reorder))},
      {"Stations", tmpl::Value(std::move(route.stations))},
      {"CategoryStationNames", tmpl::Value(route.category_names)},
      {"HasItemRoutes", tmpl::Value(route.has_item_routes)},
      {"OptionSets", tmpl::Value(std::move(option_sets))},
      {"AppliedSetIDs", tmpl::Value(std::move(applied))},
      {"AICutout", tmpl::Value(aiCutoutEngine(r, deps, plugins))},
      {"SyncUnreachable", tmpl::Value(unreachable)},
      {"PriceDecimals", tmpl::Value(static_cast<int64_t>(decimals))},
  };
}

// A missing item_id is no error; it draws the panel from the minimal data.
void panel(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitRead(w, r, deps)) return;
  renderVariantsPanel(w, r, deps, plugins, std::string(TrimSpace(r.query().Get("item_id"))), false);
}

// Answers with the id and name of the item's active variants as JSON. Unlike the panel, a failed
// read here is answered with 500 and not with an empty list.
void variantOptions(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitRead(w, r, deps)) return;
  std::string id(TrimSpace(r.query().Get("item_id")));
  // Made an array from the start, so an empty id or an item without active variants gives [] and
  // not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  if (!id.empty()) {
    auto all = catalog::CatalogRepo().VariantsForItem(r.context(), *deps.Db, id);
    if (!all) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", all.error());
    for (const auto& v : *all) {
      if (v.IsActive) data.push_back({{"id", v.ID}, {"name", v.Name}});
    }
  }
  w.header().Set("Content-Type", "application/json");
  w.Write(nlohmann::ordered_json{{"data", data}, {"error", nullptr}}.dump() + "\n")
      .Ignore("the client hung up; there is no one left to answer");
}

// Creates or updates one variant. Each field is checked before the first write, so a refused form
// changes nothing.
void saveVariant(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitVariantRoute(w, r, deps, true)) return;
  catalogtypes::VariantInput v;
  v.ItemID = formValue(r, "itemId");
  if (v.ItemID.empty()) return http::PlainError(w, "itemId required", 400);
  std::string price = formValue(r, "price");
  // The price arrives in minor units already, so no currency decimals are applied. itemCost
  // differs: it reads major units as a person types them.
  auto minor = money::ParseAmountMinor("price", price);
  if (!minor) {
    logging::L().Infof("[catalog] {}", price.empty() ? std::string("variant price required")
                                                     : fmt::format("variant price {}: not a whole amount", Quote(price)));
    return LocalizedError(w, r, 400, "catalog.error.invalid_request");
  }
  v.Price = *minor;
  v.IsActive = gridActiveFlag(r);
  v.ID = formValue(r, "id");
  v.SKU = formValue(r, "sku");
  v.Name = formValue(r, "name");
  // An empty cost is skipped without an error and leaves CostPrice as VariantInput sets it up;
  // text that does not parse refuses the whole save.
  if (std::string cost = formValue(r, "costPrice"); !cost.empty()) {
    auto c = money::ParseAmountMinor("costPrice", cost);
    if (!c) {
      logging::L().Infof("[catalog] variant costPrice {}: not a whole amount", Quote(cost));
      return LocalizedError(w, r, 400, "catalog.error.invalid_request");
    }
    v.CostPrice = *c;
  }
  Status st = Ok();
  // The id decides: with one the variant is updated, without one it is created. The new id is not
  // needed, so only a failure is carried over into st and both paths share the error answer below.
  if (!v.ID.empty()) {
    st = pos::UpdateVariant(r.context(), *deps.Db, v);
  } else if (auto id = pos::CreateVariant(r.context(), *deps.Db, v); !id) {
    st = Fail(id.error());
  }
  if (!st) return skuAwareError(w, r, 400, st.error());
  // A save made from the panel sends panelItem and gets the whole panel back with the item's row
  // and a VariantSaved mark. Without it only the row is sent.
  if (std::string panel_item = formValue(r, "panelItem"); !panel_item.empty()) {
    return renderVariantsPanel(w, r, deps, plugins, panel_item, true, tmpl::Map{{"VariantSaved", tmpl::Value(true)}});
  }
  writeRowOOB(w, r, deps, v.ItemID, false);
}

void deactivateVariant(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitVariantRoute(w, r, deps, true)) return;
  std::string id = formValue(r, "id");
  if (id.empty()) return http::PlainError(w, "id required", 400);
  const Context& ctx = r.context();
  catalog::CatalogRepo repo;
  // An id that names no variant is refused, never answered as done.
  auto owner = repo.ItemIDForVariant(ctx, *deps.Db, id);
  if (owner && !*owner) {
    logging::L().Infof("[catalog] deactivate variant {}: not found", id);
    return LocalizedError(w, r, 400, "catalog.error.invalid_request");
  }
  if (auto st = repo.DeactivateVariant(ctx, *deps.Db, id); !st) {
    return LogAndLocalizedError(w, r, 400, "catalog.error.invalid_request", "catalog", st.error());
  }
  if (std::string panel_item = formValue(r, "panelItem"); !panel_item.empty()) {
    return renderVariantsPanel(w, r, deps, plugins, panel_item, true);
  }
  if (!owner) {
    logging::L().Warnf("[catalog] resolve item for variant {}: {}", id, owner.error());
    return;
  }
  writeRowOOB(w, r, deps, **owner, false);
}

// The item named by "panelItem" must exist: a write to an unknown item is refused.
bool panelItemFor(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string& out) {
  // The id is left in out even on refusal, so callers may use it only after a true result. The
  // refusals are 400 for an empty field, 500 for a failed lookup and 404 for an unknown item.
  out = formValue(r, "panelItem");
  if (out.empty()) {
    http::PlainError(w, "item required", 400);
    return false;
  }
  auto exists = catalog::CatalogRepo().ItemExists(r.context(), *deps.Db, out);
  if (!exists) {
    LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", exists.error());
    return false;
  }
  if (!*exists) {
    LocalizedError(w, r, 404, "catalog.error.item_not_found");
    return false;
  }
  return true;
}

// The shared ending of the cost, lead time and reorder level writes.
void answerItemWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                     const std::string& item, const Status& st) {
  if (!st) {
    // panelItemFor has already seen the item, but it can be removed between that check and the
    // write, so the write's own "not found" is answered with 404 as well.
    if (Is(st.error(), catalog::ErrItemNotFound)) return LocalizedError(w, r, 404, "catalog.error.item_not_found");
    return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", st.error());
  }
  renderVariantsPanel(w, r, deps, plugins, item, false);
}

void itemCost(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitVariantRoute(w, r, deps, true)) return;
  std::string item;
  if (!panelItemFor(w, r, deps, item)) return;
  std::string text = formValue(r, "cost");
  // An empty field is a valid input that stores 0, and panelData shows 0 as an empty field again.
  int64_t minor = 0;
  if (!text.empty()) {
    const int decimals = shopDecimals(deps);
    // Digits are brought to ASCII before parsing, so the parser does not meet the digits of
    // another script. With two decimals "12.50" becomes 1250; the range runs from 0 to
    // maxCostMinor.
    auto v = money::ParseAmountMajor("cost", l10n::ASCIIDigits(text), decimals, 0, maxCostMinor(decimals));
    if (!v) {
      // Money's refusal, its range in the shop's money and words.
      const auto* range = As<money::AmountOutOfRange>(v.error());
      const std::string locale = l10n::RequestLocale(r);
      const std::string code = shopCurrency(deps);
      return http::PlainError(
          w,
          l10n::TM(locale, "catalog.variants.error.cost_range",
                   {{"min", l10n::FormatMoneyInDisplay(range ? range->Min : 0, code, locale)},
                    {"max", l10n::FormatMoneyInDisplay(range ? range->Max : maxCostMinor(decimals), code, locale)}}),
          400);
    }
    minor = *v;
  }
  auto set = catalog::CatalogRepo().SetItemCostPrice(r.context(), *deps.Db, item, minor);
  // A currency of three decimals reaches the catalogue's own limit first.
  if (!set && Is(set.error(), catalog::ErrPriceOutOfRange)) return http::PlainError(w, "invalid cost", 400);
  answerItemWrite(w, r, deps, plugins, item, set);
}

void itemLeadTime(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitVariantRoute(w, r, deps, true)) return;
  std::string item;
  if (!panelItemFor(w, r, deps, item)) return;
  std::string text = formValue(r, "leadTimeDays");
  // Empty text means 0, while nullopt is kept for bad input, so the two cannot be confused: ""
  // stores 0, "365" is accepted, "366" and "-1" are refused.
  auto days = text.empty() ? std::optional<int>(0) : parseBounded(text, kMaxLeadTimeDays);
  if (!days) return http::PlainError(w, "invalid lead time", 400);
  answerItemWrite(w, r, deps, plugins, item,
                  catalog::CatalogRepo().SetItemLeadTimeDays(r.context(), *deps.Db, item, *days));
}

void itemReorderLevel(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitVariantRoute(w, r, deps, true)) return;
  std::string item;
  if (!panelItemFor(w, r, deps, item)) return;
  std::string text = formValue(r, "reorderLevel");
  // Follows the lead time rule: empty stores 0, "1000000" is the highest value taken, and
  // "1000001" is refused.
  auto level = text.empty() ? std::optional<int>(0) : parseBounded(text, kMaxReorderLevel);
  if (!level) return http::PlainError(w, "invalid reorder level", 400);
  answerItemWrite(w, r, deps, plugins, item,
                  catalog::CatalogRepo().SetItemReorderLevel(r.context(), *deps.Db, item, *level));
}

void itemStationRoutes(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  // Station routes are not forwarded. A till that has a primary address refuses the write with 409
  // on the next line, so it happens only where no such address is set.
  if (!admitVariantRoute(w, r, deps, false)) return;
  if (!deps.SyncPrimaryURL(r.context()).empty()) return LocalizedError(w, r, 409, "catalog.error.replica_use_primary");
  std::string item = formValue(r, "itemId");
  if (item.empty()) return http::PlainError(w, "itemId required", 400);
  cv::kitchen::StationRepo kitchen_repo;
  auto stations = kitchen_repo.ListKitchenStations(r.context(), *deps.Db);
  if (!stations) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", stations.error());
  // Collects the ticked stations. No station_id in the form leaves this empty, and the empty list
  // is still passed on to the repository.
  std::vector<std::string> ids;
  if (const auto* all = r.form().All("station_id")) {
    for (const auto& raw : *all) {
      std::string id(TrimSpace(raw));
      if (id.empty()) continue;
      // One id that is not a listed station refuses the whole request. The write comes after the
      // loop, so no part of the selection is stored in that case.
      bool known = std::any_of(stations->begin(), stations->end(), [&](const auto& s) { return s.ID == id; });
      if (!known) return http::PlainError(w, "catalog.error.invalid_request", 400);
      ids.push_back(std::move(id));
    }
  }
  if (auto st = kitchen_repo.SetItemStationRoutes(r.context(), *deps.Db, item, ids); !st) {
    // The item (or a station) went away meanwhile: its routes are as they were.
    if (Is(st.error(), cv::kitchen::ErrRouteTargetNotFound)) {
      return http::PlainError(w, "catalog.error.invalid_request", 400);
    }
    return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", st.error());
  }
  // Two fields are in play: the routes are written for itemId, while the panel is drawn for
  // panelItem.
  renderVariantsPanel(w, r, deps, plugins, formValue(r, "panelItem"), false);
}

}  // namespace

// Draws the panel and, if with_row is set, adds the item's table row to the same response. Entries
// in extra are laid over the panel data and win over an entry of the same name.
void renderVariantsPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                         const std::string& item_id, bool with_row, const tmpl::Map& extra) {
  tmpl::Map data = panelData(r, deps, plugins, item_id);
  for (const auto& [k, v] : extra) data.insert_or_assign(k, v);
  // Must be worked out before data is moved into the template value below. Both shapes that
  // panelData returns carry ItemID, so at() finds it.
  const bool found = !item_id.empty() && !data.at("ItemID").string_value().empty();
  static const std::string kFiles[] = {"ui/partials/catalog_variants.html", "ui/partials/photo_cutout.html"};
  // The whole panel is rendered to text before any header is sent, so a template error can still
  // be answered with 500.
  auto body = renderPartialsText(w, r, kFiles, "catalog_variants", tmpl::Value(std::move(data)));
  if (!body) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", body.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*body).Ignore("the client hung up; there is no one left to answer");
  // Comes after the panel's own bytes, as a further piece of the same body. It is skipped for an
  // unknown item, which has no row to draw.
  if (with_row && found) writeRowOOB(w, r, deps, item_id, false);
}

// bind serves handlers that need only Deps, bindP those that also take the plugin services.
void registerCatalogVariants(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  auto bindP = [&deps, &plugins](auto h) { return bindDeps(deps, plugins, h); };
  // Being signed in is just the outer gate for these routes. The catalog_management right is
  // checked inside each handler, through admitRead or admitVariantRoute, so a new handler must
  // make that call itself.
  router.Handle("GET /api/catalog/item-variants", bindP(panel), auth::kSignedInRoute);
  router.Handle("GET /api/catalog/variant-options", bind(variantOptions), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/variant", bindP(saveVariant), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/variant/deactivate", bindP(deactivateVariant), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item-cost", bindP(itemCost), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item-lead-time", bindP(itemLeadTime), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item-reorder-level", bindP(itemReorderLevel), auth::kSignedInRoute);
  // This pattern names no method, unlike the others, so the POST check in admitVariantRoute is
  // what turns other methods away with 405.
  router.Handle("/api/catalog/item-station-routes", bindP(itemStationRoutes), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
