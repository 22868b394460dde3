// What a till that follows a main till owes it, carried past a restore and
// a join: the releases of the holds it gave up, which the main till would
// otherwise keep for ever (the sale refunded nowhere), and the number of its
// latest hold request, which the main till remembers its releases by. A
// restored backup is older than what it replaces and a joined copy is the
// main till's own, so neither holds them: they come from the live database,
// as the number floors do, and the numbers never go back.

#include <sys/stat.h>

#include <vector>

#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/logging/logger.h"

namespace cv::db {

namespace {

struct OwedRow {
  std::string id, created_at;
  int64_t ask = 0;
};

struct OwedToMainTill {
  std::vector<OwedRow> releases;
  int64_t last_ask = 0;
};

Result<bool> hasTable(const Context& ctx, Querier& q, std::string_view name) {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?", name).Get<int64_t>();
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<OwedToMainTill> readOwed(const Context& ctx, Querier& q) {
  OwedToMainTill out;
  auto releases = hasTable(ctx, q, "refund_hold_releases");
  if (!releases) return Fail(releases.error());
  if (*releases) {
    auto rows = q.Query(ctx, "SELECT id, created_at, ask FROM refund_hold_releases ORDER BY created_at, id");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      OwedRow r;
      if (auto st = rows->Scan(r.id, r.created_at, r.ask); !st) return Fail(st.error());
      out.releases.push_back(std::move(r));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  auto seq = hasTable(ctx, q, "hold_ask_seq");
  if (!seq) return Fail(seq.error());
  if (*seq) {
    auto n = q.QueryRow(ctx, "SELECT COALESCE((SELECT seq FROM hold_ask_seq WHERE id = 1), 0)").Get<int64_t>();
    if (!n) return Fail(n.error());
    out.last_ask = *n;
  }
  return out;
}

}  // namespace

Status carryOwedToMainTill(std::string_view db_path, std::string_view staged_path, bool join) {
  struct stat st{};
  if (::stat(std::string(db_path).c_str(), &st) != 0) return Ok();
  OwedToMainTill owed;
  {
    auto opened = openBackupFile(db_path);
    if (!opened) {
      logging::L().Warnf("restore: what this till owes its main till could not be read ({}); it is not carried",
                         opened.error());
      return Ok();
    }
    auto read = readOwed(Context(), **opened);
    (*opened)->Close();
    if (!read) {
      logging::L().Warnf("restore: what this till owes its main till could not be read ({}); it is not carried",
                         read.error());
      return Ok();
    }
    owed = std::move(*read);
  }
  if (owed.releases.empty() && owed.last_ask == 0 && !join) return Ok();
  auto opened = openBackupFile(staged_path);
  if (!opened) return Fail(Wrap(opened.error(), "open staged copy"));
  std::unique_ptr<DB> staged = std::move(*opened);
  Context ctx;
  Status carried = WithTx(ctx, *staged, [&](Tx& tx) -> Status {
    // A joined copy's are the main till's own: they mean nothing here.
    if (join) {
      for (std::string_view sql : {"DELETE FROM refund_hold_releases", "DELETE FROM hold_ask_seq"}) {
        if (auto r = tx.Exec(ctx, sql); !r) return Fail(r.error());
      }
    }
    for (const auto& r : owed.releases) {
      auto put = tx.Exec(ctx,
                         "INSERT INTO refund_hold_releases (id, created_at, ask) VALUES (?, ?, ?) ON CONFLICT (id) DO "
                         "UPDATE SET ask = MAX(refund_hold_releases.ask, excluded.ask)",
                         r.id, r.created_at, r.ask);
      if (!put) return Fail(Wrap(put.error(), "carry an owed hold release"));
    }
    if (owed.last_ask > 0) {
      auto put = tx.Exec(ctx,
                         "INSERT INTO hold_ask_seq (id, seq) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET seq = "
                         "MAX(seq, excluded.seq)",
                         owed.last_ask);
      if (!put) return Fail(Wrap(put.error(), "carry the hold request numbers"));
    }
    return Ok();
  });
  staged->Close();
  if (!carried) return Fail(Wrap(carried.error(), "carry what this till owes its main till"));
  if (!owed.releases.empty() || owed.last_ask > 0) {
    logging::L().Infof("restore: carried {} owed hold release(s) and the hold request numbers (up to {}) of this till",
                       owed.releases.size(), owed.last_ask);
  }
  return Ok();
}

}  // namespace cv::db
