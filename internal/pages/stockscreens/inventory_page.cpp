#include "internal/pages/stockscreens/inventory_page.h"

#include "internal/db/storage_error.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/items_page.h"
#include "internal/pages/list_page.h"
#include "internal/pages/page_response.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/stockscreens/stock_quantity.h"
#include "internal/pages/stockscreens/stock_take.h"
#include "internal/pos/till_register.h"
#include "internal/sales/quantities.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_repo.h"
#include "internal/tilegrid/buttons.h"
#include "internal/pages/till_role.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::stockscreens {

namespace {

constexpr std::string_view kInventoryPermission = "stock_management";
constexpr std::string_view kForbiddenKey = "common.error.manager_or_admin_required";
const std::string kInventoryPage = "/inventory";
const std::string kInventoryPageFile = "ui/pages/inventory.html";
const std::string kTableFile = "ui/partials/stock_table.html";
constexpr auto kForecastWindow = std::chrono::hours(28 * 24);
// A receipt is a handful of short fields.
constexpr int64_t kReceiptBodyLimit = 64 * 1024;
// Cover ordered beyond the lead time.
constexpr int64_t kOrderCoverDays = 7;

stockRow forecast(stock::LowStockItem level, double rate) {
  stockRow row;
  row.Low = level.ReorderLevel > 0 && level.CurrentQty < static_cast<double>(level.ReorderLevel);
  if (rate > 0) {
    row.DaysLeft = level.CurrentQty <= 0 ? 0 : level.DaysLeftAt(rate);
    row.RunsOut = level.IsRunningOut(rate);
  }
  if (row.RunsOut) {
    const double need = std::ceil(rate * static_cast<double>(level.EffectiveWarnDays() + kOrderCoverDays) -
                                  level.CurrentQty);
    // 2^63 is the first double past the largest int64_t.
    if (need >= 9223372036854775808.0) {
      row.OrderQty = std::numeric_limits<int64_t>::max();
    } else if (need > 0) {
      row.OrderQty = static_cast<int64_t>(need);
    }
  }
  row.Level = std::move(level);
  return row;
}

std::string displayName(const stock::LowStockItem& l) {
  return l.VariantID.empty() ? l.Name : l.Name + " — " + l.VariantName;
}

tmpl::Value rowsValue(const stockDisplay& d) {
  tmpl::List out;
  for (const auto& row : d.Rows) {
    const auto& l = row.Level;
    out.push_back(tmpl::Map{{"ItemID", tmpl::Value(l.ItemID)},
                            {"VariantID", tmpl::Value(l.VariantID)},
                            {"Name", tmpl::Value(displayName(l))},
                            {"SKU", tmpl::Value(l.SKU)},
                            {"LocationID", tmpl::Value(l.LocationID)},
                            {"LocationName", tmpl::Value(l.LocationName)},
                            {"CategoryID", tmpl::Value(l.CategoryID)},
                            {"CurrentQty", tmpl::Value(l.CurrentQty)},
                            {"ReorderLevel", tmpl::Value(l.ReorderLevel)},
                            {"Low", tmpl::Value(row.Low)},
                            {"DaysLeft", tmpl::Value(row.DaysLeft)},
                            {"RunsOut", tmpl::Value(row.RunsOut)},
                            {"OrderQty", tmpl::Value(row.OrderQty)}});
  }
  return out;
}

bool admitAPI(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (canPerform(deps, r, kInventoryPermission)) return true;
  LocalizedError(w, r, 403, kForbiddenKey);
  return false;
}

// The active stock locations by name, id and name. The table fragment carries
// them too, so the dialog's and the stock-take's pickers follow a location
// renamed, added or retired while the page stays open.
tmpl::Value activeLocationsValue(const Context& ctx, const Deps& deps) {
  tmpl::List locations;
  if (auto all = stock::LocationsRepo().ListActiveStockLocations(ctx, *deps.Db)) {
    for (const auto& l : *all) {
      locations.push_back(tmpl::Map{{"ID", tmpl::Value(l.ID)}, {"Name", tmpl::Value(l.Name)}});
    }
  }
  return tmpl::Value(std::move(locations));
}

// How many items the receive dialog's picker offers for what is typed.
constexpr int64_t kPickerItems = 20;

// "GET /api/inventory/items?q=": the tracked items the receive dialog's
// picker offers for the typed text, by name: {"data": {"items": [{"id",
// "name", "sku"}]}, "error": null}. The picker asks as the manager types,
// so the page carries none of the catalogue.
void itemPicker(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitAPI(deps, w, r)) return;
  auto ask = ReadListAsk(w, r);
  if (!ask) return;
  auto page = stock::StockRepo().ListTrackedItemsPage(r.context(), *deps.Db,
                                                     {.Search = ask->Search, .Limit = kPickerItems});
  if (!page) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "inventory picker", page.error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : page->Items) items.push_back({{"id", it.ID}, {"name", it.Name}, {"sku", it.SKU}});
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, nlohmann::json{{"data", {{"items", std::move(items)}}}, {"error", nullptr}});
}

