#include "internal/db/join_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/base/oserror.h"
#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/db/settings_prefixes.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

constexpr std::string_view kJoinPrefix = "join-snapshot-";
constexpr auto kJoinOrphanAge = std::chrono::minutes(5);

Result<bool> tableExists(const Context& ctx, Querier& q, std::string_view name) {
  int64_t n = 0;
  if (auto st = q.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?", name).Scan(n);
      !st) {
    return Fail(st.error());
  }
  return n > 0;
}

// Runs sql when table exists in the copy: a main till whose schema lacks a
// table has nothing of it to redact.
Status execIfTable(const Context& ctx, Querier& q, std::string_view table, std::string_view sql) {
  auto exists = tableExists(ctx, q, table);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  if (auto r = q.Exec(ctx, sql); !r) return Fail(r.error());
  return Ok();
}

Status resetSalesMirrorBookkeeping(const Context& ctx, Querier& q) {
  for (std::string_view table : {"mirror_state", "sales_mirror_log", "sales_mirror_acks", "mirror_sale_arrivals"}) {
    if (auto st = execIfTable(ctx, q, table, fmt::format("DELETE FROM {}", table)); !st) {
      return Fail(Wrap(st.error(), "reset sales mirror bookkeeping"));
    }
  }
  return Ok();
}

// The main till's own rows carry no till id. In the copy they take the name
// its sales copy gives them (the sale's register where it names one, as a
// promoted till's adoption does), so the joining till never counts them as
// its own; its push queue means nothing on another till.
Status nameMainTillsOwn(const Context& ctx, Querier& q, std::string_view main_till_id) {
  if (main_till_id.empty()) return Ok();
  for (std::string_view table : {"sales", "no_sale_events", "cleared_baskets"}) {
    if (auto r = q.Exec(ctx,
                        fmt::format("UPDATE {} SET till_id = COALESCE(NULLIF(register_id, ''), ?) WHERE "
                                    "COALESCE(till_id, '') = ''",
                                    table),
                        main_till_id);
        !r) {
      return Fail(Wrap(r.error(), fmt::format("name the main till's own {}", table)));
    }
  }
  return execIfTable(ctx, q, "sync_push_outbox", "DELETE FROM sync_push_outbox");
}

