// The catalogue's data views.
#include "internal/catalog/catalog_views.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/db/errors.h"
#include "internal/itemimages/itemimages.h"

namespace cv::catalog {

namespace {

// Builds paged listings of items, photos and data gaps, each run on the querier the caller passes
// in, so the repo keeps no state between calls. Items and gaps are sorted and paged in SQL, while
// photos are sorted and paged in memory because their times come from files. One mask-driven
// filter serves both gap queries, so they agree on which items match. The SQL fragments here
// expect the items table under the alias i.
constexpr std::string_view kHasBarcode = "EXISTS (SELECT 1 FROM item_barcodes b WHERE b.item_id = i.id)";
// The prefix is exactly 21 characters long, so the length and the literal must change together. A
// thumbnail row whose path starts elsewhere doesn't count as an image.
constexpr std::string_view kHasImage =
    "EXISTS (SELECT 1 FROM item_images m WHERE m.item_id = i.id AND m.role = 'thumbnail' "
    "AND substr(m.path, 1, 21) = '/public/assets/items/')";

// 15 is 1+2+4+8, all four gap bits. Mask 0 or 16 would leave gapWhere with empty parentheses,
// which is invalid SQL, and 17 would act just like 1.
bool goodMask(int mask) { return mask >= 1 && mask <= 15; }

}  // namespace

// Mask 5 (1+4) gives "i.is_active = 1 AND (NOT EXISTS (...) OR i.base_price = 0)". The parentheses
// keep the OR from letting inactive items through.
std::string gapWhere(int mask) {
  std::vector<std::string> gaps;
  if (mask & kGapBarcode) gaps.push_back(fmt::format("NOT {}", kHasBarcode));
  if (mask & kGapPhoto) gaps.push_back(fmt::format("NOT {}", kHasImage));
  if (mask & kGapPrice) gaps.push_back("i.base_price = 0");
  // NULL and empty both count as no category. An id whose category row is missing is not a gap,
  // though the listing shows its category name as empty.
  if (mask & kGapCategory) gaps.push_back("COALESCE(i.category_id, '') = ''");
  return fmt::format("i.is_active = 1 AND ({})", fmt::join(gaps, " OR "));
}

// The returned function owns its copy of the folder, so it can outlive the caller's string.
PhotoStampFunc PhotoStampsIn(std::string data_dir) {
  return [dir = std::move(data_dir)](std::string_view id) -> std::optional<PhotoStamp> {
    if (dir.empty()) return std::nullopt;
    auto stamp = itemimages::PhotoStampIn(dir, id);
    if (!stamp) return std::nullopt;
    // The file clock's epoch is not fixed by the standard, so the time is converted to the system
    // clock before whole seconds are taken.
    auto sys = std::chrono::file_clock::to_sys(stamp->ModTime);
    return PhotoStamp{stamp->Kind, std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count()};
  };
}

Result<std::vector<CatalogViewItem>> CatalogViewRepo::ListCatalogViewItems(const Context& ctx, db::Querier& q,
                                                                           int64_t offset, int64_t limit) const {
  // The left join keeps items without a category, and COALESCE turns the NULLs into empty strings
  // for the scan.
  auto rows = q.Query(ctx,
                      "SELECT i.id, COALESCE(i.sku, ''), i.name, COALESCE(i.category_id, ''), COALESCE(c.name, ''), "
                      "i.base_price, i.unit, i.is_weighed <> 0, i.is_active <> 0 FROM items i "
                      "LEFT JOIN categories c ON c.id = i.category_id "
                      "ORDER BY lower(i.name), i.id LIMIT ? OFFSET ?",
                      limit, offset);
  if (!rows) return Fail(Wrap(rows.error(), "list catalog view items"));
  std::vector<CatalogViewItem> out;
  while (rows->Next()) {
    CatalogViewItem v;
    if (auto st = rows->Scan(v.ID, v.SKU, v.Name, v.CategoryID, v.Category, v.PriceMinor, v.Unit, v.Weighed, v.Active);
        !st) {
      return Fail(Wrap(st.error(), "scan catalog view item"));
    }
    out.push_back(std::move(v));
  }
  // Next ends the loop on failure as well as at the end; without this check a broken read would
  // pass as a short page.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<CatalogPhotoViewRow>> CatalogViewRepo::ListCatalogPhotoViewRows(const Context& ctx, db::Querier& q,
                                                                                   const PhotoStampFunc& stamps,
                                                                                   int64_t offset,
                                                                                   int64_t limit) const {
  std::vector<std::string> ids;
  {
    // The inner block destroys the rows before the slower file lookups begin.
    auto rows = q.Query(ctx, "SELECT id FROM items WHERE is_active = 1");
    if (!rows) return Fail(Wrap(rows.error(), "list catalog photo view items"));
    while (rows->Next()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan catalog photo view item"));
      ids.push_back(std::move(id));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  std::vector<CatalogPhotoViewRow> all;
  for (auto& id : ids) {
    // The photo lookup takes no context, so cancellation is tested before each item.
    if (auto e = ctx.Err()) return Fail(*e);
    // An empty stamps function means no item has a photo. The id is moved only after the lookup
    // has used it.
    if (auto s = stamps ? stamps(id) : std::nullopt) all.push_back({std::move(id), s->Source, s->At});
  }
  // The id breaks ties between equal times, which keeps pages consistent from call to call.
  std::sort(all.begin(), all.end(), [](const CatalogPhotoViewRow& a, const CatalogPhotoViewRow& b) {
    const bool ai_a = a.Source == "ai_ref", ai_b = b.Source == "ai_ref";
    if (ai_a != ai_b) return ai_a;
    if (a.PhotoAt != b.PhotoAt) return a.PhotoAt > b.PhotoAt;
    return a.ItemID < b.ItemID;
  });
  if (offset < 0 || static_cast<size_t>(offset) >= all.size()) return std::vector<CatalogPhotoViewRow>{};
  const size_t from = static_cast<size_t>(offset);
  // With 5 rows, offset 3 and limit 10, this yields min(5, 13) = 5, so two rows return. A negative
  // limit counts as 0.
  const size_t to = std::min(all.size(), from + static_cast<size_t>(std::max<int64_t>(limit, 0)));
  return std::vector<CatalogPhotoViewRow>(all.begin() + from, all.begin() + to);
}

Result<std::vector<CatalogGapRow>> CatalogViewRepo::ListCatalogGapRows(const Context& ctx, db::Querier& q, int mask,
                                                                       int64_t offset, int64_t limit) const {
  if (!goodMask(mask)) return Fail(Errorf("list catalog gaps: bad mask {}", mask));
  // The flags reuse the filter's own expressions, so they can't disagree with it. Only fixed
  // fragments are formatted in; limit and offset are bound.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT i.id, COALESCE(i.sku, ''), i.name, COALESCE(c.name, ''), i.base_price, "
                                  "{}, {} FROM items i LEFT JOIN categories c ON c.id = i.category_id "
                                  "WHERE {} ORDER BY lower(i.name), i.id LIMIT ? OFFSET ?",
                                  kHasBarcode, kHasImage, gapWhere(mask)),
                      limit, offset);
  if (!rows) return Fail(Wrap(rows.error(), "list catalog gaps"));
  std::vector<CatalogGapRow> out;
  while (rows->Next()) {
    CatalogGapRow g;
    if (auto st = rows->Scan(g.ItemID, g.SKU, g.Name, g.Category, g.PriceMinor, g.HasBarcode, g.HasImage); !st) {
      return Fail(Wrap(st.error(), "scan catalog gap"));
    }
    out.push_back(std::move(g));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Returns all matches unpaged, for membership tests against the same filter.
Result<std::set<std::string>> CatalogViewRepo::CatalogGapIDs(const Context& ctx, db::Querier& q, int mask) const {
  if (!goodMask(mask)) return Fail(Errorf("catalog gap ids: bad mask {}", mask));
  auto rows = q.Query(ctx, fmt::format("SELECT i.id FROM items i WHERE {}", gapWhere(mask)));
  if (!rows) return Fail(Wrap(rows.error(), "catalog gap ids"));
  std::set<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(st.error());
    out.insert(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// An item with no barcodes, or an unknown id, gives 0 rather than an error.
Result<int64_t> CatalogViewRepo::ItemBarcodeCountTx(const Context& ctx, db::Querier& q,
                                                    std::string_view item_id) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM item_barcodes WHERE item_id = ?", item_id).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count item barcodes"));
  return *n;
}

}  // namespace cv::catalog
