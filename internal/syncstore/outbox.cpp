/*
 * Works out which of this till's own records a main till still lacks, and how far a main till
 * holds another till's. OutboxCursor turns a stored cursor text into an outbox number, and the
 * readers and counters then take the entries above that number. Rows that never got an entry are
 * found by the three Own...OutsideOutbox queries, which share one SQL tail. On the receiving side
 * AdvanceJournalHeld keeps the mark per till and kind. The functions hold no state between calls:
 * cursors, entries and marks live in the database behind the given Querier.
 */
#include "internal/syncstore/outbox.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/db/sql_reads.h"

namespace cv::syncstore {

namespace {

// The name is formatted into the SQL text because a table name cannot be a bound parameter. A kind
// that matches none of the three tests falls through to cleared_baskets, so a new kind needs its
// own line here or it would be joined to the wrong table.
std::string_view tableOf(std::string_view kind) {
  if (kind == kOutboxSale) return "sales";
  if (kind == kOutboxNoSale) return "no_sale_events";
  if (kind == kOutboxClose) return "report_archive";
  return "cleared_baskets";
}

}  // namespace

// Takes both cursor forms, so a till with an older stamp cursor carries on without sending
// everything again. The result is the number of the last entry taken; callers ask for seq greater
// than it.
Result<int64_t> OutboxCursor(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return int64_t{0};
  // At most 18 digits are read as a number, which always fits in int64_t, so stoll cannot throw
  // out of range here.
  if (std::all_of(text.begin(), text.end(), IsDigit) && text.size() < 19) return std::stoll(std::string(text));
  // An older cursor splits at its first bar: "2027-01-01T09:00:00Z|s1" gives the stamp and the id
  // s1. The id settles the order among rows with the same stamp.
  size_t bar = text.find('|');
  std::string at(text.substr(0, bar)), id(bar == std::string_view::npos ? "" : text.substr(bar + 1));
  // The entry before the first one stamped after the cursor: the outbox
  // number follows the order of writing, a clock stepped back does not, so
  // an entry written later but stamped earlier still goes.
  auto n = q.QueryRow(ctx,
                      fmt::format("SELECT COALESCE((SELECT MIN(o.seq) - 1 FROM sync_push_outbox o JOIN {0} e ON e.id "
                                  "= o.entry_id WHERE o.kind = ?1 AND (e.created_at > ?2 OR (e.created_at = ?2 AND "
                                  "e.id > ?3))), (SELECT COALESCE(MAX(o.seq), 0) FROM sync_push_outbox o JOIN {0} e "
                                  "ON e.id = o.entry_id WHERE o.kind = ?1))",
                                  tableOf(kind)),
                      kind, at, id)
               .Get<int64_t>();
  // Example with entries 1 to 5: if 4 is the lowest one stamped after the cursor, the answer is 3,
  // and 5 is sent too even when its own stamp is earlier. If none is stamped after it, the answer
  // is the highest number of the kind, or 0 for an empty outbox. The join means an entry whose row
  // is gone plays no part in either.
  if (!n) return Fail(Wrap(n.error(), "push cursor"));
  return *n;
}

// The LEFT JOIN keeps an entry whose sale row is gone, so the caller still sees its number and can
// move past it. A sale that was voided after its first entry comes up once for each entry.
Result<std::vector<OutboxSale>> OutboxSalesAfter(const Context& ctx, db::Querier& q, int64_t after, int limit) {
  return db::collectRows<OutboxSale>(
      ctx, q,
      "SELECT o.seq, o.entry_id, COALESCE(s.receipt_no, '') FROM sync_push_outbox o LEFT JOIN sales s ON s.id = "
      "o.entry_id WHERE o.kind = 'sale' AND o.seq > ? ORDER BY o.seq LIMIT ?",
      {db::Value(after), db::Value(int64_t{limit})}, "outbox sales", "scan outbox sale",
      [](db::Rows& r, OutboxSale& e) { return r.Scan(e.Seq, e.SaleID, e.ReceiptNo); });
}

// Counts sales, not entries: with s1 at 8, s2 at 9 and s1 again at 10 for its void, the count
// after 7 is 2. The inner join leaves out sales whose row is gone, unlike OutboxSalesAfter, so the
// two can differ.
Result<int64_t> CountOutboxSalesAfter(const Context& ctx, db::Querier& q, int64_t after) {
  auto n = q.QueryRow(ctx,
                      "SELECT COUNT(DISTINCT o.entry_id) FROM sync_push_outbox o JOIN sales s ON s.id = o.entry_id "
                      "WHERE o.kind = 'sale' AND o.seq > ?",
                      after)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count outbox sales"));
  return *n;
}

// The inner join skips entries whose event row is gone, so the numbers returned may have gaps;
// CountOutboxGoneAfter tells how many such entries there are. The number travels beside the event
// because the event type has no field for it.
Result<std::vector<std::pair<int64_t, reports::NoSaleEvent>>> OutboxNoSalesAfter(const Context& ctx, db::Querier& q,
                                                                                 int64_t after, int limit) {
  return db::collectRows<std::pair<int64_t, reports::NoSaleEvent>>(
      ctx, q,
      "SELECT o.seq, e.id, e.created_at, COALESCE(e.register_id, ''), COALESCE(e.actor_id, ''), "
      "COALESCE(e.approver_id, ''), COALESCE(e.reason, '') FROM sync_push_outbox o JOIN no_sale_events e ON e.id = "
      "o.entry_id WHERE o.kind = 'no_sale' AND o.seq > ? ORDER BY o.seq LIMIT ?",
      {db::Value(after), db::Value(int64_t{limit})}, "outbox no-sale events", "scan outbox no-sale event",
      [](db::Rows& r, std::pair<int64_t, reports::NoSaleEvent>& p) {
        auto& e = p.second;
        return r.Scan(p.first, e.ID, e.CreatedAt, e.RegisterID, e.ActorID, e.ApproverID, e.Reason);
      });
}

// As with the no-sale events, entries whose basket row is gone are skipped and leave gaps in the
// numbers.
Result<std::vector<std::pair<int64_t, reports::ClearedBasket>>> OutboxClearedBasketsAfter(const Context& ctx,
                                                                                          db::Querier& q,
                                                                                          int64_t after, int limit) {
  return db::collectRows<std::pair<int64_t, reports::ClearedBasket>>(
      ctx, q,
      "SELECT o.seq, b.id, b.created_at, COALESCE(b.register_id, ''), COALESCE(b.actor_id, ''), b.line_count, "
      "b.total_minor FROM sync_push_outbox o JOIN cleared_baskets b ON b.id = o.entry_id WHERE o.kind = "
      "'cleared_basket' AND o.seq > ? ORDER BY o.seq LIMIT ?",
      {db::Value(after), db::Value(int64_t{limit})}, "outbox cleared baskets", "scan outbox cleared basket",
      [](db::Rows& r, std::pair<int64_t, reports::ClearedBasket>& p) {
        auto& b = p.second;
        int64_t total = 0;
        auto st = r.Scan(p.first, b.ID, b.CreatedAt, b.RegisterID, b.ActorID, b.LineCount, total);
        // The column holds minor units, so it is scanned as an integer and converted afterwards.
        // The scan status is returned after that, so a failed row still ends in an error.
        b.Total = money::Money::FromMinor(total);
        return st;
      });
}

// Counts entries, not distinct records: a sale with two entries, one of them for its void, adds 2
// once its row is gone.
Result<int64_t> CountOutboxGoneAfter(const Context& ctx, db::Querier& q, std::string_view kind, int64_t after) {
  auto n = q.QueryRow(ctx,
                      fmt::format("SELECT COUNT(*) FROM sync_push_outbox o WHERE o.kind = ? AND o.seq > ? AND NOT "
                                  "EXISTS (SELECT 1 FROM {} e WHERE e.id = o.entry_id)",
                                  tableOf(kind)),
                      kind, after)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count outbox entries gone"));
  return *n;
}

// Adds up the three kinds, each against its own cursor. Closes are not part of the sum. A failure
// in one kind fails the whole count, so a caller never gets a partial number that looks complete.
Result<int64_t> CountUnsentOwnRecords(const Context& ctx, db::Querier& q) {
  auto setting = [&](std::string_view key) -> Result<std::string> {
    std::string v;
    auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    // A setting with no row reads as "", which is a normal state; other read errors are passed on.
    if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), fmt::format("read {}", key)));
    return std::string(TrimSpace(v));
  };
  auto main_till = setting("sync.primary_url");
  if (!main_till) return Fail(main_till.error());
  // Without a main till nothing is waiting to be taken, whatever the outbox holds, so the cursors
  // are not even read.
  if (main_till->empty()) return int64_t{0};
  int64_t unsent = 0;
  for (auto [kind, cursor_key] : {std::pair{kOutboxSale, "sync.push_cursor"},
                                  {kOutboxNoSale, "sync.no_sale_push_cursor"},
                                  {kOutboxClearedBasket, "sync.cleared_basket_push_cursor"}}) {
    auto text = setting(cursor_key);
    if (!text) return Fail(text.error());
    // A cursor never written reads as 0, so the whole outbox of that kind counts as unsent.
    auto after = OutboxCursor(ctx, q, kind, *text);
    if (!after) return Fail(after.error());
    auto n = q.QueryRow(ctx,
                        fmt::format("SELECT COUNT(DISTINCT o.entry_id) FROM sync_push_outbox o JOIN {} e ON e.id = "
                                    "o.entry_id WHERE o.kind = ? AND o.seq > ?",
                                    tableOf(kind)),
                        kind, *after)
                 .Get<int64_t>();
    if (!n) return Fail(Wrap(n.error(), "count unsent outbox entries"));
    // DISTINCT keeps a voided sale from counting twice: with the cursor at 12 and entries 13 and
    // 14 both for one sale, this adds 1.
    unsent += *n;
  }
  return unsent;
}

