#pragma once
// The state of one catalogue sync run (catsync.h), discarded when Run
// returns: its stores, the open batch transaction of a commit, the caches of
// category paths and tax rates, and the claims that keep two rows of one run
// from taking the same item, barcode or SKU. Planning is run.cpp, applying
// apply.cpp.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catimport/catsync/catsync.h"
#include "catimport/catsync/row.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/import_source_links.h"
#include "internal/db/db.h"
#include "internal/stock/stock_repo.h"

namespace cv::catsync {

// A row's plan; state is the item it updates (localID), empty for "new".
struct rowPlan {
  std::string action;
  std::string localID;
  bool relink = false;
  std::vector<std::string> changes;
  rowIssue issue;
  catalog::SyncItemState state;
  std::vector<catalogtypes::BarcodeInput> addBarcodes;
  double stockDelta = 0;
};

// An apply that failed: the step that failed names it in the log, where the
// message (which may quote the row) does not go.
struct applyFailure {
  std::string step;
  Error err;
};

class runner {
 public:
  runner(db::DB& db, const RunOptions& opts);

  std::pair<Result, std::optional<Error>> run(const Context& ctx, const std::vector<std::string>& rows);

 private:
  struct prepared {
    std::string ext;
    row r;
    rowIssue issue;
  };

  std::optional<Error> snapshotNameFallback(const Context& ctx, const std::vector<prepared>& rows);
  cv::Result<rowPlan> plan(const Context& ctx, const row& r);
  cv::Result<std::optional<std::string>> match(const Context& ctx, const row& r, bool by_name);
  cv::Result<rowPlan> planNew(const Context& ctx, const row& r, rowPlan p);
  cv::Result<rowPlan> planUpdate(const Context& ctx, const row& r, rowPlan p);
  cv::Result<std::pair<std::optional<std::string>, bool>> findCategory(const Context& ctx,
                                                                   const std::vector<std::string>& path);
  void releaseClaims(const std::string& ext);

  // apply.cpp
  std::optional<applyFailure> apply(const Context& ctx, const row& r, const rowPlan& p);
  std::optional<applyFailure> applyUpdate(const Context& ctx, const row& r, const rowPlan& p);
  Status addBarcodes(const Context& ctx, const std::string& item, const std::vector<catalogtypes::BarcodeInput>& b);
  Status setActive(const Context& ctx, const std::string& item, bool active);
  cv::Result<std::optional<std::string>> ensureCategory(const Context& ctx, const std::optional<std::vector<std::string>>& path);
  cv::Result<std::string> ensureTax(const Context& ctx, int64_t rate);

  db::Querier& querier() { return tx_ ? static_cast<db::Querier&>(*tx_) : db_; }

  db::DB& db_;
  RunOptions opts_;
  std::string earlier_;  // LegacySource when it differs from Source
  catalog::CatalogRepo catalog_;
  catalog::BarcodeRepo barcodes_;
  catalog::ImportSourceLinkRepo links_;
  stock::StockRepo stock_;
  std::optional<db::Tx> tx_;
  bool location_ok_ = true;

  std::map<std::string, std::string> categoryCache_;
  std::map<int64_t, std::string> taxCache_;
  std::unordered_map<std::string, std::string> matchedItems_, barcodeClaims_, skuClaims_;
  std::unordered_map<std::string, int> nameCounts_;
  std::map<std::string, std::vector<std::string>> nameCandidates_;
  std::set<std::string> claimedItems_;
};

// The category path's cache key: its levels, ASCII case folded as the
// catalogue's own name comparison folds them, joined by NUL bytes.
std::string pathKey(const std::vector<std::string>& path);

}  // namespace cv::catsync
