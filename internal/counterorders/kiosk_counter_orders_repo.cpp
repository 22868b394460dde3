/*
 * Keeps counter orders in one table and gives each a short display number. Create draws a number,
 * inserts the row under a savepoint and draws again when the number clashes. A draw takes either
 * the next free number of the till's block, used as a ring, or an open-ended count under a prefix.
 * The ring's position lives in the sales number series: a block draw moves it, and DeleteHeld can
 * move it back by one. Create, DeleteHeld and ConvertOpenToHeld run in a transaction of their own
 * or, inside a caller's, under a savepoint, so that a failure takes back only their own work.
 */
#include "internal/counterorders/kiosk_counter_orders_repo.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"
#include "internal/jsonnum/json_number.h"
#include "internal/sales/number_series.h"
#include "internal/sales/receipt_prefixes.h"

namespace cv::counterorders {

namespace {

// The SQL in kInBlock and the seed query in laneDisplayNo spell this text or its length out
// (substr from 3), so they must change together with it.
constexpr std::string_view kBase = "C-";
// The tries of a creation whose numbers have no block (prefixed numbering).
constexpr int64_t kPrefixedTries = 100;

// Every reader's columns, from the table under the alias k joined to tables t.
constexpr std::string_view kSelect =
    "SELECT k.id, k.display_no, k.order_type, k.status, k.created_at, COALESCE(k.collected_at, ''), "
    "COALESCE(k.table_id, ''), COALESCE(t.label, ''), k.lines_json, COALESCE(k.guest_order_id, '') "
    "FROM kiosk_counter_orders k LEFT JOIN tables t ON t.id = k.table_id ";

// "C-" and only digits, the number between ?1 and ?2: a number of the block,
// never a renamed one ("C-7~12") or another till's prefixed one.
constexpr std::string_view kInBlock =
    "display_no GLOB 'C-[0-9]*' AND substr(display_no, 3) NOT GLOB '*[^0-9]*' "
    "AND CAST(substr(display_no, 3) AS INTEGER) BETWEEN ?1 AND ?2";

// Empty text is stored as NULL, which kSelect turns back into "". NULL also equals nothing in SQL,
// so orders without a guest order id do not match one another.
std::optional<std::string> orNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

Error numberError(const Error& cause) { return Wrap(cause, "next counter order display no"); }

// A quantity stored as text by older writers: a decimal number, with "." or
// ",", finite.
std::optional<double> parseDecimal(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared to refuse "2x".
  // It also accepts "inf" and "nan", which the last test turns away.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Null counts as 0, a JSON number is taken as it is, and text goes through two readings, first
// with a point and then with a comma.
Result<double> decodeQty(const nlohmann::json& raw) {
  if (raw.is_null()) return 0.0;
  if (raw.is_number()) return raw.get<double>();
  if (raw.is_string()) {
    std::string text(TrimSpace(raw.get_ref<const std::string&>()));
    if (auto v = parseDecimal(text)) return *v;
    // Tried only after the plain reading failed. "1,5" becomes 1.5 and "1,234" becomes 1.234,
    // because a comma is a decimal mark here and not a thousands separator; "1,234.5" turns into
    // "1.234.5" and is refused.
    std::string comma = text;
    for (char& c : comma) {
      if (c == ',') c = '.';
    }
    if (auto v = parseDecimal(comma)) return *v;
    Error cause("invalid syntax");
    return Fail(Errorw(fmt::format("parse legacy string counter order line qty {}: {}", Quote(text), cause.message()),
                       {cause}));
  }
  Error cause("not a number or a text");
  return Fail(Errorw(fmt::format("unmarshal counter order line qty {}: {}", raw.dump(), cause.message()), {cause}));
}

// Keys are matched without regard to ASCII case, unknown keys are ignored and a missing key leaves
// the field at its default. If a line holds both "Name" and "name", the second wins when it is not
// null, since the parsed object is walked in sorted order and capitals sort first.
Result<KioskCounterOrderLine> decodeLine(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Errorf("line {} is not an object", j.dump()));
  KioskCounterOrderLine line;
  for (const auto& [key, value] : j.items()) {
    const std::string name = ToLowerASCII(key);
    if (name == "name") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Fail(Errorf("line name {} is not a text", value.dump()));
      line.Name = value.get<std::string>();
    } else if (name == "qty") {
      auto q = decodeQty(value);
      if (!q) return Fail(q.error());
      line.Qty = *q;
    } else if (name == "modifiers") {
      if (value.is_null()) continue;
      if (!value.is_array()) return Fail(Errorf("line modifiers {} are not a list", value.dump()));
      for (const auto& m : value) {
        if (!m.is_string()) return Fail(Errorf("line modifier {} is not a text", m.dump()));
        line.Modifiers.push_back(m.get<std::string>());
      }
    }
  }
  return line;
}

// The targets follow the column order of kSelect, so a column added there needs its place here
// too.
Status scanOrder(db::Rows& rows, KioskCounterOrder& o) {
  std::string lines;
  if (auto st = rows.Scan(o.ID, o.DisplayNo, o.OrderType, o.Status, o.CreatedAt, o.CollectedAt, o.TableID,
                          o.TableLabel, lines, o.GuestOrderID);
      !st) {
    return Fail(Wrap(st.error(), "scan counter order"));
  }
  // An empty text is not valid JSON; it is taken as an order without lines so that the row stays
  // readable.
  if (lines.empty()) return Ok();
  auto decoded = decodeCounterOrderLines(lines);
  if (!decoded) return Fail(decoded.error());
  o.Lines = std::move(*decoded);
  return Ok();
}

// A missing setting reads as "" and is no failure. Other errors go into failed, which is never
// reset here, so a caller can read several settings and check once, before relying on what they
// returned.
std::string settingIn(const Context& ctx, db::Querier& tx, std::string_view key, Status& failed) {
  std::string value;
  auto st = tx.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(value);
  if (!st && !Is(st.error(), db::ErrNoRows)) failed = st;
  return value;
}

bool contains(const std::vector<std::string>& taken, std::string_view number) {
  return std::find(taken.begin(), taken.end(), number) != taken.end();
}

// A drawn number and how many tries a creation may spend on clashes.
struct Draw {
  // The complete display number, base included.
  std::string Number;
  // The default suits the prefixed numbers; laneDisplayNo puts the size of its block here.
  int64_t Tries = kPrefixedTries;
};

// Base followed by one above the largest integer that any row's number
// starts with after base (0 when none, so the first is 1), skipping numbers
// in taken. The base is compared exactly, character for character: a "%" or
// "_" in a prefix is no pattern and the case of letters counts, as in the
// unique index that decides a clash.
Result<Draw> prefixedDisplayNo(const Context& ctx, db::Querier& tx, std::string_view base,
                               const std::vector<std::string>& taken) {
  // The cast reads only leading digits. With base "C-AB-" and the rows "C-AB-4" and "C-AB-9~31"
  // the largest is 9, so the next number is "C-AB-10"; a row whose rest starts with a letter
  // counts as 0.
  auto top = tx.QueryRow(ctx,
                         "SELECT COALESCE(MAX(CAST(substr(display_no, length(?1) + 1) AS INTEGER)), 0) "
                         "FROM kiosk_counter_orders WHERE substr(display_no, 1, length(?1)) = ?1",
                         base)
                 .Get<int64_t>();
  if (!top) return Fail(numberError(top.error()));
  int64_t n = *top < 1 ? 1 : *top;
  if (*top >= 1) {
    // One more would overflow the signed integer. SQLite's cast also answers this largest value
    // for longer runs of digits, so such a row ends up here as well.
    if (*top == std::numeric_limits<int64_t>::max()) {
      return Fail(Errorf("next counter order display no: the numbers after {} are used up", Quote(base)));
    }
    n = *top + 1;
  }
  while (contains(taken, fmt::format("{}{}", base, n))) ++n;
  return Draw{.Number = fmt::format("{}{}", base, n)};
}

// t is where the lane's hundred starts, lo and hi are the first and last number it may issue, both
// inclusive, and size is how many that makes.
struct Block {
  int64_t t, lo, hi, size;
};

// Lane 1 gets 1 to 99, which is 99 numbers because "C-0" is left out; lane 3 gets 200 to 299,
// which is 100. A prefix whose till number is below 1 is treated as lane 1.
Block laneBlock(std::string_view prefix) {
  int64_t lane = std::max(sales::tillNoOf(prefix), 1);
  int64_t t = (lane - 1) * 100;
  int64_t lo = lane == 1 ? 1 : t;
  return {t, lo, t + 99, t + 99 - lo + 1};
}

// Works in three stages. It walks the block once from the last number issued, looking for one that
// no row has; failing that, it takes the number of the oldest held order; failing that too, it
// counts on past the numbers in use. The first two stages store the number they settle on as the
// new position, so tx must be one that can be rolled back.
Result<Draw> laneDisplayNo(const Context& ctx, db::Querier& tx, std::string_view prefix,
                           const std::vector<std::string>& taken) {
  const Block b = laneBlock(prefix);
  auto series = sales::seriesLast(ctx, tx, sales::kCounterOrderSeriesKind, "");
  if (!series) return Fail(numberError(series.error()));
  int64_t last = series->Last;
  // lo - 1 is a valid position meaning that the next number is the block's first. DeleteHeld
  // stores it when that first number is handed back, and the query below answers it for a block
  // without rows.
  if (!series->Found || last < b.lo - 1 || last > b.hi) {
    // No pointer of this block (a new till, or a lane that changed): the
    // block's largest number in use decides.
    auto seed = tx.QueryRow(ctx,
                            fmt::format("SELECT COALESCE(MAX(CAST(substr(display_no, 3) AS INTEGER)), ?1 - 1) "
                                        "FROM kiosk_counter_orders WHERE {}",
                                        kInBlock),
                            b.lo, b.hi)
                    .Get<int64_t>();
    if (!seed) return Fail(numberError(seed.error()));
    last = *seed;
  }
  // Exactly size steps, so each number of the block is looked at once, ending with the last one
  // issued when the position started inside the block.
  for (int64_t i = 1; i <= b.size; ++i) {
    int64_t c = last + i;
    // Past the end the count goes on from the block's first number. In lane 1 with 98 issued last,
    // the candidates are 99, then 100 which becomes 1 + (100 - 0 - 100) % 99 = 1, then 2.
    if (c > b.hi) c = b.lo + (c - b.t - 100) % b.size;
    std::string number = fmt::format("{}{}", kBase, c);
    // A number that already clashed in this creation is passed over even if the count below finds
    // no row for it.
    if (contains(taken, number)) continue;
    auto used = tx.QueryRow(ctx, "SELECT count(*) FROM kiosk_counter_orders WHERE display_no = ?", number)
                    .Get<int64_t>();
    if (!used) return Fail(numberError(used.error()));
    if (*used > 0) continue;
    // The position is the number just drawn, not the one after it; the next draw starts its walk
    // one further.
    if (auto st = sales::storeSeries(ctx, tx, sales::kCounterOrderSeriesKind, "", c, ""); !st) {
      return Fail(numberError(st.error()));
    }
    return Draw{.Number = std::move(number), .Tries = b.size};
  }

  // Every number of the block belongs to a row: the oldest held one gives
  // its number up and keeps a renamed one ("C-7~12"), whose leading digits
  // still read as the old number.
  int64_t rowid = 0;
  // Stays empty while no held row with a usable number has been found, which is what the check
  // after the loop relies on.
  std::string freed;
  {
    // Read to its end (the statement finishes) before the rename.
    auto rows = tx.Query(ctx,
                         fmt::format("SELECT rowid, display_no FROM kiosk_counter_orders WHERE status = 'held' AND {} "
                                     "ORDER BY created_at, rowid",
                                     kInBlock),
                         b.lo, b.hi);
    if (!rows) return Fail(numberError(rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      std::string number;
      if (auto st = rows->Scan(id, number); !st) return Fail(numberError(st.error()));
      // Only the first usable row is kept; the rest are read just to finish the statement. The
      // query sorts by age, with the rowid settling equal times, so this is the oldest.
      if (!freed.empty() || contains(taken, number)) continue;
      rowid = id;
      freed = std::move(number);
    }
    if (auto st = rows->Err(); !st) return Fail(numberError(st.error()));
  }
  if (freed.empty()) {
    // Only open orders hold the block: number past it.
    auto d = prefixedDisplayNo(ctx, tx, kBase, taken);
    // The retries stay tied to the block's size here, not to the default of the prefixed numbers.
    if (d) d->Tries = b.size;
    return d;
  }
  // The row's own rowid keeps the renamed number distinct, and the "~" takes it out of kInBlock,
  // so later seeds and later searches for a number to free pass it over. The order itself stays
  // held and keeps its id.
  if (auto r = tx.Exec(ctx, "UPDATE kiosk_counter_orders SET display_no = display_no || '~' || rowid WHERE rowid = ?",
                       rowid);
      !r) {
    return Fail(Wrap(r.error(), fmt::format("next counter order display no: free {}", freed)));
  }
  int64_t n = 0;
  // A view into freed, so it must be read before freed is moved into the result. kInBlock let
  // through digits alone, within the block's range, so the conversion needs no check.
  std::string_view digits = std::string_view(freed).substr(kBase.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The position follows the reused number, so the next draw looks on from there and does not come
  // straight back to it.
  if (auto st = sales::storeSeries(ctx, tx, sales::kCounterOrderSeriesKind, "", n, ""); !st) {
    return Fail(numberError(st.error()));
  }
  return Draw{.Number = std::move(freed), .Tries = b.size};
}

// Chooses the numbering. A prefix that is no known lane counts under "C-" and that prefix; an
// empty prefix on a till with a main till's address counts under a code made from its own id;
// everything else draws from the lane's block.
Result<Draw> drawDisplayNo(const Context& ctx, db::Querier& tx, const std::vector<std::string>& taken) {
  std::string prefix(TrimSpace(sales::receiptPrefix(ctx, tx)));
  if (!sales::laneKnown(prefix)) return prefixedDisplayNo(ctx, tx, fmt::format("{}{}", kBase, prefix), taken);
  if (prefix.empty()) {
    // A till that follows a main till but was never given a lane numbers
    // under its own id, so it never meets the main till's numbers.
    Status failed = Ok();
    std::string code;
    if (!TrimSpace(settingIn(ctx, tx, "sync.primary_url", failed)).empty()) {
      // Read only when a main till is set. An id without a single letter or digit gives no code,
      // and the till then draws from the block after all.
      code = counterOrderPrefixFromTillID(settingIn(ctx, tx, "sync.till_id", failed));
    }
    // Checked before the code is used: a setting that could not be read looks just like an absent
    // one, and the till would then number from the block as if it followed nobody.
    if (!failed) return Fail(numberError(failed.error()));
    if (!code.empty()) return prefixedDisplayNo(ctx, tx, fmt::format("{}{}", kBase, code), taken);
  }
  return laneDisplayNo(ctx, tx, prefix, taken);
}

}  // namespace

// Writes the members in the fixed order Name, Qty, Modifiers, which the ordered JSON type keeps.
// One line that cannot be written fails the whole list, so Create stores nothing for such an
// order.
Result<std::string> encodeCounterOrderLines(const std::vector<KioskCounterOrderLine>& lines) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const KioskCounterOrderLine& l : lines) {
    // JSON has no number for infinity or NaN.
    if (!std::isfinite(l.Qty)) return Fail(Errorf("line {} has no finite quantity", Quote(l.Name)));
    nlohmann::ordered_json j;
    j["Name"] = l.Name;
    j["Qty"] = jsonnum::ShortestNumber(l.Qty);
    // A line without modifiers is written with null, not []; decodeLine skips the null, so it
    // reads back as an empty list.
    j["Modifiers"] = l.Modifiers.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(l.Modifiers);
    out.push_back(std::move(j));
  }
  // dump throws on text that is not valid UTF-8. The catch turns that into an error, since callers
  // look at the Result and expect no exception.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));  // a name or modifier that is not UTF-8
  }
}

