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

#include "internal/base/hex.h"
#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/channelorders/guest_order_results_repo.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/issuereport/bundle.h"
#include "internal/netaccess/http.h"
#include "internal/reports/sales_aggregates.h"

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
namespace cv::tilegrid {
class ButtonStore;
}

namespace cv::cloudsync {

// ---- shared -----------------------------------------------------------------

// A code the cloud may send: 1 to 40 lower-case letters, digits or "_".
bool validCloudCode(std::string_view code);
// The code of {"error": {"code": …}} in the first 4096 bytes, "" unless valid.
std::string cloudErrorCode(std::string_view body);
// An answer other than 200 that is not a stop: "<what> answered <status> <code>".
struct CodedStatus {
  int Status = 0;
  std::string Code;
};
Error codedStatusError(std::string_view what, int status, std::string code);
const CodedStatus* asCodedStatus(const Error& err);

// POSTs text as JSON with the bearer; a failed request is wrapped with prefix.
Result<netaccess::Response> postJSON(const Context& ctx, const netaccess::Client& client, const std::string& url,
                                     std::string_view token, const std::string& text, size_t max_body,
                                     std::string_view prefix);
// The "data"."results" array of a 200 answer of at most max bytes; errors
// "<prefix>: decode <what>" and "<prefix>: <what> without data".
Result<json> resultsOf(std::string_view body, size_t max, std::string_view prefix, std::string_view what);

// The status of a refusal the cloud will give again (4xx other than 401 to
// 404, 408 and 429): the item is skipped, not retried this run; 0 otherwise.
int rejectionStatus(const Error& err);

// ---- catalogue snapshot and order tracking ------------------------------------

inline constexpr size_t kSnapshotMaxItems = 20000;
inline constexpr size_t kSnapshotMaxStockRows = 50000;
inline constexpr size_t kSnapshotMaxBytes = 16u << 20;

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
// tiles: the item tiles' grid positions; none leaves them out.
Status pushSnapshotIfChanged(const Context& ctx, const config::Config& cfg, db::DB& db,
                             const tilegrid::ButtonStore* tiles);
Status pushOrderTrackingIfChanged(const Context& ctx, const config::Config& cfg, db::DB& db);

// ---- sales rollups and report archives -----------------------------------------

// The last run of each throttled push, Unix nanoseconds (0 before the first).
extern std::atomic<int64_t> aggregates_last_run, archives_last_run;
// Claims a run when the last one is at least 600 s old; one caller wins.
bool passThrottle(std::atomic<int64_t>& last);
std::string salesAggregateFingerprint(std::string_view store_id, std::string_view self, bool staff,
                                      std::string_view run_date, std::string_view data_fingerprint);
Result<std::string> buildSalesAggregate(const Context& ctx, db::DB& db, std::string_view store_id,
                                        std::string_view date, std::string_view till, const reports::OwnTill& own,
                                        bool staff);
Result<std::string> salesAggregateSelfTill(const Context& ctx, const config::Config& cfg, enroll::Settings& s);
// The self till and, on a till that followed a main till, the id that main
// till posted this till's own sales under.
Result<reports::OwnTill> salesAggregateOwnTill(const Context& ctx, const config::Config& cfg, enroll::Settings& s);
void pushSalesAggregates(const Context& ctx, const config::Config& cfg, db::DB& db);
std::optional<std::string> reportArchiveWirePeriod(std::string_view period);
void pushReportArchives(const Context& ctx, const config::Config& cfg, db::DB& db);

// ---- remote diagnostics -----------------------------------------------------------

// Flushes the session's events and posts the waiting batches in order.
void uploadPendingDiagnostics(const Context& ctx, const config::Config& cfg, db::DB& db);

// ---- issue reports ------------------------------------------------------------------

extern const Error ErrNotEnrolled;  // "not registered"
// One bundle as a streamed multipart POST, 10 minutes at most.
Status uploadIssueReport(const Context& ctx, const config::Config& cfg, const issuereport::Bundle& b);
void uploadPendingIssueReports(const Context& ctx, const config::Config& cfg, db::DB& db);
// The uploads' own task: a run each time the tick wakes it, until ctx ends.
void runIssueReportUploads(const Context& ctx, const config::Config& cfg, db::DB& db);
void wakeIssueReportUploads();
void resetIssueReportUploadsForTest();

// Pages of 200 statuses, at most 10 a tick, applied to the sent reports' records.
void pullIssueReportStatuses(const Context& ctx, const config::Config& cfg, db::DB& db);
// One page: the number of reports in it and the total the cloud announced.
Result<std::pair<int64_t, int64_t>> pullIssueReportStatusesPage(const Context& ctx, const config::Config& cfg,
                                                                db::DB& db, int limit, int64_t offset);
void clearIssueReportPullFailure();

// ---- guest orders ---------------------------------------------------------------------

std::string cleanGuestLocale(std::string_view locale);
// The order and "" for a valid payload, else an empty order and "bad_order".
std::pair<GuestOrder, std::string> decodeGuestOrder(const directive& d);
struct GuestOrderAnswer {
  std::string Status, Message;
  GuestOrderOutcome Outcome;  // of an applied order
  bool Pending = false;       // nothing stored or posted: the cloud delivers it again
  std::string GuestOrderID;   // the trimmed payload id when valid
};
GuestOrderAnswer applyGuestOrder(const Context& ctx, const directive& d, const Services& services);
// True once the result is settled: delivered, or refused for good.
bool postStoredGuestOrderResult(const Context& ctx, const config::Config& cfg, db::DB& db,
                                std::string_view directive_id, const channelorders::GuestOrderResult& r);
// At most 20 unposted results, oldest first, until one cannot be delivered.
void retryGuestOrderResults(const Context& ctx, const config::Config& cfg, db::DB& db,
                            const std::set<std::string, std::less<>>& handled);

// ---- cloud notices --------------------------------------------------------------------

// "notices.enabled", a build that may open the web, and memory to spare.
bool noticesOn(const Context& ctx, enroll::Settings& s);
struct noticeExchange {
  std::string lang;               // the wire language
  std::vector<std::string> acks;  // the ids whose acknowledgements went
  Time built{};
};
// Adds the notices block to the sync request; nothing when notices are off.
std::optional<noticeExchange> attachNotices(const Context& ctx, db::DB& db, enroll::Settings& s, const Services& services,
                                            syncRequest& req);
// The answer's notices block: the checked list becomes the till's set.
void applyNotices(const Context& ctx, db::DB& db, enroll::Settings& s, const noticeExchange& ex, std::string_view raw);

// ---- online-shop orders ----------------------------------------------------------

// The key of object outside allowed that comes first in byte order; "" when none.
std::string unknownKey(const json& object, const std::set<std::string, std::less<>>& allowed);
// The order and "" for a payload that is exactly the contract, else an empty
// order and the first error's text.
std::pair<ChannelOrderDirective, std::string> decodeChannelOrder(const directive& d);

// ---- channel-order actions (the glue the check-in calls) ----------------------------

void uploadChannelOrderActions(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services);
// Blocks every pending action ("main_till_required") of a till that may not send them.
void blockStrandedChannelOrderActions(const Context& ctx, db::DB& db, std::string_view reason);
Status applyCurrentChannelOrder(const Context& ctx, const Services& services, std::string_view action_id, const json& current);
// The process's back-off after failures: 30 s doubling to 300 s.
void channelActionFailed(Time now);
void channelActionOK();
bool channelActionHeld(Time now);
void logChannelActionFailure(const Error& err);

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
Error stopError(StopError e);
const StopError* asStopError(const Error& err);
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

}  // namespace cv::stockupload

