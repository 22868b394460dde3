// A till's receipt lane: granted when it enrols with the main till, and
// the lane the main till holds the numbers it pushes to.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/fleet/tills_repo.h"
#include "internal/sales/receipt_prefixes.h"

namespace cv::fleet {

namespace {

constexpr std::string_view kHighWater = "shop.till_no_high_water";
constexpr int kMaxTillNo = 9999;

// The highest till number granted so far, or 0 when the setting is missing, blank or holds
// anything but digits. The size check runs before each further digit, which keeps n from
// overflowing: "12345" is still returned, but "123456" gives 0 because n is already 12345 when the
// last digit comes.
Result<int64_t> highWater(const Context& ctx, db::Querier& q) {
  std::string v;
  if (auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", kHighWater).Scan(v); !st) {
    if (Is(st.error(), db::ErrNoRows)) return 0;
    return Fail(Wrap(st.error(), fmt::format("enrol till: read {}", kHighWater)));
  }
  std::string_view t = TrimSpace(v);
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9' || n > kMaxTillNo) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Inserts the till first, then picks its lane and records it, all in one transaction that commits
// last, so the till, its prefix and the raised high-water mark are stored together.
Result<EnrolledTill> TillsRepo::EnrolTillPrefix(const Context& ctx, db::Querier& q, std::string_view name,
                                                std::string_view bearer_hash, std::string_view role,
                                                std::string_view requested_prefix) const {
  if (role != kRoleAdditional && role != kRoleSatellite) {
    return Fail(Errorf("enrol till: invalid role {}", Quote(role)));
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "enrol till: begin"));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "enrol till: insert"));
  Time now = clock::Now();
  if (auto r = tx->Exec(ctx, "INSERT INTO tills (id, name, bearer_hash, role, bearer_issued_at) VALUES (?, ?, ?, ?, ?)",
                        *id, name, bearer_hash, role, FormatRFC3339UTC(now));
      !r) {
    return Fail(Wrap(r.error(), "enrol till: insert"));
  }
  auto in_use = sales::receiptPrefixesInUse(ctx, *tx);
  if (!in_use) return Fail(Wrap(in_use.error(), "enrol till"));
  auto high = highWater(ctx, *tx);
  if (!high) return Fail(high.error());

  EnrolledTill out{.ID = *id};
  int wanted = sales::tillNoOf(requested_prefix);
  // A requested lane is granted only when its number is no higher than the mark and neither
  // spelling of it is in use. With the mark at 5, a free 3 is granted as asked, while 6 is passed
  // over and the till gets a new number.
  if (wanted > 0 && wanted <= *high && !in_use->contains(fmt::format("T{}-", wanted)) &&
      !in_use->contains(fmt::format("{}-", wanted))) {
    out.TillNo = wanted;
    out.Prefix = std::string(TrimSpace(requested_prefix));
  } else {
    // The count includes the row inserted above.
    auto count = tx->QueryRow(ctx, "SELECT count(*) FROM tills").Get<int64_t>();
    if (!count) return Fail(Wrap(count.error(), "enrol till: count tills"));
    // A new number lies above the till count, the mark and all lanes in use. With nothing granted
    // or in use, the first till has base 1 and gets "2-"; with 3 tills, the mark at 5 and a lane
    // numbered 7 in use, the next is "8-".
    int64_t base = std::max({*count, *high, int64_t{1}});
    for (const auto& p : *in_use) base = std::max<int64_t>(base, sales::tillNoOf(p));
    int64_t next = base + 1;
    if (next > kMaxTillNo) return Fail(Errorf("enrol till: no till number left (highest granted {})", next - 1));
    out.TillNo = static_cast<int>(next);
    out.Prefix = fmt::format("{}-", next);
  }
  if (auto r = tx->Exec(ctx, "UPDATE tills SET receipt_prefix = ? WHERE id = ?", out.Prefix, out.ID); !r) {
    return Fail(Wrap(r.error(), "enrol till: record receipt prefix"));
  }
  // A requested number never exceeds the mark and a new one always does, so the mark only moves
  // up.
  if (out.TillNo > *high) {
    if (auto r = tx->Exec(ctx, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)", kHighWater,
                          std::to_string(out.TillNo), FormatRFC3339UTC(now));
        !r) {
      return Fail(Wrap(r.error(), fmt::format("enrol till: record {}", kHighWater)));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "enrol till: commit"));
  return out;
}

namespace {

// The query must select a single text column and take the till id as its one parameter, which it
// may use repeatedly as ?1.
Result<std::vector<std::string>> lanes(const Context& ctx, db::Querier& q, std::string_view sql,
                                       std::string_view till_id) {
  auto rows = q.Query(ctx, sql, till_id);
  if (!rows) return Fail(Wrap(rows.error(), "receipt lanes"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string p;
    if (auto st = rows->Scan(p); !st) return Fail(Wrap(st.error(), "receipt lanes"));
    out.emplace_back(TrimSpace(p));
  }
  // Next also ends the loop on a failure, so without this check a broken read would pass for a
  // shorter list of lanes.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "receipt lanes"));
  return out;
}

// Lanes with the same positive till number are one lane however they are spelled; those without a
// number match only as identical text, so two different ones are not mixed up.
bool sameLane(std::string_view a, std::string_view b) {
  const int n = sales::tillNoOf(a);
  return a == b || (n > 0 && n == sales::tillNoOf(b));
}

}  // namespace

// Decides by the till's own lanes if it has any, and otherwise by exclusion.
Result<bool> TillsRepo::InOwnReceiptLane(const Context& ctx, db::Querier& q, std::string_view till_id,
                                         std::string_view receipt_no) const {
  const std::string_view lane = sales::ReceiptLaneOf(receipt_no);
  auto in = [&](const std::vector<std::string>& ls) {
    return std::any_of(ls.begin(), ls.end(), [&](const std::string& l) { return sameLane(lane, l); });
  };
  // Own lanes are the till's current prefix and those of retired tills whose ids it had before. A
  // former id that is in tills again is left out, as its lane belongs to that till.
  auto own = lanes(ctx, q,
                   "SELECT receipt_prefix FROM tills WHERE id = ?1 AND receipt_prefix <> '' "
                   "UNION SELECT r.receipt_prefix FROM till_former_ids f JOIN retired_tills r ON r.id = f.former_id "
                   "WHERE f.till_id = ?1 AND r.receipt_prefix <> '' AND NOT EXISTS (SELECT 1 FROM tills t WHERE t.id = "
                   "f.former_id)",
                   till_id);
  if (!own) return Fail(own.error());
  if (!own->empty()) return in(*own);
  auto others = lanes(ctx, q,
                      "SELECT receipt_prefix FROM tills WHERE id <> ?1 AND receipt_prefix <> '' "
                      "UNION SELECT receipt_prefix FROM retired_tills WHERE receipt_prefix <> '' "
                      "UNION SELECT value FROM settings WHERE key = 'sync.receipt_prefix' AND value <> ''",
                      till_id);
  if (!others) return Fail(others.error());
  // With no lane of its own on record, true means only that the number lies in no lane of another
  // till, a retired till or this database's own sync.receipt_prefix.
  return !in(*others);
}

}  // namespace cv::fleet