namespace {

// Own rows of the table with no outbox entry of the kind, made since.
std::string outsideOutbox(std::string_view table, std::string_view kind, std::string_view own,
                          std::string_view made_since) {
  // The arguments become SQL text, so callers pass literals and constants; since alone is bound,
  // as ?1. The made_since part is put in brackets because it may hold an OR, but own is not, so it
  // must not hold a bare OR. The order goes by datetime() first, which drops fractions of a
  // second, then by the raw stamp and the id to settle ties.
  return fmt::format("FROM {0} e WHERE {1} AND NOT EXISTS (SELECT 1 FROM sync_push_outbox o WHERE o.kind = '{2}' "
                     "AND o.entry_id = e.id) AND (?1 = '' OR {3}) ORDER BY datetime(e.created_at), e.created_at, e.id",
                     table, own, kind, made_since);
}

}  // namespace

// Seq is 0 because these sales have no outbox number. Sales in a status other than completed or
// voided are left out. The second time test matters for late voids: a sale made at 09:00 and
// voided at 12:00 is returned for a since of 11:00.
Result<std::vector<OutboxSale>> OwnSalesOutsideOutbox(const Context& ctx, db::Querier& q, std::string_view since) {
  return db::collectRows<OutboxSale>(
      ctx, q,
      "SELECT 0, e.id, COALESCE(e.receipt_no, '') " +
          outsideOutbox("sales", kOutboxSale, "e.till_id = '' AND e.status IN ('completed', 'voided')",
                        "datetime(e.created_at) >= datetime(?1) OR datetime(e.voided_at) >= datetime(?1)"),
      {db::Value(std::string(since))}, "own sales outside the outbox", "scan own sale",
      [](db::Rows& r, OutboxSale& e) { return r.Scan(e.Seq, e.SaleID, e.ReceiptNo); });
}