// The table's data: the page's rows, the heading's count, and the filter
// they answer (the page's script tells by it whether the table it holds is
// whole or the till's own answer).
tmpl::Map tableData(const stockDisplay& d, const stockAsk& ask) {
  return tmpl::Map{{"StockLevels", rowsValue(d)},
                   {"RunningOut", tmpl::Value(d.RunningOut)},
                   {"HasMore", tmpl::Value(d.HasMore)},
                   {"NextOffset", tmpl::Value(d.NextOffset)},
                   {"Query", tmpl::Value(ask.search)},
                   {"Category", tmpl::Value(ask.category)},
                   {"Searched", tmpl::Value(!ask.search.empty() || !ask.category.empty())}};
}

void inventoryPage(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kInventoryPermission)) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto categories = catalog::CatalogRepo().ListActiveCategories(ctx, *deps.Db);
  if (!categories) return render::RenderError(w, r, 500, "catalog.error.server", categories.error());
  // A category under a retired parent stands as a top-level one.
  std::set<std::string> active_ids;
  for (const auto& c : *categories) active_ids.insert(c.ID);
  tmpl::List options;
  nlohmann::json nodes = nlohmann::json::array();
  for (auto c : *categories) {
    if (!active_ids.contains(c.ParentID)) c.ParentID.clear();
    nodes.push_back({{"id", c.ID}, {"name", c.Name}, {"parentId", c.ParentID}});
    options.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)}, {"Name", tmpl::Value(c.Name)},
                                {"ParentID", tmpl::Value(c.ParentID)}});
  }
  tmpl::Value locations = activeLocationsValue(ctx, deps);
  std::string default_location;
  if (auto loc = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps))) {
    default_location = std::move(*loc);
  }
  const std::string primary = deps.SyncPrimaryURL(ctx);
  const bool unreachable = !primary.empty() && deps.Links && deps.Links->MainTillUnreachable(ctx);
  std::string primary_link;
  if (primary.starts_with("https://") || primary.starts_with("http://")) {
    std::string_view base = primary;
    while (base.ends_with('/')) base.remove_suffix(1);
    primary_link = std::string(base) + kInventoryPage;
  }
  const stockAsk ask;
  stockDisplay display = stockLevelsForDisplay(r, deps, ask);
  const bool fragment = render::IsFragmentSwap(w, r);
  tmpl::Map data = tableData(display, ask);
  data.merge(tmpl::Map{{"title", tmpl::Value(l10n::T(locale, "page.title.inventory").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"Locations", tmpl::Value(std::move(locations))},
                 {"StockTakeDefaultLocation", tmpl::Value(default_location)},
                 {"IsReplica", tmpl::Value(!primary.empty())},
                 {"SyncPrimary", tmpl::Value(primary)},
                 {"SyncPrimaryLink", tmpl::Value(primary_link)},
                 {"SyncUnreachable", tmpl::Value(unreachable)},
                 {"CategoryFilterOptions", tmpl::Value(std::move(options))},
                 {"CategoryNodesJSON", tmpl::Value(tmpl::JS{scriptSafeJSON(nodes.dump(
                                           -1, ' ', false, nlohmann::json::error_handler_t::replace))})},
                 {"InItemsShell", tmpl::Value(fragment)},
                 {"PriceDecimals", tmpl::Value(static_cast<int64_t>(l10n::ActiveCurrency().Decimals))}});
  w.header().Set("Cache-Control", "no-store");
  auto shared = render::sharedTemplates();
  std::vector<std::string> files{shared.front(), kInventoryPageFile};
  files.insert(files.end(), shared.begin() + 1, shared.end());
  files.push_back(kTableFile);
  auto render = render::RenderWith(files, render::withTranslateMode(render::FuncsFor(locale), &r));
  render(fragment ? "content" : "base", tmpl::Value(std::move(data)))(w, r);
  if (fragment) itemsnav::WriteRailOOB(w, r, kInventoryPage, itemsnav::Sections(router, deps, locale));
}

