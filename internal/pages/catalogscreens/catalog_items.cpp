// The item editor's three writes and the rules of its form.
#include <charconv>

#include "catimport/barcode/barcode.h"
#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/pages/authz.h"
#include "internal/pages/form_values.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/catalogedit/barcode_conflict.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pos/catalog_writes.h"
#include "platform/http/http.h"

namespace cv::pages::catalogscreens {

namespace {

// An empty field becomes no value at all, which is how validateLookups knows there is no category,
// brand or tax code to look up.
std::optional<std::string> optionalField(http::Request& r, std::string_view key) {
  std::string v = formValue(r, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// Reads the first value alone: a field sent as "0" then "1" comes out false here, which is why
// isActive has a loop of its own in parseItemInput. A missing field is false.
bool checkbox(http::Request& r, std::string_view key) {
  const auto* all = r.form().All(key);
  if (!all || all->empty()) return false;
  return all->front() == "1" || EqualFoldASCII(all->front(), "on");
}

// Both outputs are cleared first, so an empty value means no net quantity, even when a unit was
// sent. "500" with "g" gives 500 and g; "0" with "g", or "500" with "kg", is refused.
Status parseNetQuantity(http::Request& r, std::optional<int64_t>& value, std::optional<std::string>& unit) {
  value.reset();
  unit.reset();
  std::string v = formValue(r, "netQuantityValue");
  if (v.empty()) return Ok();
  auto n = parseInt64(v);
  std::string u = formValue(r, "netQuantityUnit");
  if (!n || *n <= 0 || (u != "g" && u != "ea" && u != "ml")) return Fail(Error("invalid net quantity"));
  value = *n;
  unit = u;
  return Ok();
}

// The catalogue text rules' refusal (a name on one line and within its
// bound, a description or SKU within theirs), in the operator's language.
bool nameCharsError(http::ResponseWriter& w, http::Request& r, const cv::Error& err) {
  // An error that is no text rule has no key: nothing is written and false is returned, so
  // skuAwareError can go on to its other cases.
  std::string_view key = catalogTextErrorKey(err);
  if (key.empty()) return false;
  LocalizedError(w, r, 400, key);
  return true;
}

// Writes in three steps that are not undone together: the item, then its barcode, then its photo.
// Once the item is in, a barcode failure answers with an error that says the item exists and sends
// no card, while a photo failure is only logged and the card still goes out.
void createItem(http::ResponseWriter& w, http::Request& r, const Deps& deps, const lookup::Client& lookup) {
  if (!admitCatalogWrite(w, r, deps)) return;
  const Context& ctx = r.context();
  catalogtypes::ItemInput item;
  if (auto st = parseItemInput(r, item); !st) return http::PlainError(w, st.error().message(), 400);
  catalog::CatalogRepo repo;
  // The ids the form names are checked before the insert, so an unknown category, brand or tax
  // code stops the request with nothing stored.
  if (auto st = validateLookups(ctx, repo, *deps.Db, item); !st) return http::PlainError(w, st.error().message(), 400);
  auto id = pos::CreateItem(ctx, *deps.Db, item);
  if (!id) return skuAwareError(w, r, 400, id.error());

  // The barcode needs the new item's id, so it can be added only after the insert. An empty field
  // skips the step.
  if (std::string code = formValue(r, "barcode"); !code.empty()) {
    catalogtypes::BarcodeInput in{.Barcode = code,
                                  .ItemID = *id,
                                  .BarcodeType = plainBarcodeTypeFor(r, code),
                                  .IsPrimary = true};
    if (auto st = catalog::BarcodeRepo(*deps.Db).AddBarcode(ctx, *deps.Db, in); !st) {
      // The item stays: the operator adds the code again from its card.
      std::string locale = l10n::RequestLocale(r);
      if (Is(st.error(), catalog::ErrInvalidEAN13)) {
        return http::PlainError(w, l10n::T(locale, "catalog.error.item_created_invalid_ean13").str(), 400);
      }
      if (Is(st.error(), catalog::ErrItemInactive)) {
        return http::PlainError(w, l10n::T(locale, "catalog.error.item_created_inactive_barcode").str(), 400);
      }
      // A full disk is no fault of the form, so it gets 507 and a log line where the other barcode
      // failures get 400.
      if (db::IsNoSpace(st.error())) {
        logging::L().Errorf("[catalog] barcode of new item {}: the disk is full: {}", *id, st.error());
        return http::PlainError(w, l10n::Tf(locale, "catalog.error.item_created_barcode_failed",
                                            l10n::T(locale, "catalog.error.barcode_storage").str()),
                                507);
      }
      std::string why = catalogedit::FriendlyBarcodeConflict(ctx, repo, *deps.Db, locale, st.error());
      return http::PlainError(w, l10n::Tf(locale, "catalog.error.item_created_barcode_failed", why), 400);
    }
  }
  if (std::string url = formValue(r, "imageUrl"); !url.empty()) {
    // The item stands without its picture: a photo can be added from its card.
    if (auto st = saveLookupPhoto(ctx, lookup, deps, *id, url); !st) {
      logging::L().Warnf("[catalog] lookup image for item {}: {}", *id, st.error());
    }
  }
  // True asks for a new card to be inserted, since the list cannot hold one for this item yet.
  writeRowOOB(w, r, deps, *id, true);
}

// Saves the form over an existing item, then lets the item's former state decide whether the
// list's card is replaced, added or removed.
void updateItem(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitCatalogWrite(w, r, deps)) return;
  const Context& ctx = r.context();
  catalogtypes::ItemInput item;
  if (auto st = parseItemInput(r, item); !st) return http::PlainError(w, st.error().message(), 400);
  // Set after the parse, because parseItemInput overwrites the whole item and never reads the id.
  item.ID = formValue(r, "id");
  catalog::CatalogRepo repo;
  if (auto st = validateLookups(ctx, repo, *deps.Db, item); !st) return http::PlainError(w, st.error().message(), 400);
  auto was_active = pos::UpdateItemReturningWasActive(ctx, *deps.Db, item);
  // An id that names no item is refused, not reported as saved.
  if (!was_active) return skuAwareError(w, r, 400, was_active.error());
  // An inactive item has no card in the list, so switching it on inserts one. Active before and
  // after replaces the card; active before and inactive now removes it; inactive both times sends
  // nothing, as writeCatalogRowOOB has no card to draw or delete.
  writeRowOOB(w, r, deps, item.ID, !*was_active);
}

void deactivateItem(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitCatalogWrite(w, r, deps)) return;
  std::string id = formValue(r, "id");
  if (id.empty()) return http::PlainError(w, "id required", 400);
  // Only the active flag's write is asked for here, with no form parsing, so the item's other
  // fields need not be sent.
  if (auto st = catalog::CatalogRepo().DeactivateItem(r.context(), *deps.Db, id); !st) {
    return LogAndLocalizedError(w, r, 400, writeErrorKey(st.error(), "catalog.error.invalid_request"), "catalog",
                                st.error());
  }
  // The item is inactive by now, so with insert false the row writer sends the card's removal, and
  // the empty-list row too if this was the last active item.
  writeRowOOB(w, r, deps, id, false);
}

}  // namespace

// The gate the three writes pass first. False means the request is finished and the handler must
// return at once. The method and the permission are checked before the request can be forwarded,
// so a user without the right is refused on this till.
bool admitCatalogWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (r.method() != "POST") {
    http::PlainError(w, "method not allowed", 405);
    return false;
  }
  if (!canPerform(deps, r, "catalog_management")) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // True ends the handling here: the write must not also be made in this till's own database. The
  // form is parsed only after this, once the write is known to be local.
  if (catalogsync::Forward(w, r, deps)) return false;
  if (!r.ParseForm()) {
    LocalizedError(w, r, 400, "catalog.error.invalid_request");
    return false;
  }
  return true;
}