// An event counts as this till's own when its till_id is empty or null.
Result<std::vector<reports::NoSaleEvent>> OwnNoSalesOutsideOutbox(const Context& ctx, db::Querier& q,
                                                                  std::string_view since) {
  return db::collectRows<reports::NoSaleEvent>(
      ctx, q,
      "SELECT e.id, e.created_at, COALESCE(e.register_id, ''), COALESCE(e.actor_id, ''), COALESCE(e.approver_id, ''), "
      "COALESCE(e.reason, '') " +
          outsideOutbox("no_sale_events", kOutboxNoSale, "COALESCE(e.till_id, '') = ''",
                        "datetime(e.created_at) >= datetime(?1)"),
      {db::Value(std::string(since))}, "own no-sale events outside the outbox", "scan own no-sale event",
      [](db::Rows& r, reports::NoSaleEvent& e) {
        return r.Scan(e.ID, e.CreatedAt, e.RegisterID, e.ActorID, e.ApproverID, e.Reason);
      });
}

// Follows the same ownership and time rules as the no-sale events, with the total converted from
// minor units.
Result<std::vector<reports::ClearedBasket>> OwnClearedBasketsOutsideOutbox(const Context& ctx, db::Querier& q,
                                                                          std::string_view since) {
  return db::collectRows<reports::ClearedBasket>(
      ctx, q,
      "SELECT e.id, e.created_at, COALESCE(e.register_id, ''), COALESCE(e.actor_id, ''), e.line_count, "
      "e.total_minor " +
          outsideOutbox("cleared_baskets", kOutboxClearedBasket, "COALESCE(e.till_id, '') = ''",
                        "datetime(e.created_at) >= datetime(?1)"),
      {db::Value(std::string(since))}, "own cleared baskets outside the outbox", "scan own cleared basket",
      [](db::Rows& r, reports::ClearedBasket& b) {
        int64_t total = 0;
        auto st = r.Scan(b.ID, b.CreatedAt, b.RegisterID, b.ActorID, b.LineCount, total);
        b.Total = money::Money::FromMinor(total);
        return st;
      });
}

// Example with a mark of 41: a batch (41, 50] moves it to 50, and (30, 45] to 45. A batch (30, 40]
// leaves 41, since MAX never lets the mark go back, and (45, 60] leaves 41 because 42 to 45 were
// not seen. A stored 0 is a mark as well, so a batch starting at 5 does not move it.
Result<int64_t> AdvanceJournalHeld(const Context& ctx, db::Querier& q, std::string_view till_id,
                                   std::string_view kind, int64_t after, int64_t through) {
  if (auto r = q.Exec(ctx,
                      "INSERT INTO sync_journal_held (till_id, kind, seq) VALUES (?1, ?2, ?4) ON CONFLICT (till_id, "
                      "kind) DO UPDATE SET seq = MAX(seq, excluded.seq) WHERE ?3 <= seq",
                      till_id, kind, after, through);
      !r) {
    return Fail(Wrap(r.error(), "journal held mark"));
  }
  // The upsert may change nothing, so the mark is read back. Callers must go by the returned
  // number, not by through.
  auto n = q.QueryRow(ctx, "SELECT seq FROM sync_journal_held WHERE till_id = ? AND kind = ?", till_id, kind)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "journal held mark"));
  return *n;
}

}  // namespace cv::syncstore
