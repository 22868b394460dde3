// A restored backup carries the shop's data, never another till's identity:
// the live till keeps its own enrolment, receipt prefix and number floors.

#include <sys/stat.h>

#include <re2/re2.h>

#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/db/schema_check.h"
#include "internal/db/settings_prefixes.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

constexpr std::string_view kReceiptPrefixKey = "sync.receipt_prefix";

std::vector<std::string_view> makeLivePrefixes() {
  std::vector<std::string_view> out(CloudIdentityPrefixes.begin(), CloudIdentityPrefixes.end());
  // The sync bearer is this till's credential towards its main till; a
  // backup's would be another till's or a stale one.
  for (std::string_view p : {"marketplace.store_id", "marketplace.merchant_id", "marketplace.public_key", "entitlement.",
                             "cloud.link_", "diagnostics.", "sync.bearer"}) {
    out.push_back(p);
  }
  return out;
}

// Asked first because a SELECT from a missing table is an error: a database without settings then
// counts as readable and empty instead of failing.
Result<bool> hasSettingsTable(const Context& ctx, Querier& q) {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'settings'")
               .Get<int64_t>();
  if (!n) return Fail(n.error());
  return *n > 0;
}

bool startsWithAny(std::string_view key, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

std::string carriedList(const CarriedPairs& pairs) {
  std::string out = "[";
  for (const auto& [k, v] : pairs) {
    if (out.size() > 1) out += ' ';
    out += k + "=" + v;
  }
  return out + "]";
}

}  // namespace

// One list serves both sides: liveIdentityRows picks the live rows by it and keepLiveCloudIdentity
// clears the copy by it, so the plain inserts there do not meet an old row of the same key.
const std::vector<std::string_view> liveIdentityPrefixes = makeLivePrefixes();

// These are whole keys, matched exactly. They are deleted after the live rows went in, so none
// remains whichever side it came from, and also when the live database could not be read.
const std::vector<std::string_view> restoreResetKeys = {
    "cloudsync.snapshot_hash",
    "cloudsync.order_tracking_hash",
    "backup.last_copied_at",
    "backup.copy_reminder_since",
    "sales_mirror.epoch",
    "backup.offsite.last_success_at",
    "backup.offsite.last_snapshot",
    "backup.offsite.last_error",
    "backup.offsite.last_error_at",
    "backup.offsite.failing_since",
    "backup.offsite.next_attempt_at",
    "backup.offsite.attempts",
    "backup.offsite.refused_reason",
    "backup.offsite.pending_id",
    "backup.offsite.pending_file",
    "backup.offsite.pending_meta",
    "backup.offsite.key_in_cloud",
    "backup.offsite.escrow_blocked",
    "backup.offsite.key_exported_at",
    "backup.offsite.link_copy",
    // Whether the cloud held a copy of the key: a restored copy's word on it is stale, and a stale "1" could
    // let a revoked till delete the only copy.
    "backup.offsite.cloud_holds_key",
};

// Accepts "M" with eight lower-case hex digits, or one to three capitals other than I, M, O, R and
// T, each followed by a dash: "M0a1b2c3d-" and "AB-" pass, "M-" and "AB" do not.
bool ownReceiptPrefix(std::string_view value) {
  static const RE2 re("^(M[0-9a-f]{8}|[A-HJ-LNPQSU-Z]{1,3})-$");
  return RE2::FullMatch(value, re);
}

// Collects the settings that make up the live till's identity. A missing file, or one without a
// settings table, counts as readable with no rows, so the caller drops the backup's identity and
// puts nothing in its place. When readable stays false, err is set; the caller relies on that when
// it logs.
LiveIdentity liveIdentityRows(std::string_view db_path) {
  LiveIdentity out;
  struct stat st{};
  if (::stat(std::string(db_path).c_str(), &st) != 0) {
    out.readable = true;
    return out;
  }
  auto opened = openBackupFile(db_path);
  if (!opened) {
    out.err = opened.error();
    return out;
  }
  std::unique_ptr<DB> live = std::move(*opened);
  Context ctx;
  Status read = [&]() -> Status {
    auto has = hasSettingsTable(ctx, *live);
    if (!has) return Fail(has.error());
    if (!*has) return Ok();
    auto rows = live->Query(ctx, "SELECT key, value FROM settings");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string k, v;
      if (auto s = rows->Scan(k, v); !s) return s;
      if (startsWithAny(k, liveIdentityPrefixes) || (k == kReceiptPrefixKey && ownReceiptPrefix(v))) {
        out.rows.emplace_back(std::move(k), std::move(v));
      }
    }
    return rows->Err();
  }();
  live->Close();
  if (!read) {
    out.rows.clear();
    out.err = read.error();
    return out;
  }
  out.readable = true;
  return out;
}

