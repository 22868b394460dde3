// Number floors carried into a restored copy: the live till may have issued
// receipt and Z numbers after the backup was taken, and none may be issued
// twice.

#include <sys/stat.h>

#include <charconv>
#include <set>

#include "internal/base/text.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"

namespace cv::db {

namespace {

constexpr std::string_view kReceiptFloor = "restore.receipt_floor";
constexpr std::string_view kReceiptFloorPrefix = "restore.receipt_floor_prefix";
constexpr std::string_view kZFloor = "restore.z_floor.";

Error joinErrors(const std::vector<Error>& errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Errorw(text, errs);
}

}  // namespace

// The whole text must be a number no higher than kMaxRestoreNumber: "+120" gives 120, while "",
// "12a" and a number over the limit give nothing. The plus is dropped by hand because from_chars
// does not accept one.
std::optional<int64_t> parseRestoreFloor(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > kMaxRestoreNumber) return std::nullopt;
  return v;
}

Result<std::map<std::string, std::string>> readFloorRows(const Context& ctx, Querier& q) {
  // An underscore matches any character in LIKE, so it is escaped to be taken literally.
  auto rows = q.Query(ctx,
                      "SELECT key, value FROM settings WHERE key IN (?, ?) OR key LIKE 'restore.z\\_floor.%' ESCAPE '\\'",
                      kReceiptFloor, kReceiptFloorPrefix);
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  while (rows->Next()) {
    std::string k, v;
    if (auto st = rows->Scan(k, v); !st) return Fail(st.error());
    out.emplace(std::move(k), std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Takes the highest receipt number under prefix from three sources: both sales tables and the
// number_series counter. A source that fails is noted in err while the others still count, so
// value may then be too low but is still usable.
ReceiptMax liveReceiptMax(const Context& ctx, Querier& q, std::string_view prefix) {
  ReceiptMax out;
  std::vector<Error> errs;
  // SQLite's substr counts from 1: for the prefix "AB-" skip is 4, so "AB-120" yields 120.
  const int64_t skip = static_cast<int64_t>(prefix.size()) + 1;
  for (std::string_view table : {"sales", "sales_archive"}) {
    std::optional<int64_t> m;
    Status st = Ok();
    if (!prefix.empty()) {
      // The limit is applied inside the query, so one oversized number cannot hide the highest
      // usable one.
      st = q.QueryRow(ctx,
                      fmt::format("SELECT MAX(CAST(substr(receipt_no, ?) AS INTEGER)) FROM {} WHERE receipt_no LIKE ? "
                                  "|| '%' AND CAST(substr(receipt_no, ?) AS INTEGER) <= ?",
                                  table),
                      skip, prefix, skip, kMaxRestoreNumber)
               .Scan(m);
    } else {
      st = q.QueryRow(ctx,
                      fmt::format("SELECT MAX(CAST(receipt_no AS INTEGER)) FROM {} WHERE receipt_no NOT LIKE '%-%' AND "
                                  "CAST(receipt_no AS INTEGER) <= ?",
                                  table),
                      kMaxRestoreNumber)
               .Scan(m);
    }
    if (!st) {
      errs.push_back(Wrap(st.error(), fmt::format("max receipt in {}", table)));
      continue;
    }
    if (m && *m > out.value) out.value = *m;
  }
  // The counter matters only where it is above the stored sales. A missing row is no error, and a
  // counter over the limit is ignored.
  std::optional<int64_t> last;
  auto st = q.QueryRow(ctx, "SELECT last FROM number_series WHERE kind = 'receipt' AND series = ?", prefix).Scan(last);
  if (!st && !Is(st.error(), ErrNoRows)) {
    errs.push_back(Wrap(st.error(), "receipt counter"));
  } else if (st && last && *last > out.value && *last <= kMaxRestoreNumber) {
    out.value = *last;
  }
  if (!errs.empty()) out.err = joinErrors(errs);
  return out;
}

Result<std::map<std::string, int64_t>> liveZMax(const Context& ctx, Querier& q) {
  auto rows = q.Query(ctx,
                      "SELECT kind, MAX(z_number) FROM report_archive WHERE z_number IS NOT NULL AND z_number <= ? "
                      "GROUP BY kind",
                      kMaxRestoreNumber);
  if (!rows) return Fail(Wrap(rows.error(), "max z"));
  std::map<std::string, int64_t> out;
  while (rows->Next()) {
    std::string kind;
    int64_t z = 0;
    if (auto st = rows->Scan(kind, z); !st) return Fail(Wrap(st.error(), "max z"));
    out[kind] = z;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "max z"));
  return out;
}

// Reads from the live file what mergeRestoreFloors needs. A missing file, or one with no settings
// table, gives empty numbers and no failure. A failure means the file could not be opened or its
// settings not read; a warning means only the highest issued numbers are incomplete. The queries
// run in a lambda so that each early return still reaches Close.
LiveNumbersRead readLiveNumbers(std::string_view live_path, std::string_view prefix) {
  LiveNumbersRead out;
  struct stat st{};
  if (::stat(std::string(live_path).c_str(), &st) != 0) return out;
  auto opened = openBackupFile(live_path);
  if (!opened) {
    out.failure = opened.error();
    return out;
  }
  std::unique_ptr<DB> live = std::move(*opened);
  Context ctx;
  [&] {
    auto n = live->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'settings'")
                 .Get<int64_t>();
    if (!n) {
      out.failure = n.error();
      return;
    }
    if (*n == 0) return;
    auto rows = readFloorRows(ctx, *live);
    if (!rows) {
      out.failure = rows.error();
      return;
    }
    LiveNumbers& nums = out.numbers;
    auto prefix_row = rows->find(std::string(kReceiptFloorPrefix));
    if (prefix_row != rows->end()) nums.receipt_floor_prefix = prefix_row->second;
    if (auto f = rows->find(std::string(kReceiptFloor)); f != rows->end()) {
      if (auto v = parseRestoreFloor(f->second)) {
        nums.receipt_floor = *v;
        // The prefix row must be there too: a floor without it cannot be matched to a series, and
        // mergeRestoreFloors passes over it.
        nums.floor_known = prefix_row != rows->end();
      }
    }
    for (const auto& [k, v] : *rows) {
      if (!k.starts_with(kZFloor)) continue;
      if (auto z = parseRestoreFloor(v)) nums.z_floors[k.substr(kZFloor.size())] = *z;
    }
    auto receipts = liveReceiptMax(ctx, *live, prefix);
    nums.max_receipt = receipts.value;
    out.warning = receipts.err;
    auto z = liveZMax(ctx, *live);
    if (z) {
      nums.max_z = std::move(*z);
    } else if (!out.warning) {
      out.warning = z.error();
    }
  }();
  live->Close();
  return out;
}

// Raises the staged copy's floors to the highest number known from either side and returns the
// settings it wrote. A floor of the same series is never lowered. The prefix is the one the copy
// holds once the live identity is in.
Result<CarriedPairs> mergeRestoreFloors(const Context& ctx, Querier& tx, const LiveNumbers& live,
                                        std::string_view prefix) {
  auto staged = readFloorRows(ctx, tx);
  if (!staged) return Fail(Wrap(staged.error(), "read staged floors"));
  CarriedPairs carried;
  auto write = [&](std::string key, std::string value) -> Status {
    auto r = tx.Exec(ctx, "INSERT INTO settings (key, value) VALUES (?, ?)\nON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     key, value);
    if (!r) return Fail(Wrap(r.error(), fmt::format("carry {}", key)));
    carried.emplace_back(std::move(key), std::move(value));
    return Ok();
  };

  std::optional<int64_t> s;
  // A staged floor counts only under the same prefix; otherwise s stays empty and the row is
  // overwritten once the live till offers a number.
  if (auto p = staged->find(std::string(kReceiptFloorPrefix)); p != staged->end() && p->second == prefix) {
    if (auto f = staged->find(std::string(kReceiptFloor)); f != staged->end()) s = parseRestoreFloor(f->second);
  }
  int64_t floor = 0;
  bool exists = false;
  // With a live floor of 500, a staged one of 450 and a highest live receipt of 520, floor becomes
  // 500 here and 520 below, and both receipt keys are written. With 600 staged it stays 600 and
  // nothing is written.
  if (live.floor_known && live.receipt_floor_prefix == prefix) {
    floor = s && *s >= live.receipt_floor ? *s : live.receipt_floor;
    exists = true;
  } else if (s) {
    floor = *s;
    exists = true;
  }
  if (live.max_receipt > 0 && (!exists || floor < live.max_receipt)) {
    floor = live.max_receipt;
    exists = true;
  }
  if (exists && (!s || *s != floor)) {
    // Floor and prefix are written together, since a floor is read only against its prefix.
    if (auto st = write(std::string(kReceiptFloor), std::to_string(floor)); !st) return Fail(st.error());
    if (auto st = write(std::string(kReceiptFloorPrefix), std::string(prefix)); !st) return Fail(st.error());
  }

  // Kinds come from all three sources, so a kind with issued numbers but no floor row yet still
  // gets one.
  std::set<std::string> kinds;  // ascending byte order
  for (const auto& [k, v] : *staged) {
    if (k.starts_with(kZFloor)) kinds.insert(k.substr(kZFloor.size()));
  }
  for (const auto& [k, v] : live.z_floors) kinds.insert(k);
  for (const auto& [k, v] : live.max_z) kinds.insert(k);
  auto valueOr0 = [](const std::map<std::string, int64_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? int64_t{0} : it->second;
  };
  for (const auto& kind : kinds) {
    std::string key = std::string(kZFloor) + kind;
    int64_t z = 0;
    // A staged floor that does not parse counts as 0, so a live number above 0 replaces it. With
    // 12 staged, a live floor of 15 and a live maximum of 14, 15 is written; with 15 staged,
    // nothing is.
    if (auto it = staged->find(key); it != staged->end()) z = parseRestoreFloor(it->second).value_or(0);
    int64_t e = std::max({z, valueOr0(live.z_floors, kind), valueOr0(live.max_z, kind)});
    if (e > z) {
      if (auto st = write(key, std::to_string(e)); !st) return Fail(st.error());
    }
  }
  return carried;
}

}  // namespace cv::db