// Names the type "EAN13" only if the box is ticked and the check digit fits. Otherwise the type
// stays empty, so a ticked box over a code with a wrong check digit has no effect.
std::string plainBarcodeTypeFor(http::Request& r, std::string_view code) {
  return checkbox(r, "forcePlainBarcode") && barcode::ValidEAN13Checksum(code) ? "EAN13" : "";
}

// Goes from the most specific message to the least. A text rule or a SKU in use answers 400
// whatever status was passed; the status counts only for the last case, which is also the only one
// logged here.
void skuAwareError(http::ResponseWriter& w, http::Request& r, int status, const cv::Error& err) {
  if (nameCharsError(w, r, err)) return;
  if (Is(err, catalog::ErrSKUInUse)) return LocalizedError(w, r, 400, "catalog.error.sku_exists");
  LogAndLocalizedError(w, r, status, writeErrorKey(err, "catalog.error.invalid_request"), "catalog", err);
}

// Fills a local item and moves it to the output at the very end, so a refused form leaves the
// caller with an empty item, never a half-read one.
Status parseItemInput(http::Request& r, catalogtypes::ItemInput& out) {
  out = {};
  catalogtypes::ItemInput item;
  item.ItemType = formValue(r, "itemType");
  if (item.ItemType.empty()) item.ItemType = "standard";
  if (item.ItemType != "standard" && item.ItemType != "gift_voucher") return Fail(Error("invalid item type"));
  const bool gift = item.ItemType == "gift_voucher";
  std::string price = formValue(r, "price");
  // Must come before the required check: a voucher sent without a price then passes as "0", while
  // a standard item without one is refused.
  if (gift && price.empty()) price = "0";
  item.Name = formValue(r, "name");
  if (item.Name.empty() || price.empty()) return Fail(Error("name and price required"));
  // The price is kept in minor units of the currency, so no fraction reaches the stored item.
  auto minor = money::ParseAmountMinor("price", price);
  if (!minor) return Fail(Error("invalid price"));
  item.BasePrice = *minor;
  item.CategoryID = optionalField(r, "categoryId");
  item.BrandID = optionalField(r, "brandId");
  item.TaxCodeID = optionalField(r, "taxCode");
  if (auto st = parseNetQuantity(r, item.NetQuantityValue, item.NetQuantityUnit); !st) return st;
  item.SKU = formValue(r, "sku");
  item.Description = formValue(r, "description");
  item.Unit = formValue(r, "unit");
  item.Color = formValue(r, "color");
  item.IsWeighed = checkbox(r, "isWeighed");
  item.StockUntracked = checkbox(r, "stockUntracked");
  item.AgeRestricted = checkbox(r, "ageRestricted");
  // The dialog sends a hidden "0" before the box, so a ticked box adds a "1";
  // a caller may write the flag as a word ("true", "on", "yes"). Absent, the
  // item is active; a value that is no flag is refused, never read as off.
  item.IsActive = true;
  if (const auto* active = r.form().All("isActive")) {
    // One true word is enough, in whatever order the values come: "0" then "1" is on, "0" alone is
    // off, an empty value counts as off, and "maybe" refuses the whole form.
    bool on = false;
    for (const auto& v : *active) {
      const std::string word = ToLowerASCII(TrimSpace(v));
      if (word == "1" || word == "true" || word == "on" || word == "yes") {
        on = true;
      } else if (word != "0" && word != "false" && word != "off" && word != "no" && !word.empty()) {
        return Fail(Error("isActive must be true or false"));
      }
    }
    item.IsActive = on;
  }
  // Done last so that nothing ticked or typed survives on a voucher. The net quantity was parsed
  // before this, so an invalid one still refuses the voucher's form.
  if (gift) {
    item.IsWeighed = false;
    item.StockUntracked = true;
    item.AgeRestricted = false;
    item.NetQuantityValue.reset();
    item.NetQuantityUnit.reset();
  }
  out = std::move(item);
  return Ok();
}