// "/ui/inventory/stock-table": the table for its search and category (the
// page's filter, or its refresh after a stock change), or with "offset" the
// rows of the page after those it holds and the control for the next.
void stockTable(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kInventoryPermission)) return;
  auto list = ReadListAsk(w, r);
  if (!list) return;
  const stockAsk ask{.search = list->Search,
                     .category = std::string(TrimSpace(r.query().Get("category"))),
                     .offset = list->Offset,
                     .count_running_out = !list->Later};
  stockDisplay display = stockLevelsForDisplay(r, deps, ask);
  tmpl::Map data = tableData(display, ask);
  if (!list->Later) data.emplace("Locations", activeLocationsValue(r.context(), deps));
  auto html = renderPartialText(w, r, kTableFile, list->Later ? "stock_rows" : "stock_table",
                                tmpl::Value(std::move(data)));
  if (!html) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "inventory", html.error());
  w.header().Set("Cache-Control", "no-store");
  writeHTML(w, 200, *html);
}

// --- Stock receipts --------------------------------------------------------

struct receiptIn {
  std::string item_id, variant_id, location_id, type, reason;
  double quantity = 0;
  bool quantity_plain = true;  // false: a number, but not a plain decimal
  int64_t cost_price = 0;
  std::optional<Error> cost_refused;  // a cost that cannot be read or lies beyond the bound
};

