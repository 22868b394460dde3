/*
 * Builds a fixed table of text that says, for each kind of data that piles up on the till, where
 * it lies, how long it stays and what removes it. Nothing is deleted or measured here: the table
 * is made anew on each call from literals, with no input and no shared state. The numbers are
 * typed in separately from the constants the sweep uses, so a changed limit has to be changed in
 * both places or the text goes stale.
 */
#include "internal/housekeeping/retention.h"

#include <fmt/format.h>

namespace cv::housekeeping {

// The order is part of the contract: the tests compare the whole list of kinds in order and read
// entries 0 and 4 by index, so adding or moving a rule means changing them too.
std::vector<Rule> Retention() {
  // Arguments fill the braces from left to right. The backups rule takes 7, 25, 3, 3 as days,
  // percent, low-disk count and minimum; the 25 and the last 3 match kCapPercent and kAlwaysKept
  // in the sweep, and the 24 hours of staged_uploads match kStagedUploadMaxAge.
  return {
      {"backups", "backups/corvane-pos-*.db",
       fmt::format("the last {} days (setting backup.retention_days), pruned after every new backup, never the newest; "
                   "together at most {}% of the free space they could release; newest {} below the low-disk floor "
                   "(never fewer than {})",
                   7, 25, 3, 3),
       "the age pruning after each new backup (local backups) and the housekeeping sweep"},
      {"pre_restore_copies", "backups/pre-restore-*.db",
       fmt::format("newest {}, none older than {} days (newest 1, none older than {} day below the low-disk floor), "
                   "never inside the shop's statutory retention floor (ADR-0040)",
                   3, 30, 1),
       "the housekeeping sweep"},
      {"unsent_bug_reports", "issue-reports/pending/<id>/",
       fmt::format("deleted once uploaded, or after {} days unsent ({} day below the low-disk floor)", 7, 1),
       "the issue-report upload and the housekeeping sweep"},
      {"update_downloads", "updates/attempt-*/",
       fmt::format("cleared when the next update starts, or after {} days ({} day below the low-disk floor)", 7, 1),
       "the self-update and the housekeeping sweep"},
      {"logs", "logs/till.log*", fmt::format("{} files × {} MB, oldest dropped", 5, 5), "the rotating log writer"},
      {"diagnostics_spool", "diagnostics/pending/", "200 batches, oldest dropped; deleted once uploaded",
       "the diagnostics queue"},
      {"staged_uploads",
       "<system temp dir>/cv-view-upload-*.upload, cv-import-*.upload, cv-import-stage-*.upload, cv-bkp-*.db, "
       "cv-bkp-docs-*.zip",
       fmt::format("deleted when the upload, import or import preview that made them ends; leftovers after a crash "
                   "removed after {} hours",
                   24),
       "the request handlers and the housekeeping sweep"},
      {"sync_aggregate_upload_ledger", "database: sales_aggregate_uploads",
       "rows for business days before the upload look-back window are deleted on every upload round",
       "the cloud sync agent"},
      {"sync_held_order_tombstones", "database: held_sales_tombstones",
       "deleted once older than the tombstone lifetime, on every held-order delete or claim", "the held-sales store"},
      {"sync_asset_ledger", "database: sync_asset_ledger",
       "one row per photo or file this till downloaded from the main till; the row goes when the file is pruned",
       "the LAN asset sync"},
      {"sync_admin_version", "database: sync_admin_version", "a single counter row; never grows",
       "the migration that creates it (a check that id is 1)"},
      {"sync_quarantined_sales", "database: sync_journal_quarantine",
       "kept, never deleted automatically; one row per sale (UNIQUE sale_id), so retries add nothing: each row is a "
       "sale this till could not apply from another till, and may be its only copy of that sale (ADR-0040, ADR-0065)",
       "nothing deletes it; shown on the sync quarantine page"},
  };
}

}  // namespace cv::housekeeping
