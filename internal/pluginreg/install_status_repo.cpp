/*
 * Stores and reads one progress row per marketplace listing in plugin_install_status. Upsert
 * writes each stage over the last one, Get and List read rows back through the shared scanRow, and
 * DeleteForPlugin clears what belongs to one plug-in. The SQL of the writer and both readers is
 * built from kColumns, so its order ties them together. The caller supplies the querier, and with
 * it any transaction.
 */
#include "internal/pluginreg/install_status_repo.h"

#include <optional>

#include "internal/db/errors.h"

namespace cv::pluginreg {

namespace {

// This order is a contract: the arguments in Upsert and the targets in scanRow follow it position
// by position. A new column needs a change in both, plus one more placeholder in the INSERT.
constexpr std::string_view kColumns =
    "listing_id, plugin_id, plugin_name, target_version, current_version, state, message_key, retryable, updated_at";

Status scanRow(db::Rows& rows, InstallStatusRow& r) {
  // These five columns may be NULL, so they go through optionals and become empty texts. The
  // listing id, state, retry flag and time are read directly.
  std::optional<std::string> pid, name, target, current, msg;
  int64_t retry = 0;
  if (auto st = rows.Scan(r.ListingID, pid, name, target, current, r.State, msg, retry, r.UpdatedAt); !st) return st;
  r.PluginID = pid.value_or("");
  r.PluginName = name.value_or("");
  r.TargetVersion = target.value_or("");
  r.CurrentVersion = current.value_or("");
  r.MessageKey = msg.value_or("");
  r.Retryable = retry != 0;
  return Ok();
}

}  // namespace

// The listing id is the conflict key. An empty plug-in id or name keeps the stored one, while the
// other columns are overwritten even by empty values: with p and P stored, a failed stage without
// them keeps both, and a following stage with an empty message key clears the failure text.
Status InstallStatusRepo::Upsert(const Context& ctx, db::Querier& q, const InstallStatusRow& r) const {
  auto res = q.Exec(ctx,
                    fmt::format("INSERT INTO plugin_install_status ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                "ON CONFLICT (listing_id) DO UPDATE SET "
                                "plugin_id = CASE WHEN excluded.plugin_id <> '' THEN excluded.plugin_id "
                                "ELSE plugin_install_status.plugin_id END, "
                                "plugin_name = CASE WHEN excluded.plugin_name <> '' THEN excluded.plugin_name "
                                "ELSE plugin_install_status.plugin_name END, "
                                "target_version = excluded.target_version, current_version = excluded.current_version, "
                                "state = excluded.state, message_key = excluded.message_key, "
                                "retryable = excluded.retryable, updated_at = excluded.updated_at",
                                kColumns),
                    r.ListingID, r.PluginID, r.PluginName, r.TargetVersion, r.CurrentVersion, r.State, r.MessageKey,
                    r.Retryable, r.UpdatedAt);
  if (!res) return Fail(Wrap(res.error(), "upsert install status"));
  return Ok();
}

Result<InstallStatusLookup> InstallStatusRepo::Get(const Context& ctx, db::Querier& q,
                                                   std::string_view listing_id) const {
  auto rows =
      q.Query(ctx, fmt::format("SELECT {} FROM plugin_install_status WHERE listing_id = ?", kColumns), listing_id);
  if (!rows) return Fail(Wrap(rows.error(), "get install status"));
  InstallStatusLookup out;
  // A listing without a row is no error: the lookup comes back with found false and a default row.
  if (rows->Next()) {
    if (auto st = scanRow(*rows, out.row); !st) return Fail(Wrap(st.error(), "get install status"));
    out.found = true;
    return out;
  }
  // Next() also returns false when reading breaks off, so this check keeps a failed read from
  // passing for a missing row.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get install status"));
  return out;
}

Result<std::vector<InstallStatusRow>> InstallStatusRepo::List(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM plugin_install_status ORDER BY listing_id", kColumns));
  if (!rows) return Fail(Wrap(rows.error(), "list install status"));
  std::vector<InstallStatusRow> out;
  while (rows->Next()) {
    InstallStatusRow r;
    if (auto st = scanRow(*rows, r); !st) return Fail(Wrap(st.error(), "scan install status"));
    out.push_back(std::move(r));
  }
  // Without this check a read that broke off midway would be returned as a complete, shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list install status"));
  return out;
}

// NULL never equals anything in SQL, so rows with no plug-in id aren't matched. Deleting nothing
// still succeeds.
Status InstallStatusRepo::DeleteForPlugin(const Context& ctx, db::Querier& q, std::string_view plugin_id) const {
  if (auto r = q.Exec(ctx, "DELETE FROM plugin_install_status WHERE plugin_id = ?", plugin_id); !r) {
    return Fail(Wrap(r.error(), "delete install status"));
  }
  return Ok();
}

}  // namespace cv::pluginreg
