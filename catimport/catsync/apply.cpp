/*
 * Writes one planned row into the catalogue inside the transaction the runner already holds. A new
 * row creates an item and an updated one rewrites the stored item where the plan asks for it;
 * barcodes, the stock movement and finally the source link follow for both. The first step that
 * fails ends the row and comes back as an applyFailure naming that step, with nothing undone here:
 * the earlier writes stay in the transaction until the caller rolls them back. Category and tax
 * code ids are remembered in the runner's caches across rows.
 */
#include <fmt/format.h>

#include "catimport/catsync/runner.h"

namespace cv::catsync {

namespace {

bool has(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& e : v) {
    if (e == s) return true;
  }
  return false;
}

// A field the row leaves out keeps the item's present value, so an empty description does not
// clear a stored one. The quantity's value and unit are set together.
void setOptionalFields(const row& r, catalogtypes::ItemInput& item) {
  if (!r.desc.empty()) item.Description = r.desc;
  if (r.age) item.AgeRestricted = *r.age;
  if (r.nqValue) {
    item.NetQuantityValue = r.nqValue;
    item.NetQuantityUnit = r.nqUnit;
  }
}

applyFailure failure(std::string step, Error err) { return {std::move(step), std::move(err)}; }

}  // namespace

Status runner::addBarcodes(const Context& ctx, const std::string& item,
                           const std::vector<catalogtypes::BarcodeInput>& barcodes) {
  // Each input is copied because the plan is const and a new item's id is known only after
  // CreateItem.
  for (auto b : barcodes) {
    b.ItemID = item;
    if (auto st = catalog_.AddNormalizedBarcodeTx(ctx, *tx_, b); !st) return Fail(Wrap(st.error(), "barcode"));
  }
  return Ok();
}

// UpdateItemTx takes a whole item, so the stored one is read back and only its flag is changed.
Status runner::setActive(const Context& ctx, const std::string& id, bool active) {
  auto item = catalog_.GetItemTx(ctx, *tx_, id);
  if (!item) return Fail(item.error());
  if (!*item) return Fail(Errorf("item {} vanished", id));
  (*item)->IsActive = active;
  return catalog_.UpdateItemTx(ctx, *tx_, std::move(**item));
}

// Walks the path from the top, each level's id becoming the parent of the next, and returns the
// last. No path or an empty one gives no category, which on an update clears the item's.
cv::Result<std::optional<std::string>> runner::ensureCategory(const Context& ctx,
                                                          const std::optional<std::vector<std::string>>& path) {
  if (!path || path->empty()) return std::optional<std::string>();
  const std::string key = pathKey(*path);
  if (auto it = categoryCache_.find(key); it != categoryCache_.end()) return std::optional<std::string>(it->second);
  std::string parent;
  for (const auto& level : *path) {
    auto id = catalog_.EnsureCategoryUnder(ctx, *tx_, level, parent);
    if (!id) return Fail(id.error());
    parent = std::move(*id);
  }
  // Only the full path is remembered, not the levels above it.
  categoryCache_[key] = parent;
  return std::optional<std::string>(parent);
}

cv::Result<std::string> runner::ensureTax(const Context& ctx, int64_t rate) {
  if (auto it = taxCache_.find(rate); it != taxCache_.end()) return it->second;
  auto found = catalog_.FindOrCreateTaxCode(ctx, *tx_, rate, std::nullopt);
  if (!found) return Fail(found.error());
  taxCache_[rate] = found->ID;
  return found->ID;
}

