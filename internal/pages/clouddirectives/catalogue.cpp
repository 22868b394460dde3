// The catalogue directives: whole records, quick edits and pictures. Every
// write goes through the store the screens use, so a directive is refused
// with the same text as the screen's save.
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/catalog/barcodes.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/category_save.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/item_delete.h"
#include "internal/catalog/item_save.h"
#include "internal/catalog/lookups.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/catalog/variant_save.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/db/db.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"
#include "internal/imaging/imaging.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogedit/barcode_conflict.h"
#include "internal/pages/catalogscreens/categories_page.h"
#include "internal/pages/catalogedit/item_picture.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/till_role.h"
#include "internal/settings/settings_repo.h"
#include "internal/tilegrid/button_store.h"

namespace cv::clouddirectives {

using json = nlohmann::json;
using cloudsync::Text;
using cloudsync::Q;

namespace {

// Holds no transaction of its own in this code: each call is handed the handle to use. The same
// object therefore serves handlers that work inside the directive's transaction through q and the
// picture handler, which passes the database itself.
const catalog::CatalogRepo kRepo;

Error refusal(std::string text) { return Error(std::move(text)); }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Puts the separator in front of each part except the first, so an empty list gives an empty
// string and a single part comes back bare. {"Size", "Colour"} with " × " gives "Size × Colour".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// An id that names one folder of its own.
bool folderID(std::string_view id) { return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos; }

// Looks up the name of the record that holds the barcode, as a variant when the conflict says so
// and as an item otherwise. A failed or empty lookup is not reported; it only makes the wording
// less exact, so the conflict still reaches the caller.
Error barcodeTakenError(const Context& ctx, Q q, const catalog::BarcodeConflictError& c) {
  std::string owner;
  if (c.TargetType == "variant") {
    auto v = kRepo.GetVariantLabel(ctx, q, c.TargetID);
    if (v && *v) owner = trimmed((*v)->Name);
  } else {
    auto i = kRepo.GetItemLabel(ctx, q, c.TargetID);
    if (i && *i) owner = (*i)->Name;
  }
  // Reached when the owner could not be read, was not found or has a blank name.
  if (owner.empty()) owner = "another item";
  if (c.Barcode.empty()) return refusal(fmt::format("a barcode is already used by {}", owner));
  return refusal(fmt::format("barcode {} is already used by {}", c.Barcode, owner));
}

// A store error, with the barcode-taken refusal in place of a conflict.
Error storeError(const Context& ctx, Q q, const Error& e) {
  // The pointer refers into e, so it is used here while e is alive. Other errors are returned
  // unchanged, which keeps their own text and type for the caller.
  if (const auto* c = As<catalog::BarcodeConflictError>(e)) return barcodeTakenError(ctx, q, *c);
  return e;
}

// Removes the uploaded picture only if the path the save cleared is exactly this item's own
// upload. For item a1 that is /public/assets/items/a1/thumb.png; an empty path or one that points
// elsewhere leaves the files alone. The folder check comes first because the id becomes part of a
// path.
void removeReplacedItemUpload(std::string_view item, std::string_view cleared) {
  if (folderID(item) && cleared == "/public/assets/items/" + std::string(item) + "/thumb.png") {
    pages::catalogedit::RemoveItemUpload(item);
  }
}

// Prefers the button store the sale screens already hold and builds one on the database only when
// there is none. The result is returned by value, so callers use it as a temporary.
tilegrid::ButtonStore cloudButtonStore(const pages::Deps& d, const pages::SaleServices& sale) {
  if (sale.Buttons) return *sale.Buttons;
  return tilegrid::ButtonStore(*d.Db);
}

// Names at most ten items and counts the rest. With 12 items the text gives the full count of 12,
// lists ten names and ends the list with "and 2 more"; with exactly ten there is no such tail.
std::string optionSetInUseMessage(std::string_view set, const std::vector<catalog::AssignedItem>& items) {
  std::string list;
  for (size_t i = 0; i < items.size() && i < 10; ++i) list += (i ? ", " : "") + items[i].Name;
  if (items.size() > 10) list += fmt::format(" and {} more", items.size() - 10);
  return fmt::format("option set {} is used by {} {}: {}; remove it from those items first", set, items.size(),
                     items.size() == 1 ? "item" : "items", list);
}

// An empty or blank colour passes, since it stands for no colour. Trimming here serves the check
// and the message only, so a caller has to trim the value again before it stores it.
Status paletteColour(std::string_view colour, std::string_view what) {
  std::string c = trimmed(colour);
  if (c.empty() || catalogtypes::ValidItemColor(c)) return Ok();
  return Fail(refusal(fmt::format("colour {:?} is not one of the {} palette colours", c, what)));
}

// A record the cloud creates carries a canonical id; an id the till already
// has is an update, whatever its form.
template <class In, class Known>
Status newRecordID(const In& in, Known known) {
  // An update is not checked here, so an unknown id is left for the store to judge.
  if (!in.Create) return Ok();
  // The lookup runs only after the id's form has been refused, so a well-formed id costs no read.
  // If the lookup itself fails it counts as not known, and the refusal of the id stands.
  if (auto st = requireNewRecordID(in.ID); !st && !known()) return st;
  return Ok();
}

// A macro because it has to return from the handler that uses it, which a function could not do.
// The last statement has no semicolon, so the one at the place of use completes it. Handlers place
// it before their first write; some answer earlier when there is nothing to write.
#define CV_GUARD(d, ctx)                                                        \
  if (auto st = pages::requirePrimaryDirective(ctx, d); !st) return Fail(st.error())

// Checks the id, saves through the store, then deals with what depends on the saved record: the
// replaced picture file, the photo in the basket, and the audit entry. The order matters, as a
// refused save returns before any of these are touched.
Text saveItem(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
              const cloudsync::ItemPatch& in) {
  CV_GUARD(d, ctx);
  auto known = [&] {
    auto r = kRepo.ItemExists(ctx, q, in.ID);
    return r && *r;
  };
  if (auto st = newRecordID(in, known); !st) return Fail(st.error());
  // The patch is copied field by field into the store's own type. in stays intact when p is moved
  // away, which is why the later steps read the id from in.
  catalog::ItemSavePatch p{.ID = in.ID, .Create = in.Create, .Name = in.Name, .PriceMinor = in.PriceMinor,
                           .SKU = in.SKU, .CategoryID = in.CategoryID, .Color = in.Color, .Icon = in.Icon,
                           .Barcodes = in.Barcodes, .Active = in.Active, .IsWeighed = in.IsWeighed,
                           .StockUntracked = in.StockUntracked, .ItemType = in.ItemType,
                           .ModifierGroupIDs = in.ModifierGroupIDs, .ModifierOptOutIDs = in.ModifierOptOutIDs,
                           .NetQuantityValue = in.NetQuantityValue, .NetQuantityUnit = in.NetQuantityUnit,
                           .ClearNetQuantity = in.ClearNetQuantity};
  auto r = catalog::ItemSaveRepo(*d.Db).SaveItemInTx(ctx, q, std::move(p));
  // Items carry barcodes, so a conflict is turned into the text that names the present owner.
  if (!r) return Fail(storeError(ctx, q, r.error()));
  removeReplacedItemUpload(in.ID, r->ClearedImagePath);
  pages::catalogedit::RefreshBasketPhoto(ctx, d, sale, kRepo, q, in.ID);
  auditCloudDirective(ctx, q, "item", in.ID, "cloud_item_saved", {{"created", r->Created}, {"changed", r->Changed}});
  return (r->Created ? "created " : "updated ") + r->Name;
}

Text saveCategory(const Context& ctx, const pages::Deps& d, Q q, const catalog::CategorySave& in) {
  CV_GUARD(d, ctx);
  // Reading the picture record doubles as an existence test: it comes back empty for a category
  // the till does not have, even though the picture itself is not used here.
  auto known = [&] {
    auto r = kRepo.CategoryPicture(ctx, q, in.ID);
    return r && *r;
  };
  if (auto st = newRecordID(in, known); !st) return Fail(st.error());
  auto r = catalog::CategorySaveRepo().SaveCategory(ctx, q, in);
  if (!r) return Fail(r.error());
  auditCloudDirective(ctx, q, "category", in.ID, "cloud_category_saved",
                      {{"created", r->Created}, {"changed", r->Changed}});
  return (r->Created ? "created category " : "updated category ") + r->Name;
}

// Blank and repeated ids refuse the list before anything is read.
Status checkIDList(const std::vector<std::string>& ids, std::string_view what, std::string_view key) {
  if (ids.empty()) return Fail(refusal(fmt::format("missing {}", key)));
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // Ids are compared trimmed, so {"a", " a "} is refused as a duplicate of a. The list is not
    // changed, and callers go on with the ids as they were sent.
    std::string t = trimmed(id);
    if (t.empty()) return Fail(refusal(fmt::format("blank {} id", what)));
    if (!seen.insert(t).second) return Fail(refusal(fmt::format("duplicate {} id {}", what, t)));
  }
  return Ok();
}

// Accepts a partial list: the named categories come first and the others keep their present order
// behind them. If that already matches the stored order, nothing is written or audited.
Text setCategoryOrder(const Context& ctx, const pages::Deps& d, Q q, const std::vector<std::string>& ids) {
  if (auto st = checkIDList(ids, "category", "category_ids"); !st) return Fail(st.error());
  CV_GUARD(d, ctx);
  // Built before the comparison because the unchanged and the changed path answer with the same
  // text, so a directive that arrives twice gets the same reply twice.
  std::string done = fmt::format("category order applied to {} categories", ids.size());
  auto cats = kRepo.ListCategories(ctx, q);
  if (!cats) return Fail(cats.error());
  // The complete order the till should end up with. With A, B, C stored and only C given, it
  // becomes C, A, B. It serves the comparison below; the store is passed the given ids alone.
  std::vector<std::string> full(ids);
  std::set<std::string> given(ids.begin(), ids.end());
  for (const auto& c : *cats) {
    if (!given.contains(c.ID)) full.push_back(c.ID);
  }
  // An id the till does not know makes the full list longer than the stored one, so the lists
  // count as different and the store gets to refuse the id.
  bool same = full.size() == cats->size();
  // The stored number must equal the position as well. Categories in the right sequence but
  // numbered 0, 5, 9 are not the same as 0, 1, 2 and are written again.
  for (size_t i = 0; same && i < full.size(); ++i) {
    same = (*cats)[i].ID == full[i] && (*cats)[i].SortOrder == static_cast<int64_t>(i);
  }
  if (same) return done;
  if (auto st = kRepo.SetCategorySortOrderKnown(ctx, q, ids); !st) {
    if (!Is(st.error(), catalog::ErrCategoryNotFound)) return Fail(st.error());
    // The id is cut out of the store's message, so the prefix has to match the store's wording:
    // "category not found: c7" gives c7. If the prefix is absent, the whole message stands in for
    // the id.
    std::string text = st.error().message();
    std::string_view prefix = "category not found: ";
    auto at = text.find(prefix);
    std::string id = at == std::string::npos ? text : text.substr(at + prefix.size());
    return Fail(refusal(fmt::format("category {} is not on this till", id)));
  }
  auditCloudDirective(ctx, q, "category", "-", "cloud_category_order_set", {{"category_ids", ids}});
  return done;
}

// Checks the category and every item before the button store is called, so one wrong id refuses
// the whole list and no part of the order is applied.
Text setCategoryItemOrder(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
                          const std::string& category, const std::vector<std::string>& items) {
  if (auto st = checkIDList(items, "item", "item_ids"); !st) return Fail(st.error());
  CV_GUARD(d, ctx);
  auto cats = kRepo.ListCategories(ctx, q);
  if (!cats) return Fail(cats.error());
  // Points into cats and is read again for the category's name in the reply, so cats must stay
  // alive and unchanged until the return.
  const catalog::CategoryNode* cat = nullptr;
  for (const auto& c : *cats) {
    if (c.ID == category) cat = &c;
  }
  if (!cat) return Fail(refusal(fmt::format("category {} is not on this till", category)));
  // Maps item id to category id. An id missing from the map is not on this till, which gets a
  // different refusal from an item that sits in another category.
  auto of = kRepo.ItemCategoryIDs(ctx, q, items);
  if (!of) return Fail(of.error());
  for (const auto& id : items) {
    auto it = of->find(id);
    if (it == of->end()) return Fail(refusal(fmt::format("item {} is not on this till", id)));
    if (it->second != category) {
      return Fail(refusal(fmt::format("item {} is not in category {} on this till", id, category)));
    }
  }
  // The grid is read on the handle; its symbology list is read (and made,
  // on a till that never stored one) here first, so the grid's read finds it
  // in the cache instead of waiting for the write lock this transaction holds.
  (void)settings::SettingsRepo(*d.Db).EnabledBarcodeSymbologies(ctx, q);
  auto r = cloudButtonStore(d, sale).UpdateCategoryOrder(ctx, category, items, &q);
  if (!r) return Fail(r.error());
  // An order that was already in place leaves no audit entry, though the reply is the same in both
  // cases.
  if (r->Changed) {
    auditCloudDirective(ctx, q, "category", category, "cloud_category_item_order_set",
                        {{"category_id", category}, {"item_ids", items}});
  }
  return fmt::format("item order applied to {} items in category {}", r->Applied, cat->Name);
}

// Applies the list of barcodes as the quick button layout. The number in the reply is the store's
// count of buttons applied, not the length of the list that was sent.
Text setQuickButtonLayout(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
                          const std::vector<std::string>& codes) {
  if (codes.empty()) return Fail(refusal("missing barcodes"));
  CV_GUARD(d, ctx);
  (void)settings::SettingsRepo(*d.Db).EnabledBarcodeSymbologies(ctx, q);  // as for the category order above
  auto applied = cloudButtonStore(d, sale).ApplyReportedLayout(ctx, codes, &q);
  if (!applied) return Fail(applied.error());
  auditCloudDirective(ctx, q, "quick_buttons", "-", "quick_button_layout_set", {{"barcodes", codes}});
  return fmt::format("layout applied to {} buttons", *applied);
}

// Items go to the target category and subcategories move up; the store does both and returns the
// counts used in the audit entry and the reply.
Text deleteCategory(const Context& ctx, const pages::Deps& d, Q q, const std::string& id, const std::string& target) {
  CV_GUARD(d, ctx);
  auto r = catalog::CategorySaveRepo().DeleteCategoryMoving(ctx, q, id, target);
  if (!r) return Fail(r.error());
  // Counts as success, so a directive that is delivered again does not fail. It returns before the
  // audit, which keeps one entry for one deletion.
  if (r->AlreadyDeleted) return std::string("already deleted");
  auditCloudDirective(ctx, q, "category", id, "cloud_category_deleted",
                      {{"moved_items", r->MovedItems}, {"moved_children", r->MovedChildren}, {"move_items_to", target}});
  return fmt::format("deleted category {} ({} items moved, {} subcategories moved up)", r->Name, r->MovedItems,
                     r->MovedChildren);
}

Text deleteItem(const Context& ctx, const pages::Deps& d, Q q, const std::string& id) {
  CV_GUARD(d, ctx);
  // The register's, the kiosk's and the self-order sessions' baskets; the
  // store refuses an item a held sale still carries.
  auto live = catalog::ItemInLiveBasket(ctx, q, id);
  // If the baskets cannot be read the deletion is refused, because an item that might be on a
  // running sale must not disappear from under it.
  if (!live) return Fail(live.error());
  // Uses the catalog's own in-use error with the reason open_basket, so the refusal has the same
  // kind as the store's.
  if (*live) return Fail(catalog::NewItemInUseError("open_basket"));
  auto r = catalog::ItemDeleteRepo().DeleteUnusedItem(ctx, q, id);
  if (!r) return Fail(r.error());
  if (r->AlreadyDeleted) return std::string("already deleted");
  // The name goes into the audit entry since the item's record can no longer supply it. What was
  // detached is added to the same object, so that step has to come before the audit call.
  json details = {{"name", r->Name}};
  r->AddDetachedToAudit(details);
  auditCloudDirective(ctx, q, "item", id, "cloud_item_deleted", details);
  return "deleted item " + r->Name;
}

Text saveModifierGroup(const Context& ctx, const pages::Deps& d, Q q, const catalog::ModifierGroupSave& in) {
  CV_GUARD(d, ctx);
  // Only the presence of a row matters, so the query selects a constant. An empty result and a
  // failed query both count as not known.
  auto known = [&] {
    auto r = db::QueryOptional<int64_t>(ctx, q, "SELECT 1 FROM item_modifier_groups WHERE id = ?", in.ID);
    return r && *r;
  };
  if (auto st = newRecordID(in, known); !st) return Fail(st.error());
  auto r = catalog::ModifierRepo().SaveGroup(ctx, q, in);
  if (!r) return Fail(r.error());
  auditCloudDirective(ctx, q, "modifier_group", in.ID, "cloud_modifier_group_saved",
                      {{"created", r->Created}, {"changed", r->Changed}});
  return (r->Created ? "created modifier group " : "updated modifier group ") + r->Name;
}

Text deleteModifierGroup(const Context& ctx, const pages::Deps& d, Q q, const std::string& id) {
  CV_GUARD(d, ctx);
  auto r = catalog::ModifierRepo().DeleteGroupIfExists(ctx, q, id);
  if (!r) return Fail(r.error());
  // False means there was no group to delete. That is answered as success and not audited.
  if (!*r) return std::string("already deleted");
  auditCloudDirective(ctx, q, "modifier_group", id, "cloud_modifier_group_deleted", json::object());
  return std::string("deleted modifier group");
}

// Works like the item save, with the settings handed to the store as well. Conflicts go through
// storeError because a variant can carry a barcode of its own.
Text saveVariant(const Context& ctx, const pages::Deps& d, Q q, const catalog::VariantSave& in) {
  CV_GUARD(d, ctx);
  auto known = [&] {
    auto r = kRepo.ItemIDForVariant(ctx, q, in.ID);
    return r && *r;
  };
  if (auto st = newRecordID(in, known); !st) return Fail(st.error());
  auto r = kRepo.SaveVariant(ctx, q, settings::SettingsRepo(*d.Db), in);
  if (!r) return Fail(storeError(ctx, q, r.error()));
  auditCloudDirective(ctx, q, "item_variant", in.ID, "cloud_variant_saved",
                      {{"item_id", in.ItemID}, {"created", r->Created}, {"changed", r->Changed}});
  // Trimming the joined names removes the stray space when one of them is empty: "Shirt" with a
  // nameless variant gives "Shirt".
  return (r->Created ? "created variant " : "updated variant ") + trimmed(r->ItemName + " " + r->Name);
}

// Sets the option sets of an item and, when asked, generates the variants they lead to. A typical
// reply is "applied option sets Size × Colour to Shirt; generated 6 variants".
Text applyOptionSets(const Context& ctx, const pages::Deps& d, Q q, const cloudsync::ItemOptionSetsApply& in) {
  CV_GUARD(d, ctx);
  auto r = catalog::OptionSetRepo().ApplyOptionSetsAndGenerate(ctx, q, in.ItemID, in.OptionSetIDs, in.Generate);
  if (!r) return Fail(r.error());
  auditCloudDirective(ctx, q, "item", in.ItemID, "cloud_item_option_sets_applied",
                      {{"option_set_ids", in.OptionSetIDs}, {"generate", in.Generate}, {"created", r->Created}});
  // No set names means the item now has no option sets. The audit entry is written before this
  // point, so clearing is recorded too.
  if (r->SetNames.empty()) return "cleared option sets on " + r->ItemName;
  std::string out = "applied option sets " + joined(r->SetNames, " × ") + " to " + r->ItemName;
  // Depends on the request and not on the count, so a run that found nothing new still says it
  // generated 0 variants.
  if (in.Generate) out += fmt::format("; generated {} variants", r->Created);
  return out;
}

Text saveOptionSet(const Context& ctx, const pages::Deps& d, Q q, const catalog::OptionSetSave& in) {
  CV_GUARD(d, ctx);
  catalog::OptionSetRepo sets;
  // A set that can be read is known; any error, not found included, counts as unknown.
  auto known = [&] { return bool(sets.GetOptionSet(ctx, q, in.ID)); };
  if (auto st = newRecordID(in, known); !st) return Fail(st.error());
  auto r = sets.SaveOptionSet(ctx, q, in);
  if (!r) return Fail(r.error());
  auditCloudDirective(ctx, q, "option_set", in.ID, "cloud_option_set_saved",
                      {{"created", r->Created}, {"changed", r->Changed}});
  return (r->Created ? "created option set " : "updated option set ") + r->Name;
}

// Reads the set first because its name is needed for the refusal, the audit entry and the reply,
// and is gone once the set is deleted. A set that is not there counts as already deleted.
Text deleteOptionSet(const Context& ctx, const pages::Deps& d, Q q, const std::string& id) {
  CV_GUARD(d, ctx);
  catalog::OptionSetRepo sets;
  auto set = sets.GetOptionSet(ctx, q, id);
  if (!set) {
    if (Is(set.error(), catalog::ErrOptionSetNotFound)) return std::string("already deleted");
    return Fail(set.error());
  }
  auto r = sets.DeleteOptionSetIfUnused(ctx, q, id);
  if (!r) {
    // Only the refusal for a set still in use is reworded with the items' names. Other errors pass
    // through as they are.
    if (!Is(r.error(), catalog::ErrOptionSetApplied)) return Fail(r.error());
    auto users = sets.ItemsUsingOptionSet(ctx, q, id);
    // If the list of items cannot be read, the refusal stays and only loses the names. Returning
    // the read error here would hide the real reason.
    if (!users) {
      return Fail(refusal(fmt::format("option set {} is used by at least one item; remove it from those items first",
                                      set->Name)));
    }
    // Active items are named when there are any, so the message points to items in use. Entries
    // are moved out of users, yet users is read again only when active is empty, and in that case
    // nothing was moved.
    std::vector<catalog::AssignedItem> active;
    for (auto& u : *users) {
      if (u.IsActive) active.push_back(std::move(u));
    }
    return Fail(refusal(optionSetInUseMessage(set->Name, active.empty() ? *users : active)));
  }
  if (!*r) return std::string("already deleted");
  auditCloudDirective(ctx, q, "option_set", id, "cloud_option_set_deleted", {{"name", set->Name}});
  return "deleted option set " + set->Name;
}

// ---- quick edits --------------------------------------------------------------

Text setPrice(const Context& ctx, const pages::Deps& d, Q q, const std::string& id, int64_t price) {
  CV_GUARD(d, ctx);
  // The price is a whole number of minor units from 0 to 999999999, both included. With two
  // decimals that is up to 9,999,999.99. Zero is accepted.
  if (price < 0 || price > 999999999) return Fail(catalog::ErrPriceOutOfRange);
  if (auto st = kRepo.SetItemPrice(ctx, q, id, price); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "item", id, "cloud_price_set", {{"price_minor", price}});
  return fmt::format("price set to {} (minor units)", price);
}

Text renameItem(const Context& ctx, const pages::Deps& d, Q q, const std::string& id, const std::string& name) {
  CV_GUARD(d, ctx);
  // Trimmed once, so the store, the audit entry and the reply show the same name. A blank name is
  // not tested here but passed to the store.
  std::string n = trimmed(name);
  if (auto st = kRepo.SetItemName(ctx, q, id, n); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "item", id, "cloud_item_renamed", {{"name", n}});
  return "renamed to " + n;
}

// Tells an item id from a variant id for directives that accept either. A failed lookup also gives
// false, so the caller then takes the variant path.
bool isItem(const Context& ctx, Q q, const std::string& id) {
  auto r = kRepo.ItemExists(ctx, q, id);
  return r && *r;
}

Text addBarcode(const Context& ctx, const pages::Deps& d, Q q, const std::string& id, const std::string& code) {
  CV_GUARD(d, ctx);
  // Decides which id field of the input is filled. Exactly one of them is set, and the audit entry
  // uses the same choice for its entity type.
  bool item = isItem(ctx, q, id);
  catalogtypes::BarcodeInput in{.Barcode = code, .IsPrimary = true};
  (item ? in.ItemID : in.VariantID) = id;
  if (auto st = catalog::BarcodeRepo(*d.Db).AddBarcode(ctx, q, in); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, item ? "item" : "item_variant", id, "cloud_barcode_added", {{"barcode", code}});
  return "barcode " + code + " attached";
}

// Tries the id as an item first and as a variant second. An id that is neither gets the
// item-not-found error, and so does one whose variant lookup fails.
Text deactivateItem(const Context& ctx, const pages::Deps& d, Q q, const std::string& id) {
  CV_GUARD(d, ctx);
  if (isItem(ctx, q, id)) {
    if (auto st = kRepo.DeactivateItem(ctx, q, id); !st) return Fail(st.error());
    auditCloudDirective(ctx, q, "item", id, "cloud_item_deactivated", json::object());
    return std::string("item deactivated");
  }
  auto v = kRepo.GetVariantLabel(ctx, q, id);
  if (v && *v) {
    if (auto st = kRepo.DeactivateVariant(ctx, q, id); !st) return Fail(st.error());
    auditCloudDirective(ctx, q, "item_variant", id, "cloud_variant_deactivated", json::object());
    return std::string("variant deactivated");
  }
  return Fail(catalog::ErrItemNotFound);
}

Text createItem(const Context& ctx, const pages::Deps& d, Q q, const std::string& name, int64_t price,
                const std::string& barcode) {
  std::string n = trimmed(name);
  // Comes before the guard because it writes nothing. A repeated directive thus finds the item it
  // made earlier and is answered as success instead of making a second one.
  if (auto found = kRepo.FindActiveItemByName(ctx, q, n); found && *found) return std::string("item already exists");
  CV_GUARD(d, ctx);
  if (price < 0 || price > 999999999) return Fail(catalog::ErrPriceOutOfRange);
  catalog::BarcodeRepo codes(*d.Db);
  // A code known to be taken refuses the whole directive before the item exists. A code that fails
  // later, while being attached, only costs the item its barcode.
  if (!barcode.empty()) {
    if (auto taken = codes.BarcodeExists(ctx, q, barcode); taken && *taken) {
      return Fail(refusal(fmt::format("barcode {} is already in use", barcode)));
    }
  }
  catalog::CatalogRepo::ItemInput in;
  in.Name = n;
  in.BasePrice = price;
  in.IsActive = true;
  auto id = kRepo.CreateItem(ctx, q, in);
  if (!id) return Fail(id.error());
  // Written before the attach is tried, so the barcode here is the one that was asked for and does
  // not prove that it was attached.
  auditCloudDirective(ctx, q, "item", *id, "cloud_item_created",
                      {{"name", n}, {"price_minor", price}, {"barcode", barcode}});
  if (!barcode.empty()) {
    // The item stays without its code; a savepoint keeps the refused attach
    // from spoiling the directive's transaction.
    Status st = db::WithSavepoint(ctx, q, "cloud_item_barcode", [&] {
      return codes.AddBarcode(ctx, q, {.Barcode = barcode, .ItemID = *id, .IsPrimary = true});
    });
    // Still a success, since the item was created; the reason goes into the reply. A conflict gets
    // the English wording of the catalogue editor, and other errors keep their own text.
    if (!st) {
      std::string reason = As<catalog::BarcodeConflictError>(st.error())
                               ? pages::catalogedit::FriendlyBarcodeConflict(ctx, kRepo, q, "en", st.error())
                               : st.error().message();
      return "created " + n + " (barcode not attached: " + reason + ")";
    }
  }
  return "created " + n;
}

// Builds a patch of the fields that were sent, and refuses a bad colour or answers "no changes"
// before the guard. Each field has its own rule for blank values.
Text updateItemDetails(const Context& ctx, const pages::Deps& d, Q q, const std::string& id,
                       const cloudsync::OptText& sku, const cloudsync::OptText& description,
                       const cloudsync::OptText& unit, const cloudsync::OptText& color, std::optional<bool> weighed,
                       std::optional<bool> untracked) {
  catalog::ItemPatch p;
  // A blank SKU means leave it as it is, and the unit below follows the same rule. The description
  // is passed on even when empty, and an empty colour is kept as a value.
  if (sku && !TrimSpace(*sku).empty()) p.SKU = trimmed(*sku);
  p.Description = description;
  if (unit && !TrimSpace(*unit).empty()) p.Unit = trimmed(*unit);
  if (color) {
    if (auto st = paletteColour(*color, "item"); !st) return Fail(st.error());
    p.Color = trimmed(*color);
  }
  p.IsWeighed = weighed;
  p.StockUntracked = untracked;
  json details = json::object();
  std::vector<std::string> names;
  // Fills the audit details and the list of names for the reply from the same patch, so the two
  // agree. It tests whether a value is present, not what it is: is_weighed sent as false is still
  // noted. The auto parameter lets it take both texts and flags.
  auto note = [&](const char* key, const auto& v) {
    if (!v) return;
    details[key] = *v;
    names.emplace_back(key);
  };
  note("sku", p.SKU);
  note("description", p.Description);
  note("unit", p.Unit);
  note("color", p.Color);
  note("is_weighed", p.IsWeighed);
  note("stock_untracked", p.StockUntracked);
  if (names.empty()) return std::string("no changes");
  CV_GUARD(d, ctx);
  auto r = kRepo.UpdateItemPartial(ctx, q, id, p);
  if (!r) return Fail(r.error());
  // The update ran without error but found no item with this id.
  if (!*r) return Fail(catalog::ErrItemNotFound);
  auditCloudDirective(ctx, q, "item", id, "cloud_item_details_updated", details);
  return "details updated: " + joined(names, ", ");
}

// With an id it updates that category, without one it creates a category. The colour is checked
// first and holds for both paths.
Text upsertCategory(const Context& ctx, const pages::Deps& d, Q q, const std::string& id, const std::string& name,
                    const std::string& color) {
  std::string n = trimmed(name), c = trimmed(color);
  if (auto st = paletteColour(c, "category"); !st) return Fail(st.error());
  if (!id.empty()) {
    CV_GUARD(d, ctx);
    if (auto st = kRepo.UpdateCategory(ctx, q, id, n, c); !st) return Fail(st.error());
    auditCloudDirective(ctx, q, "category", id, "cloud_category_updated", {{"name", n}, {"color", c}});
    return "updated category " + n;
  }
  // Only the create path checks for a blank name here; on an update the name goes to the store as
  // it is.
  if (n.empty()) return Fail(catalog::ErrCategoryNameRequired);
  auto rows = kRepo.ListCategoriesForAdmin(ctx, q);
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    // Names are compared in folded form and inactive categories are skipped, so the name of an
    // inactive one can be used again. A match is answered as success with the stored spelling,
    // which makes a repeated create harmless.
    if (r.IsActive && (catalog::FoldItemName(r.Name) == catalog::FoldItemName(n))) return "category " + r.Name + " already exists";
  }
  CV_GUARD(d, ctx);
  auto made = kRepo.CreateCategoryWithColorHidden(ctx, q, n, c, false);
  if (!made) return Fail(made.error());
  auditCloudDirective(ctx, q, "category", *made, "cloud_category_created", {{"name", n}, {"color", c}});
  return "created category " + n;
}

