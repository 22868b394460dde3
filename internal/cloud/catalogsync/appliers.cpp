// One live cloud row onto one save of the catalogue store, by kind. Keys are
// read in a fixed order and the first bad one ends the row before any write;
// references resolve through the links as they are read.
#include <fmt/format.h>

#include "internal/catalog/errors.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/money/amount_bound.h"

namespace cv::catalogpull {

namespace {

// Assigns a read value or ends the applier with its error.
#define CV_READ(into, expr)             \
  do {                                  \
    auto r_ = (expr);                   \
    if (!r_) return Fail(r_.error());   \
    into = std::move(*r_);              \
  } while (0)

// An absent value stays absent, so the save can tell "not sent" from 0.
std::optional<int> asInt(const std::optional<int64_t>& v) {
  return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

// A list of objects with an "id" each, validated by the caller's reader.
Result<std::vector<std::string>> idList(const json* v, std::string_view key) {
  // The pointer itself must not be null; it comes from a key the caller has found. A JSON null
  // gets its own message, so it is not mistaken for an empty list.
  if (v->is_null()) return Fail(Error(fmt::format("{} must be a list, not null", key)));
  if (!v->is_array()) return Fail(Error(fmt::format("{} must be a list of ids", key)));
  std::vector<std::string> out;
  for (const json& e : *v) {
    if (!e.is_string()) return Fail(Error(fmt::format("{} must be a list of ids", key)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A nested list of objects: nothing when absent, refused when null or no list.
Result<const json*> objectList(const fields& f, std::string_view key, std::string_view shape) {
  const json* v = f.get(key);
  // A null pointer here is a success and means the key was not sent, so the caller leaves its list
  // unset. An empty list returns a real pointer and is saved as an empty list.
  if (!v) return nullptr;
  if (v->is_null()) return Fail(Error(fmt::format("{} must be a list, not null", key)));
  if (!v->is_array()) return Fail(Error(std::string(shape)));
  return v;
}

}  // namespace

Result<appliedRow> runner::applyKind(const Context& ctx, db::Querier& tx, std::string_view kind, const std::string& id,
                                     const std::string& cloud_id, const fields& f) {
  if (kind == "tax_code") return applyTaxCode(ctx, tx, id, f);
  if (kind == "category") return applyCategory(ctx, tx, id, f);
  if (kind == "item") return applyItem(ctx, tx, id, f);
  if (kind == "modifier_group") return applyModifierGroup(ctx, tx, id, f);
  if (kind == "option_set") return applyOptionSet(ctx, tx, id, f);
  if (kind == "item_variant") return applyVariant(ctx, tx, id, f);
  // Any kind not named above ends up here, so the caller must pass known kinds only. For a
  // barcode, id is the place it is linked to now and may be empty.
  return applyBarcode(ctx, tx, cloud_id, id, f);
}

Result<appliedRow> runner::applyTaxCode(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f) {
  // The save carries the id together with Create, so one call serves both a new and a known
  // record, and r->Created tells which it was. The other savers below are used the same way.
  catalog::TaxCodeSave req{.ID = id, .Create = true};
  CV_READ(req.Name, f.requiredStr("name"));
  CV_READ(req.RateBP, f.intField("rate_basis_points"));
  // Null and absent differ: null asks for the takeaway rate to be cleared, while an absent key
  // leaves both ClearTakeaway and TakeawayBP unset. A value of 500 is passed on as 500 basis
  // points, which is 5%.
  if (const json* t = f.get("takeaway_rate_basis_points"); t && t->is_null()) {
    req.ClearTakeaway = true;
  } else {
    CV_READ(req.TakeawayBP, f.intField("takeaway_rate_basis_points"));
  }
  CV_READ(req.Active, f.boolPtr("active"));
  auto r = cat.SaveTaxCode(ctx, tx, opt.TaxRateRefused, req);
  if (!r) return Fail(r.error());
  return appliedRow{.created = r->Created, .changed = r->Changed};
}

Result<appliedRow> runner::applyCategory(const Context& ctx, db::Querier& tx, const std::string& id,
                                         const fields& f) {
  catalog::CategorySave req{.ID = id, .Create = true};
  std::optional<int64_t> sort;
  std::optional<bool> hidden, active;
  std::optional<std::vector<std::string>> groups;
  CV_READ(req.Name, f.requiredStr("name"));
  CV_READ(req.ParentID, refOf(ctx, tx, f, "parent_cloud_id", "category"));
  CV_READ(sort, f.intField("sort_order"));
  CV_READ(req.Color, f.clearableStr("color"));
  CV_READ(req.Icon, f.clearableStr("icon"));
  CV_READ(hidden, f.boolPtr("sell_screen_hidden"));
  CV_READ(active, f.boolPtr("active"));
  // Read before SaveCategory although it is written after it, so a group that cannot be resolved
  // refuses the row while nothing has been saved yet.
  CV_READ(groups, refList(ctx, tx, f, "modifier_group_cloud_ids", "modifier_group"));
  req.SortOrder = sort;
  // The cloud sends the opposite of what the store keeps: sell_screen_hidden true becomes
  // ShowOnSaleScreen false. When the key is absent the field stays unset.
  if (hidden) req.ShowOnSaleScreen = !*hidden;
  auto r = cats.SaveCategory(ctx, tx, req);
  if (!r) return Fail(r.error());
  appliedRow out{.created = r->Created, .changed = r->Changed};
  // The active flag and the modifier groups have store calls of their own, which take the
  // category's id and therefore follow the save. Both are listed as changed whenever they were
  // sent, even if the value was the same.
  if (active) {
    if (auto st = cat.SetCategoryActive(ctx, tx, id, *active); !st) return Fail(st.error());
    out.changed.push_back("active");
  }
  if (groups) {
    if (auto st = mods.SetCategoryModifierGroups(ctx, tx, id, *groups); !st) return Fail(st.error());
    out.changed.push_back("modifier_group_ids");
  }
  return out;
}

Result<appliedRow> runner::applyItem(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f) {
  catalog::ItemSavePatch p{.ID = id, .Create = true};
  CV_READ(p.Name, f.requiredStr("name"));
  CV_READ(p.SKU, f.keepIfBlankStr("sku"));
  CV_READ(p.Description, f.clearableStr("description"));
  CV_READ(p.Unit, f.keepIfBlankStr("unit"));
  intValue price;
  CV_READ(price, f.int64("price_minor"));
  // Null is refused rather than read as zero or as "no change". An absent price leaves PriceMinor
  // unset, while a sent 0 is passed on as a real price of 0.
  if (price.null) return Fail(Error("price_minor must not be null"));
  if (price.present) p.PriceMinor = price.value;
  CV_READ(p.CategoryID, refOf(ctx, tx, f, "category_cloud_id", "category"));
  CV_READ(p.TaxCodeID, refOf(ctx, tx, f, "tax_code_cloud_id", "tax_code"));
  CV_READ(p.Active, f.boolPtr("active"));
  CV_READ(p.IsWeighed, f.boolPtr("is_weighed"));
  CV_READ(p.StockUntracked, f.boolPtr("stock_untracked"));
  CV_READ(p.AgeRestricted, f.boolPtr("age_restricted"));
  CV_READ(p.SellScreenHidden, f.boolPtr("sell_screen_hidden"));
  CV_READ(p.SellScreenRemoved, f.boolPtr("sell_screen_removed"));
  CV_READ(p.Color, f.clearableStr("color"));
  CV_READ(p.Icon, f.clearableStr("icon"));
  textField type;
  CV_READ(type, f.str("item_type"));
  // Unlike the price, a null item type is not refused; it counts as not sent.
  if (type.present && !type.null) p.ItemType = type.text;
  // Value and unit make sense only as a pair. 500 with "g" sets both, two nulls clear the
  // quantity, and 500 without a unit is refused. If only one key is sent and it is null, that
  // clears the pair too. With neither key sent, the stored quantity is not touched.
  if (f.has("net_quantity_value") || f.has("net_quantity_unit")) {
    intValue nv;
    textField nu;
    CV_READ(nv, f.int64("net_quantity_value"));
    CV_READ(nu, f.str("net_quantity_unit"));
    bool has_value = nv.present && !nv.null, has_unit = nu.present && !nu.null;
    if (!has_value && !has_unit) {
      p.ClearNetQuantity = true;
    } else if (has_value && has_unit) {
      p.NetQuantityValue = nv.value;
      p.NetQuantityUnit = nu.text;
    } else {
      return Fail(catalog::ErrInvalidNetQuantity);
    }
  }
  std::optional<std::vector<std::string>> option_sets;
  CV_READ(p.ModifierGroupIDs, refList(ctx, tx, f, "modifier_group_cloud_ids", "modifier_group"));
  CV_READ(p.ModifierOptOutIDs, refList(ctx, tx, f, "modifier_opt_out_cloud_ids", "modifier_group"));
  // Option sets are not part of the patch. They are resolved here with the other references, so a
  // bad one refuses the row before SaveItem, and are applied afterwards by the item's id.
  CV_READ(option_sets, refList(ctx, tx, f, "option_set_cloud_ids", "option_set"));
  auto r = items.SaveItem(ctx, tx, p);
  if (!r) return Fail(r.error());
  appliedRow out{.created = r->Created, .changed = r->Changed, .clearedImage = r->ClearedImagePath};
  if (option_sets) {
    // A sent empty list still comes here and is applied as an empty selection; only an absent key
    // skips the call.
    if (auto st = sets.ApplyOptionSetsToItem(ctx, tx, id, *option_sets); !st) return Fail(st.error());
    out.changed.push_back("option_set_ids");
  }
  return out;
}

Result<appliedRow> runner::applyModifierGroup(const Context& ctx, db::Querier& tx, const std::string& id,
                                              const fields& f) {
  catalog::ModifierGroupSave req{.ID = id, .Create = true};
  std::optional<int64_t> lo, hi, sort;
  CV_READ(req.Name, f.requiredStr("name"));
  CV_READ(req.Required, f.boolPtr("required"));
  CV_READ(lo, f.intField("min_select"));
  CV_READ(hi, f.intField("max_select"));
  CV_READ(sort, f.intField("sort_order"));
  CV_READ(req.Active, f.boolPtr("active"));
  // The limits are handed on as read. Whether the minimum fits the maximum is not checked here, so
  // any such rule has to come from SaveGroup.
  req.MinSelect = asInt(lo);
  req.MaxSelect = asInt(hi);
  req.SortOrder = asInt(sort);
  const json* v = nullptr;
  // Serves two refusals with one text: options that are no list at all, and a single entry of the
  // wrong shape.
  Error shape("options must be a list of {id, name, price_delta_minor, active}");
  CV_READ(v, objectList(f, "options", shape.message()));
  if (v) {
    std::vector<catalog::ModifierOption> options;
    for (const json& o : *v) {
      // The types are checked before any get, because the JSON library throws on a mismatch
      // instead of returning an error. is_number_integer turns away 1.5 as well as "50". A present
      // active must be a boolean, so null is refused too.
      if (!o.is_object() || !o.contains("id") || !o["id"].is_string() || !o.contains("name") ||
          !o["name"].is_string() || !o.contains("price_delta_minor") || !o["price_delta_minor"].is_number_integer() ||
          (o.contains("active") && !o["active"].is_boolean())) {
        return Fail(shape);
      }
      // The option keeps the cloud's id in its canonical form. There is no link lookup, so cloud
      // and till share option ids.
      auto oid = canonicalID(o["id"].get<std::string>());
      if (!oid) return Fail(Errorw("option " + oid.error().message(), {oid.error()}));
      // Money's one reader and bound, either sign: the catalogue refuses the
      // rest with its own rule.
      auto delta = money::AmountFromJSON("price_delta_minor", o["price_delta_minor"], -money::kMaxAmountMinor);
      // The lower bound passed above is negative, so an option may reduce the price: -50 is a
      // valid delta. The error names the option, as a group can hold many.
      if (!delta) {
        return Fail(Errorw(fmt::format("option {}: {}", o["name"].get<std::string>(), delta.error().message()),
                           {delta.error()}));
      }
      // An option without an active key counts as active. The check above has made sure that a
      // value sent here is a boolean.
      options.push_back({.ID = *oid,
                         .Name = o["name"].get<std::string>(),
                         .PriceDeltaMinor = *delta,
                         .IsActive = o.value("active", true)});
    }
    // Set only once the whole list has been read, so one bad option refuses the group instead of
    // saving part of it.
    req.Options = std::move(options);
  }
  auto r = mods.SaveGroup(ctx, tx, req);
  if (!r) return Fail(r.error());
  return appliedRow{.created = r->Created, .changed = r->Changed};
}

Result<appliedRow> runner::applyOptionSet(const Context& ctx, db::Querier& tx, const std::string& id,
                                          const fields& f) {
  catalog::OptionSetSave req{.ID = id, .Create = true};
  CV_READ(req.Name, f.requiredStr("name"));
  CV_READ(req.Active, f.boolPtr("active"));
  const json* v = nullptr;
  Error shape("values must be a list of {id, value}");
  CV_READ(v, objectList(f, "values", shape.message()));
  // As with modifier options, an absent key leaves Values unset and an empty list is passed on as
  // empty.
  if (v) {
    std::vector<catalog::OptionSetValueInput> list;
    for (const json& e : *v) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !e.contains("value") ||
          !e["value"].is_string()) {
        return Fail(shape);
      }
      auto vid = canonicalID(e["id"].get<std::string>());
      if (!vid) return Fail(Errorw("option set value " + vid.error().message(), {vid.error()}));
      // Values are stored under the cloud's own ids. applyVariant relies on this when it passes
      // option value ids on without looking them up in the links.
      list.push_back({*vid, e["value"].get<std::string>()});
    }
    req.Values = std::move(list);
  }
  auto r = sets.SaveOptionSet(ctx, tx, req);
  if (!r) return Fail(r.error());
  return appliedRow{.created = r->Created, .changed = r->Changed};
}

Result<appliedRow> runner::applyVariant(const Context& ctx, db::Querier& tx, const std::string& id, const fields& f) {
  catalog::VariantSave req{.ID = id, .Create = true};
  textField item;
  CV_READ(item, f.str("item_cloud_id"));
  // The owning item is required on each save, also for a variant the till already has, because
  // ItemID is part of the request.
  if (!item.present || item.null) return Fail(Error("item_cloud_id is required"));
  // The cloud's item id is turned into the till's through the links; without a local item to point
  // to, the variant cannot be saved.
  CV_READ(req.ItemID, resolve(ctx, tx, "item", item.text));
  CV_READ(req.Name, f.requiredStr("name"));
  CV_READ(req.SKU, f.keepIfBlankStr("sku"));
  intValue price;
  CV_READ(price, f.int64("price_minor"));
  if (price.null) return Fail(Error("price_minor must not be null"));
  if (price.present) req.PriceMinor = price.value;
  CV_READ(req.Active, f.boolPtr("active"));
  CV_READ(req.RetiredWithItem, f.boolPtr("retired_with_item"));
  if (const json* v = f.get("option_value_cloud_ids")) {
    std::vector<std::string> raw;
    CV_READ(raw, idList(v, "option_value_cloud_ids"));
    std::vector<std::string> ids;
    for (const auto& text : raw) {
      // Only the form of the id is checked here, as option value ids are the same on both sides.
      // Whether such a value exists is left to SaveVariant.
      auto vid = canonicalID(text);
      if (!vid) return Fail(Errorw("option value " + vid.error().message(), {vid.error()}));
      ids.push_back(*vid);
    }
    req.OptionValueIDs = std::move(ids);
  }
  auto r = cat.SaveVariant(ctx, tx, settings, req);
  if (!r) return Fail(r.error());
  return appliedRow{.created = r->Created, .changed = r->Changed};
}

// ---- barcodes ----

std::optional<barcodePlace> parseBarcodeLocalID(std::string_view id) {
  // Splits at the first two colons only, so the key may contain colons itself: "item:42:a:b" gives
  // item 42 with the key "a:b". An owner id must not contain one.
  size_t a = id.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = id.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view kind = id.substr(0, a), owner = id.substr(a + 1, b - a - 1), key = id.substr(b + 1);
  // An empty owner or key is refused, as in "item::123", so a parsed place names exactly one owner
  // and one key.
  if (owner.empty() || key.empty()) return std::nullopt;
  if (kind == "item") return barcodePlace{std::string(owner), "", std::string(key)};
  if (kind == "variant") return barcodePlace{"", std::string(owner), std::string(key)};
  return std::nullopt;
}

// Fills the barcodes map before a transaction begins. Entries are stored under the text exactly as
// sent, and later lookups use that same text. Deleted rows, unreadable rows and codes already in
// the map are passed over.
void runner::resolveBarcodes(const Context& ctx, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    if (r.Kind != "item_barcode" || r.Deleted) continue;
    auto f = decodeFields(r.Data);
    if (!f) continue;
    auto code = f->requiredStr("barcode");
    if (!code || !*code || barcodes.contains(**code)) continue;
    auto res = codes.ResolveBarcode(ctx, *db, **code);
    // A failed resolution is stored and not returned, so a bad barcode refuses only its own row
    // when applyBarcode reaches it, not the whole batch.
    barcodes[**code] = res ? barcodeResolution{*res, std::nullopt} : barcodeResolution{{}, res.error()};
  }
}

// A barcode has no local id of its own. Its link holds a place made of owner and key, and current
// is the place this cloud row had before, or empty if it had none.
Result<appliedRow> runner::applyBarcode(const Context& ctx, db::Querier& tx, const std::string& cloud_id,
                                        const std::string& current, const fields& f) {
  std::optional<std::string> code;
  CV_READ(code, f.requiredStr("barcode"));
  if (!code) return Fail(Error("barcode is required"));
  textField item, variant;
  CV_READ(item, f.str("item_cloud_id"));
  if (!item.present || item.null) return Fail(Error("item_cloud_id is required"));
  std::string item_id, variant_id;
  CV_READ(item_id, resolve(ctx, tx, "item", item.text));
  CV_READ(variant, f.str("variant_cloud_id"));
  if (variant.present && !variant.null) CV_READ(variant_id, resolve(ctx, tx, "item_variant", variant.text));
  std::optional<bool> primary;
  CV_READ(primary, f.boolPtr("is_primary"));
  auto found = barcodes.find(*code);
  // Resolving here instead would go outside the order set by resolveBarcodes, so a code missing
  // from the map refuses the row.
  if (found == barcodes.end()) return Fail(Error("the barcode was not resolved before the chunk began"));
  if (found->second.err) return Fail(*found->second.err);
  const catalog::ResolvedBarcode& res = found->second.res;
  // Must stay in the form parseBarcodeLocalID reads: item 42 with key K gives "item:42:K", and
  // variant 7 gives "variant:7:K". A variant's place leaves out the item, though the item id was
  // still required above.
  std::string place = variant_id.empty() ? "item:" + item_id + ":" + res.Key : "variant:" + variant_id + ":" + res.Key;
  // One place may belong to one cloud row only. The check comes before the old place is removed,
  // so a refused row leaves the till's current barcode alone.
  auto held = links.HeldByOther(ctx, tx, "item_barcode", place, cloud_id);
  if (!held) return Fail(held.error());
  if (*held) return Fail(Error(fmt::format("barcode {} is already another cloud barcode row's", res.Raw)));
  // The barcode has moved or its code has changed. Going from "item:42:K" to "variant:7:K", the
  // old entry must go first, or K would still belong to item 42 when PutBarcodeTx runs.
  if (!current.empty() && current != place) {
    if (auto r = removeBarcode(ctx, tx, cloud_id, current); !r) return Fail(r.error());
  }
  // An absent is_primary is saved as false, so a primary barcode has to be sent as primary each
  // time.
  auto put = cat.PutBarcodeTx(
      ctx, tx, {.Barcode = res, .ItemID = item_id, .VariantID = variant_id, .IsPrimary = primary.value_or(false)});
  if (!put) return Fail(put.error());
  // Only an item's own barcodes are part of its base. Recording the one just written keeps it from
  // looking like an edit made on this till.
  if (variant_id.empty()) {
    if (auto st = setBaseBarcode(ctx, tx, item_id, *code, primary.value_or(false), res.Key); !st) {
      return Fail(st.error());
    }
  }
  // The new place goes back as localID, so the caller can point the cloud row's link at it. The
  // changed list is fixed and does not say which of the values really differed.
  return appliedRow{.created = *put,
                    .changed = {"barcode", "item_cloud_id", "variant_cloud_id", "is_primary"},
                    .localID = place};
}

// False means that this call removed nothing, which is not an error: the local id may be no
// barcode place, or another cloud row may hold it.
Result<bool> runner::removeBarcode(const Context& ctx, db::Querier& tx, std::string_view cloud_id,
                                   const std::string& local_id) {
  auto place = parseBarcodeLocalID(local_id);
  if (!place) return false;
  auto held = links.HeldByOther(ctx, tx, "item_barcode", local_id, cloud_id);
  if (!held) return Fail(held.error());
  // When another cloud row has taken over the place, the barcode is now that row's, and deleting
  // it here would remove it from under its new owner.
  if (*held) return false;
  if (place->variantID.empty()) {
    // A variant's barcode was never put into an item's base by applyBarcode, so there is nothing
    // to take out for it.
    if (auto st = dropBaseBarcode(ctx, tx, place->itemID, place->key); !st) return Fail(st.error());
  }
  return cat.DeleteOwnedBarcodeTx(ctx, tx, place->key, place->itemID, place->variantID);
}

#undef CV_READ

}  // namespace cv::catalogpull
