#pragma once
// The pictures this till copied from its main till, per family ("scope") and
// path, with their size and time as written and how long the main till's
// listing has left them out. Till-local, never synced. Safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::syncstore {

struct SyncAssetLedgerRow {
  std::string Path;
  int64_t Size = 0;
  int64_t Mod = 0;                // seconds since 1970
  int64_t UnreferencedSince = 0;  // 0 while the main till lists it
  int Misses = 0;
  bool operator==(const SyncAssetLedgerRow&) const = default;
};

struct SyncAssetLedgerBatch {
  std::vector<SyncAssetLedgerRow> Record;  // copied and listed: misses cleared
  std::vector<std::string> Miss;           // left out of the latest complete listing
  int64_t MissAt = 0;
  std::vector<std::string> Delete;
};

class SyncAssetLedgerRepo {
 public:
  Result<std::map<std::string, SyncAssetLedgerRow>> List(const Context& ctx, db::Querier& q,
                                                         std::string_view scope) const;
  // One transaction; an empty batch opens none.
  Status Apply(const Context& ctx, db::Querier& q, std::string_view scope, const SyncAssetLedgerBatch& b) const;
};

}  // namespace cv::syncstore
