#include "internal/syncstore/stock_bundle.h"

#include <openssl/sha.h>

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/settings/replica.h"
#include "internal/stock/stock_repo.h"

namespace cv::syncstore {

namespace {

std::string keyOf(std::string_view item, std::string_view variant) {
  return std::string(item) + '\x1f' + std::string(variant);
}

}  // namespace

Result<std::vector<StockLevelRow>> dumpStock(const Context& ctx, db::Querier& q) {
  auto rows = db::collectRows<StockLevelRow>(
      ctx, q,
      "SELECT COALESCE(item_id, '') AS i, COALESCE(variant_id, '') AS v, CAST(SUM(quantity) AS REAL) FROM inventory "
      "GROUP BY i, v ORDER BY i, v",
      {}, "dump stock", "dump stock",
      [](db::Rows& r, StockLevelRow& row) { return r.Scan(row.ItemID, row.VariantID, row.Quantity); });
  return rows;
}

std::string StockRowsJSON(const std::vector<StockLevelRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (!r.ItemID.empty()) o["item_id"] = r.ItemID;
    if (!r.VariantID.empty()) o["variant_id"] = r.VariantID;
    o["quantity"] = r.Quantity;
    list.push_back(std::move(o));
  }
  return list.dump();
}

std::string StockFingerprint(const std::vector<StockLevelRow>& rows) {
  std::string text = StockRowsJSON(rows);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<std::vector<StockLevelRow>> ParseStockRows(std::string_view json_text) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (!j.is_array()) return Fail(Error("stock bundle: rows is not a list"));
  std::vector<StockLevelRow> out;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("quantity") || !e["quantity"].is_number()) {
      return Fail(Error("stock bundle: a row without a quantity"));
    }
    StockLevelRow r;
    r.ItemID = e.value("item_id", "");
    r.VariantID = e.value("variant_id", "");
    r.Quantity = e["quantity"].get<double>();
    if (r.ItemID.empty() == r.VariantID.empty()) return Fail(Error("stock bundle: a row must name an item or a variant"));
    out.push_back(std::move(r));
  }
  return out;
}

Result<int> SyncStockRepo::ApplyStockLevels(const Context& ctx, db::DB& db, const std::vector<StockLevelRow>& rows,
                                            std::string_view location_id, std::string_view version) const {
  int written = 0;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    if (auto r = settings::requireReplica(ctx, tx); !r) return r;
    auto local = dumpStock(ctx, tx);
    if (!local) return Fail(local.error());
    std::map<std::string, double> wanted;
    for (const auto& r : rows) wanted[keyOf(r.ItemID, r.VariantID)] = r.Quantity;
    std::vector<std::pair<const StockLevelRow*, double>> fixes;
    std::map<std::string, bool> seen;
    for (const auto& l : *local) {
      std::string key = keyOf(l.ItemID, l.VariantID);
      seen[key] = true;
      auto it = wanted.find(key);
      fixes.emplace_back(&l, (it == wanted.end() ? 0.0 : it->second) - l.Quantity);
    }
    for (const auto& r : rows) {
      if (!seen.contains(keyOf(r.ItemID, r.VariantID))) fixes.emplace_back(&r, r.Quantity);
    }
    for (const auto& [row, change] : fixes) {
      if (change == 0) continue;
      stock::StockMovementInput m{.ItemID = row->ItemID, .VariantID = row->VariantID,
                                  .LocationID = std::string(location_id), .SaleLineID = "", .Type = "adjust",
                                  .Quantity = change, .CostPrice = 0, .Reason = "sync: match primary stock level",
                                  .ActorID = ""};
      if (auto mv = stock::StockRepo().RecordStockMovement(ctx, tx, m); !mv) {
        return Fail(Wrap(mv.error(), fmt::format("stock sync correction ({}/{})", row->ItemID, row->VariantID)));
      }
      ++written;
    }
    if (!version.empty()) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO settings (key, value, updated_at) VALUES ('sync.stock_version', ?, ?) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                       version, FormatRFC3339UTC(clock::Now()));
      if (!r) return Fail(Wrap(r.error(), "stock sync: record version"));
    }
    return Ok();
  });
  if (!st) {
    if (Is(st.error(), settings::ErrNotReplica)) return Fail(st.error());
    return Fail(Wrap(st.error(), "stock sync"));
  }
  return written;
}

}  // namespace cv::syncstore
