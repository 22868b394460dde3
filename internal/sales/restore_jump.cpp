/*
 * Raises the receipt and Z number floors kept in settings after a restore, to above the numbers
 * the database knows of. JumpNumbersAfterRestore reads the sales, the report archive, the number
 * series and earlier floors, sizes the gap by the days since the last activity, and stores floors,
 * marker, token and an audit entry in one transaction. Repeating the last token changes nothing,
 * while without a token each call jumps again. PendingRestoreMarker reads the stored marker back
 * until ClearRestoreMarker deletes it; the floors and the token stay.
 */
#include "internal/sales/restore_jump.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/sales/number_series.h"

namespace cv::sales {

namespace {

using ordered = nlohmann::ordered_json;

// The receipt floor lies at least this far above the last number, however few sales there were,
// and then goes up to a multiple of kFloorStep.
constexpr int64_t kMinReceiptMargin = 10000;
constexpr int64_t kFloorStep = 1000;

// A setting's value; nothing when the row is missing.
Result<std::optional<std::string>> readSetting(const Context& ctx, db::Querier& q, std::string_view key) {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::string>{};
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(v));
}

Status writeSetting(const Context& ctx, db::Querier& q, std::string_view key, std::string_view value,
                    std::string_view at) {
  auto r = q.Exec(ctx, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)", key, value, at);
  if (!r) return Fail(r.error());
  return Ok();
}

// A stored floor: a decimal integer (blanks before it allowed) from 0 up to
// kMaxReceiptSeq; anything else is no floor.
std::optional<int64_t> storedFloor(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  // from_chars takes neither leading blanks nor a plus sign, so both are removed first. It must
  // also stop at the very end of the text: " +120" gives 120, while "120 " and "12a" are no floor.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > kMaxReceiptSeq) {
    return std::nullopt;
  }
  return v;
}

// Nine digits is the least width, not a limit: with prefix "A-", 12001 gives "A-000012001", and a
// ten-digit number is written in full.
std::string receiptNumber(std::string_view prefix, int64_t seq) { return fmt::format("{}{:09}", prefix, seq); }

// The database's "YYYY-MM-DD HH:MM:SS" in UTC.
std::optional<Time> parseStoredTime(std::string_view s) {
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  std::string rfc(s);
  rfc[10] = 'T';
  rfc += 'Z';
  auto p = ParseRFC3339(rfc);
  if (!p) return std::nullopt;
  return p->time;
}

// PendingRestoreMarker demands each of these keys with its type, so a change here needs one there,
// and markers already stored must still decode.
ordered markerObject(const RestoreMarker& m) {
  ordered j;
  j["restored_at"] = m.RestoredAt;
  j["last_activity_at"] = m.LastActivityAt;
  j["receipt_prefix"] = m.ReceiptPrefix;
  j["last_receipt"] = m.LastReceipt;
  j["next_receipt"] = m.NextReceipt;
  j["last_z"] = m.LastZ;
  j["next_z"] = m.NextZ;
  return j;
}

}  // namespace

std::string restoreMarkerJSON(const RestoreMarker& m) { return markerObject(m).dump(); }

namespace {

ordered jumpObject(const RestoreJump& j) {
  ordered o;
  o["marker"] = markerObject(j.Marker);
  o["days"] = j.Days;
  o["peak_per_day"] = j.PeakPerDay;
  o["receipt_from"] = j.ReceiptFrom;
  o["receipt_floor"] = j.ReceiptFloor;
  o["z_from"] = ordered::object();
  for (const auto& [k, v] : j.ZFrom) o["z_from"][k] = v;
  o["z_floor"] = ordered::object();
  for (const auto& [k, v] : j.ZFloor) o["z_floor"][k] = v;
  return o;
}

}  // namespace

std::string restoreJumpJSON(const RestoreJump& j) { return jumpObject(j).dump(); }