// A JSON null is an order without lines. One bad line fails the whole list, so a caller does not
// get an order with some of its lines silently gone.
Result<std::vector<KioskCounterOrderLine>> decodeCounterOrderLines(std::string_view json) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "unmarshal counter order lines")); };
  // With the last argument false the parser does not throw; bad input comes back as a discarded
  // value, tested next.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return fail(Error("not valid JSON"));
  std::vector<KioskCounterOrderLine> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail(Error("not a list"));
  for (const auto& item : j) {
    auto line = decodeLine(item);
    if (!line) return fail(line.error());
    out.push_back(std::move(*line));
  }
  return out;
}

// Takes the first six ASCII letters and digits, in capitals, and skips the rest: "3f9a-12bc-77"
// gives "3F9A12-".
std::string counterOrderPrefixFromTillID(std::string_view till_id) {
  std::string code;
  for (char c : till_id) {
    if (code.size() == 6) break;
    if (c >= 'a' && c <= 'z') {
      code.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      code.push_back(c);
    }
  }
  // The dash keeps the code apart from the count after it; without it, code 3F9A12 and number 5
  // would run together as 3F9A125. An id with nothing usable gives "" and no dash, so the caller
  // can tell.
  return code.empty() ? code : code + "-";
}

// Inserts no order, yet the draw may already have moved the series and renamed a held row within
// tx. Numbers in taken are not drawn.
Result<std::string> nextCounterOrderDisplayNo(const Context& ctx, db::Querier& tx,
                                              const std::vector<std::string>& taken) {
  auto d = drawDisplayNo(ctx, tx, taken);
  if (!d) return Fail(d.error());
  return std::move(d->Number);
}

