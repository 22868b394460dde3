#pragma once
// The sales copy between tills. On the main till: the switches, the epoch,
// the feed of the change log and the full transfer in pages, each answered as
// the JSON envelope, with the followers' acknowledgements throttled. On every
// other till: the puller that keeps the copy in step, page by page, and says
// how it stands. The callers do the admission (pinned TLS, the till bearer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/salesmirror/repo.h"

namespace cv::db {
class DB;
}

namespace cv::replication {

inline constexpr size_t kMirrorPageBytes = 1 << 20;
// Above the journal's 64 MiB, so that any sale that could be journaled can be copied.
inline constexpr size_t kMirrorPullBodyCap = 72u << 20;

// The copy is on for the shop and not switched off here
// (salesmirror::CopyOn), on the main till: only then the feed is served.
bool salesMirrorMainGate(const Context& ctx, db::DB& db);
// The stored epoch, or a new one that concurrent callers agree on.
Result<std::string> salesMirrorEpoch(const Context& ctx, db::DB& db);
// A whole number of at least 1, else def.
int64_t salesMirrorSettingInt(const Context& ctx, db::DB& db, std::string_view key, int64_t def);
// 200 unless a number from 1; at most 500.
int parseMirrorLimit(std::string_view s);

// The error envelope of the copy routes.
std::string mirrorErrorJSON(std::string_view code, std::string_view message, std::string_view epoch = {},
                            std::optional<int64_t> horizon = std::nullopt, std::optional<int64_t> head = std::nullopt);

std::string encodeMirrorStateCursor(std::string_view phase, std::string_view k1, std::string_view k2);
struct MirrorStateCursor {
  std::string phase = "sales", k1, k2;
};
std::optional<MirrorStateCursor> decodeMirrorStateCursor(std::string_view text);

std::string Gzip(std::string_view in);
Result<std::string> Gunzip(std::string_view in, size_t cap);

// The last acknowledgement written for each till: writes are kept to one per
// 50 records or 5 s of a till.
class MirrorAcks {
 public:
  void Record(const Context& ctx, const salesmirror::SalesMirrorRepo& repo, const std::string& till,
              const std::string& epoch, int64_t seq, bool forced, Time now);

 private:
  struct Mark {
    std::string epoch;
    int64_t seq = 0;
    Time at{};
  };
  std::mutex mu_;
  std::map<std::string, Mark> marks_;
};

struct MirrorAnswer {
  int status = 200;
  std::string json;  // the whole envelope
};

struct MirrorServe {
  std::string requester;  // the asking till's id
  std::string epoch;      // the current epoch
  std::string own_id, own_name;
  Time now{};
  // The asking till's own sales go whole, not as the stub it otherwise
  // gets: a till restored from a backup lacks those made after it.
  bool own_whole = false;
};
// GET /api/sync/sales-mirror; after is absent when not given.
MirrorAnswer ServeMirrorFeed(const Context& ctx, db::DB& db, MirrorAcks& acks, const MirrorServe& s,
                             std::string_view epoch, std::optional<std::string_view> after, std::string_view limit);
// GET /api/sync/sales-mirror/state.
MirrorAnswer ServeMirrorState(const Context& ctx, db::DB& db, MirrorAcks& acks, const MirrorServe& s,
                              std::string_view epoch, std::string_view from_date, std::string_view cursor,
                              std::string_view resume_seq, std::string_view limit);

// The calendar date days before t, in the local time zone.
std::string localDateDaysAgo(Time t, int days);

struct SalesMirrorStatus {
  std::string state = "off";
  std::string epoch;
  int64_t cursor = 0, head_seq = 0, lag_records = 0;
  std::string last_pull_at, last_apply_at, last_error;
  int64_t rejected = 0;
};
std::string SalesMirrorStatusJSON(const SalesMirrorStatus& s);

struct diskUsage {
  uint64_t free = 0, total = 0;
};
// Free space is low: under a tenth of the disk, kept within 500 MiB and 5 GiB.
bool diskLow(const diskUsage& d);

struct MirrorPullTarget {
  fleet::PeerDo peer;
  std::string base;  // without a trailing "/"
  std::string bearer;
  bool pinned = false;
};

// While set ("sync.sales_mirror_own_whole"), this till asks the main till
// for its own sales whole and its copy keeps those its books lack: a till
// restored from a backup reads from there what it sold and refunded after
// the backup was made. Set by the restore, cleared once the copy has caught
// up with the main till asking so.
inline constexpr std::string_view kMirrorOwnWholeSetting = "sync.sales_mirror_own_whole";
// Sets it on a till that follows a main till, on q (the caller's transaction).
Status AskOwnSalesWholeAfterRestore(const Context& ctx, db::DB& db, db::Querier& q);

// One per process on every till; idles while this till follows no main till.
class SalesMirrorPuller {
 public:
  SalesMirrorPuller(db::DB& db, std::function<Time()> now);
  void Tick(const Context& ctx, const std::optional<MirrorPullTarget>& target);
  SalesMirrorStatus Status(const Context& ctx);
  // The copy's pause reason ("" = none). A full check (hourly, after 1,000
  // records, or forced) trims the copy to its window, to 31 days on low disk,
  // and its oldest days while it is over its budget; a pause it finds holds
  // until the next full check.
  std::string Bounds(const Context& ctx, bool forced);
  std::chrono::milliseconds pause{250};
  // The disk of the database; nullopt when it cannot be read.
  std::function<std::optional<diskUsage>()> disk;

