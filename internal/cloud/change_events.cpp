/*
 * Keeps two SQLite tables for the exchange with the cloud: a capped queue of change events and the
 * stored answers to directives. An event has to pass the policy, is stamped with the time,
 * validated, inserted, and the queue is trimmed in the same call. ListPending only reads, so an
 * event is listed again until Ack deletes it or the trim drops it; call Ack only after delivery. A
 * directive's result is saved once, read by Get or GetMany and flagged by MarkPosted, and that
 * flag decides how long Prune keeps it.
 */
#include "internal/cloud/change_events.h"

#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <re2/re2.h>

#include "internal/base/hex.h"
#include "internal/clock/clock.h"
#include "internal/cloud/cloud_internal.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/logging/logger.h"

namespace cv::cloud {

const Error ErrInvalidChangeEvent("data: invalid change event");

namespace {

// Set at the first trim that drops an event and never cleared, so the notice about a full outbox
// appears once per process.
std::atomic<bool> full_noted{false};

bool recordAllowed(const Context& ctx, db::Querier& q, const ChangeEventPolicy& policy) {
  if (!policy) return false;
  // The look-up runs on q, so inside a transaction the policy sees settings written there. A
  // missing key and a failed query both read as an empty string.
  return policy([&](std::string_view key) -> std::string {
    std::string v;
    if (!q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v)) return "";
    return v;
  });
}

// Passes the sentinel along as a cause, so callers can test for ErrInvalidChangeEvent whatever
// detail the text ends with.
Error invalid(std::string_view what) {
  return Errorw(fmt::format("{}: {}", ErrInvalidChangeEvent.message(), what), {ErrInvalidChangeEvent});
}

Result<std::string> randomID() {
  unsigned char b[16];
  // RAND_bytes answers 1 only on success; after anything else the buffer must not be used as an
  // id. The 16 bytes become 32 hex characters.
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Error("change events: random source failed"));
  return HexEncode(std::span<const unsigned char>(b));
}

// Stores the event and trims the outbox to its newest 200; whether the trim dropped any.
Result<bool> appendChangeEvent(const Context& ctx, db::Querier& q, ChangeEvent ev) {
  if (auto st = validateChangeEvent(ev); !st) return Fail(st.error());
  if (ev.ID.empty()) {
    auto id = randomID();
    if (!id) return Fail(id.error());
    ev.ID = std::move(*id);
  }
  // With OR IGNORE, an insert that breaks a uniqueness rule changes nothing and is no error; the
  // trim still runs.
  auto ins = q.Exec(ctx,
                    "INSERT OR IGNORE INTO till_change_events (id, kind, plugin_id, action, from_version, "
                    "to_version, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    ev.ID, ev.Kind, ev.PluginID, ev.Action, ev.From, ev.To, FormatRFC3339UTC(ev.At));
  if (!ins) return Fail(Wrap(ins.error(), "change events: append"));
  // Age is judged by rowid, the order of insertion, and not by the at column, so a clock set back
  // cannot make a new event look like the oldest. With 201 rows one is deleted and the answer is
  // true; with 200 none is.
  auto trim = q.Exec(ctx,
                     "DELETE FROM till_change_events WHERE rowid NOT IN "
                     "(SELECT rowid FROM till_change_events ORDER BY rowid DESC LIMIT ?)",
                     kMaxChangeEvents);
  if (!trim) return Fail(Wrap(trim.error(), "change events: trim"));
  return trim->rows_affected > 0;
}

}  // namespace

Status validateChangeEvent(const ChangeEvent& ev) {
  // Static, so each pattern is compiled once. A version may be empty, which lets an event leave
  // From or To blank; a plug-in id needs 1 to 64 characters and starts with a lower-case letter or
  // a digit.
  static const re2::RE2 kVersion("^[A-Za-z0-9._+-]{0,32}$");
  static const re2::RE2 kPluginID("^[a-z0-9][a-z0-9._-]{0,63}$");
  if (ev.At == Time{}) return Fail(invalid("no time"));
  if (!re2::RE2::FullMatch(ev.From, kVersion) || !re2::RE2::FullMatch(ev.To, kVersion)) {
    return Fail(invalid("version"));
  }
  if (ev.Kind == "plugin") {
    if (!re2::RE2::FullMatch(ev.PluginID, kPluginID)) return Fail(invalid("plugin id"));
    if (ev.Action != "install" && ev.Action != "update" && ev.Action != "remove" && ev.Action != "download") {
      return Fail(invalid("action"));
    }
    return Ok();
  }
  if (ev.Kind == "version") {
    if (!ev.PluginID.empty() || !ev.Action.empty()) return Fail(invalid("version event carries plugin fields"));
    return Ok();
  }
  return Fail(invalid("kind"));
}

