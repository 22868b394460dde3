#pragma once
// The off-site backup service: the one object through which the rest of the
// system reaches off-site backups. It wires the cloud client, the uploader,
// the scheduler and the restorer to the till's configuration, database and
// settings, answers whether this till may make off-site backups (the gate),
// runs upload rounds on a timer and on request, and at start records a cloud
// restore that the boot applied.
//
// One service exists per database handle (Shared); every method may be called
// from any thread. The scheduler runs rounds one after the other on the task
// that runs Run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/offsite/restorer.h"
#include "internal/offsite/uploader.h"

namespace cv::config {
struct Config;
}

namespace cv::offsite {

// Whether the till may make off-site backups: the effective cloud
// configuration must hold an endpoint, a store id and a merchant token
// (else GateNotEnrolled), and the till must not follow a main till
// ("sync.primary_url" blank, else GateNotMainTill).
GateState CheckGate(const Context& ctx, const config::Config& cfg, Store& settings, Time now);

// Upload rounds: the first First after Run starts, then Interval after the end
// of each round. Wake asks for a forced round at once; it never blocks, and
// holds at most one request (a wake before Run starts counts too).
class Scheduler {
 public:
  Uploader* U = nullptr;
  std::chrono::nanoseconds First{0};     // 0 or less: 5 minutes
  std::chrono::nanoseconds Interval{0};  // 0 or less: 1 hour
  // The round itself; empty: U->Round. A seam for the tests.
  std::function<Status(const Context&, bool forced)> RoundFn;

  void Run(const Context& ctx);
  void Wake();

 private:
  void round(const Context& ctx, bool forced);

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

class Service {
 public:
  offsite::Uploader Uploader;
  offsite::Scheduler Scheduler;
  offsite::Restorer Restorer;
  std::unique_ptr<offsite::Cloud> Cloud;
  std::unique_ptr<Store> Settings;

  Service(const config::Config& cfg, db::DB& db);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool HasKey() const;
  GateState Gate(const Context& ctx);
  // Sweeps the download and copy files a stopped process left, tells the
  // cloud what a restore stopped on its way came to, records an applied
  // cloud restore, then runs the scheduler until ctx ends; a restore still
  // running then is cancelled.
  void Run(const Context& ctx);

  // At start: the audit row "cloud_restore_applied" once the boot applied the
  // restore the note names; the note goes unless the restore is still staged.
  void recordAppliedRestore();
  // At start: tells the cloud the outcome a restore of an earlier run owed
  // it: the one it reached, or, for a restore stopped on its way, "staged"
  // when its backup was staged and else "failed" with "interrupted".
  void reportUnfinishedRestore();
  db::DB& database() const { return *db_; }

 private:
  const config::Config& cfg_;
  db::DB* db_;
};

// The process-wide service of that database handle: made on first use, made
// anew for another (or a reopened) handle. cfg must outlive it.
std::shared_ptr<Service> Shared(const config::Config& cfg, const std::shared_ptr<db::DB>& db);
// Forgets the shared service (tests only).
void resetSharedForTest();

// The restore note "cloud-restore-note.json" beside the database, written
// (0600) before a downloaded backup is staged.
std::string notePath(std::string_view db_path);
Status writeNote(std::string_view db_path, std::string_view backup_id, std::string_view taken_at, Time staged_at);

// The outcome a cloud restore owes the cloud, noted beside the database
// ("cloud-restore-unreported.json", owner-only) from the owner's approval
// until the cloud has it: a stop in between leaves the next start to tell it.
struct Unreported {
  std::string request_id, backup_id;
  std::string outcome, code;  // empty while the restore runs
};
std::string unreportedPath(std::string_view db_path);
Status writeUnreported(std::string_view db_path, const Unreported& u);
std::optional<Unreported> readUnreported(std::string_view db_path);
void removeUnreported(std::string_view db_path);
// Tells the cloud the outcome, within 20 s of its own; false, logged, when
// it could not.
bool reportUnreported(Cloud& cloud, const Unreported& u);

// Removes "restore-*.cvbk.part" and "offsite-*.part" files (and their
// journals) from the backups folder: what a stopped process left behind.
void sweepLeftovers(std::string_view db_path);

}  // namespace cv::offsite