Status validateLookups(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q,
                       const catalogtypes::ItemInput& item) {
  using catalog::LookupTable;
  // Pairs each optional id with its table. Pointers avoid copying the ids, and stay valid because
  // the item outlives the loop.
  const std::pair<const std::optional<std::string>*, LookupTable> checks[] = {
      {&item.CategoryID, LookupTable::kCategories},
      {&item.BrandID, LookupTable::kBrands},
      {&item.TaxCodeID, LookupTable::kTaxCodes},
  };
  for (const auto& [id, table] : checks) {
    // No value means nothing was chosen, which is allowed; the first id that fails its check ends
    // the loop, and its error is what the user sees.
    if (!id->has_value()) continue;
    if (auto st = repo.ValidateLookup(ctx, q, table, **id, false); !st) return st;
  }
  if (!catalogtypes::ValidItemColor(item.Color)) return Fail(Error("invalid color"));
  return Ok();
}

// The handlers keep a reference to deps, which must outlive the router, and share ownership of the
// lookup client. The routes ask only for a signed-in user; the catalogue right is checked inside
// each handler by admitCatalogWrite.
void registerCatalogWrites(auth::Router& router, const Deps& deps, std::shared_ptr<const lookup::Client> client) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  // Bound by hand because createItem takes the lookup client as well, which bindDeps does not
  // pass.
  router.Handle(
      "POST /api/catalog/item",
      [&deps, client = std::move(client)](http::ResponseWriter& w, http::Request& r) { createItem(w, r, deps, *client); },
      auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item/update", bind(updateItem), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/item/deactivate", bind(deactivateItem), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