// Returns the order as stored, with its final id, status, creation time and number. The id, guest
// order id and lines are prepared before the transaction begins, so bad input fails without
// opening one.
Result<KioskCounterOrder> KioskCounterOrdersRepo::Create(const Context& ctx, db::Querier& q,
                                                         const KioskCounterOrder& order) const {
  KioskCounterOrder out = order;
  // Any status other than held, an empty one included, is stored as open.
  out.Status = order.Status == kStatusHeld ? kStatusHeld : kStatusOpen;
  out.ID = TrimmedCopy(order.ID);
  if (out.ID.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "new counter order id"));
    out.ID = std::move(*id);
  }
  auto lines = encodeCounterOrderLines(order.Lines);
  if (!lines) return Fail(Wrap(lines.error(), "marshal counter order lines"));
  // One reading of the clock serves both the creation time and the pruning limit, so a held order
  // created here is not pruned by its own creation.
  const Time now = clock::Now();
  out.CreatedAt = FormatRFC3339UTC(now);
  // The DELETE compares this as text with created_at, which is why both go through the same
  // formatter.
  const std::string prune_before = FormatRFC3339UTC(now - std::chrono::hours(24 * kHeldRetentionDays));
  const std::optional<std::string> guest = orNull(TrimSpace(order.GuestOrderID));

  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin counter order create"));
  auto work = [&]() -> Status {
    std::vector<std::string> taken;
    // Ends by success, by an error that is no number clash, or when the tries run out.
    for (int64_t attempt = 1;; ++attempt) {
      std::string tried;
      int64_t tries = kPrefixedTries;
      // Each try under its own savepoint, so a clash also takes back what the
      // draw stored (the series, a renamed row).
      Status st = db::WithSavepoint(ctx, *tx, "counter_order_number", [&]() -> Status {
        auto d = drawDisplayNo(ctx, *tx, taken);
        if (!d) return Fail(d.error());
        // Copied out of the lambda because the retry needs the number after the savepoint has been
        // rolled back.
        tried = d->Number;
        tries = d->Tries;
        auto r = tx->Exec(ctx,
                          "INSERT INTO kiosk_counter_orders (id, display_no, order_type, lines_json, status, "
                          "created_at, table_id, guest_order_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          out.ID, tried, order.OrderType, *lines, out.Status, out.CreatedAt, orNull(order.TableID),
                          guest);
        if (!r) return Fail(Wrap(r.error(), "insert counter order"));
        return Ok();
      });
      if (st) {
        out.DisplayNo = std::move(tried);
        break;
      }
      // An empty number means the draw itself failed, so there was no insert that could have
      // clashed.
      if (tried.empty() || !db::isUniqueViolation(st.error())) return st;
      // A clash on the id or the guest order is final; one on the number
      // means another writer took it after the draw looked.
      auto other = tx->QueryRow(ctx,
                                "SELECT EXISTS (SELECT 1 FROM kiosk_counter_orders WHERE id = ?1 OR "
                                "guest_order_id = ?2)",
                                out.ID, guest)
                       .Get<int64_t>();
      if (!other) return Fail(Wrap(other.error(), "insert counter order"));
      if (*other != 0) return st;
      // The limit comes from the latest draw: in a block of 99 numbers the 99th clash is the last.
      // Both errors are wrapped, so a caller can test for ErrNoFreeDisplayNo and still reach the
      // database's own.
      if (attempt >= tries) {
        return Fail(Errorw(fmt::format("insert counter order: {} after {} tries: {}", ErrNoFreeDisplayNo.message(),
                                       attempt, st.error().message()),
                           {ErrNoFreeDisplayNo, st.error()}));
      }
      // The next draw passes this number over, so each retry tries a different one.
      taken.push_back(std::move(tried));
    }
    // Every creation also clears out held orders past their retention, in the same transaction.
    // Open orders are not touched, however old.
    auto r = tx->Exec(ctx, "DELETE FROM kiosk_counter_orders WHERE status = 'held' AND created_at < ?", prune_before);
    if (!r) return Fail(Wrap(r.error(), "prune stale held counter orders"));
    return Ok();
  };
  // In a caller's transaction a failure must take back this creation's work
  // without ending the caller's; in our own, the rollback does.
  Status st = tx->Own() ? work() : db::WithSavepoint(ctx, *tx, "counter_order_create", work);
  if (!st) return Fail(st.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit counter order create"));
  return out;
}

