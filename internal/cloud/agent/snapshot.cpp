// The catalogue snapshot: the whole catalogue with stock, locations and
// registers as one document, posted only when its SHA-256 differs from the
// last one the cloud accepted.
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/hex.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/item_delete.h"
#include "internal/catalog/snapshot.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/iconid/icon_library.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_levels.h"
#include "internal/stock/stock_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tills/registers_repo.h"

namespace cv::cloudsync {

namespace {

// Builds one JSON document from the catalogue and its optional side tables, then posts it only
// when its text has changed. pushSnapshotIfChanged reads the sources, buildSnapshotBody turns them
// into text, and the SHA-256 of that text is compared with the one stored under this key. Row
// order and key order must therefore be repeatable, or an unchanged catalogue would hash
// differently and go up again. Size and back-off checks sit between the comparison and the post,
// and the new hash is stored last, after the cloud has accepted the body.
constexpr std::string_view kHashKey = "cloudsync.snapshot_hash";

// What "/public/assets/<kind>/<id>/thumb.png" names on disk; empty otherwise.
std::string servedFile(std::string_view path) {
  for (std::string_view kind : {"items", "categories"}) {
    std::string prefix = "/public/assets/" + std::string(kind) + "/";
    if (!path.starts_with(prefix) || !path.ends_with("/thumb.png")) continue;
    // The 10 is the length of "/thumb.png". For "/public/assets/items/thumb.png" the two ends
    // share a slash, so 30 - 21 - 10 wraps round to the largest size_t. substr then yields
    // "thumb.png", and the dot makes the next check turn it down.
    std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - 10);
    // The id becomes a directory name, so a separator or a dot would let the path leave its own
    // folder.
    if (id.empty() || id.find_first_of("/\\.") != std::string_view::npos) return {};
    return paths::Data({"public", "assets", std::string(kind), std::string(id), "thumb.png"});
  }
  return {};
}

ojson strings(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Gives an empty string for a path that is not a served thumbnail, a missing or non-regular file,
// or a failed read. Sums are cached by file path and reused while size and modification time both
// match, so repeated snapshots do not read unchanged pictures.
std::string servedImageSHA256(std::string_view path) {
  std::string file = servedFile(path);
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  struct Seen {
    int64_t size, mtime;
    std::string sum;
  };
  static std::mutex mu;
  // Allocated once and not freed, so no destructor runs at exit while another thread may still use
  // it.
  static auto* cache = new std::map<std::string, Seen, std::less<>>();
  // The stamp is taken before the file is read. If the file changes in between, the entry carries
  // the old stamp and the next call hashes again.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(file); it != cache->end() && it->second.size == st.st_size && it->second.mtime == mtime) {
      return it->second.sum;
    }
  }
  // Hashing runs outside the lock so that a slow read does not hold up other callers; two threads
  // may hash the same file, which costs time only. A failure is not cached and is tried again next
  // time.
  auto sum = FileSHA256Hex(file);
  if (!sum) return "";
  std::lock_guard lock(mu);
  if (cache->size() >= 50000) cache->clear();
  (*cache)[file] = {st.st_size, mtime, *sum};
  return *sum;
}

// Sorts pointers, leaving the caller's rows untouched. The order by item, variant and location
// keeps the text independent of how the database returned the rows, and also decides which rows
// stay when the cap cuts the list.
ojson snapshotStockLevels(const std::vector<stock::LowStockItem>& rows) {
  std::vector<const stock::LowStockItem*> sorted;
  sorted.reserve(rows.size());
  for (const auto& r : rows) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tie(a->ItemID, a->VariantID, a->LocationID) < std::tie(b->ItemID, b->VariantID, b->LocationID);
  });
  if (sorted.size() > kSnapshotMaxStockRows) {
    logging::L().Warnf("cloudsync: {} stock level rows; the snapshot carries the first {}", sorted.size(),
                       kSnapshotMaxStockRows);
    sorted.resize(kSnapshotMaxStockRows);
  }
  ojson out = ojson::array();
  for (const auto* r : sorted) {
    out.push_back({{"item_id", r->ItemID}, {"variant_id", r->VariantID}, {"location_id", r->LocationID},
                   {"qty", r->CurrentQty}});
  }
  return out;
}