// The channel-order actions protocol: at most 10 batches of 50 a run, each
// order's oldest pending action only, every answer matched position by
// position before a verdict is recorded.
namespace cv::channelactions {

struct Action {
  std::string ActionID, ConnectionID, ExternalOrderID;
  int64_t BaseRevision = 0;
  std::string Kind;  // "action" on the wire
  std::string CreatedAt, StaffID;
  bool Stale = false;
  std::optional<channelorders::ChannelShipment> Shipment;
  std::optional<channelorders::ChannelCancel> Cancel;
  cloudsync::ojson JSON() const;
};
struct ActionResult {
  std::string ActionID, Status, Code, Writeback;
  int64_t Revision = 0;
  std::optional<cloudsync::json> Current;
};
// 403 with "main_till_required", "store_mismatch" or "device_credential_required".
struct StopError {
  int Status = 0;
  std::string Code;
};
struct BadRequestError {
  std::string Code;
};
Error stopError(StopError e);
const StopError* asStopError(const Error& err);
Error badRequestError(BadRequestError e);
const BadRequestError* asBadRequestError(const Error& err);
extern const Error ErrAnswerMismatch;  // "channel_action_answer_mismatch"
extern const Error ErrCurrentRefused;  // "channel_action_current_refused"

struct Summary {
  int64_t Sent = 0, Applied = 0, Refused = 0, Noted = 0, Blocked = 0;
  bool Busy = false;
  std::string StopCode;
  int StopStatus = 0;
  std::optional<Error> Err;
};

// Stale once older than 720 hours.
Action ToWire(Time now, const channelorders::ChannelOrderAction& a);
using Poster = std::function<Result<std::vector<ActionResult>>(const Context&, const std::vector<Action>&)>;
Poster NewHTTPPoster(netaccess::Client client, std::string base, std::string store_id, std::string token);
using CurrentApplier = std::function<Status(const Context&, std::string_view action_id, const cloudsync::json&)>;
Summary Run(const Context& ctx, db::DB& db, const Poster& post, const CurrentApplier& current,
            const std::function<Time()>& now);

}  // namespace cv::channelactions