 private:
  struct pageOut {
    bool more = false;
    bool stop = false;
  };
  // What every page of one tick asks and applies by.
  struct pull {
    std::string till, window;
    bool own_whole = false;
  };
  Result<pageOut> feedPage(const Context& ctx, const MirrorPullTarget& t, const pull& p);
  Result<pageOut> statePage(const Context& ctx, const MirrorPullTarget& t, const pull& p);
  Result<pageOut> refusal(int status, std::string_view code);
  Result<bool> versionOK(const Context& ctx, int version);
  void setState(std::string s);
  void noteApplied(int64_t n);

  db::DB* db_;
  std::function<Time()> now_;
  std::mutex mu_;
  SalesMirrorStatus status_;
  Time quiet_until_{};
  std::optional<Time> bounds_at_;  // the last full bounds check
  int64_t applied_since_ = 0;      // records stored since then
};

inline constexpr std::string_view kProblemAdoptFailed = "sales_mirror.adopt_failed";
inline constexpr std::string_view kProblemVoucherAdoptFailed = "vouchers.adopt_failed";

struct AdoptionResult {
  bool had_copy = false;
  int64_t adopted = 0, failed = 0, voided = 0;
  std::vector<salesmirror::RefusedSale> refused;  // the failed ones, each with its reason
  int64_t holds_carried = 0;                      // holds of the copy's refunds and voids in the making
  int64_t holds_of_made_returns = 0;              // holds of the copy's returns already made
  int64_t own_outside_z = 0, late_outside_z = 0, own_late_counted = 0;
  // The tills this till now waits for (syncstore/catch_up.h): how far its
  // copy of each goes, the old main till marked.
  std::vector<salesmirror::SalesMirrorRepo::CopiedTill> waiting;
  // Without a copy: when the join's snapshot the books began from was taken
  // (UTC RFC 3339; "" when not known), which is as far as they hold the
  // other tills.
  std::string books_as_of;
  std::optional<Error> err;
};
// The old main till's voucher ledger, as this till last copied it, and the
// voucher payments of the sales in this till's books, taken into its own
// ledger (vouchers::AdoptVoucherLedgerCopy), audited as "vouchers_adopted"
// when anything changed; a failure is logged as a problem and tried again
// with the next pass.
void AdoptVoucherLedger(const Context& ctx, db::DB& db, std::string_view actor, Time now);
// One pass taking the copy into this till's books, then the voucher ledger
// when sales were added; one at a time. What the books refuse is named on
// the problems list, each with its reason and what to do, once for each set
// of refused sales; the pass is tried again by the maintenance while a
// refused sale may yet be added (its sale, or what it names, may arrive).
AdoptionResult RunSalesMirrorAdoption(const Context& ctx, db::DB& db);
// On promotion: the voucher ledger, then the next Z starts at the old main
// till's last Z ("reports.eod_window_floor", own late sales stamped, what no
// Z covers counted), a new epoch, the wait for every till of the copy (what
// it did after the copy last heard of it may be missing: its sales are
// refunded, voided and held here once it has sent it, or a manager lets it
// go), then a pass, audited as "sales_adopted".
// No copy of the sales: the voucher ledger, the next Z from the old main
// till's last Z the join's snapshot holds (none since the join here), and
// the wait for every till the books hold records of. push_cursor is
// "sync.push_cursor" as it was before promotion.
AdoptionResult AdoptSalesMirrorOnPromote(const Context& ctx, db::DB& db, std::string_view actor,
                                         std::string_view push_cursor, Time now);
// Finishes a pass cut short, on a till that follows no main till.
void ResumeSalesMirrorAdoption(const Context& ctx, db::DB& db);

// Every 600 s: a cut-short adoption, then on the main till the prune of the
// change log (its caps halved while the disk is low).
void SalesMirrorMaintenanceTick(const Context& ctx, db::DB& db, std::optional<diskUsage> disk, Time now);

// The last step of the push tick: up to 20 of this till's day closes after
// "sync.close_push_cursor" (a push-outbox number) to POST /api/sync/closes;
// check: with none to send, an empty batch asks how far the main till holds
// them, and the cursor goes back when it holds less.
void syncPushCloses(const Context& ctx, db::DB& db, const fleet::PeerDo& peer, std::string_view base,
                    std::string_view bearer, bool pinned, bool check = false);

// The puller of this process, for the status routes; null before it starts.
void SetSalesMirrorPuller(std::shared_ptr<SalesMirrorPuller> p);
std::shared_ptr<SalesMirrorPuller> CurrentSalesMirrorPuller();

}  // namespace cv::replication