// Passes on only what was sent: an absent field stays absent in the patch. A list that is present
// but empty is still a value, so it reaches the store and shows in the audit entry as an empty
// list.
Text updateCategory(const Context& ctx, const pages::Deps& d, Q q, const std::string& id,
                    const cloudsync::OptText& name, const cloudsync::OptText& color, const cloudsync::OptIDs& groups,
                    const cloudsync::OptIDs& stations) {
  if (color) {
    if (auto st = paletteColour(*color, "category"); !st) return Fail(st.error());
  }
  CV_GUARD(d, ctx);
  catalog::CategoryPatch p{.Name = name, .GroupIDs = groups, .StationIDs = stations};
  if (color) p.Color = trimmed(*color);
  auto r = kRepo.UpdateCategoryPartial(ctx, q, id, p);
  if (!r) return Fail(r.error());
  // The name comes from the store's result, so it is there even when the directive did not change
  // it. The other keys appear only if they were sent.
  json details = {{"name", r->Name}};
  if (p.Color) details["color"] = *p.Color;
  if (groups) details["modifier_group_ids"] = *groups;
  if (stations) details["station_ids"] = *stations;
  auditCloudDirective(ctx, q, "category", id, "cloud_category_updated", details);
  return "updated category " + r->Name;
}

// Creates a group with its options, linked to an item or standing alone. The limits and options
// are checked first, then an existing group of the same name ends the call as success, and only
// after that is anything written.
Text upsertModifierGroup(const Context& ctx, const pages::Deps& d, Q q, const std::string& item_in,
                         const std::string& name_in, bool required, int64_t lo, int64_t hi,
                         const std::vector<cloudsync::ModifierGroupOption>& options) {
  std::string item = trimmed(item_in), name = trimmed(name_in);
  if (name.empty()) return Fail(refusal("name required"));
  if (lo < 0 || hi < 0) return Fail(refusal("min_select and max_select must be >= 0"));
  // Besides setting the limit, this keeps both numbers small before they are narrowed to int for
  // the store.
  if (lo > catalog::kMaxModifierSelect || hi > catalog::kMaxModifierSelect) {
    return Fail(refusal(fmt::format("min_select and max_select must be <= {}", catalog::kMaxModifierSelect)));
  }
  // Both defaults must be applied before the comparison below. Required with 0 and 0 becomes 1 and
  // 1 and passes; a minimum of 2 with a maximum of 0 becomes 2 and 1 and is refused.
  if (hi == 0) hi = 1;
  if (required && lo == 0) lo = 1;
  if (lo > hi) return Fail(refusal("min_select must be <= max_select"));
  // All options are checked before the group is made, so a bad one cannot leave a group with half
  // its options.
  for (const auto& o : options) {
    if (TrimSpace(o.Name).empty()) return Fail(refusal("option name required"));
    if (o.PriceDeltaMinor < 0) {
      return Fail(refusal(fmt::format("option {:?}: price_delta_minor must be >= 0 (additive-only)", o.Name)));
    }
  }
  catalog::ModifierRepo groups;
  int sort = 0;
  // A name has to be unique within its scope: among the active groups linked to the item, or among
  // all active groups when no item is given.
  if (!item.empty()) {
    auto exists = kRepo.ItemExists(ctx, q, item);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(catalog::ErrItemNotFound);
    auto linked = groups.ListGroupsForItem(ctx, q, item);
    if (!linked) return Fail(linked.error());
    for (const auto& g : *linked) {
      if (g.IsActive && (catalog::FoldItemName(g.Name) == catalog::FoldItemName(name))) return "modifier group " + g.Name + " already exists on this item";
    }
  } else {
    auto all = groups.ListActiveModifierGroups(ctx, q);
    if (!all) return Fail(all.error());
    for (const auto& g : *all) {
      if ((catalog::FoldItemName(g.Name) == catalog::FoldItemName(name))) return "modifier group " + g.Name + " already exists";
    }
  }
  CV_GUARD(d, ctx);
  // The new group goes after those already linked to the item. A group without an item keeps sort
  // order 0.
  if (!item.empty()) {
    auto next = groups.NextGroupSortOrderForItem(ctx, q, item);
    if (!next) return Fail(next.error());
    sort = *next;
  }
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  std::vector<catalog::ModifierOption> opts;
  // The order in which the options were sent becomes their sort order, counted from 0.
  for (size_t i = 0; i < options.size(); ++i) {
    catalog::ModifierOption o;
    o.Name = trimmed(options[i].Name);
    o.PriceDeltaMinor = options[i].PriceDeltaMinor;
    o.SortOrder = static_cast<int>(i);
    opts.push_back(std::move(o));
  }
  auto made = groups.CreateGroupWithOptions(ctx, q, *id, item, name, required, static_cast<int>(lo),
                                            static_cast<int>(hi), sort, opts);
  if (!made) return Fail(made.error());
  auditCloudDirective(ctx, q, "modifier_group", *made, "cloud_modifier_group_created",
                      {{"item_id", item}, {"name", name}, {"required", required}, {"min_select", lo},
                       {"max_select", hi}, {"option_count", options.size()}});
  return fmt::format("created modifier group {} ({} option(s))", name, options.size());
}

