#pragma once
// The restore's own steps, shared with its tests.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::db {

class DB;

// Between the steps of the swap ("journal written", "live set aside") the
// swap asks this; a failure ends the swap right there, as a power cut would.
std::function<Status(std::string_view step)>& restoreSwapFaultForTest();
// Told each step of the check of a staged copy ("copied", "migrated",
// "identity kept", "checked"), where a test may kill the process. The
// real program stops at the step that "CV_TEST_RESTORE_HOLD" names, after
// logging it, until it is killed.
std::function<void(std::string_view step)>& restoreCheckHookForTest();

// Withdraws the note of who approved an earlier staging (restore_approval.h).
void clearRestoreApproval(std::string_view db_path);

// --- identity carried over a restore ---------------------------------------

// The settings that describe this till itself (its cloud identity, the shop
// values the cloud relays, its diagnostics session) by key prefix.
extern const std::vector<std::string_view> liveIdentityPrefixes;
// The bookkeeping of this till's cloud and backup history, reset in every
// restored copy.
extern const std::vector<std::string_view> restoreResetKeys;
// A receipt prefix of this till's own kind: "M" and eight hex digits, or one
// to three capitals that are not I, M, O, R or T, then "-".
bool ownReceiptPrefix(std::string_view value);

struct LiveIdentity {
  std::vector<std::pair<std::string, std::string>> rows;
  bool readable = false;
  std::optional<Error> err;
};
LiveIdentity liveIdentityRows(std::string_view db_path);

// Carries the live till's identity and number floors into the staged copy in
// one transaction; any failure leaves the copy as it was.
Status keepLiveCloudIdentity(std::string_view db_path, std::string_view staged_path);

// --- payments of open outcome carried over a restore or a join -------------

// What the carrying wrote into the staged copy.
struct CarriedPayments {
  int64_t Attempts = 0;      // payment attempts carried
  int64_t OpenAttempts = 0;  // of them still pending or unknown
  int64_t RefundHolds = 0;   // refund holds of open refunds carried
};
// Carries this till's payment attempts from the live database into the
// staged copy (every one: the till's record of its payments at the provider
// is never older than a backup's, and a main till's copy holds the main
// till's, which on a join go), and the refund holds of its refunds of open
// outcome, in one transaction; a live database that is missing carries
// nothing. Any failure leaves the copy as it was.
Result<CarriedPayments> carryLivePayments(std::string_view db_path, std::string_view staged_path, bool join);
// What this till owes its main till (the releases of holds it gave up) and
// the number of its latest hold request, from the live database into the
// staged copy: added to a restored backup's (the higher number kept), in
// place of a joined copy's. A live database that cannot be read carries
// nothing (logged); a staged copy that cannot take them fails.
Status carryOwedToMainTill(std::string_view db_path, std::string_view staged_path, bool join);

// --- number floors ---------------------------------------------------------

inline constexpr int64_t kMaxRestoreNumber = 1000000000000000;  // 10^15

std::optional<int64_t> parseRestoreFloor(std::string_view text);
Result<std::map<std::string, std::string>> readFloorRows(const Context& ctx, Querier& q);
// The highest receipt number issued under prefix; with an error it is the
// highest of what could be read.
struct ReceiptMax {
  int64_t value = 0;
  std::optional<Error> err;
};
ReceiptMax liveReceiptMax(const Context& ctx, Querier& q, std::string_view prefix);
Result<std::map<std::string, int64_t>> liveZMax(const Context& ctx, Querier& q);

struct LiveNumbers {
  int64_t receipt_floor = 0;
  std::string receipt_floor_prefix;
  bool floor_known = false;
  std::map<std::string, int64_t> z_floors;
  int64_t max_receipt = 0;
  std::map<std::string, int64_t> max_z;
};
struct LiveNumbersRead {
  LiveNumbers numbers;
  std::optional<Error> warning;  // read partly: the highest numbers are what could be read
  std::optional<Error> failure;  // nothing usable was read
};
LiveNumbersRead readLiveNumbers(std::string_view live_path, std::string_view prefix);

using CarriedPairs = std::vector<std::pair<std::string, std::string>>;
Result<CarriedPairs> mergeRestoreFloors(const Context& ctx, Querier& tx, const LiveNumbers& live,
                                        std::string_view prefix);

// --- checks of a database file from elsewhere -------------------------------

Status checkSQLiteHeader(const std::string& path);
// quick_check, the till's tables, a ledger no newer than this build's.
Status checkCandidateSchema(const std::string& path);
// Migrates the file to this build's schema (Open) and compares it with this
// build's own; reference scratch files go into folder. migrated (when given)
// is told once the migration is in, while its write-ahead log is still open.
Status migrateAndCheck(const std::string& path, std::string_view folder,
                       const std::function<void()>& migrated = {});

void removeWithSideFiles(const std::string& path);

// --- a backup written under a name of its own -------------------------------

// A copy of the live database being made: "cv-backup-*.db" in the backups
// folder, which no listing takes for a backup, until it is kept whole.
struct SnapshotCopy {
  std::string dir;    // the backups folder
  std::string temp;   // the copy, owner-only
  std::string stamp;  // the UTC stamp of the moment it was taken
};
// VACUUM INTO a fresh temporary file; "vacuum into: ...".
Result<SnapshotCopy> beginSnapshotCopy(DB& db, std::string_view db_path);
// Flushes the copy to the disk and links it in under the first free own
// backup name of its second; the path. A copy with work on it that never
// ended beside it, or one that cannot be kept, is removed: "keep backup: ...".
Result<std::string> keepSnapshotCopy(const SnapshotCopy& copy);

// --- pictures written back at start ----------------------------------------

// The target of a stored picture path under root; false when the path is
// refused (a climb out, a foreign folder, a control character, ...).
bool backupAssetPath(std::string_view root, std::string_view stored, std::string& target);
// Whether the target's nearest existing folder resolves inside the root.
bool underRoot(std::string_view root, const std::string& target);

}  // namespace cv::db
