// The self-order shop: the page, its grid of the catalogue's items, the cart
// and the routes that change it. Everything acts on the basket the request
// finds (a table session's or the kiosk's); the basket, code resolution,
// modifiers and totals are the sale engine's. What a guest may not do here:
// skip a required choice, order a gift voucher, take a table's order away,
// or set a line beyond 999.

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/lookups.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/db/db.h"
#include "internal/iconid/icon_library.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/deps.h"
#include "internal/pages/modifier_choice.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/selforderscreens/routes_internal.h"
#include "internal/pages/selforderscreens/self_order.h"
#include "internal/pos/service.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/render/shell.h"
#include "internal/settings/settings_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/buttons.h"
#include "internal/tilegrid/sell_screen_cache.h"
#include "internal/pages/selforder/kiosk_item_code.h"
#include "platform/http/http.h"
#include "platform/http/values.h"
#include "platform/template/value.h"

namespace cv::catalog {
inline void TemplateFields(tmpl::Fields<Lookup>& f) { f("ID", &Lookup::ID)("Name", &Lookup::Name); }
}  // namespace cv::catalog

namespace cv::pages::selforderscreens {

inline void TemplateFields(tmpl::Fields<shopItem>& f) {
  f("ItemID", &shopItem::ItemID)("Name", &shopItem::Name)("Description", &shopItem::Description)(
      "CategoryID", &shopItem::CategoryID)("Code", &shopItem::Code)("PriceMinor", &shopItem::PriceMinor)(
      "HasModifiers", &shopItem::HasModifiers)("HasVariants", &shopItem::HasVariants)("ImageURL", &shopItem::ImageURL)("IsIcon", &shopItem::IsIcon);
}

namespace {

constexpr double kMaxLineQty = 999;
constexpr std::string_view kLoadFailed = "failed to load customization options";
constexpr std::string_view kInvalidDelta = "invalid delta";
constexpr std::string_view kItemNotFound = "item not found";

// A whole number as a form sends it ("3", "-1", "+2", "2.0"); none for any
// other text, a fraction or a number beyond what a line may hold.
std::optional<double> wholeNumber(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  if (v != std::floor(v) || std::fabs(v) > 1e6) return std::nullopt;
  return v;
}

// The quantity a scan adds: 1 when none is given, else a whole number (0 or
// less also adds one).
std::optional<double> scanQty(std::string_view text) {
  if (TrimSpace(text).empty()) return 1;
  auto q = wholeNumber(text);
  if (!q) return std::nullopt;
  return *q < 1 ? 1 : *q;
}

// What the basket already holds of this line (same code, no choices): the
// line an added unit merges into.
double heldQty(const pos::Service& basket, const pos::BasketLine& line) {
  double held = 0;
  for (const auto& l : basket.Lines()) {
    if (l.SKU == line.SKU && l.VariantID == line.VariantID && l.Modifiers.empty()) held = std::max(held, l.Qty);
  }
  return held;
}

bool needsChoice(const std::vector<catalog::ModifierGroup>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.Required || g.MinSelect > 0; });
}

}  // namespace

bool selfOrderForcesCounterCheckout(const Deps& deps, const pos::Service& basket) {
  return deps.CurrentState().KioskPaymentMode == "counter" || !basket.TableID().empty();
}

