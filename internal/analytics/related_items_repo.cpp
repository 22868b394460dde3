// The related-items table and its suggestions.
#include "internal/analytics/related_items_repo.h"

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/iconid/icon_library.h"

namespace cv::analytics {

namespace {

constexpr std::string_view kWindow = "-180 days";
constexpr int kMinSupport = 2;
constexpr int kPerItem = 12;

// A variant line counts for its item, so two variants of one item in one
// sale are one purchase and never pair the item with itself. The cut-off is
// compared through datetime(): the sale writer stores RFC 3339 text, which
// as plain text would sort a whole day of older sales inside the window.
constexpr std::string_view kRebuild =
    "INSERT INTO related_items (item_id, related_item_id, support, score) "
    "WITH baskets AS ("
    "  SELECT DISTINCT l.sale_id AS sale_id, i.id AS item_id FROM sale_lines l JOIN sales s ON s.id = l.sale_id "
    "  LEFT JOIN item_variants v ON v.id = l.variant_id JOIN items i ON i.id = COALESCE(l.item_id, v.item_id) "
    "  WHERE s.status = 'completed' AND datetime(s.created_at) >= datetime(?1, ?2)), "
    "counts AS (SELECT item_id, COUNT(*) AS n FROM baskets GROUP BY item_id), "
    "pairs AS (SELECT a.item_id AS a, b.item_id AS b, COUNT(*) AS support FROM baskets a "
    "  JOIN baskets b ON b.sale_id = a.sale_id AND b.item_id <> a.item_id "
    "  GROUP BY a.item_id, b.item_id HAVING COUNT(*) >= ?3), "
    "scored AS (SELECT p.a, p.b, p.support, CAST(p.support * p.support AS REAL) / (ca.n * cb.n) AS score "
    "  FROM pairs p JOIN counts ca ON ca.item_id = p.a JOIN counts cb ON cb.item_id = p.b), "
    "ranked AS (SELECT a, b, support, score, "
    "  ROW_NUMBER() OVER (PARTITION BY a ORDER BY score DESC, support DESC, b ASC) AS pos FROM scored) "
    "SELECT a, b, support, score FROM ranked WHERE pos <= ?4";

// The basket travels as one JSON array parameter, so its size never meets
// the limit on bound parameters and the sum is taken over all of it at once.
constexpr std::string_view kSuggest =
    "SELECT i.id, i.sku, i.name, i.base_price, "
    "COALESCE((SELECT im.path FROM item_images im WHERE im.item_id = i.id AND im.role = 'thumbnail' "
    "ORDER BY im.sort_order LIMIT 1), ''), COALESCE(i.icon, ''), SUM(r.score) AS blended "
    "FROM related_items r JOIN items i ON i.id = r.related_item_id "
    "WHERE r.item_id IN (SELECT value FROM json_each(?1)) "
    "AND r.related_item_id NOT IN (SELECT value FROM json_each(?1)) "
    "AND i.is_active = 1 AND i.sku IS NOT NULL AND i.sku <> '' "
    "GROUP BY i.id ORDER BY blended DESC, i.name ASC LIMIT ?2";

}  // namespace

Result<int64_t> RelatedItemsRepo::Rebuild(const Context& ctx, db::Querier& q) const {
  auto wrap = [](const Error& e) { return Fail(Wrap(e, "related_items.rebuild")); };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return wrap(tx.error());
  if (auto r = tx->Exec(ctx, "DELETE FROM related_items"); !r) return wrap(r.error());
  auto r = tx->Exec(ctx, kRebuild, FormatRFC3339UTC(clock::Now()), kWindow, kMinSupport, kPerItem);
  if (!r) return wrap(r.error());
  if (auto st = tx->Commit(); !st) return wrap(st.error());
  return static_cast<int64_t>(r->rows_affected);
}

Result<std::vector<Suggestion>> RelatedItemsRepo::SuggestForBasket(const Context& ctx, db::Querier& q,
                                                                   std::span<const std::string> item_ids,
                                                                   int limit) const {
  std::vector<Suggestion> out;
  if (item_ids.empty() || limit <= 0) return out;
  auto wrap = [](const Error& e) { return Fail(Wrap(e, "related_items.suggest_for_basket")); };
  nlohmann::json basket = nlohmann::json::array();
  for (const auto& id : item_ids) basket.push_back(id);
  auto rows = q.Query(ctx, kSuggest, basket.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), limit);
  if (!rows) return wrap(rows.error());
  while (rows->Next()) {
    Suggestion s;
    std::string path, icon;
    if (auto st = rows->Scan(s.ItemID, s.SKU, s.Name, s.PriceMinor, path, icon, s.Score); !st) return wrap(st.error());
    s.ImageURL = iconid::ShownPicture(path, icon);
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return wrap(st.error());
  return out;
}

}  // namespace cv::analytics