std::optional<applyFailure> runner::applyUpdate(const Context& ctx, const row& r, const rowPlan& p) {
  // The plan's names for changes that need the item itself written. "barcode", "stock" and "link"
  // are absent because other steps write them.
  static constexpr std::string_view kItemFields[] = {"name",   "price",       "category",       "vat",
                                                     "active", "description", "age_restricted", "net_quantity"};
  bool write = false;
  for (auto f : kItemFields) write = write || has(p.changes, f);
  // The store takes no barcode for an inactive item: it is active while they go on.
  const bool lift = !p.addBarcodes.empty() && !(p.state.IsActive && r.active);
  // An inactive item that gains a barcode and stays inactive is written active here, given the
  // barcode, then switched off by setActive below.
  if (write || lift) {
    auto got = catalog_.GetItemTx(ctx, *tx_, p.localID);
    if (!got) return failure("item", got.error());
    if (!*got) return failure("item", Errorf("item {} vanished", p.localID));
    // Starting from the stored item keeps what the row does not set, such as its SKU.
    catalogtypes::ItemInput item = std::move(**got);
    item.Name = r.name;
    item.BasePrice = r.price;
    item.IsActive = lift || r.active;
    setOptionalFields(r, item);
    // Without this test a row that names no category would get an empty id from ensureCategory and
    // lose the item's category.
    if (has(p.changes, "category")) {
      auto cat = ensureCategory(ctx, r.catPath);
      if (!cat) return failure("category", cat.error());
      item.CategoryID = std::move(*cat);
    }
    if (has(p.changes, "vat")) {
      auto tax = ensureTax(ctx, r.vat);
      if (!tax) return failure("tax code", tax.error());
      item.TaxCodeID = std::move(*tax);
    }
    if (auto st = catalog_.UpdateItemTx(ctx, *tx_, std::move(item)); !st) return failure("item", st.error());
  }
  if (auto st = addBarcodes(ctx, p.localID, p.addBarcodes); !st) return failure("barcode", st.error());
  if (lift && !r.active) {
    if (auto st = setActive(ctx, p.localID, false); !st) return failure("active", st.error());
  }
  return std::nullopt;
}

std::optional<applyFailure> runner::apply(const Context& ctx, const row& r, const rowPlan& p) {
  std::string id = p.localID;
  if (p.action == "new") {
    catalogtypes::ItemInput item;
    item.Name = r.name;
    item.SKU = r.sku;
    item.BasePrice = r.price;
    item.IsWeighed = r.weighed;
    item.Unit = "each";
    item.IsActive = true;
    setOptionalFields(r, item);
    auto cat = ensureCategory(ctx, r.catPath);
    if (!cat) return failure("category", cat.error());
    item.CategoryID = std::move(*cat);
    if (r.hasVAT) {
      auto tax = ensureTax(ctx, r.vat);
      if (!tax) return failure("tax code", tax.error());
      item.TaxCodeID = std::move(*tax);
    }
    auto created = catalog_.CreateItem(ctx, *tx_, std::move(item));
    if (!created) return failure("item", created.error());
    id = std::move(*created);
    if (auto st = addBarcodes(ctx, id, p.addBarcodes); !st) return failure("barcode", st.error());
    // Made active and switched off once its barcodes are on.
    if (!r.active) {
      if (auto st = setActive(ctx, id, false); !st) return failure("active", st.error());
    }
  } else if (auto failed = applyUpdate(ctx, r, p)) {
    return failed;
  }
  // Stock 12 on a new item is a "receive" of 12, while -3 on a new item is an "adjust", as is any
  // difference on an existing one.
  if (p.stockDelta != 0) {
    stock::StockMovementInput m{.ItemID = id,
                                .LocationID = opts_.StockLocationID,
                                .Type = p.action == "new" && p.stockDelta > 0 ? "receive" : "adjust",
                                .Quantity = p.stockDelta,
                                .Reason = "import_sync",
                                .ActorID = opts_.ActorID};
    if (auto moved = stock_.RecordStockMovement(ctx, *tx_, m); !moved) {
      return failure("stock movement", Wrap(moved.error(), "stock movement"));
    }
  }
  // The link comes last because a new item has no id before. It is written for updates too, which
  // is how a row found through another source gets its own link.
  if (auto st = links_.Upsert(ctx, *tx_, opts_.Source, "items", r.ext, id); !st) return failure("link", st.error());
  return std::nullopt;
}

}  // namespace cv::catsync