// An id that is unknown, or whose order is not held, succeeds and changes nothing, so deleting
// twice is harmless.
Status KioskCounterOrdersRepo::DeleteHeld(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "delete held counter order")); };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  auto work = [&]() -> Status {
    std::string display_no;
    // The number has to be read before the row goes, because the comparison with the series needs
    // it.
    auto st = tx->QueryRow(ctx, "SELECT display_no FROM kiosk_counter_orders WHERE id = ? AND status = 'held'", id)
                  .Scan(display_no);
    if (!st && Is(st.error(), db::ErrNoRows)) return Ok();
    if (!st) return fail(st.error());
    if (auto r = tx->Exec(ctx, "DELETE FROM kiosk_counter_orders WHERE id = ? AND status = 'held'", id); !r) {
      return fail(r.error());
    }
    // The last number issued comes back for the next order; an older one
    // just becomes free.
    auto series = sales::seriesLast(ctx, *tx, sales::kCounterOrderSeriesKind, "");
    // If the series stands at 7 and "C-7" is deleted, it goes back to 6 and the next draw tries
    // "C-7" first. A renamed "C-7~12" or a prefixed number does not match and leaves the series
    // alone. The test for more than 0 keeps the position from going negative.
    if (series && series->Found && series->Last > 0 && fmt::format("{}{}", kBase, series->Last) == display_no) {
      if (auto s = sales::storeSeries(ctx, *tx, sales::kCounterOrderSeriesKind, "", series->Last - 1, ""); !s) {
        return s;
      }
    }
    return Ok();
  };
  Status st = tx->Own() ? work() : db::WithSavepoint(ctx, *tx, "counter_order_delete", work);
  if (!st) return st;
  return tx->Commit();
}