Result<std::vector<shopItem>> loadShopItems(const Context& ctx, const Deps& deps, bool* degraded) {
  auto fell_back = [degraded] {
    if (degraded) *degraded = true;
  };
  db::DB& database = *deps.Db;
  const catalog::CatalogRepo catalogue;
  auto items = catalogue.ListGridItems(ctx, database);
  if (!items) return Fail(items.error());
  // Gift vouchers are sold by staff, who ask for their value; an item sold by
  // weight needs the counter's scale, which no guest's phone has.
  std::erase_if(*items, [](const catalog::CatalogRepo::ItemInput& i) {
    return i.ItemType == "gift_voucher" || i.IsWeighed;
  });
  auto barcodes = catalogue.ItemFirstBarcodes(ctx, database);
  if (!barcodes) return Fail(barcodes.error());

  // The grid is drawn from the whole catalogue: which items have choices,
  // variants and a price in force are each one read of every row, where
  // look-ups per item (in batches of 500) were most of its drawing.
  std::set<std::string> with_modifiers, with_variants;
  std::unordered_map<std::string, int64_t> prices;
  if (auto m = catalog::ModifierRepo().ItemIDsWithModifiers(ctx, database)) {
    with_modifiers = std::move(*m);
  } else {
    logging::L().Warnf(
        "kiosk: load items-with-modifiers failed for a batch of {} item(s), those tiles fall back to plain "
        "add-to-basket: {}",
        items->size(), m.error());
    fell_back();
  }
  if (auto v = catalogue.ItemIDsWithVariants(ctx, database)) {
    with_variants = std::move(*v);
  } else {
    logging::L().Warnf(
        "kiosk: load items-with-variants failed for a batch of {} item(s), those tiles fall back to parent-price "
        "add: {}",
        items->size(), v.error());
    fell_back();
  }
  if (auto p = catalogue.ItemPricesInForce(ctx, database)) {
    prices = std::move(*p);
  } else {
    logging::L().Warnf(
        "kiosk: load item current prices failed for a batch of {} item(s), those tiles fall back to raw "
        "base_price: {}",
        items->size(), p.error());
    fell_back();
  }
  auto thumbs = catalogue.ItemThumbnails(ctx, database);
  auto icons = catalogue.ItemIcons(ctx, database);
  auto enabled = settings::SettingsRepo(database).EnabledBarcodeSymbologies(ctx, database);
  if (!thumbs || !icons || enabled.err) fell_back();
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& symbologies = enabled.ids ? *enabled.ids : kNone;

  // What the other reads hold of each item, found through one flat index of
  // the items by id: each of their entries is looked up once, where each item
  // was looked up in each of them (about a tenth of the drawing's time, most
  // of it waiting on memory).
  struct itemExtras {
    std::optional<std::string_view> barcode;
    std::optional<int64_t> price;
    std::string_view thumb, icon;
    bool has_modifiers = false, has_variants = false;
  };
  std::vector<itemExtras> extras(items->size());
  boost::unordered_flat_map<std::string_view, size_t> slot;
  slot.reserve(items->size());
  for (size_t k = 0; k < items->size(); ++k) slot.try_emplace((*items)[k].ID, k);
  auto extrasOf = [&](std::string_view id) -> itemExtras* {
    auto at = slot.find(id);
    return at == slot.end() ? nullptr : &extras[at->second];
  };
  for (const auto& [id, code] : *barcodes) {
    if (auto* e = extrasOf(id)) e->barcode = code;
  }
  for (const auto& [id, price] : prices) {
    if (auto* e = extrasOf(id)) e->price = price;
  }
  if (thumbs) {
    for (const auto& [id, path] : *thumbs) {
      if (auto* e = extrasOf(id)) e->thumb = path;
    }
  }
  if (icons) {
    for (const auto& [id, icon] : *icons) {
      if (auto* e = extrasOf(id)) e->icon = icon;
    }
  }
  for (const auto& id : with_modifiers) {
    if (auto* e = extrasOf(id)) e->has_modifiers = true;
  }
  for (const auto& id : with_variants) {
    if (auto* e = extrasOf(id)) e->has_variants = true;
  }

  std::vector<shopItem> out;
  out.reserve(items->size());
  // Each item's texts move into its tile: the items are not read again.
  for (size_t k = 0; k < items->size(); ++k) {
    auto& i = (*items)[k];
    const itemExtras& e = extras[k];
    std::string code = selforder::kioskItemCode(i.SKU, e.barcode, symbologies);
    if (code.empty()) continue;
    out.push_back({.ItemID = std::move(i.ID),
                   .Name = std::move(i.Name),
                   .Description = std::move(i.Description),
                   .CategoryID = std::move(i.CategoryID).value_or(""),
                   .Code = std::move(code),
                   .PriceMinor = e.price.value_or(i.BasePrice),
                   .HasModifiers = e.has_modifiers,
                   .HasVariants = e.has_variants,
                   .ImageURL = tilegrid::ItemThumb(e.thumb, e.icon)});
    out.back().IsIcon = !out.back().ImageURL.empty() && iconid::IDForAssetPath(out.back().ImageURL).has_value();
  }
  return out;
}