// ---- pictures ------------------------------------------------------------------

Text setCatalogImage(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale,
                     const cloudsync::CatalogImage& in) {
  if (in.Entity != "item" && in.Entity != "category") return Fail(refusal("unknown entity " + in.Entity));
  CV_GUARD(d, ctx);
  Error missing = refusal(fmt::format("{} {} is not on this till", in.Entity, in.ID));
  // The id becomes a folder name in the picture's path. One that is empty or holds a slash,
  // backslash or dot gets the same answer as an unknown id.
  if (!folderID(in.ID)) return Fail(missing);
  db::DB& db = *d.Db;
  bool item = in.Entity == "item";
  std::string name, current;
  if (item) {
    auto label = kRepo.GetItemLabel(ctx, db, in.ID);
    if (!label) return Fail(label.error());
    if (!*label) return Fail(missing);
    name = (*label)->Name;
    auto path = kRepo.ItemThumbnailPath(ctx, db, in.ID);
    if (!path) return Fail(path.error());
    current = path->value_or("");
  } else {
    auto pic = kRepo.CategoryPicture(ctx, db, in.ID);
    if (!pic) return Fail(pic.error());
    if (!*pic) return Fail(missing);
    name = (*pic)->Name;
    current = (*pic)->ImagePath;
  }
  std::string served = fmt::format("/public/assets/{}/{}/thumb.png", item ? "items" : "categories", in.ID);
  std::string link[] = {"admin"};
  if (in.Clear) {
    // There is something to clear if the record has a picture path or a file can still be hashed
    // at the served path. Testing both catches a file left behind by a record that no longer
    // points to it. With neither, the same reply is given without an audit entry or a nudge.
    if (!current.empty() || !cloudsync::ServedImageSHA256(served).empty()) {
      Status st = item ? pages::catalogedit::ClearItemPhoto(ctx, kRepo, db, in.ID)
                       : pages::catalogscreens::clearCategoryPicture(ctx, d, in.ID);
      if (!st) return Fail(st.error());
      if (item) pages::catalogedit::RefreshBasketPhoto(ctx, d, sale, kRepo, db, in.ID);
      auditCloudDirectiveOnPool(ctx, d, in.Entity, in.ID, "cloud_catalog_image_cleared", json::object());
      d.NudgeLink(link);
    }
    return fmt::format("image removed from {} {}", in.Entity, name);
  }
  // Tested after the clear branch, as removing a picture needs no download.
  if (!in.Fetch) return Fail(refusal("this till cannot download images right now; save the image again to retry"));
  auto bytes = in.Fetch(ctx);
  if (!bytes) return Fail(bytes.error());
  // The bytes are decoded and prepared before anything is stored, so an unreadable or oversized
  // picture leaves the present one in place.
  auto img = imaging::PrepareThumb(*bytes);
  if (!img) {
    if (Is(img.error(), imaging::ErrTooManyPixels)) {
      return Fail(refusal("the image from the cloud has too many pixels for this till"));
    }
    return Fail(refusal("the image from the cloud could not be read as a PNG or JPEG"));
  }
  // The old hash has to be taken before the store step replaces the file. It counts only if the
  // record already points to the served path; otherwise it stays empty and the change is recorded
  // below.
  std::string before = current == served ? cloudsync::ServedImageSHA256(served) : "";
  Status st = item ? pages::catalogedit::StoreItemPhoto(ctx, kRepo, db, in.ID, *img)
                   : pages::catalogscreens::storeCategoryPhoto(ctx, d, in.ID, *img);
  if (!st) return Fail(st.error());
  if (item) pages::catalogedit::RefreshBasketPhoto(ctx, d, sale, kRepo, db, in.ID);
  // Storing the same picture again gives equal hashes, so there is no audit entry and no nudge. An
  // empty earlier hash always counts as a change.
  if (before.empty() || before != cloudsync::ServedImageSHA256(served)) {
    auditCloudDirectiveOnPool(ctx, d, in.Entity, in.ID, "cloud_catalog_image_set",
                              {{"sha256", in.SHA256}, {"size", in.Size}});
    d.NudgeLink(link);
  }
  return fmt::format("image set on {} {}", in.Entity, name);
}