Status redact(const Context& ctx, Querier& q, std::string_view main_till_id, bool for_satellite) {
  // Before the mirror's bookkeeping goes: the renaming writes to its log.
  if (auto st = nameMainTillsOwn(ctx, q, main_till_id); !st) return st;
  if (auto r = q.Exec(ctx, "UPDATE tills SET bearer_hash = NULL, bearer_prev_hash = NULL"); !r) return Fail(r.error());
  if (auto st = execIfTable(ctx, q, "retired_tills",
                            "UPDATE retired_tills SET bearer_hash = NULL, bearer_prev_hash = NULL");
      !st) {
    return st;
  }
  // The holds of refunds and voids being made are this till's to decide: a
  // copy would keep them in the joining till's books long after they ended
  // here (the sales copy tells it of the live ones). A hold whose return is
  // stored stays, as the order of the sale's parts. What this till owes a
  // main till and its request numbers are its own.
  for (auto [table, sql] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"refund_holds", "DELETE FROM refund_holds WHERE NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = "
                            "refund_holds.id)"},
           {"void_holds", "DELETE FROM void_holds"},
           // Whom this till waits for is its own books' matter.
           {"till_catch_up", "DELETE FROM till_catch_up"},
           {"refund_hold_releases", "DELETE FROM refund_hold_releases"},
           {"hold_ask_seq", "DELETE FROM hold_ask_seq"}}) {
    if (auto st = execIfTable(ctx, q, table, sql); !st) return st;
  }
  if (auto st = DeleteSettingsPrefixes(ctx, q, CloudIdentityPrefixes); !st) return st;
  // This till's copies of its backups are not the joining till's: it would
  // show them as its own once promoted, and wait a day for its first.
  if (auto st = DeleteSettingsPrefixes(ctx, q, BackupCopyPrefixes); !st) return st;
  if (auto st = execIfTable(ctx, q, "card_reader_credentials", "DELETE FROM card_reader_credentials"); !st) return st;
  // Tags made under this till's own PIN index key, which never leaves it.
  if (auto st = execIfTable(ctx, q, "pin_index", "DELETE FROM pin_index"); !st) return st;
  if (auto st = execIfTable(ctx, q, "card_readers", "DELETE FROM card_readers WHERE source = 'paired'"); !st) return st;
  if (auto st = resetSalesMirrorBookkeeping(ctx, q); !st) return st;
  std::array<std::string_view, 1> restore{"restore."};
  if (auto st = DeleteSettingsPrefixes(ctx, q, restore); !st) return st;
  // A restored copy may have brought a bearer row back; the bearer never leaves in a copy.
  if (auto r = q.Exec(ctx, "DELETE FROM settings WHERE key = 'sync.bearer'"); !r) return Fail(r.error());
  // The proofs the main till handed its tills for their signed-in staff.
  if (auto st = execIfTable(ctx, q, "person_proofs", "DELETE FROM person_proofs"); !st) return st;
  if (for_satellite) {
    if (auto r = q.Exec(ctx, "UPDATE users SET pin_hash = NULL WHERE id <> 'kiosk'"); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

Result<JoinSnapshot> RedactedJoinSnapshot(DB& db, std::string_view db_path, std::string_view main_till_id,
                                          bool for_satellite) {
  auto backup = Snapshot(db, db_path);
  if (!backup) return Fail(backup.error());
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(Wrap(dir.error(), "create join snapshot copy"));
  std::string path = paths::Join({*dir, std::string(kJoinPrefix) + "XXXXXX.db"});
  int fd = ::mkstemps(path.data(), 3);  // 0600
  if (fd < 0) return Fail(Wrap(OSError("createtemp", path, errno), "create join snapshot copy"));
  ::close(fd);
  if (!paths::CopyFileContent(*backup, path, {.mode = 0600, .sync = true})) {
    removeWithSideFiles(path);
    return Fail(Errorf("copy snapshot: could not copy {} to {}", *backup, path));
  }
  auto copy = openBackupFile(path);
  if (!copy) {
    removeWithSideFiles(path);
    return Fail(Wrap(copy.error(), "open join snapshot copy"));
  }
  Context ctx;
  Status st = Ok();
  for (std::string_view pragma : {"PRAGMA secure_delete = ON", "PRAGMA temp_store = MEMORY"}) {
    if (auto r = (*copy)->Exec(ctx, pragma); !r && st) st = Fail(r.error());
  }
  if (!st) {
    (*copy)->Close();
    removeWithSideFiles(path);
    return Fail(Wrap(st.error(), "open join snapshot copy"));
  }
  st = redact(ctx, **copy, main_till_id, for_satellite);
  (*copy)->Close();
  if (!st) {
    removeWithSideFiles(path);
    return Fail(Wrap(st.error(), "redact tills in join snapshot"));
  }
  return JoinSnapshot{path, [path] { removeWithSideFiles(path); }};
}

Result<int> SweepOrphanedJoinSnapshots(std::string_view db_path) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) return Fail(Wrap(OSError("open", *dir, errno), "read backup dir"));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(kJoinPrefix) && n.ends_with(".db") && n.size() > kJoinPrefix.size() + 3) names.emplace_back(n);
  }
  ::closedir(d);
  Time now = clock::Now();
  int removed = 0;
  for (const auto& name : names) {
    std::string path = paths::Join({*dir, name});
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Time modified = Time{} + std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    if (now - modified < kJoinOrphanAge) continue;
    if (::unlink(path.c_str()) != 0) continue;
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    ++removed;
  }
  return removed;
}

}  // namespace cv::db