void renderKioskCartWithMessage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale,
                                pos::Service& basket, std::string_view message, int status) {
  pos::Basket view = basket.Basket();
  if (!message.empty()) {
    view.ToastMessage = std::string(message);
    view.ToastLevel = status >= 400 ? "error" : "info";
  }
  tmpl::Map data{{"Basket", tmpl::Value(std::move(view))},
                 {"CounterMode", tmpl::Value(selfOrderForcesCounterCheckout(deps, basket) ||
                                             !kioskTakesPayment(r.context(), deps, sale, basket.Lines()))},
                 {"OrderTypeOff", tmpl::Value(render::OrderTypeOff())}};
  auto html = renderPartialText(w, r, "ui/partials/self_order_cart.html", "self_order_cart", tmpl::Value(std::move(data)));
  if (!html) return http::PlainError(w, html.error().message(), 500);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

namespace {

// The picker in the shop's dialog; a scan that needs a choice answers it
// there instead of the cart.
void renderPicker(http::ResponseWriter& w, http::Request& r, std::string_view item_id, std::string_view code,
                  std::string_view item_name, const std::vector<catalog::ModifierGroup>& groups,
                  const std::vector<catalog::VariantView>& variants, std::string_view message, bool retarget) {
  std::vector<catalog::VariantView> offered = sellableVariants(variants);
  tmpl::Map data{{"ItemID", tmpl::Value(std::string(item_id))},
                 {"Code", tmpl::Value(std::string(code))},
                 {"ItemName", tmpl::Value(std::string(item_name))},
                 {"Message", tmpl::Value(std::string(message))},
                 {"Groups", tmpl::Value(groups)},
                 {"Variants", tmpl::Value(std::move(offered))}};
  auto html = renderPartialText(w, r, "ui/partials/self_order_modifier_picker.html", "self_order_modifier_picker",
                                tmpl::Value(std::move(data)));
  if (!html) return http::PlainError(w, html.error().message(), 500);
  if (retarget) {
    w.header().Set("HX-Retarget", "#selforder-modal-body");
    w.header().Set("HX-Reswap", "innerHTML");
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

void shopRoutes::page(http::ResponseWriter& w, http::Request& r) {
  selfOrderBasket b = selfOrderSession(deps_, sale_, r);
  if (!b.Basket) return renderRefusedEntry(w, r, b.Refusal);
  std::vector<catalog::Lookup> categories;
  if (auto c = catalog::CatalogRepo().ReadLookup(r.context(), *deps_.Db, catalog::LookupTable::kCategories)) {
    categories = std::move(*c);
  }
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.order_here").str())},
                 {"shopName", tmpl::Value(kioskShopName(r.context(), deps_))},
                 {"Categories", tmpl::Value(std::move(categories))},
                 {"idleResetSecs", tmpl::Value(deps_.CurrentState().KioskIdleResetSeconds)},
                 {"idleResetURL", tmpl::Value("/self-order")},
                 {"Kiosk", tmpl::Value(b.Token.empty())}};
  renderSelfOrderPage(w, r, locale, "ui/pages/self_order_shop.html", "self_order_shop.html",
                      tmpl::Value(std::move(data)));
}

void shopRoutes::cart(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  renderKioskCartWithMessage(w, r, deps_, sale_, basket, "", 200);
}

void shopRoutes::grid(http::ResponseWriter& w, http::Request& r, pos::Service&) {
  const Context& ctx = r.context();
  // Answers the grid; false when it fell back to less than the catalogue holds.
  // A tile is some 500 bytes: the fragment is written into room for all of them.
  constexpr size_t kTileBytes = 520;
  auto render = [&](http::ResponseWriter& out, tilegrid::bufferedResponse* kept) {
    bool degraded = false;
    auto items = loadShopItems(ctx, deps_, &degraded);
    if (!items) {
      logging::L().Errorf("self-order grid: {}", items.error());
      http::PlainError(out, "failed to load catalog", 500);
      return false;
    }
    const size_t hint = items->size() * kTileBytes;
    auto html = renderPartialText(out, r, "ui/partials/self_order_grid.html", "self_order_grid",
                                  tmpl::Value(tmpl::Map{{"Items", tmpl::Value(std::move(*items))}}), hint);
    if (!html) {
      http::PlainError(out, html.error().message(), 500);
      return false;
    }
    out.header().Set("Content-Type", "text/html; charset=utf-8");
    if (kept) {
      kept->WriteOwned(std::move(*html));
    } else {
      out.Write(*html).Ignore("the guest's phone hung up; there is no one left to answer");
    }
    return !degraded;
  };
  // The whole catalogue is one fragment: every guest gets the same one until
  // the catalogue changes, so it is drawn once per change, as the sale
  // screen's grid is.
  if (!sale_.Buttons || !deps_.Db) return (void)render(w, nullptr);
  auto version = sale_.Buttons->SellScreenVersion(ctx);
  // Uncached, whether it may be cached does not matter.
  if (!version || !*version) return (void)render(w, nullptr);
  auto enabled = settings::SettingsRepo(*deps_.Db).EnabledBarcodeSymbologies(ctx, *deps_.Db);
  std::string symbologies;
  if (enabled.ids) {
    for (const auto& id : *enabled.ids) symbologies += id + ",";
  }
  const std::string key = tilegrid::sellScreenKeyText({"self-order-grid", symbologies, l10n::ResolveLocale(w, r),
                                                       l10n::ActiveCurrency().Code, l10n::TranslationsVersion(),
                                                       "false", ""});
  auto got = deps_.SellScreenCache()->GetOrFill(ctx, key, **version, [&] {
    tilegrid::FilledResponse out;
    if (auto boundary = sale_.Buttons->NextPriceBoundary(ctx)) out.Boundary = *boundary;
    tilegrid::bufferedResponse buf;
    out.Storable = render(buf, &buf) && out.Boundary.has_value();
    out.Resp = buf.Finish();
    return out;
  });
  if (!got) {
    logging::L().Warnf("self-order grid: cache: {}", got.error());
    // Uncached, whether it may be cached does not matter.
    return (void)render(w, nullptr);
  }
  tilegrid::writeCachedResponse(w, got->Resp);
}

void shopRoutes::scan(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  std::string code(TrimSpace(r.FormValue("code")));
  auto qty = scanQty(r.FormValue("qty"));
  if (!qty) return http::PlainError(w, kInvalidDelta, 400);
  if (code.empty()) return cart(w, r, basket);
  auto line = basket.ResolveBase(code);
  // A gift voucher is sold by staff, who ask for its value.
  if (!line || line->IsGiftVoucherItem()) return http::PlainError(w, kItemNotFound, 404);
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  // Sold by weight and no weight in the code: only the counter can weigh it.
  if (line->IsWeighed && !line->QtyFromCode) {
    return renderKioskCartWithMessage(w, r, deps_, sale_, basket, l10n::T(locale, "selforder.weighed_at_counter").str(),
                                      200);
  }
  std::vector<catalog::VariantView> variants;
  if (!line->ItemID.empty() && line->VariantID.empty() && !line->QtyFromCode &&
      !basket.HasNoSellableVariants(line->ItemID)) {
    auto read = catalog::CatalogRepo().ItemVariantsFor(ctx, *deps_.Db, line->ItemID);
    if (!read) {
      return renderKioskCartWithMessage(w, r, deps_, sale_, basket,
                                        l10n::T(locale, "modifiers.variant_unavailable").str(), 200);
    }
    if (std::none_of(read->begin(), read->end(), sellableVariant)) {
      basket.MarkNoSellableVariants(line->ItemID);
    } else {
      variants = std::move(*read);
    }
  }
  std::vector<catalog::ModifierGroup> groups;
  if (!line->ItemID.empty()) {
    auto g = catalog::ModifierRepo().ResolveGroupsForItem(ctx, *deps_.Db, line->ItemID);
    if (!g) return http::PlainError(w, kLoadFailed, 500);
    groups = std::move(*g);
  }
  // An item that must be chosen is never added plainly: the guest gets the picker.
  if (!variants.empty() || needsChoice(groups)) {
    if (!variants.empty()) {
      auto priced = catalog::CatalogRepo().ItemVariantsForSale(ctx, *deps_.Db, line->ItemID);
      if (!priced) return http::PlainError(w, kLoadFailed, 500);
      variants = std::move(*priced);
    }
    std::string message = !variants.empty() ? l10n::T(locale, "modifiers.variant_required").str()
                                             : l10n::T(locale, "selforder.choose_options").str();
    return renderPicker(w, r, line->ItemID, code, line->Name, groups, variants, message, true);
  }
  if (heldQty(basket, *line) + *qty > kMaxLineQty) return http::PlainError(w, kInvalidDelta, 400);
  // The basket is read back whole when the answer is drawn.
  (void)basket.ScanQtyWithResult(code, *qty);
  cart(w, r, basket);
}

void shopRoutes::modifiers(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  std::string item(TrimSpace(r.query().Get("item")));
  std::string code(TrimSpace(r.query().Get("code")));
  auto line = basket.ResolveBase(code);
  if (!line || item.empty() || line->IsGiftVoucherItem()) return http::PlainError(w, kItemNotFound, 404);
  const Context& ctx = r.context();
  auto groups = catalog::ModifierRepo().ResolveGroupsForItem(ctx, *deps_.Db, item);
  auto variants = catalog::CatalogRepo().ItemVariantsForSale(ctx, *deps_.Db, item);
  if (!groups || !variants) return http::PlainError(w, kLoadFailed, 500);
  renderPicker(w, r, item, code, line->Name, *groups, *variants, "", false);
}

void shopRoutes::scanWithModifiers(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  std::string code(TrimSpace(r.FormValue("code")));
  std::string item(TrimSpace(r.FormValue("itemId")));
  auto qty = scanQty(r.FormValue("qty"));
  if (!qty) return http::PlainError(w, kInvalidDelta, 400);
  auto base = basket.ResolveBase(code);
  if (!base || base->IsGiftVoucherItem()) return http::PlainError(w, kItemNotFound, 404);
  std::string locale = l10n::ResolveLocale(w, r);
  if (base->IsWeighed && !base->QtyFromCode) {
    return renderKioskCartWithMessage(w, r, deps_, sale_, basket, l10n::T(locale, "selforder.weighed_at_counter").str(),
                                      400);
  }
  modifierChoice v = resolveModifierChoice(r.context(), *deps_.Db, basket, catalog::CatalogRepo(),
                                           catalog::ModifierRepo(), locale, code, r.form(), item);
  if (v.Err) {
    if (v.Message.empty()) return http::PlainError(w, kLoadFailed, 500);
    return renderKioskCartWithMessage(w, r, deps_, sale_, basket, v.Message, 400);
  }
  if (*qty > kMaxLineQty) return http::PlainError(w, kInvalidDelta, 400);
  // The basket is read back whole when the answer is drawn.
  (void)basket.AddLineWithModifiers(std::move(v.Mods), *qty, std::move(*v.Line));
  cart(w, r, basket);
}

void shopRoutes::line(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  std::string key(TrimSpace(r.FormValue("key")));
  if (key.empty()) return http::PlainError(w, "key required", 400);
  std::string delta(TrimSpace(r.FormValue("delta")));
  double qty = 0;
  if (!delta.empty()) {
    auto d = wholeNumber(delta);
    if (!d) return http::PlainError(w, kInvalidDelta, 400);
    double current = 0;
    bool known = false;
    for (const auto& l : basket.Lines()) {
      if (l.LineKey == key) {
        current = l.Qty;
        known = true;
      }
    }
    if (!known) return cart(w, r, basket);
    qty = std::max(0.0, current + *d);
  } else if (std::string given(TrimSpace(r.FormValue("qty"))); !given.empty()) {
    auto q = wholeNumber(given);
    if (!q) return http::PlainError(w, kInvalidDelta, 400);
    qty = std::max(0.0, *q);
  }
  if (qty > kMaxLineQty) return http::PlainError(w, kInvalidDelta, 400);
  basket.UpdateLineByKey(key, money::Money(), qty)
      .Ignore(
          "the quantity is checked above and the discount is zero, so nothing is refused; an unknown line changes "
          "nothing");
  cart(w, r, basket);
}

void shopRoutes::orderType(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  // A table's order stays at its table: taking it away would drop the table
  // and with it the counter checkout.
  bool takeaway = r.FormValue("order_type") == "takeaway" && basket.TableID().empty() && !render::OrderTypeOff();
  // The basket is read back whole when the answer is drawn.
  (void)basket.SetOrderType(takeaway ? "takeaway" : "");
  cart(w, r, basket);
}

void shopRoutes::remove(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  std::string key(TrimSpace(r.FormValue("key")));
  if (key.empty()) return http::PlainError(w, "key required", 400);
  basket.RemoveLine(key);
  cart(w, r, basket);
}

}  // namespace cv::pages::selforderscreens