void recordChangeEvent(const Context& ctx, db::Querier& q, const ChangeEventPolicy& policy, ChangeEvent ev) {
  if (!recordAllowed(ctx, q, policy)) return;
  // Overwrites any time the caller set, and has to come before the append, whose validation
  // refuses the zero time.
  ev.At = clock::Now();
  auto trimmed = appendChangeEvent(ctx, q, std::move(ev));
  if (!trimmed) {
    logging::L().Debugf("change events: not recorded: {}", trimmed.error());
    return;
  }
  // The trim result is tested first so that the flag is set only when something was dropped.
  // exchange returns the former value, so of several threads arriving together just one logs.
  if (*trimmed && !full_noted.exchange(true)) {
    logging::L().Infof("change events: outbox is full ({}); the oldest events are dropped until the till reaches "
                       "the cloud",
                       kMaxChangeEvents);
  }
}

void ChangeEventsRepo::RecordVersionChangeNow(const Context& ctx, const ChangeEventPolicy& policy,
                                              std::string_view old_version, std::string_view new_version) const {
  // Runs on the repository's own database and not in a caller's transaction.
  recordChangeEvent(ctx, *db_, policy,
                    {.Kind = "version", .From = std::string(old_version), .To = std::string(new_version)});
}

Result<std::vector<ChangeEvent>> ChangeEventsRepo::ListPending(const Context& ctx, int limit) const {
  if (limit <= 0 || limit > kMaxChangeEvents) limit = kMaxChangeEvents;
  auto rows = db_->Query(ctx,
                         "SELECT id, kind, plugin_id, action, from_version, to_version, at FROM till_change_events "
                         "ORDER BY rowid LIMIT ?",
                         limit);
  if (!rows) return Fail(Wrap(rows.error(), "change events: list"));
  std::vector<ChangeEvent> out;
  while (rows->Next()) {
    ChangeEvent ev;
    std::string at;
    if (auto st = rows->Scan(ev.ID, ev.Kind, ev.PluginID, ev.Action, ev.From, ev.To, at); !st) {
      return Fail(Wrap(st.error(), "change events: scan"));
    }
    auto t = ParseRFC3339(at);
    // An unreadable time becomes the zero time instead of failing the list, so one bad row cannot
    // block the events behind it and can still be acknowledged.
    ev.At = t ? t->time : Time{};
    out.push_back(std::move(ev));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Status ChangeEventsRepo::Ack(const Context& ctx, std::span<const std::string> ids) const {
  // Each chunk is its own statement. If a later one fails, the earlier deletions stand, and
  // calling again with the same ids does no harm.
  return db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    auto ph = db::inPlaceholders(chunk);
    auto r = db_->Exec(ctx, fmt::format("DELETE FROM till_change_events WHERE id IN ({})", ph.text), ph.args);
    if (!r) return Fail(Wrap(r.error(), "change events: ack"));
    return Ok();
  });
}

Status DirectiveResultsRepo::Save(const Context& ctx, std::string_view directive_id, std::string_view directive_type,
                                  std::string_view status, std::string_view message) const {
  return Save(ctx, *db_, directive_id, directive_type, status, message);
}

Status DirectiveResultsRepo::Save(const Context& ctx, db::Querier& q, std::string_view directive_id,
                                  std::string_view directive_type, std::string_view status, std::string_view message,
                                  std::string_view data) const {
  // Probe inserts a row with an empty id, so a stored result under that id would make every later
  // probe fail.
  if (directive_id.empty()) return Fail(Error("save directive result: empty directive id"));
  // A second save for the same directive succeeds but changes nothing: after "failed" and then
  // "done", Get still answers "failed".
  auto r = q.Exec(ctx,
                  "INSERT INTO directive_results (directive_id, directive_type, status, message, posted, "
                  "created_at, data) VALUES (?, ?, ?, ?, 0, ?, ?) ON CONFLICT (directive_id) DO NOTHING",
                  directive_id, directive_type, status, message, nowSeconds(), data);
  if (!r) return Fail(Wrap(r.error(), "save directive result"));
  Prune(ctx, q).Ignore("the result is kept whatever the prune answers; the next save prunes again");
  return Ok();
}