// Edits the staged copy in one transaction: clears its identity, inserts the live till's, drops
// the reset keys, then merges the number floors. When the live database cannot be read, only the
// reset keys go and the backup's identity and floors stay. The live file is only read here.
Status keepLiveCloudIdentity(std::string_view db_path, std::string_view staged_path) {
  LiveIdentity live = liveIdentityRows(db_path);
  if (!live.readable) {
    logging::L().Warnf("restore: the current database could not be read ({}); the backup's own cloud identity is kept",
                       *live.err);
  }
  auto opened = openBackupFile(staged_path);
  if (!opened) return Fail(Wrap(opened.error(), "open staged restore"));
  std::unique_ptr<DB> staged = std::move(*opened);
  Context ctx;
  CarriedPairs carried;
  Status st = [&]() -> Status {
    // With secure_delete SQLite overwrites deleted content with zeros, so the backup's dropped
    // credentials do not linger in free pages; temp_store 2 keeps temporary tables in memory
    // instead of files.
    for (std::string_view pragma : {"PRAGMA secure_delete = ON", "PRAGMA temp_store = 2"}) {
      if (auto r = staged->Exec(ctx, pragma); !r) return Fail(r.error());
    }
    // Triggers on settings would fire on the deletes and inserts below, so the check comes before
    // the first of them.
    if (auto s = checkSettingsTriggers(*staged, paths::Dir(staged_path)); !s) return s;
    return WithTx(ctx, *staged, [&](Tx& tx) -> Status {
      bool keeps_prefix = false;
      if (live.readable) {
        if (auto s = DeleteSettingsPrefixes(ctx, tx, liveIdentityPrefixes); !s) return s;
        for (const auto& [k, v] : live.rows) keeps_prefix = keeps_prefix || k == kReceiptPrefixKey;
        // The copy's prefix is cleared only when a live one takes its place; without this delete
        // the insert below would meet a duplicate key.
        if (keeps_prefix) {
          if (auto r = tx.Exec(ctx, "DELETE FROM settings WHERE key = ?", kReceiptPrefixKey); !r) {
            return Fail(Wrap(r.error(), fmt::format("clear {}", kReceiptPrefixKey)));
          }
        }
        for (const auto& [k, v] : live.rows) {
          if (auto r = tx.Exec(ctx, "INSERT INTO settings (key, value) VALUES (?, ?)", k, v); !r) {
            return Fail(Wrap(r.error(), fmt::format("keep {}", k)));
          }
        }
      }
      for (std::string_view key : restoreResetKeys) {
        if (auto r = tx.Exec(ctx, "DELETE FROM settings WHERE key = ?", key); !r) {
          return Fail(Wrap(r.error(), fmt::format("clear {}", key)));
        }
      }
      if (!live.readable) return Ok();
      std::string prefix;
      // Read back from the copy after the identity rows are in, so this is the prefix the restored
      // till goes on with: the live one if carried, else the backup's. With no row it stays empty,
      // which selects the receipt numbers without a dash.
      auto p = tx.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", kReceiptPrefixKey).Scan(prefix);
      if (!p && !Is(p.error(), ErrNoRows)) return Fail(Wrap(p.error(), fmt::format("read {}", kReceiptPrefixKey)));
      LiveNumbersRead nums = readLiveNumbers(db_path, prefix);
      // A failure here costs only the floors: returning Ok lets the transaction keep the identity
      // already written.
      if (nums.failure) {
        logging::L().Warnf("restore: the current database's number floors could not be read ({}); the backup's are kept",
                           *nums.failure);
        return Ok();
      }
      if (nums.warning) {
        logging::L().Warnf(
            "restore: the current database's highest numbers could not be read ({}); only its floors are carried",
            *nums.warning);
      }
      auto merged = mergeRestoreFloors(ctx, tx, nums.numbers, prefix);
      if (!merged) return Fail(merged.error());
      carried = std::move(*merged);
      return Ok();
    });
  }();
  staged->Close();
  if (!st) return Fail(Wrap(st.error(), "keep this till's cloud identity"));
  if (live.readable) {
    logging::L().Infof("restore: kept this till's own cloud identity ({} setting(s)); the backup's was dropped",
                       live.rows.size());
    if (!carried.empty()) {
      logging::L().Infof("restore: carried this till's number floors so no number is issued twice: {}",
                         carriedList(carried));
    }
  }
  return Ok();
}

}  // namespace cv::db
