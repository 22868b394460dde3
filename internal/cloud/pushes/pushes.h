#pragma once
// The sync tick's after-sync work, one file each: the catalogue and
// order-tracking snapshots, the sales rollups and report archives, the
// stock-level upload, channel orders and their staff actions, guest orders,
// cloud notices, issue reports and diagnostics. They are the agent's own code
// (built into it, over its requests in agent_internal.h); the tick calls them
// on its one task and each logs its own outcome. Shared with the tests and
// the benchmark.

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/agent/agent_internal.h"

namespace cv::catalog {
struct SnapshotItem;
}
namespace cv::stock {
struct LowStockItem;
struct StockLocationAdmin;
}  // namespace cv::stock
namespace cv::tills {
struct RegisterAdmin;
}
namespace cv::reports {
class ReportsRepo;
}
namespace cv::cloud {
struct StockUploadRow;
}
namespace cv::channelorders {
struct ChannelOrderAction;
}
namespace cv::issuereport {
struct Bundle;
}

namespace cv::cloudsync {

using TilePositions = std::function<Result<std::map<std::string, int64_t>>(const Context&)>;

// ---- shared -----------------------------------------------------------------

// The status of a refusal the cloud will give again (4xx other than 401 to
// 404, 408 and 429): the item is skipped, not retried this run; 0 otherwise.
int rejectionStatus(const Error& err);

// ---- catalogue snapshot and order tracking ------------------------------------

inline constexpr size_t kSnapshotMaxItems = 20000;
inline constexpr size_t kSnapshotMaxStockRows = 50000;
inline constexpr size_t kSnapshotMaxBytes = 16u << 20;

// The lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
// A JSON value as the pushes write it: compact, invalid UTF-8 replaced, so
// the same data gives the same bytes.
std::string dumpJSON(const ojson& v);
std::string dumpJSON(const json& v);

// The SHA-256 of a served catalogue picture ("/public/assets/items/<id>/
// thumb.png" or the categories' one); "" for any other path or a missing
// file. Cached while a file's size and time stay; safe from any thread.
std::string servedImageSHA256(std::string_view path);

// What the snapshot is built from.
struct SnapshotSources {
  std::string store_id;
  std::vector<catalog::SnapshotItem>* items = nullptr;  // trimmed to kSnapshotMaxItems here
  const std::vector<stock::LowStockItem>* stock = nullptr;  // none: not readable
  std::optional<std::map<std::string, std::string>> thumbnails;
  std::optional<std::set<std::string>> ever_sold;
  std::optional<std::map<std::string, int64_t>> tile_positions;
  const std::vector<stock::StockLocationAdmin>* locations = nullptr;
  const std::vector<tills::RegisterAdmin>* registers = nullptr;
  std::function<std::string(std::string_view)> image_sha256 = servedImageSHA256;
};
// The body of POST "/v1/stores/catalog-snapshot" and its item count.
std::pair<std::string, size_t> buildSnapshotBody(const SnapshotSources& s);
ojson snapshotStockLevels(const std::vector<stock::LowStockItem>& rows);
Status pushSnapshotIfChanged(const Context& ctx, const config::Config& cfg, db::DB& db, const TilePositions& tiles);
Status pushOrderTrackingIfChanged(const Context& ctx, const config::Config& cfg, db::DB& db);

// ---- sales rollups and report archives -----------------------------------------

// The last run of each throttled push, Unix nanoseconds (0 before the first).
extern std::atomic<int64_t> aggregates_last_run, archives_last_run;
// Claims a run when the last one is at least 600 s old; one caller wins.
bool passThrottle(std::atomic<int64_t>& last);
std::string salesAggregateFingerprint(std::string_view store_id, std::string_view self, bool staff,
                                      std::string_view run_date, std::string_view data_fingerprint);
Result<std::string> buildSalesAggregate(const Context& ctx, db::DB& db, std::string_view store_id,
                                        std::string_view date, std::string_view till, std::string_view self,
                                        bool staff);
Result<std::string> salesAggregateSelfTill(const Context& ctx, const config::Config& cfg, enroll::Settings& s);
void pushSalesAggregates(const Context& ctx, const config::Config& cfg, db::DB& db);
std::optional<std::string> reportArchiveWirePeriod(std::string_view period);
void pushReportArchives(const Context& ctx, const config::Config& cfg, db::DB& db);

}  // namespace cv::cloudsync
