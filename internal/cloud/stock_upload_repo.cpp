/*
 * Keeps one outbox of stock marks and the single state row that names their upload stream. A
 * sender reads due marks with Pending and passes their seqs on to Ack, which deletes them, or to
 * Defer, which makes them wait or drops them. Stream and RotateStream both run finishRemark, which
 * walks the inventory in batches and records its progress in the state row, so a walk that was cut
 * short goes on from its last commit. Marks whose stock row is gone are cleared by PurgeOrphans
 * and at the end of each re-mark.
 */
#include "internal/cloud/stock_upload_repo.h"

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/uuid.h"
#include "internal/db/value.h"

namespace cv::cloud {

namespace {

// Every seq takes one bound parameter, so this bounds the parameters of a statement; Defer binds
// one more for the time. A list of 1000 seqs runs as 400, 400 and 200.
constexpr size_t kSeqBatch = 400;
// Stream and RotateStream must share this limit: a start that Stream would keep is one
// RotateStream has to follow, and one that Stream would move to now is one it may ignore.
constexpr auto kStartSlack = std::chrono::seconds(60);
constexpr auto kRotationGap = std::chrono::minutes(30);
constexpr size_t kRemarkBatch = 1000;
constexpr auto kRemarkGap = std::chrono::milliseconds(50);

// The stock row of a mark, NULL equal to NULL.
constexpr std::string_view kSameStockRow =
    "i.item_id IS o.item_id AND i.variant_id IS o.variant_id AND i.location_id = o.location_id";

// Calls fn with each batch of at most 400 seqs as bound values and their placeholders.
template <class F>
Status forEachSeqBatch(std::span<const int64_t> seqs, F&& fn) {
  // Each batch is a statement of its own, and the first failure stops the walk with the earlier
  // batches already applied. An empty list never calls fn and succeeds.
  for (size_t at = 0; at < seqs.size(); at += kSeqBatch) {
    auto batch = seqs.subspan(at, std::min(kSeqBatch, seqs.size() - at));
    std::vector<db::Value> args(batch.begin(), batch.end());
    std::string marks;
    for (size_t i = 0; i < batch.size(); ++i) marks += i ? ",?" : "?";
    if (auto st = fn(marks, args); !st) return st;
  }
  return Ok();
}

// The start keeps its fraction of a second, because RotateStream may place a new stream only one
// millisecond after the old one.
std::string startText(Time t) { return FormatRFC3339Nano(t, 0); }

}  // namespace

Result<std::vector<StockUploadRow>> StockUploadRepo::Pending(const Context& ctx, int64_t after_seq, Time now,
                                                             int limit) const {
  // SQLite reads a negative LIMIT as no limit at all, so the value is raised before it is bound.
  if (limit <= 0) limit = 1;
  // A caller pages by passing the last Seq it got as after_seq, which works because the rows come
  // in seq order. A mark with only a variant finds its item through item_variants. MIN settles on
  // one cloud id if a local id has several links. The quantity is rounded to thousandths and
  // clamped before the cast: 2.5 gives 2500, 0.0004 gives 0, and 5e9 stops at 1000000000000. The
  // retry_after test compares text, so both sides must keep the same UTC format.
  auto rows = db_->Query(
      ctx,
      fmt::format(
          // The link tests name only the mark, so they run before the stock
          // row is joined; the cloud ids are read for the rows returned only.
          "SELECT o.seq, "
          "(SELECT MIN(l.cloud_id) FROM cloud_links l INDEXED BY idx_cloud_links_local "
          "WHERE l.entity = 'item' AND l.local_id = {item}), "
          "COALESCE((SELECT MIN(l.cloud_id) FROM cloud_links l INDEXED BY idx_cloud_links_local "
          "WHERE l.entity = 'item_variant' AND l.local_id = o.variant_id), ''), "
          "o.location_id, CAST(MIN(MAX(ROUND(i.quantity * 1000), -1000000000000), 1000000000000) AS INTEGER) "
          "FROM stock_upload_outbox o JOIN inventory i ON {same} "
          "WHERE o.seq > ? AND o.retry_after <= ? "
          "AND EXISTS (SELECT 1 FROM cloud_links l INDEXED BY idx_cloud_links_local "
          "WHERE l.entity = 'item' AND l.local_id = {item}) "
          "AND (o.variant_id IS NULL OR EXISTS (SELECT 1 FROM cloud_links l INDEXED BY idx_cloud_links_local "
          "WHERE l.entity = 'item_variant' AND l.local_id = o.variant_id)) ORDER BY o.seq LIMIT ?",
          fmt::arg("item", "COALESCE(o.item_id, (SELECT v.item_id FROM item_variants v WHERE v.id = o.variant_id))"),
          fmt::arg("same", kSameStockRow)),
      after_seq, FormatRFC3339UTC(now), limit);
  if (!rows) return Fail(Wrap(rows.error(), "stock upload pending"));
  std::vector<StockUploadRow> out;
  while (rows->Next()) {
    StockUploadRow r;
    if (auto st = rows->Scan(r.Seq, r.ItemCloudID, r.VariantCloudID, r.LocationID, r.OnHandMilli); !st) {
      return Fail(Wrap(st.error(), "stock upload pending"));
    }
    out.push_back(std::move(r));
  }
  // The loop also ends when reading fails, so Err is asked before the list counts as complete.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "stock upload pending"));
  return out;
}

Result<bool> StockUploadRepo::HasSendable(const Context& ctx, Time now) const {
  // Going through Pending keeps the two answers in agreement: the same due time and link tests
  // apply, and the read stops at the first row.
  auto rows = Pending(ctx, 0, now, 1);
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

StockUploadRepo::Deferred StockUploadRepo::Defer(const Context& ctx, std::span<const int64_t> seqs, Time now) const {
  Deferred out;
  std::string now_text = FormatRFC3339UTC(now);
  auto st = forEachSeqBatch(seqs, [&](const std::string& marks, const std::vector<db::Value>& args) -> Status {
    // The delete must come before the update. A mark at 4 attempts goes now, since this would be
    // its fifth; with the update first, a mark at 3 would be raised to 4 and then deleted one
    // attempt early.
    auto dropped = db_->Exec(
        ctx, fmt::format("DELETE FROM stock_upload_outbox WHERE seq IN ({}) AND attempts + 1 >= 5", marks), args);
    if (!dropped) return Fail(Wrap(dropped.error(), "stock upload defer"));
    out.dropped += dropped->rows_affected;
    // SQLite computes both right-hand sides from the old row, so the wait uses the same number
    // that is stored. From 12:00, a mark at 0 attempts waits 900 seconds until 12:15, and one at 3
    // waits 3600 seconds until 13:00. The time is bound first because its placeholder stands
    // before the seq list.
    auto later = db_->Exec(ctx,
                           fmt::format("UPDATE stock_upload_outbox SET attempts = attempts + 1, retry_after = "
                                       "strftime('%Y-%m-%dT%H:%M:%SZ', ?, '+' || (900 * (attempts + 1)) || "
                                       "' seconds') WHERE seq IN ({})",
                                       marks),
                           now_text, args);
    if (!later) return Fail(Wrap(later.error(), "stock upload defer"));
    return Ok();
  });
  // The count already includes the delete of the failing batch when only its update went wrong.
  if (!st) out.err = st.error();
  return out;
}

Status StockUploadRepo::Ack(const Context& ctx, std::span<const int64_t> seqs) const {
  // Deleting by seq alone protects newer changes: a stock row changed after the read carries a new
  // seq, which an old acknowledgement does not touch. A seq that is no longer there is not an
  // error.
  return forEachSeqBatch(seqs, [&](const std::string& marks, const std::vector<db::Value>& args) -> Status {
    auto r = db_->Exec(ctx, fmt::format("DELETE FROM stock_upload_outbox WHERE seq IN ({})", marks), args);
    if (!r) return Fail(Wrap(r.error(), "stock upload ack"));
    return Ok();
  });
}

Result<StockStream> StockUploadRepo::Stream(const Context& ctx) const {
  // A rotation that stopped half-way (the process ended) is finished first.
  if (auto st = finishRemark(ctx); !st) return Fail(Wrap(st.error(), "stock upload stream"));
  StockStream s;
  std::string started;
  // The state row has to exist here; a missing one is an error, whereas RotateStream would create
  // it.
  if (auto st = db_->QueryRow(ctx, "SELECT stream_id, started_at FROM stock_upload_state WHERE one = 1")
                    .Scan(s.id, started);
      !st) {
    return Fail(Wrap(st.error(), "stock upload stream"));
  }
  auto parsed = ParseRFC3339(started);
  if (!parsed) {
    return Fail(Wrap(Errorf("cannot read \"{}\" as a time", started), "stock upload stream: started_at"));
  }
  Time now = clock::Now();
  if (parsed->time > now + kStartSlack) {
    // Only the start moves. The stream id and the marks stay, so the sequence numbers go on within
    // the same stream.
    if (auto st = ResetStreamStart(ctx); !st) return Fail(st.error());
    s.started = now;
    return s;
  }
  s.started = parsed->time;
  return s;
}

Status StockUploadRepo::ResetStreamStart(const Context& ctx) const {
  // rotated_at is left alone, so moving the start neither delays nor permits the next rotation.
  if (auto r = db_->Exec(ctx, "UPDATE stock_upload_state SET started_at = ? WHERE one = 1", startText(clock::Now()));
      !r) {
    return Fail(Wrap(r.error(), "stock upload stream: reset start"));
  }
  return Ok();
}

Result<bool> StockUploadRepo::RotationAllowed(const Context& ctx, Time now) const {
  std::string rotated;
  if (auto st = db_->QueryRow(ctx, "SELECT rotated_at FROM stock_upload_state WHERE one = 1").Scan(rotated); !st) {
    return Fail(Wrap(st.error(), "stock upload rotation"));
  }
  auto t = ParseRFC3339(rotated);
  // An unreadable time, or one ahead of now after the clock was set back, permits a rotation
  // instead of blocking it. After a rotation at 12:00, 12:29 is refused while 12:30 and 11:59 are
  // allowed.
  if (!t || t->time > now) return true;
  return now >= t->time + kRotationGap;
}

// RotationAllowed is not consulted here, so a caller that wants the gap respected has to ask it
// first.
Result<StockStream> StockUploadRepo::RotateStream(const Context& ctx) const {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "stock upload rotate")); };
  auto id = db::NewUUID();
  if (!id) return fail(id.error());
  Time now = clock::Now();
  StockStream s{.id = *id, .started = now};
  {
    // The block closes this transaction before finishRemark opens its own. The new id and the
    // re-mark's starting point are committed together, so a stop right after it leaves work that
    // the next Stream can see and finish.
    auto tx = db::TxScope::Begin(ctx, *db_);
    if (!tx) return fail(tx.error());
    std::optional<std::string> old;
    std::string text;
    auto st = tx->QueryRow(ctx, "SELECT started_at FROM stock_upload_state WHERE one = 1").Scan(text);
    if (st) {
      old = text;
    } else if (!Is(st.error(), db::ErrNoRows)) {
      return fail(st.error());
    }
    if (old) {
      // A new stream always starts after the one it replaces, unless that one
      // lies more than a minute ahead.
      auto prev = ParseRFC3339(*old);
      // With now at 12:00:00, an old start of 12:00:05 gives 12:00:05.001, and an equal start also
      // gains one millisecond. An old start in the past, or one of 12:02, leaves the new start at
      // now.
      if (prev && prev->time <= now + kStartSlack && !(now > prev->time)) {
        s.started = prev->time + std::chrono::milliseconds(1);
      }
    }
    // remark_after 0 sets the walk before the first inventory row, and remark_floor is the highest
    // seq given out under the old stream still in the outbox, or 0 if that is empty. Rotating
    // during an unfinished re-mark starts the walk again with a new floor.
    auto wrote = tx->Exec(ctx,
                          "INSERT INTO stock_upload_state (one, stream_id, started_at, rotated_at, remark_after, "
                          "remark_floor) VALUES (1, ?, ?, ?, 0, (SELECT COALESCE(MAX(seq), 0) FROM stock_upload_outbox)) "
                          "ON CONFLICT (one) DO UPDATE SET stream_id = excluded.stream_id, "
                          "started_at = excluded.started_at, rotated_at = excluded.rotated_at, "
                          "remark_after = 0, remark_floor = excluded.remark_floor",
                          s.id, startText(s.started), FormatRFC3339UTC(now));
    if (!wrote) return fail(wrote.error());
    if (auto st2 = tx->Commit(); !st2) return fail(st2.error());
  }
  if (auto st = finishRemark(ctx); !st) return fail(st.error());
  return s;
}