// Oldest first, with the rowid settling equal times so that the order of the list is stable.
Result<std::vector<KioskCounterOrder>> KioskCounterOrdersRepo::ListOpen(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("{}WHERE k.status = 'open' ORDER BY k.created_at, k.rowid", kSelect));
  if (!rows) return Fail(Wrap(rows.error(), "list open counter orders"));
  std::vector<KioskCounterOrder> out;
  while (rows->Next()) {
    KioskCounterOrder o;
    if (auto st = scanOrder(*rows, o); !st) return Fail(st.error());
    out.push_back(std::move(o));
  }
  // Next also answers false when reading breaks off, so without this check a partial list would
  // pass for the whole.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate open counter orders"));
  return out;
}

// An unknown id is an empty optional, not an error.
Result<std::optional<KioskCounterOrder>> KioskCounterOrdersRepo::Get(const Context& ctx, db::Querier& q,
                                                                     std::string_view id) const {
  auto rows = q.Query(ctx, fmt::format("{}WHERE k.id = ?", kSelect), id);
  if (!rows) return Fail(Wrap(rows.error(), "get counter order"));
  std::optional<KioskCounterOrder> out;
  if (rows->Next()) {
    KioskCounterOrder o;
    if (auto st = scanOrder(*rows, o); !st) return Fail(st.error());
    out = std::move(o);
  }
  // Reached with or without a row, so a failed read is not reported as an unknown id.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "get counter order"));
  return out;
}

