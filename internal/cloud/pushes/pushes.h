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
#include <tuple>
#include <vector>

#include "internal/cloud/agent/agent_internal.h"
#include "internal/netaccess/http.h"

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
namespace cv::tasks {
class Group;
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

// ---- stock upload (the gate, the loop and the logging) -----------------------------

// Why this till may not upload now ("unenrolled", "replica", "not_cloud_master"), or "".
std::string stockUploadGate(const Context& ctx, const config::Config& cfg, enroll::Settings& s,
                            config::Config* eff = nullptr);
// true when an upload was tried and failed or was refused.
bool uploadCloudStock(const Context& ctx, const config::Config& cfg, db::DB& db);
// Every 5 s while the cloud relays the realtime tier, backing off 30 s to 300 s.
void StockUploadLoop(const Context& ctx, const config::Config& cfg, db::DB& db);
void StartStockUpload(const Context& ctx, const config::Config& cfg, db::DB& db, tasks::Group& wg);

}  // namespace cv::cloudsync

// The stock-level protocol: one run sends the due marks in passes of at most
// 500, splits a refused batch to find the rows the cloud refuses, rotates the
// stream when the cloud holds newer marks, and settles each answered row.
namespace cv::stockupload {

struct Row {
  std::string ItemID, VariantID, LocationID;
  int64_t OnHandMilli = 0, Seq = 0;
};
struct Answer {
  int64_t Seq = 0;
  std::string Status, Code;  // "applied", "stale" or "rejected"
  std::optional<int64_t> StoredSeq;
};
// 400 to 405 and 409: "stock upload not accepted (<status> <code>)".
struct StopError {
  int Status = 0;
  std::string Code;
};
// Any other status but 200: "stock upload answered <status> <code>".
struct StatusError {
  int Status = 0;
  std::string Code;
};
Error stopError(StopError e);
const StopError* asStopError(const Error& err);
Error statusError(StatusError e);
extern const Error ErrStreamConflict;  // "stock_upload_stream_conflict"

struct Summary {
  int64_t Sent = 0, Applied = 0, AlreadyKnown = 0, Rejected = 0, Dropped = 0, Deferred = 0;
  std::map<std::string, int64_t> DroppedBy;
  bool Rotated = false, Busy = false;
  std::string StopCode;
  int StopStatus = 0;
  std::optional<Error> Err;
};

using Poster = std::function<Result<std::vector<Answer>>(const Context&, const std::string& stream_id, Time start,
                                                         std::string_view version, const std::vector<Row>&)>;
Poster NewHTTPPoster(netaccess::Client client, std::string base, std::string store_id, std::string token);
// One run at a time per process: a second caller gets Busy at once.
Summary Run(const Context& ctx, db::DB& db, const Poster& post, std::string_view version);
// (rows accepted, their answers, rows refused one by one, error).
std::tuple<std::vector<Row>, std::vector<Answer>, std::vector<int64_t>, std::optional<Error>> exchange(
    const Context& ctx, const Poster& post, const std::string& stream, Time start, std::string_view version,
    const std::vector<Row>& rows);
std::pair<std::vector<Row>, std::map<std::string, std::vector<int64_t>>> wireRows(
    const std::vector<cloud::StockUploadRow>& rows);
bool validLocation(std::string_view s);
std::string errorCode(std::string_view body);

}  // namespace cv::stockupload