std::optional<receiptIn> decodeReceiptJSON(std::string_view body) {
  auto doc = parseStockJSON(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  receiptIn in;
  if (!jsonTextField(*doc, "item_id", in.item_id) || !jsonTextField(*doc, "variant_id", in.variant_id) ||
      !jsonTextField(*doc, "location_id", in.location_id) || !jsonTextField(*doc, "type", in.type) ||
      !jsonTextField(*doc, "reason", in.reason)) {
    return std::nullopt;
  }
  if (auto q = doc->find("quantity"); q != doc->end() && !q->is_null()) {
    if (!q->is_number()) return std::nullopt;
    in.quantity = q->get<double>();
    in.quantity_plain = std::isfinite(in.quantity);
  }
  if (auto c = doc->find("cost_price"); c != doc->end() && !c->is_null()) {
    auto cost = money::AmountFromJSON("cost_price", *c);
    if (cost) {
      in.cost_price = *cost;
    } else {
      in.cost_refused = cost.error();
    }
  }
  return in;
}

// The item or variant a receipt moves, as the dialog names it, and whether
// it is sold by weight. One that cannot be read is named by its id and
// counted by the unit; the ledger then refuses what it does not know.
struct movedItem {
  std::string name;
  bool weighed = false;
};

movedItem movedItemOf(const Context& ctx, const Deps& deps, const receiptIn& in) {
  movedItem out;
  if (!in.variant_id.empty()) {
    if (auto v = catalog::CatalogRepo().GetVariantLabel(ctx, *deps.Db, in.variant_id); v && *v) {
      out = {(*v)->Name, (*v)->IsWeighed};
    }
  } else if (auto l = catalog::CatalogRepo().GetItemLabel(ctx, *deps.Db, in.item_id); l && *l) {
    out = {(*l)->Name, (*l)->IsWeighed};
  }
  if (out.name.empty()) out.name = !in.variant_id.empty() ? in.variant_id : in.item_id;
  return out;
}

// A quantity the ledger does not take from the stock screens: a program
// reads the rule, the person at the dialog why in the screen's words.
void refuseMovedQty(http::ResponseWriter& w, http::Request& r, stock::MovedQtyRefusal why, const movedItem& item,
                    double typed) {
  using R = stock::MovedQtyRefusal;
  if (why == R::kZero) return respondError(w, r, 400, "quantity must be non-zero");
  // Counted and weighed to the thousandth: 0.0005 is no quantity.
  if (why == R::kTooFine) return respondError(w, r, 400, "quantity has more than 3 decimals");
  const std::string locale = l10n::RequestLocale(r);
  if (why == R::kWholeUnits) {
    if (acceptsJSON(r)) return respondError(w, r, 400, "quantity must be a whole number for an item not sold by weight");
    return respondError(w, r, 400,
                        l10n::TM(locale, "inventory.receipt.whole_units",
                                 {{"item", msgfmt::Value(item.name)}, {"qty", msgfmt::Value(l10n::FormatQty(locale, typed))}}));
  }
  if (acceptsJSON(r)) {
    return respondError(w, r, 400, fmt::format("quantity must be from -{0:.0f} to {0:.0f}", stock::kMaxMovedQty));
  }
  respondError(w, r, 400,
               l10n::TM(locale, "inventory.receipt.too_large",
                        {{"max", msgfmt::Value(l10n::FormatQty(locale, stock::kMaxMovedQty))}}));
}

// What the dialog says once a movement is recorded: the item, what moved and
// the level it left at the location. A level that cannot be read is left to
// the plain words, since the movement itself is already stored.
std::string movementDoneText(const Context& ctx, const Deps& deps, std::string_view locale, const receiptIn& in,
                             const std::string& item) {
  std::string location = in.location_id;
  if (auto all = stock::LocationsRepo().ListStockLocations(ctx, *deps.Db)) {
    for (const auto& l : *all) {
      if (l.ID == in.location_id) location = l.Name;
    }
  }
  auto level = stock::StockRepo().CurrentQty(
      ctx, *deps.Db, stock::StockKey{.LocationID = in.location_id, .ItemID = in.item_id, .VariantID = in.variant_id});
  if (!level) logging::L().Warnf("[inventory] receipt: read the new level: {}", level.error());
  const double now = level && *level ? **level : 0;
  return l10n::TM(locale, in.type == "receive" ? "inventory.receipt.done_receive" : "inventory.receipt.done_adjust",
                  {{"item", msgfmt::Value(item)},
                   {"qty", msgfmt::Value(l10n::FormatQty(locale, in.quantity))},
                   {"level", msgfmt::Value(l10n::FormatQty(locale, now))},
                   {"location", msgfmt::Value(location)}});
}


void receipt(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  if (!admitAPI(deps, w, r)) return;
  const bool json_body = r.header().Get("Content-Type").find("application/json") != std::string_view::npos;
  // The next stock bundle from the main till would silently undo a receipt here.
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    constexpr std::string_view kReplicaKey = "inventory.receipt.error.replica_use_main";
    if (json_body || acceptsJSON(r)) return stockTakeError(w, r, 409, "replica_use_main", kReplicaKey);
    return writeHTML(w, 409, errorHTML(l10n::T(l10n::RequestLocale(r), kReplicaKey).str()));
  }
  receiptIn in;
  if (json_body) {
    r.LimitBody(kReceiptBodyLimit);
    auto body = http::ReadAll(r.body(), kReceiptBodyLimit);
    std::optional<receiptIn> decoded;
    if (body) decoded = decodeReceiptJSON(*body);
    if (!decoded) return writeJSON(w, 400, nlohmann::json{{"data", nullptr}, {"error", "invalid JSON"}});
    in = std::move(*decoded);
  } else {
    if (!r.ParseForm()) return writeHTML(w, 400, "<div class='error'>Invalid form data</div>");
    const auto& form = r.post_form();
    in.type = form.Get("type");
    in.item_id = form.Get("item_id");
    in.variant_id = form.Get("variant_id");
    in.location_id = form.Get("location_id");
    in.reason = form.Get("reason");
    const std::string qty(form.Get("quantity"));
    in.quantity = parsePlainDecimal(qty).value_or(0);
    in.quantity_plain = !numericButNotPlain(qty);
    if (std::string_view cost = TrimSpace(form.Get("cost_price")); !cost.empty()) {
      auto parsed = money::ParseAmountMinor("cost_price", cost);
      if (parsed) {
        in.cost_price = *parsed;
      } else {
        in.cost_refused = parsed.error();
      }
    }
  }
  const std::string actor = getSessionUserID(r);
  if (actor.empty()) return respondError(w, r, 401, "authentication required");
  if (in.type != "receive" && in.type != "adjust") return respondError(w, r, 400, "type must be 'receive' or 'adjust'");
  if (in.location_id.empty()) return respondError(w, r, 400, "location_id required");
  if (in.item_id.empty() && in.variant_id.empty()) return respondError(w, r, 400, "item_id or variant_id required");
  if (!in.quantity_plain) return respondError(w, r, 400, "quantity must be a plain decimal number");
  // What moves is what a shop moves at once: whole units of an item sold by
  // the unit, weights to the gram, within the bound either way.
  const movedItem item = movedItemOf(r.context(), deps, in);
  auto moved = stock::MovedQty(in.quantity, item.weighed);
  if (!moved) return refuseMovedQty(w, r, moved.error(), item, in.quantity);
  in.quantity = *moved;
  // A minus typed under "Goods received" takes stock away: the ledger and
  // the dialog call it the correction it is, never a receipt of less than
  // nothing.
  if (in.type == "receive" && in.quantity < 0) in.type = "adjust";
  // A cost that cannot be read is refused, never stored as no cost.
  if (in.cost_refused) return respondError(w, r, 400, in.cost_refused->message());
  // The ledger's own refusal, given before it is asked: its other failures
  // are internal and stay in the log.
  if (!in.item_id.empty() && !in.variant_id.empty()) {
    return respondError(w, r, 500, "cannot specify both itemID and variantID");
  }
  stock::StockMovementInput m{.ItemID = in.item_id,
                              .VariantID = in.variant_id,
                              .LocationID = in.location_id,
                              .Type = in.type,
                              .Quantity = in.quantity,
                              .CostPrice = in.cost_price,
                              .Reason = in.reason,
                              .ActorID = actor};
  auto id = stock::StockRepo().RecordStockMovement(r.context(), *deps.Db, m);
  if (!id) {
    logging::L().Errorf("[inventory] receipt: {}", id.error());
    if (db::IsNoSpace(id.error())) return respondError(w, r, 507, localizedText(r, kStorageErrorKey));
    return respondError(w, r, 500, "failed to record stock movement");
  }
  // The plug-ins hear of it even when the client has gone.
  checkout::publishStockAdjusted(Context::Background(), sale,
                       {.ItemID = in.item_id,
                        .VariantID = in.variant_id,
                        .DeltaQty = in.quantity,
                        .Reason = in.type == "receive" ? "received" : "adjustment",
                        .Location = in.location_id,
                        .AdjustedAt = clock::Now()});
  static const std::vector<std::string> kChanged{"stock"};
  deps.NudgeLink(kChanged);
  // JSON callers read the movement's id; the dialog says what moved.
  respondSuccess(w, r, *id, true,
                 acceptsJSON(r) ? std::string() : movementDoneText(r.context(), deps, l10n::RequestLocale(r), in, item.name));
}