Status StockUploadRepo::finishRemark(const Context& ctx) const {
  for (;;) {
    auto tx = db::TxScope::Begin(ctx, *db_);
    if (!tx) return Fail(tx.error());
    std::optional<int64_t> after, floor;
    if (auto st = tx->QueryRow(ctx, "SELECT remark_after, remark_floor FROM stock_upload_state WHERE one = 1")
                      .Scan(after, floor);
        !st) {
      return Fail(st.error());
    }
    // NULL means no re-mark is under way. Nothing was written in this transaction, so it ends
    // without a commit.
    if (!after) return Ok();
    std::optional<int64_t> last;
    int64_t rows = 0;
    // Rowids may have gaps, so the batch is the next thousand existing rows and its end is their
    // highest rowid. MAX over no rows is NULL, which leaves last empty and selects the closing
    // step.
    if (auto st = tx->QueryRow(ctx,
                               "SELECT MAX(r), COUNT(*) FROM (SELECT rowid AS r FROM inventory WHERE rowid > ? "
                               "ORDER BY rowid LIMIT ?)",
                               *after, static_cast<int64_t>(kRemarkBatch))
                      .Scan(last, rows);
        !st) {
      return Fail(st.error());
    }
    // The delete, the insert and the progress update share one transaction, so a stop leaves a
    // batch either wholly re-marked or untouched. The old mark goes first, so that the row ends up
    // with one mark.
    if (last) {
      // Each row of the batch gets a fresh mark, as a change of it would.
      if (auto r = tx->Exec(ctx,
                            "DELETE FROM stock_upload_outbox WHERE seq IN (SELECT o.seq FROM inventory i JOIN "
                            "stock_upload_outbox o ON COALESCE(o.item_id, '') = COALESCE(i.item_id, '') AND "
                            "COALESCE(o.variant_id, '') = COALESCE(i.variant_id, '') AND o.location_id = "
                            "i.location_id WHERE i.rowid > ? AND i.rowid <= ?)",
                            *after, *last);
          !r) {
        return Fail(r.error());
      }
      // Attempts and retry time are not copied, so a deferred mark starts again with the table's
      // defaults.
      if (auto r = tx->Exec(ctx,
                            "INSERT INTO stock_upload_outbox (item_id, variant_id, location_id, marked_at) "
                            "SELECT item_id, variant_id, location_id, ? FROM inventory WHERE rowid > ? AND rowid <= ? "
                            "ORDER BY rowid",
                            FormatRFC3339UTC(clock::Now()), *after, *last);
          !r) {
        return Fail(r.error());
      }
      // The last rowid becomes the exclusive lower bound of the next batch.
      if (auto r = tx->Exec(ctx, "UPDATE stock_upload_state SET remark_after = ? WHERE one = 1", *last); !r) {
        return Fail(r.error());
      }
    } else {
      // Every row has a mark of the new stream: what is left of the old one
      // names stock rows that are gone.
      if (auto r = tx->Exec(ctx, "DELETE FROM stock_upload_outbox WHERE seq <= ?", floor.value_or(0)); !r) {
        return Fail(r.error());
      }
      // Clearing the progress together with the delete above ends the re-mark. Marks above the
      // floor stay, including those left by stock changes made during the walk.
      if (auto r = tx->Exec(ctx, "UPDATE stock_upload_state SET remark_after = NULL, remark_floor = NULL WHERE one = 1");
          !r) {
        return Fail(r.error());
      }
    }
    // The commit has to come before the pause, since sleeping inside the transaction would keep
    // the lock.
    if (auto st = tx->Commit(); !st) return Fail(st.error());
    // A writer waiting for the lock polls it every few tens of milliseconds:
    // without a pause the next batch would take it again at once, and a sale
    // would wait behind the whole re-mark instead of one batch.
    if (rows == static_cast<int64_t>(kRemarkBatch)) ctx.SleepFor(kRemarkGap);
  }
}

Result<int64_t> StockUploadRepo::PurgeOrphans(const Context& ctx, int limit) const {
  if (limit <= 0) limit = 1;
  // The limit sits in the subquery because SQLite accepts LIMIT directly on DELETE only in special
  // builds. Pending joins the stock row and so passes over these marks, which is why they need a
  // purge of their own. A result equal to limit means more may remain.
  auto r = db_->Exec(ctx,
                     fmt::format("DELETE FROM stock_upload_outbox WHERE seq IN (SELECT o.seq FROM stock_upload_outbox o "
                                 "WHERE NOT EXISTS (SELECT 1 FROM inventory i WHERE {}) LIMIT ?)",
                                 kSameStockRow),
                     limit);
  if (!r) return Fail(Wrap(r.error(), "stock upload purge"));
  return r->rows_affected;
}

}  // namespace cv::cloud