Result<std::optional<KioskCounterOrder>> KioskCounterOrdersRepo::FindByGuestOrderID(
    const Context& ctx, db::Querier& q, std::string_view guest_order_id) const {
  // Trimmed the same way as in Create, so the lookup compares like with like.
  const std::string guest = TrimmedCopy(guest_order_id);
  // Create stores a blank guest order id as NULL, so there is no row to look for.
  if (guest.empty()) return std::optional<KioskCounterOrder>();
  std::string id;
  auto st = q.QueryRow(ctx, "SELECT id FROM kiosk_counter_orders WHERE guest_order_id = ?", guest).Scan(id);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<KioskCounterOrder>();
  if (!st) return Fail(Wrap(st.error(), "find counter order by guest order id"));
  // Reading the order by its id keeps the column list and the decoding of lines in one place. If
  // the row has gone in between, the answer is empty.
  return Get(ctx, q, id);
}

// Turns an open order into a held sale under the same id, both writes or neither. True means
// converted; false means there was no open order of that id and nothing changed.
Result<bool> KioskCounterOrdersRepo::ConvertOpenToHeld(const Context& ctx, db::Querier& q,
                                                       const heldsales::HeldSale& held) const {
  // Normalised before the transaction begins, so a time that cannot be read fails without touching
  // the database.
  auto created = heldsales::normaliseHeldSaleTime(held.CreatedAt);
  if (!created) return Fail(Wrap(created.error(), "insert held sale for counter order"));
  const std::string now = heldsales::heldSaleTimeText(clock::Now());
  if (created->empty()) *created = now;

  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin counter order convert"));
  bool converted = false;
  auto work = [&]() -> Status {
    // The status in the condition makes this one statement both the check and the claim: a second
    // conversion of the same order changes no row and answers false.
    auto r = tx->Exec(ctx, "UPDATE kiosk_counter_orders SET status = 'held' WHERE id = ? AND status = 'open'",
                      held.ID);
    if (!r) return Fail(Wrap(r.error(), "mark counter order held"));
    if (r->rows_affected == 0) return Ok();
    // No conflict clause: a held sale already under this id (another till
    // parked it) must not be overwritten, and keeps the order open.
    auto ins = tx->Exec(ctx,
                        "INSERT INTO held_sales (id, label, total_minor, line_count, payload, table_id, created_at, "
                        "updated_at, primary_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
                        held.ID, held.Label, held.TotalMinor, held.LineCount, held.Payload, orNull(held.TableID),
                        *created, now);
    if (!ins) return Fail(Wrap(ins.error(), "insert held sale for counter order"));
    // Set only after both writes have succeeded, since it decides below whether to commit.
    converted = true;
    return Ok();
  };
  Status st = tx->Own() ? work() : db::WithSavepoint(ctx, *tx, "counter_order_convert", work);
  if (!st) return Fail(st.error());
  if (!converted) return false;  // the scope's end rolls back a transaction of its own
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit counter order convert"));
  return true;
}

}  // namespace cv::counterorders
