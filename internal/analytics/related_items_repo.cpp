// The related-items table and its suggestions.
#include "internal/analytics/related_items_repo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "internal/clock/clock.h"
#include "internal/iconid/icon_library.h"

namespace cv::analytics {

namespace {

constexpr std::string_view kWindow = "-180 days";
constexpr int kMinSupport = 2;
constexpr int kPerItem = 12;
// Between two write transactions the lock stays free as long as the last
// one held it, within these bounds: writers waiting in SQLite's busy handler
// poll for it, and must find it free at one of their polls.
constexpr std::chrono::nanoseconds kMinPause = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kMaxPause = std::chrono::milliseconds(50);

// A variant line counts for its item, so two variants of one item in one
// sale are one purchase and never pair the item with itself. The cut-off is
// compared through datetime(): the sale writer stores RFC 3339 text, which
// as plain text would sort a whole day of older sales inside the window.
constexpr std::string_view kPairs =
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

constexpr std::string_view kHeld = "SELECT item_id, related_item_id, support, score FROM related_items";

// An item removed since the pairs were read takes its pairs with it.
constexpr std::string_view kPut =
    "INSERT INTO related_items (item_id, related_item_id, support, score, updated_at) "
    "SELECT ?1, ?2, ?3, ?4, datetime('now') "
    "WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1) AND EXISTS (SELECT 1 FROM items WHERE id = ?2) "
    "ON CONFLICT (item_id, related_item_id) DO UPDATE SET support = excluded.support, score = excluded.score, "
    "updated_at = excluded.updated_at";

// Rows changed per write transaction: a few milliseconds of the write lock.
constexpr size_t kWriteBatch = 400;

struct scoredPair {
  int64_t support = 0;
  double score = 0;
  bool operator==(const scoredPair&) const = default;
};
using pairKey = std::pair<std::string, std::string>;

Status readPairs(db::Rows& rows, const std::function<void(pairKey, scoredPair)>& each) {
  while (rows.Next()) {
    pairKey k;
    scoredPair v;
    if (auto st = rows.Scan(k.first, k.second, v.support, v.score); !st) return st;
    each(std::move(k), v);
  }
  return rows.Err();
}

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

Result<int64_t> RelatedItemsRepo::Rebuild(const Context& ctx, db::Querier& q, const Pause& pause) const {
  auto wrap = [](const Error& e) { return Fail(Wrap(e, "related_items.rebuild")); };
  // What the table holds and what the sales say now, in one read that takes
  // no write lock however long the sums run.
  std::map<pairKey, scoredPair> held;
  std::vector<std::pair<pairKey, scoredPair>> fresh;
  {
    auto rd = db::TxScope::BeginRead(ctx, q);
    if (!rd) return wrap(rd.error());
    auto rows = rd->Query(ctx, kHeld);
    if (!rows) return wrap(rows.error());
    if (auto st = readPairs(*rows, [&](pairKey k, scoredPair v) { held.emplace(std::move(k), v); }); !st) {
      return wrap(st.error());
    }
    rows = rd->Query(ctx, kPairs, FormatRFC3339UTC(clock::Now()), kWindow, kMinSupport, kPerItem);
    if (!rows) return wrap(rows.error());
    if (auto st = readPairs(*rows, [&](pairKey k, scoredPair v) { fresh.emplace_back(std::move(k), v); }); !st) {
      return wrap(st.error());
    }
  }
  // Only what changed is written: a day's rebuild mostly confirms the pairs
  // it had, and each row written also moves the admin generation.
  std::vector<const std::pair<pairKey, scoredPair>*> put;
  for (const auto& p : fresh) {
    auto it = held.find(p.first);
    if (it == held.end() || !(it->second == p.second)) put.push_back(&p);
    if (it != held.end()) held.erase(it);
  }
  // held keeps the pairs that go. A reader between two of these
  // transactions may see some pairs already new and others still old.
  size_t next = 0;
  auto gone = held.begin();
  while (next < put.size() || gone != held.end()) {
    const auto began = std::chrono::steady_clock::now();
    auto tx = db::TxScope::Begin(ctx, q);
    if (!tx) return wrap(tx.error());
    for (size_t n = 0; n < kWriteBatch && (next < put.size() || gone != held.end()); ++n) {
      if (next < put.size()) {
        const auto& [k, v] = *put[next++];
        if (auto r = tx->Exec(ctx, kPut, k.first, k.second, v.support, v.score); !r) return wrap(r.error());
      } else {
        const auto& k = (gone++)->first;
        if (auto r = tx->Exec(ctx, "DELETE FROM related_items WHERE item_id = ? AND related_item_id = ?", k.first,
                              k.second);
            !r) {
          return wrap(r.error());
        }
      }
    }
    if (auto st = tx->Commit(); !st) return wrap(st.error());
    if (!tx->Own() || (next >= put.size() && gone == held.end())) continue;
    const auto hold = std::chrono::steady_clock::now() - began;
    if (pause ? !pause(hold) : !ctx.SleepFor(std::clamp<std::chrono::nanoseconds>(hold, kMinPause, kMaxPause))) {
      return wrap(ctx.Err().value_or(Error("stopped")));
    }
  }
  return static_cast<int64_t>(fresh.size());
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