// Needs s.items to be set, and shortens that vector in place when it is over the cap. The other
// sources may be absent, and their keys are then left out, so the reader can tell "not known" from
// "empty". Returns the text and the number of items in it.
std::pair<std::string, size_t> buildSnapshotBody(const SnapshotSources& s) {
  std::vector<catalog::SnapshotItem>& items = *s.items;
  if (items.size() > kSnapshotMaxItems) {
    logging::L().Warnf("cloudsync: catalog has {} items; the snapshot carries the first {} (inactive items dropped "
                       "first)",
                       items.size(), kSnapshotMaxItems);
    items.resize(kSnapshotMaxItems);
  }
  std::map<std::string, double, std::less<>> qty;
  if (s.stock) {
    for (const auto& r : *s.stock) {
      // Only rows without a variant count towards the item: 2.5 and 3 in two locations give 5.5,
      // whatever its variants hold. The sums use the full stock list, not the capped one.
      if (r.VariantID.empty()) qty[r.ItemID] += r.CurrentQty;
    }
  }
  ojson rows = ojson::array();
  for (const auto& it : items) {
    ojson row;
    row["id"] = it.ID;
    row["name"] = it.Name;
    row["sku"] = it.SKU;
    row["price_minor"] = it.PriceMinor;
    row["category_id"] = it.CategoryID;
    row["color"] = it.Color;
    row["active"] = it.Active;
    row["is_weighed"] = it.IsWeighed;
    row["stock_untracked"] = it.StockUntracked;
    row["age_restricted"] = it.AgeRestricted;
    row["item_type"] = it.ItemType.empty() ? "standard" : it.ItemType;
    // An untracked item has no qty key at all, while a tracked one without stock rows reports 0.
    if (!it.StockUntracked) {
      auto q = qty.find(it.ID);
      row["qty"] = q == qty.end() ? 0.0 : q->second;
    }
    row["barcode"] = it.Barcodes.empty() ? "" : it.Barcodes.front();
    row["barcodes"] = strings(it.Barcodes);
    row["modifier_group_ids"] = strings(it.ModifierGroupIDs);
    row["modifier_opt_out_ids"] = strings(it.ModifierOptOutIDs);
    row["effective_modifier_group_ids"] = strings(it.EffectiveModifierGroupIDs);
    row["option_set_ids"] = strings(it.OptionSetIDs);
    ojson variants = ojson::array();
    for (const auto& v : it.Variants) {
      variants.push_back({{"id", v.ID}, {"name", v.Name}, {"sku", v.SKU}, {"price_minor", v.PriceMinor},
                          {"active", v.Active}, {"barcodes", strings(v.Barcodes)}});
    }
    row["variants"] = std::move(variants);
    std::string thumb;
    if (s.thumbnails) {
      if (auto t = s.thumbnails->find(it.ID); t != s.thumbnails->end()) thumb = t->second;
    }
    row["image_sha256"] = thumb.empty() ? "" : s.image_sha256(thumb);
    std::string icon = it.Icon;
    // A library picture yields the stored icon if there is one, otherwise the library's id for
    // that picture. Any other picture blanks the icon, and without a picture the stored icon
    // stands. icon_stored below keeps the raw value in each case.
    if (!thumb.empty()) {
      auto library = iconid::IDForAssetPath(thumb);
      icon = !library ? "" : !it.Icon.empty() ? it.Icon : *library;
    }
    row["icon"] = icon;
    row["icon_stored"] = it.Icon;
    // Without the sold set the key is omitted; writing false would claim that the item was never
    // sold.
    if (s.ever_sold) row["ever_sold"] = s.ever_sold->contains(it.ID);
    if (it.NetQuantityValue && *it.NetQuantityValue > 0 && it.NetQuantityUnit &&
        (*it.NetQuantityUnit == "g" || *it.NetQuantityUnit == "ea" || *it.NetQuantityUnit == "ml")) {
      row["net_quantity"] = {{"value", *it.NetQuantityValue}, {"unit", *it.NetQuantityUnit}};
    }
    if (!it.SellScreen.empty()) row["sell_screen"] = it.SellScreen;
    if (s.tile_positions) {
      if (auto p = s.tile_positions->find(it.ID); p != s.tile_positions->end()) row["tile_pos"] = p->second;
    }
    rows.push_back(std::move(row));
  }
  // Taken here because rows is moved into the document below.
  size_t count = rows.size();
  // The document's own keys in byte order, its rows in their fixed order.
  ojson doc;
  doc["items"] = std::move(rows);
  if (s.registers) {
    ojson list = ojson::array();
    for (const auto& r : *s.registers) {
      list.push_back({{"id", r.ID}, {"name", r.Name}, {"is_active", r.IsActive},
                      {"location_id", r.LocationID.value_or("")}});
    }
    doc["registers"] = std::move(list);
  }
  doc["schema"] = 2;
  if (s.stock) doc["stock_levels"] = snapshotStockLevels(*s.stock);
  if (s.locations) {
    ojson list = ojson::array();
    for (const auto& l : *s.locations) list.push_back({{"id", l.ID}, {"name", l.Name}, {"is_active", l.IsActive}});
    doc["stock_locations"] = std::move(list);
  }
  doc["store_id"] = s.store_id;
  return {dumpJSON(doc), count};
}

