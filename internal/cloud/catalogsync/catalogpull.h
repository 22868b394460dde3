#pragma once
// The main till's side of a cloud-mastered catalogue: Run pulls the cloud's
// catalogue feed page by page into the local catalogue, Push sends the till's
// own edits back as changes and applies the cloud's answers, ReportFailures
// tells the cloud which rows the till refused. The sync agent calls them in
// the order Push, Run, ReportFailures once per check-in, on its one task;
// nothing here is shared between calls, and every write runs in a
// transaction of the one database handle in which the cloud's rows leave no
// outbox mark of their own. Errors and log lines begin with "catalogpull: ".

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db
namespace cv::netaccess {
class Client;
}

namespace cv::catalogpull {

// One row of the cloud's catalogue feed; Data is the record's fields as JSON text.
struct Row {
  std::string Kind, CloudID;
  int64_t Version = 0;
  bool Deleted = false;
  std::string Data;
};

struct Page {
  std::vector<Row> Rows;
  int64_t Next = 0, HighWater = 0;
};

using Fetcher = std::function<Result<Page>(const Context&, int64_t since, int limit)>;

// The page layer's callbacks; each may be empty.
struct Options {
  // Whether the item lies in a live basket of this till.
  std::function<Result<bool>(const Context&, const std::string& item_id)> ItemInLiveBasket;
  // Whether the shop's country refuses the rate pair.
  std::function<bool(int64_t rate_bp, std::optional<int64_t> takeaway_bp)> TaxRateRefused;
  // Told after a commit that a pulled row replaced the item's picture.
  std::function<void(const std::string& item_id, const std::string& old_path)> ItemPhotoReplaced;
};

struct PullResult {
  int64_t Pages = 0, Applied = 0, Refused = 0, Skipped = 0, Echoes = 0, Pending = 0, Pruned = 0;
  bool Changed = false, CaughtUp = false;
  std::string StopCode;
  int StopStatus = 0;
};

// Pulls from the stored cursor. out is filled as the run goes, also when an
// error ends it; a stop of the cloud (401, 403, 409) is no error.
Status Run(const Context& ctx, db::DB& db, const Fetcher& fetch, const Options& opt, PullResult& out);

// ---- the answers of the cloud's catalogue routes ----

// 401, 403 or 409: the cloud refuses this till for now.
struct StopError {
  int Status = 0;
  std::string Code;
};
// Any other failing status.
struct StatusError {
  int Status = 0;
  std::string Code;
};
const StopError* AsStop(const Error& err);
const StatusError* AsStatus(const Error& err);
// "catalogpull: the cloud asked for a resync from since=0"
extern const Error ErrResyncAsked;

// Every request carries the bearer; base may end in "/".
Fetcher NewHTTPFetcher(const netaccess::Client& client, std::string base, std::string store_id, std::string token);

// ---- the push ----

struct Change {
  std::string ChangeID, Kind, CloudID, Op;
  std::vector<std::string> ChangedFields;
  std::map<std::string, std::string> Before, After;  // field -> JSON text
  std::string CreatedAt, StaffID;
  bool Stale = false;
};

struct Answer {
  std::string ChangeID, Status, Conflict, Code;
  int64_t Version = 0;
  std::vector<Row> Current;
};

using Poster = std::function<Result<std::vector<Answer>>(const Context&, const std::vector<Change>&)>;
Poster NewHTTPPoster(const netaccess::Client& client, std::string base, std::string store_id, std::string token);

struct PushResult {
  int64_t Sent = 0, Accepted = 0, Replaced = 0, Reminted = 0;
  bool Changed = false;
  int64_t Waiting = 0;
  int64_t SetAside = 0;  // marks given up on: never settled by the cloud
  std::string StopCode;
  int StopStatus = 0;
};

// Seals the open marks into changes, posts them and applies the answers.
Status Push(const Context& ctx, db::DB& db, const Poster& post, const Options& opt, PushResult& out);

// ---- the apply-failure report ----

struct Failure {
  std::string Kind, CloudID;
  int64_t Version = 0;
  std::string Reason, At;
};
using Reporter = std::function<Status(const Context&, const std::vector<Failure>&)>;
Reporter NewHTTPReporter(const netaccess::Client& client, std::string base, std::string store_id, std::string token);

// The reporter's refusals: 400 (this report's content), 401/403/409 (this
// till), anything else.
struct ReportRejectedError {
  int Status = 0;
  std::string Code;
};
struct ReportStopError {
  int Status = 0;
  std::string Code;
};
struct ReportStatusError {
  int Status = 0;
  std::string Code;
};

// Sends the stored failures when they differ from the set the cloud last
// accepted or refused under this scope; answers whether it sent.
Result<bool> ReportFailures(const Context& ctx, db::DB& db, std::string_view scope, const Reporter& report);

// ---- writes for the cloud outside the pull ----

// Runs fn in one transaction that leaves no outbox mark: a catalogue write
// the cloud itself asked for is not sent back to it as a till edit. Commits
// when fn succeeds.
Status WithSuppressedOutbox(const Context& ctx, db::DB& db, const std::function<Status(db::Querier&)>& fn);
// The same inside a transaction the caller holds (the suppression is removed
// again before this returns, whatever fn answered).
Status WithSuppressedOutboxTx(const Context& ctx, db::Querier& tx, const std::function<Status()>& fn);

}  // namespace cv::catalogpull