// --- Low stock -------------------------------------------------------------

// The low-stock card shows this many rows, then a control for the next.
constexpr int64_t kLowStockPage = 50;

void lowStock(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitAPI(deps, w, r)) return;
  const bool json = acceptsJSON(r);
  const bool allow_negative = deps.CurrentState().AllowNegativeInventory;
  const std::string location_id(r.query().Get("location_id"));
  constexpr std::string_view kFailed = "failed to read low stock";
  if (json) {
    auto items = stock::StockRepo().LowStockItemsFor(r.context(), *deps.Db, location_id, allow_negative);
    if (!items) {
      logging::L().Errorf("[inventory] low stock: {}", items.error());
      return writeJSON(w, 500, nlohmann::json{{"data", nullptr}, {"error", kFailed}});
    }
    nlohmann::json list = items->empty() ? nlohmann::json(nullptr) : nlohmann::json(*items);
    return writeJSON(w, 200, nlohmann::json{{"data", {{"items", std::move(list)}, {"count", items->size()}}},
                                            {"error", nullptr}});
  }
  // The card draws a page of the list at a time, its badge the whole count.
  auto ask = ReadListAsk(w, r);
  if (!ask) return;
  auto page = stock::StockRepo().LowStockPageFor(r.context(), *deps.Db, location_id, allow_negative, ask->Offset,
                                                kLowStockPage);
  if (!page) {
    logging::L().Errorf("[inventory] low stock: {}", page.error());
    return writeHTML(w, 500, errorHTML(kFailed));
  }
  const auto* items = &page->Rows;
  constexpr std::string_view kBadge = "<script>document.getElementById('low-stock-badge').textContent = '{}';</script>";
  // The texts in the operator's language; English reads as the list always did.
  const std::string locale = l10n::RequestLocale(r);
  auto text = [&](std::string_view key) { return EscapeHTML(l10n::T(locale, key).str()); };
  if (page->Total == 0) return writeHTML(w, 200, "<p>" + text("inventory.low.none") + "</p>" + fmt::format(kBadge, 0));
  const std::string not_here = l10n::T(locale, "inventory.not_stocked_here").str();
  std::string html;
  if (!ask->Later) {
    // The card is a third of the screen beside the levels: the code goes
    // under the item's name rather than in a column of its own, so the
    // figures at the end keep their room.
    html = fmt::format("<table class='data-table low-stock-table' data-total='{}'><thead><tr>", page->Total);
    for (auto [key, cls] : {std::pair{"inventory.low.col.item", ""}, {"inventory.low.col.location", ""},
                            {"inventory.low.col.current", " class='num'"}, {"inventory.col.reorder", " class='num'"}}) {
      html += fmt::format("<th scope='col'{}>{}</th>", cls, text(key));
    }
    html += "</tr></thead><tbody>";
  }
  for (const auto& it : *items) {
    const std::string name = EscapeHTML(displayName(it)), sku = EscapeHTML(it.SKU);
    std::string location = EscapeHTML(it.LocationName);
    if (it.NotStockedHere) location += " <span class='muted'>(" + EscapeHTML(not_here) + ")</span>";
    std::string item = "<bdi>" + name + "</bdi>";
    if (!sku.empty()) item += "<span class='low-stock-sku muted'><bdi dir='ltr'>" + sku + "</bdi></span>";
    html += fmt::format(
        "<tr class='stock-row' data-item='{}' data-name='{}' data-sku='{}' data-location='{}' data-location-name='{}' "
        "data-variant='{}'><td>{}</td><td>{}</td><td class='num low-stock'>{}</td><td class='num'>{}</td></tr>",
        EscapeHTML(it.ItemID), name, sku, EscapeHTML(it.LocationID), EscapeHTML(it.LocationName),
        EscapeHTML(it.VariantID), item, location, EscapeHTML(l10n::FormatQty(locale, it.CurrentQty)),
        EscapeHTML(l10n::FormatQty(locale, static_cast<double>(it.ReorderLevel))));
  }
  // The next page replaces this row, the rows after it in its place.
  const int64_t next = ask->Offset + static_cast<int64_t>(items->size());
  if (next < page->Total) {
    std::string more = "/api/inventory/low-stock?offset=" + std::to_string(next);
    if (!location_id.empty()) more += "&location_id=" + http::QueryEscape(location_id);
    html += fmt::format(
        "<tr class='list-more-row'><td colspan='4'><button type='button' class='btn list-more' hx-get='{}' "
        "hx-trigger='click, intersect once' hx-target='closest tr' hx-swap='outerHTML' "
        "data-testid='low-stock-more'>{}</button></td></tr>",
        EscapeHTML(more), text("products.load_more"));
  }
  if (!ask->Later) html += "</tbody></table>" + fmt::format(kBadge, page->Total);
  writeHTML(w, 200, html);
}

}  // namespace