Status DirectiveResultsRepo::Probe(const Context& ctx) const {
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "probe directive results"));
  auto r = tx->Exec(ctx,
                    "INSERT INTO directive_results (directive_id, directive_type, status, message, posted, "
                    "created_at) VALUES ('', '', '', '', 0, '')");
  // Rolled back before the insert's outcome is looked at, so the trial row never stays and the
  // transaction ends on both paths.
  tx->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
  if (!r) return Fail(Wrap(r.error(), "probe directive results"));
  return Ok();
}

Result<std::optional<DirectiveResult>> DirectiveResultsRepo::Get(const Context& ctx,
                                                                 std::string_view directive_id) const {
  DirectiveResult d;
  int64_t posted = 0;
  auto st = db_->QueryRow(ctx,
                          "SELECT directive_id, directive_type, status, message, posted, created_at, data "
                          "FROM directive_results WHERE directive_id = ?",
                          directive_id)
                .Scan(d.DirectiveID, d.DirectiveType, d.Status, d.Message, posted, d.CreatedAt, d.Data);
  // An unknown directive is an empty optional, not an error, so callers can tell "never answered"
  // from a failed read.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<DirectiveResult>();
  if (!st) return Fail(Wrap(st.error(), "get directive result"));
  d.Posted = posted == 1;
  return std::optional<DirectiveResult>(std::move(d));
}

Result<std::map<std::string, DirectiveResult>> DirectiveResultsRepo::GetMany(const Context& ctx,
                                                                             std::span<const std::string> ids) const {
  std::map<std::string, DirectiveResult> out;
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    auto ph = db::inPlaceholders(chunk);
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT directive_id, directive_type, status, message, posted, created_at, data "
                                       "FROM directive_results WHERE directive_id IN ({})",
                                       ph.text),
                           ph.args);
    if (!rows) return Fail(Wrap(rows.error(), "get directive results"));
    while (rows->Next()) {
      DirectiveResult d;
      int64_t posted = 0;
      if (auto sc = rows->Scan(d.DirectiveID, d.DirectiveType, d.Status, d.Message, posted, d.CreatedAt, d.Data); !sc) {
        return Fail(Wrap(sc.error(), "get directive results"));
      }
      d.Posted = posted == 1;
      // The key is copied before d is moved from, so the move cannot empty it. Should an id turn
      // up in two chunks, emplace keeps the first entry.
      std::string id = d.DirectiveID;
      out.emplace(std::move(id), std::move(d));
    }
    // Next also returns false when reading breaks off, so without this check a partial result
    // would pass as complete.
    return rows->Err();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status DirectiveResultsRepo::MarkPosted(const Context& ctx, std::string_view directive_id) const {
  // An id without a row updates nothing and still succeeds.
  if (auto r = db_->Exec(ctx, "UPDATE directive_results SET posted = 1 WHERE directive_id = ?", directive_id); !r) {
    return Fail(Wrap(r.error(), "mark directive result posted"));
  }
  return Ok();
}

Status DirectiveResultsRepo::Prune(const Context& ctx) const { return Prune(ctx, *db_); }

Status DirectiveResultsRepo::Prune(const Context& ctx, db::Querier& q) const {
  Time now = clock::Now();
  // Compares times as text, which works because created_at and both limits are written by the same
  // UTC formatter. A result saved 10 days ago is deleted if posted and kept if not; one exactly at
  // its limit stays.
  auto r = q.Exec(ctx,
                     "DELETE FROM directive_results WHERE (posted = 1 AND created_at < ?) OR "
                     "(posted = 0 AND created_at < ?)",
                     FormatRFC3339UTC(now - std::chrono::hours(24 * 7)),
                     FormatRFC3339UTC(now - std::chrono::hours(24 * 30)));
  if (!r) return Fail(Wrap(r.error(), "prune directive results"));
  return Ok();
}

}  // namespace cv::cloud