Result<RestoreJump> RestoreJumpRepo::JumpNumbersAfterRestore(const Context& ctx, db::Querier& q, Time now,
                                                             std::string_view token) const {
  // The reads and writes below go through this transaction, and Commit is the last step, so an
  // error on the way returns before any floor, marker or token is committed.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "restore jump: begin"));
  std::string at = FormatRFC3339UTC(now);

  if (!token.empty()) {
    auto applied = readSetting(ctx, *tx, "restore.jump_token");
    if (!applied) return Fail(Wrap(applied.error(), "restore jump: token"));
    // Leaves before anything is written. Only the latest token is kept, so just a repeat of the
    // last applied one is recognised; an empty token skips the test.
    if (*applied && **applied == token) return RestoreJump{.AlreadyApplied = true};
  }
  auto prefix_row = readSetting(ctx, *tx, "sync.receipt_prefix");
  if (!prefix_row) return Fail(Wrap(prefix_row.error(), "restore jump: receipt prefix"));
  std::string prefix = prefix_row->value_or("");

  RestoreJump j;
  auto seen = maxReceiptSeq(ctx, *tx, prefix);
  if (!seen) return Fail(Wrap(seen.error(), "restore jump: last receipt"));
  j.ReceiptFrom = *seen;
  auto counter = seriesLast(ctx, *tx, kReceiptSeriesKind, prefix);
  if (!counter) return Fail(Wrap(counter.error(), "restore jump: receipt counter"));
  // The counter may be ahead of the stored sales: sales up to 40 and a counter at 57 give 57. A
  // counter above kMaxReceiptSeq is ignored.
  if (counter->Found && counter->Last > j.ReceiptFrom && counter->Last <= kMaxReceiptSeq) j.ReceiptFrom = counter->Last;

  int64_t base = j.ReceiptFrom;
  auto floor_prefix = readSetting(ctx, *tx, "restore.receipt_floor_prefix");
  if (!floor_prefix) return Fail(Wrap(floor_prefix.error(), "restore jump: receipt floor prefix"));
  // A floor belongs to the prefix it was saved with; after a change of prefix it says nothing
  // about the new series and is left out. An empty stored prefix matches an empty current one, a
  // missing row matches none.
  if (*floor_prefix && **floor_prefix == prefix) {
    auto floor = readSetting(ctx, *tx, "restore.receipt_floor");
    if (!floor) return Fail(Wrap(floor.error(), "restore jump: receipt floor"));
    if (auto v = storedFloor(*floor); v && *v > base) base = *v;
  }

  // Both sides in one form: sales carry RFC 3339 texts, reports the
  // database's own.
  std::optional<std::string> last_activity;
  // MAX skips NULL, so one empty table doesn't hide the other's time; with both empty
  // last_activity stays unset.
  if (auto st = tx->QueryRow(ctx,
                             "SELECT MAX(t) FROM (SELECT MAX(datetime(created_at)) AS t FROM sales "
                             "UNION ALL SELECT MAX(datetime(created_at)) FROM report_archive)")
                    .Scan(last_activity);
      !st) {
    return Fail(Wrap(st.error(), "restore jump: last activity"));
  }
  j.Days = 1;
  std::string last_activity_at;
  if (last_activity) {
    if (auto t = parseStoredTime(*last_activity)) {
      last_activity_at = FormatRFC3339UTC(*t);
      if (*t < now) {
        auto elapsed = now - *t;
        auto day = std::chrono::duration_cast<Time::duration>(std::chrono::hours(24));
        // Rounds the gap up to whole days and adds one: 25 hours give 2 + 1 = 3, exactly 24 hours
        // give 2. With no activity, or one that isn't before now, Days stays 1.
        j.Days = (elapsed + day - Time::duration(1)) / day + 1;
      }
    }
  }

  // Days are split in local time, and an empty prefix matches every receipt. Comparing by substr
  // takes signs such as % literally, which LIKE would not.
  auto peak = tx->QueryRow(ctx,
                           "SELECT COALESCE(MAX(n), 0) FROM (SELECT count(*) AS n FROM sales "
                           "WHERE substr(receipt_no, 1, length(?1)) = ?1 GROUP BY date(created_at, 'localtime'))",
                           prefix)
                  .Get<int64_t>();
  if (!peak) return Fail(Wrap(peak.error(), "restore jump: busiest day"));
  j.PeakPerDay = *peak;

  // Allows twice the busiest day for each day. Base 1234, 3 days and a peak of 100 give max(600,
  // 10000), so 11234, rounded up to 12000; a floor already on a multiple of kFloorStep stays.
  int64_t floor = base + std::max(2 * j.Days * j.PeakPerDay, kMinReceiptMargin);
  if (floor % kFloorStep != 0) floor += kFloorStep - floor % kFloorStep;
  j.ReceiptFloor = floor;

  // Listed by hand and left out of the query, so eod is handled exactly once even if the archive
  // has no such report; the marker needs its numbers.
  std::vector<std::string> kinds{"eod"};
  {
    auto rows = tx->Query(ctx, "SELECT DISTINCT kind FROM report_archive WHERE z_number IS NOT NULL AND kind <> 'eod'");
    if (!rows) return Fail(Wrap(rows.error(), "restore jump: z kinds"));
    while (rows->Next()) {
      std::string k;
      if (auto st = rows->Scan(k); !st) return Fail(Wrap(st.error(), "restore jump: scan z kind"));
      kinds.push_back(std::move(k));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "restore jump: z kinds"));
  }
  for (const std::string& kind : kinds) {
    auto z = tx->QueryRow(ctx,
                          "SELECT COALESCE(MAX(z_number), 0) FROM report_archive WHERE kind = ? AND z_number <= ?",
                          kind, kMaxReceiptSeq)
                 .Get<int64_t>();
    if (!z) return Fail(Wrap(z.error(), fmt::format("restore jump: last z ({})", kind)));
    std::string key = "restore.z_floor." + kind;
    auto zf = readSetting(ctx, *tx, key);
    if (!zf) return Fail(Wrap(zf.error(), fmt::format("restore jump: z floor ({})", kind)));
    int64_t zbase = *z;
    if (auto v = storedFloor(*zf); v && *v > zbase) zbase = *v;
    // Allows one Z number per day: archive at 12, stored floor 15 and 3 days give floor 18 and,
    // for eod, NextZ 19. ZFrom keeps the archive's 12, while the marker's LastZ takes the 15.
    int64_t zfloor = zbase + j.Days;
    if (auto st = writeSetting(ctx, *tx, key, std::to_string(zfloor), at); !st) {
      return Fail(Wrap(st.error(), fmt::format("restore jump: save z floor ({})", kind)));
    }
    j.ZFrom[kind] = *z;
    j.ZFloor[kind] = zfloor;
    if (kind == "eod") {
      j.Marker.LastZ = zbase;
      j.Marker.NextZ = zbase + j.Days + 1;
    }
  }

  if (auto st = writeSetting(ctx, *tx, "restore.receipt_floor", std::to_string(floor), at); !st) {
    return Fail(Wrap(st.error(), "restore jump: save receipt floor"));
  }
  if (auto st = writeSetting(ctx, *tx, "restore.receipt_floor_prefix", prefix, at); !st) {
    return Fail(Wrap(st.error(), "restore jump: save receipt floor prefix"));
  }

  j.Marker.RestoredAt = at;
  j.Marker.LastActivityAt = last_activity_at;
  j.Marker.ReceiptPrefix = prefix;
  j.Marker.NextReceipt = receiptNumber(prefix, floor + 1);
  if (base > 0) j.Marker.LastReceipt = receiptNumber(prefix, base);
  if (auto st = writeSetting(ctx, *tx, "restore.marker", restoreMarkerJSON(j.Marker), at); !st) {
    return Fail(Wrap(st.error(), "restore jump: save marker"));
  }
  if (!token.empty()) {
    if (auto st = writeSetting(ctx, *tx, "restore.jump_token", token, at); !st) {
      return Fail(Wrap(st.error(), "restore jump: save token"));
    }
  }
  if (auto st = audit::AuditRepo().InsertAuditOrdered(
          ctx, *tx,
          {.ActorID = "system", .EntityType = "backup", .EntityID = "restore", .Action = "restore_numbers_jumped",
           .CreatedAt = at},
          jumpObject(j));
      !st) {
    return Fail(Wrap(st.error(), "restore jump: audit"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "restore jump: commit"));
  return j;
}