std::optional<std::vector<std::string>> categorySubtree(const Context& ctx, const Deps& deps,
                                                        const std::string& category) {
  if (category.empty()) return std::nullopt;
  std::vector<std::string> out;
  if (auto active = catalog::CatalogRepo().ListActiveCategories(ctx, *deps.Db)) {
    tilegrid::CategoryScope scope = tilegrid::categoryScope(*active, category);
    out.assign(scope.IDs.begin(), scope.IDs.end());
  } else {
    // Nothing is shown rather than everything under a category asked for.
    logging::L().Errorf("[inventory] categories: {}", active.error());
  }
  return out;
}

stockDisplay stockLevelsForDisplay(http::Request& r, const Deps& deps, const stockAsk& ask) {
  const Context& ctx = r.context();
  stock::StockRepo repo;
  stockDisplay out;
  auto page = repo.ListTrackedItemsPage(ctx, *deps.Db,
                                        {.Search = ask.search,
                                         .CategoryIDs = categorySubtree(ctx, deps, ask.category),
                                         .Offset = ask.offset,
                                         .Limit = kStockPageItems});
  if (!page) {
    logging::L().Errorf("[inventory] stock items: {}", page.error());
    return out;
  }
  out.HasMore = page->HasMore;
  out.NextOffset = ask.offset + static_cast<int64_t>(page->Items.size());
  std::vector<std::string> ids;
  for (const auto& it : page->Items) ids.push_back(it.ID);
  auto levels = repo.StockLevelsOf(ctx, *deps.Db, ids);
  if (!levels) {
    logging::L().Errorf("[inventory] stock levels: {}", levels.error());
    return out;
  }
  stock::SellRates item_rates, variant_rates;
  if (!deps.CurrentState().AllowNegativeInventory) {
    const Time end = clock::Now() + std::chrono::seconds(1);
    const Time start = end - kForecastWindow;
    if (auto rates = repo.DirectAndVariantDailySellRates(ctx, *deps.Db, start, end)) {
      item_rates = std::move(rates->first);
      variant_rates = std::move(rates->second);
    } else {
      logging::L().Errorf("[inventory] sell rates: {}", rates.error());
    }
  }
  out.Rows.reserve(levels->size());
  for (auto& level : *levels) {
    const double rate = level.SellRate(item_rates, variant_rates);
    out.Rows.push_back(forecast(std::move(level), rate));
  }
  // The heading counts the whole table: only what sells can run out, so only
  // the levels of what sold are read for it.
  if (ask.count_running_out && (!item_rates.empty() || !variant_rates.empty())) {
    if (auto n = repo.RunningOutAmong(ctx, *deps.Db, item_rates, variant_rates)) {
      out.RunningOut = *n;
    } else {
      logging::L().Errorf("[inventory] running out: {}", n.error());
    }
  }
  return out;
}

void registerInventoryPage(auth::Router& router, const Deps& deps) {
  router.Handle(
      kInventoryPage,
      [&router, &deps](http::ResponseWriter& w, http::Request& r) { inventoryPage(router, w, r, deps); },
      auth::kSignedInRoute);
  router.Handle("/ui/inventory/stock-table", bindDeps(deps, stockTable), auth::kSignedInRoute);
}

void registerInventoryAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle("POST /api/inventory/receipt", bindDeps(deps, sale, receipt), auth::kSignedInRoute);
  router.Handle("GET /api/inventory/low-stock", bindDeps(deps, lowStock), auth::kSignedInRoute);
  router.Handle("GET /api/inventory/items", bindDeps(deps, itemPicker), auth::kSignedInRoute);
  registerStockTake(router, deps, sale);
}

}  // namespace cv::pages::stockscreens