// Only a failed item read stops the push; for the other sources a failure is logged and the
// document goes without that part. Oversize, back-off and a refusal all return Ok, so callers see
// an error only for the item read, other post failures and storing the hash.
Status pushSnapshotIfChanged(const Context& ctx, const config::Config& cfg, db::DB& db,
                             const tilegrid::ButtonStore* tiles) {
  SnapshotSources src{.store_id = enroll::Effective(cfg).Marketplace.StoreID};
  catalog::CatalogRepo catalog;
  auto items = catalog.CatalogSnapshotItems(ctx, db);
  if (!items) return Fail(items.error());
  // src holds plain pointers into these local results, so they must stay alive until the body is
  // built.
  src.items = &*items;
  auto stock = stock::StockRepo().ListStockLevels(ctx, db);
  if (stock) src.stock = &*stock;
  if (auto t = catalog.ItemThumbnails(ctx, db)) {
    src.thumbnails = std::move(*t);
  } else {
    logging::L().Warnf("cloudsync: snapshot item thumbnails: {}", t.error());
  }
  if (auto e = catalog::ItemDeleteRepo().EverSoldItemIDs(ctx, db)) {
    src.ever_sold = std::move(*e);
  } else {
    logging::L().Warnf("cloudsync: snapshot ever-sold items: {}", e.error());
  }
  if (tiles) {
    if (auto p = tiles->TilePositions(ctx)) {
      src.tile_positions = std::move(*p);
    } else {
      logging::L().Warnf("cloudsync: snapshot tile positions: {}", p.error());
    }
  }
  auto locations = stock::LocationsRepo().ListStockLocationsForAdmin(ctx, db);
  if (locations) {
    src.locations = &*locations;
  } else {
    logging::L().Warnf("cloudsync: snapshot stock locations: {}", locations.error());
  }
  auto registers = tills::RegistersRepo().ListRegistersForAdmin(ctx, db);
  if (registers) {
    src.registers = &*registers;
  } else {
    logging::L().Warnf("cloudsync: snapshot registers: {}", registers.error());
  }
  if (!stock) logging::L().Warnf("cloudsync: snapshot stock levels: {}", stock.error());
  auto [body, count] = buildSnapshotBody(src);

  enroll::DBSettings settings(db);
  std::string hash = SHA256Hex(body);
  // A failed read of the stored hash counts as a difference, so the document is sent rather than
  // skipped.
  if (auto stored = settings.Get(ctx, kHashKey); stored && stored->value_or("") == hash) return Ok();
  if (body.size() > kSnapshotMaxBytes) {
    if (snapshotOversize()) {
      logging::L().Warnf("cloudsync: catalog snapshot is too large to upload ({} bytes, limit {}); not sent until "
                         "the catalog shrinks",
                         body.size(), kSnapshotMaxBytes);
    }
    return Ok();
  }
  if (snapshotInBackoff()) return Ok();
  auto posted = postBody(ctx, cfg, "/v1/stores/catalog-snapshot", body);
  if (!posted) {
    // A nonzero status means the cloud refused the document itself, so the back-off starts and the
    // stored hash stays as it was. Zero covers the other failures, which go to the caller without
    // starting the back-off.
    if (int code = rejectionStatus(posted.error())) {
      auto [delay, changed] = snapshotRefused(fmt::format("status {}", code));
      if (changed) {
        logging::L().Warnf("cloudsync: catalog snapshot refused by the cloud ({}, {} bytes); retrying with backoff, "
                           "next in {}",
                           code, body.size(), FormatDuration(delay));
      }
      return Ok();
    }
    return Fail(posted.error());
  }
  resetSnapshotGuard();
  logging::L().Infof("cloudsync: catalog snapshot pushed (schema 2, {} items, {} bytes)", count, body.size());
  // If this write fails the caller gets the error, and the next call posts the same body again.
  return settings.Set(ctx, kHashKey, hash);
}

}  // namespace cv::cloudsync