Result<std::optional<RestoreMarker>> RestoreJumpRepo::PendingRestoreMarker(const Context& ctx, db::Querier& q) const {
  auto text = readSetting(ctx, q, "restore.marker");
  if (!text) return Fail(Wrap(text.error(), "pending restore marker"));
  if (!*text) return std::optional<RestoreMarker>{};
  // With exceptions off, broken JSON gives a discarded value, which fails the is_object test below
  // and ends in the same decode error as a wrong shape.
  auto j = nlohmann::json::parse(**text, nullptr, false);
  auto str = [&](const char* k, std::string& out) {
    // The contains test must come first, because operator[] on a non-const object would add a
    // missing key.
    if (!j.contains(k) || !j[k].is_string()) return false;
    out = j[k].get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t& out) {
    if (!j.contains(k) || !j[k].is_number_integer()) return false;
    out = j[k].get<int64_t>();
    return true;
  };
  RestoreMarker m;
  if (!j.is_object() || !str("restored_at", m.RestoredAt) || !str("last_activity_at", m.LastActivityAt) ||
      !str("receipt_prefix", m.ReceiptPrefix) || !str("last_receipt", m.LastReceipt) ||
      !str("next_receipt", m.NextReceipt) || !num("last_z", m.LastZ) || !num("next_z", m.NextZ)) {
    return Fail(Wrap(Error("not a restore marker object"), "pending restore marker: decode"));
  }
  return std::optional<RestoreMarker>(std::move(m));
}

Status RestoreJumpRepo::ClearRestoreMarker(const Context& ctx, db::Querier& q) const {
  // Takes away the marker alone, so a repeated token is still recognised afterwards. Deleting a
  // missing row is no error.
  if (auto r = q.Exec(ctx, "DELETE FROM settings WHERE key = 'restore.marker'"); !r) {
    return Fail(Wrap(r.error(), "clear restore marker"));
  }
  return Ok();
}

Result<std::string> RestoreJumpRepo::AppliedRestoreJumpToken(const Context& ctx, db::Querier& q) const {
  auto text = readSetting(ctx, q, "restore.jump_token");
  if (!text) return Fail(Wrap(text.error(), "applied restore jump token"));
  return text->value_or("");
}

}  // namespace cv::sales