#undef CV_GUARD

}  // namespace

namespace {

// Adapts the free functions above to the interface the sync side calls. Each method only adds the
// stored dependencies and forwards its arguments, so checks and wording belong in the functions.
class catalogueDirectives final : public cloudsync::CatalogueDirectives {
 public:
  catalogueDirectives(const pages::Deps* d, const pages::SaleServices* sale) : d_(d), sale_(sale) {}
  Text SaveItem(const Context& c, Q q, const cloudsync::ItemPatch& x) override {
    return saveItem(c, *d_, *sale_, q, x);
  }
  Text SaveCategory(const Context& c, Q q, const catalog::CategorySave& x) override {
    return saveCategory(c, *d_, q, x);
  }
  Text DeleteCategory(const Context& c, Q q, const std::string& id, const std::string& to) override {
    return deleteCategory(c, *d_, q, id, to);
  }
  Text SaveModifierGroup(const Context& c, Q q, const catalog::ModifierGroupSave& x) override {
    return saveModifierGroup(c, *d_, q, x);
  }
  Text DeleteModifierGroup(const Context& c, Q q, const std::string& id) override {
    return deleteModifierGroup(c, *d_, q, id);
  }
  Text DeleteItem(const Context& c, Q q, const std::string& id) override { return deleteItem(c, *d_, q, id); }
  Text SaveOptionSet(const Context& c, Q q, const catalog::OptionSetSave& x) override {
    return saveOptionSet(c, *d_, q, x);
  }
  Text DeleteOptionSet(const Context& c, Q q, const std::string& id) override { return deleteOptionSet(c, *d_, q, id); }
  Text SaveItemVariant(const Context& c, Q q, const catalog::VariantSave& x) override { return saveVariant(c, *d_, q, x); }
  Text ApplyItemOptionSets(const Context& c, Q q, const cloudsync::ItemOptionSetsApply& x) override {
    return applyOptionSets(c, *d_, q, x);
  }
  Text SetCategoryOrder(const Context& c, Q q, const std::vector<std::string>& x) override {
    return setCategoryOrder(c, *d_, q, x);
  }
  Text SetCategoryItemOrder(const Context& c, Q q, const std::string& cat, const std::vector<std::string>& x) override {
    return setCategoryItemOrder(c, *d_, *sale_, q, cat, x);
  }
  Text SetPrice(const Context& c, Q q, const std::string& id, int64_t p) override { return setPrice(c, *d_, q, id, p); }
  Text RenameItem(const Context& c, Q q, const std::string& id, const std::string& n) override {
    return renameItem(c, *d_, q, id, n);
  }
  Text DeactivateItem(const Context& c, Q q, const std::string& id) override { return deactivateItem(c, *d_, q, id); }
  Text CreateItem(const Context& c, Q q, const std::string& n, int64_t p, const std::string& b) override {
    return createItem(c, *d_, q, n, p, b);
  }
  Text AddBarcode(const Context& c, Q q, const std::string& id, const std::string& b) override {
    return addBarcode(c, *d_, q, id, b);
  }
  Text UpdateItemDetails(const Context& c, Q q, const std::string& id, const cloudsync::OptText& sku,
                         const cloudsync::OptText& desc, const cloudsync::OptText& unit,
                         const cloudsync::OptText& color, std::optional<bool> w, std::optional<bool> u) override {
    return updateItemDetails(c, *d_, q, id, sku, desc, unit, color, w, u);
  }
  Text UpsertCategory(const Context& c, Q q, const std::string& id, const std::string& n,
                      const std::string& col) override {
    return upsertCategory(c, *d_, q, id, n, col);
  }
  Text UpdateCategory(const Context& c, Q q, const std::string& id, const cloudsync::OptText& n,
                      const cloudsync::OptText& col, const cloudsync::OptIDs& g, const cloudsync::OptIDs& s) override {
    return updateCategory(c, *d_, q, id, n, col, g, s);
  }
  Text UpsertModifierGroup(const Context& c, Q q, const std::string& item, const std::string& n, bool req, int64_t lo,
                           int64_t hi, const std::vector<cloudsync::ModifierGroupOption>& o) override {
    return upsertModifierGroup(c, *d_, q, item, n, req, lo, hi, o);
  }
  Text SetQuickButtonLayout(const Context& c, Q q, const std::vector<std::string>& x) override {
    return setQuickButtonLayout(c, *d_, *sale_, q, x);
  }
  // The only method without a query handle, for the reason given at setCatalogImage.
  Text SetCatalogImage(const Context& c, const cloudsync::CatalogImage& x) override {
    return setCatalogImage(c, *d_, *sale_, x);
  }

 private:
  // Neither pointer is owned. Both objects must outlive this one, as they are dereferenced on each
  // call that needs them and not copied.
  const pages::Deps* d_;
  const pages::SaleServices* sale_;
};

}  // namespace

std::shared_ptr<cloudsync::CatalogueDirectives> NewCatalogueDirectives(const pages::Deps* d,
                                                                       const pages::SaleServices* sale) {
  // The handlers dereference Db without a test, so without a database no object is made and the
  // caller has to handle null. This is checked once, at creation; d itself must not be null.
  if (!d->Db) return nullptr;
  return std::make_shared<catalogueDirectives>(d, sale);
}

}  // namespace cv::clouddirectives
