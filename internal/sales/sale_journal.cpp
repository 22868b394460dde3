// The small questions about stored sales that need no whole sale detail: the
// journal, the cursor over this till's own sales, identity look-ups and the
// retry queue of sales waiting for the main till.
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {

namespace {

// The search as a LIKE pattern that matches receipt numbers ending with it:
// its own wild cards match themselves.
std::string suffixPattern(std::string_view search) {
  // The single leading % lets anything stand before the term, and nothing may follow it. Wild
  // cards in the term get a backslash, the character the query names in its ESCAPE clause: "50%_1"
  // becomes "%50\%\_1". Change one and the other has to follow.
  std::string out = "%";
  for (char c : search) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Runs a query with one parameter and one text column. No row is an empty optional, not an error,
// so that test has to come before the general one; other failures are wrapped with the caller's
// context.
Result<std::optional<std::string>> oneText(const Context& ctx, db::Querier& q, std::string_view sql,
                                           std::string_view arg, std::string_view context) {
  std::string out;
  auto st = q.QueryRow(ctx, sql, arg).Scan(out);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
  if (!st) return Fail(Wrap(st.error(), context));
  return std::optional<std::string>(std::move(out));
}

}  // namespace

// Returns one page, newest first, and says whether more rows exist without a second count query. A
// till id of "" with all_tills off selects this till's own sales.
Result<SaleJournalPage> SalesRepo::ListSalesJournal(const Context& ctx, db::Querier& q, std::string_view till_id,
                                                    bool all_tills, std::string_view local_day,
                                                    std::string_view search, int limit) const {
  // The default is applied before the limit is bound, since SQLite would read a negative LIMIT as
  // no limit at all.
  if (limit < 1) limit = 5;
  // A search of blanks becomes "" here, which switches the search filter off in the statement
  // below.
  std::string term(TrimSpace(search));
  // Each filter is off while its switch parameter says so, so one statement
  // serves every combination and values are only ever bound.
  auto rows = q.Query(ctx,
                      "SELECT s.receipt_no, COALESCE(s.display_no, ''), s.total, s.tender_type, s.sync_status, "
                      "s.created_at, s.till_id, COALESCE(t.name, ''), s.sale_type "
                      "FROM sales s LEFT JOIN tills t ON t.id = s.till_id "
                      "WHERE (?1 OR s.till_id = ?2) "
                      "AND (?3 = '' OR s.local_date = date(?3)) "
                      "AND (?4 = '' OR s.receipt_no = ?4 OR s.display_no = ?4 OR s.receipt_no LIKE ?5 ESCAPE '\\') "
                      "ORDER BY s.created_at DESC LIMIT ?6",
                      all_tills, till_id, local_day, term, suffixPattern(term), int64_t{limit} + 1);
  if (!rows) return Fail(Wrap(rows.error(), "list sales journal"));
  SaleJournalPage page;
  while (rows->Next()) {
    SaleJournalEntry e;
    if (auto st = rows->Scan(e.ReceiptNo, e.DisplayNo, e.Total, e.TenderType, e.SyncStatus, e.CreatedAt, e.TillID,
                             e.TillName, e.SaleType);
        !st) {
      return Fail(Wrap(st.error(), "scan sales journal"));
    }
    page.Entries.push_back(std::move(e));
  }
  // The loop ends both at the last row and on a failure, so without this check a broken read would
  // pass for a short but complete page.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list sales journal"));
  // The extra row only proves that there is more and is dropped again. With limit 4 and five
  // matches, four are returned and More is set; with limit 5 and five matches it stays false.
  if (page.Entries.size() > static_cast<size_t>(limit)) {
    page.Entries.resize(static_cast<size_t>(limit));
    page.More = true;
  }
  return page;
}

Result<std::vector<SaleJournalEntry>> SalesRepo::ListRecentSales(const Context& ctx, db::Querier& q,
                                                                 int limit) const {
  // The empty till id has no effect because all_tills is true. The error is passed on as it is,
  // since ListSalesJournal has already named the operation.
  auto page = ListSalesJournal(ctx, q, "", true, "", "", limit);
  if (!page) return Fail(page.error());
  return std::move(page->Entries);
}

Result<std::vector<std::string>> SalesRepo::LocalSalesSince(const Context& ctx, db::Querier& q,
                                                            std::string_view cursor_time, std::string_view cursor_id,
                                                            int limit) const {
  // The cursor is the pair of time and id of the last sale taken, and the sort uses the same pair.
  // With the time alone, a second sale of the same instant would be skipped or repeated. Empty
  // strings start at the beginning. The limit is bound as given: 0 reads nothing and a negative
  // one reads everything.
  auto rows = q.Query(ctx,
                      "SELECT receipt_no FROM sales WHERE status = 'completed' AND till_id = '' "
                      "AND (created_at > ?1 OR (created_at = ?1 AND id > ?2)) "
                      "ORDER BY created_at, id LIMIT ?3",
                      cursor_time, cursor_id, int64_t{limit});
  if (!rows) return Fail(Wrap(rows.error(), "local sales since"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string receipt;
    if (auto st = rows->Scan(receipt); !st) return Fail(Wrap(st.error(), "scan local sale"));
    out.push_back(std::move(receipt));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<int64_t> SalesRepo::CountLocalSalesSince(const Context& ctx, db::Querier& q, std::string_view cursor_time,
                                                std::string_view cursor_id) const {
  // The same conditions as in LocalSalesSince, so the count equals what is left to walk from that
  // cursor. A change to one belongs in the other.
  auto n = q.QueryRow(ctx,
                      "SELECT COUNT(*) FROM sales WHERE status = 'completed' AND till_id = '' "
                      "AND (created_at > ?1 OR (created_at = ?1 AND id > ?2))",
                      cursor_time, cursor_id)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count local sales"));
  return *n;
}

Result<bool> SalesRepo::HasCompletedSales(const Context& ctx, db::Querier& q) const {
  // Voided sales count as well, while other states such as parked don't. EXISTS yields a row with
  // 0 or 1 even for an empty table, so no rows needs no special case here.
  auto n = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM sales WHERE status IN ('completed', 'voided'))")
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "has completed sales"));
  return *n != 0;
}

Result<std::optional<std::string>> SalesRepo::LatestLocalSaleID(const Context& ctx, db::Querier& q) const {
  std::string id;
  // Any status counts. Between sales of the same time the higher rowid wins, meaning the later
  // insert; ids would not show that order.
  auto st = q.QueryRow(ctx, "SELECT id FROM sales WHERE till_id = '' ORDER BY created_at DESC, rowid DESC LIMIT 1")
                .Scan(id);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
  if (!st) return Fail(Wrap(st.error(), "latest local sale id"));
  return std::optional<std::string>(std::move(id));
}

Result<std::optional<std::string>> SalesRepo::FindSaleIDByReceipt(const Context& ctx, db::Querier& q,
                                                                  std::string_view receipt_no) const {
  return oneText(ctx, q, "SELECT id FROM sales WHERE receipt_no = ?", receipt_no, "find sale by receipt");
}

Result<std::optional<std::string>> SalesRepo::TillOfReceipt(const Context& ctx, db::Querier& q,
                                                            std::string_view receipt_no) const {
  // Two kinds of empty: an optional holding "" means this till's own sale, and an empty optional
  // means the receipt is unknown.
  return oneText(ctx, q, "SELECT COALESCE(till_id, '') FROM sales WHERE receipt_no = ?", receipt_no,
                 "till of receipt");
}

Result<std::optional<std::string>> SalesRepo::GetReceiptNo(const Context& ctx, db::Querier& q,
                                                           std::string_view sale_id) const {
  return oneText(ctx, q, "SELECT receipt_no FROM sales WHERE id = ?", sale_id, "get receipt");
}

Result<std::vector<QueuedSale>> SalesRepo::ListQueuedSales(const Context& ctx, db::Querier& q, int limit,
                                                           std::string_view now) const {
  if (limit < 1) limit = 50;
  // A sale with no next attempt time is due at once, and one due exactly at now is included. The
  // times are compared as text, so now has to be in the same format as the stored values. The
  // oldest sales come first.
  auto rows = q.Query(ctx,
                      "SELECT id, receipt_no, sync_attempts, COALESCE(sync_next_attempt_at, ''), "
                      "COALESCE(sync_last_error, ''), total, tender_type FROM sales "
                      "WHERE sync_status = 'queued' AND (sync_next_attempt_at IS NULL OR sync_next_attempt_at <= ?1) "
                      "ORDER BY created_at LIMIT ?2",
                      now, int64_t{limit});
  if (!rows) return Fail(Wrap(rows.error(), "list queued sales"));
  std::vector<QueuedSale> out;
  while (rows->Next()) {
    QueuedSale s;
    if (auto st = rows->Scan(s.ID, s.ReceiptNo, s.SyncAttempts, s.SyncNextAttemptAt, s.SyncLastError, s.Total,
                             s.TenderType);
        !st) {
      return Fail(Wrap(st.error(), "scan queued sales"));
    }
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list queued sales"));
  return out;
}

Status SalesRepo::BumpSaleSyncAttempt(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                      std::string_view next_attempt_at, std::string_view last_error) const {
  // Adding 1 inside the statement avoids a separate read that another writer could overtake. The
  // sync status isn't touched, so the sale stays queued. An empty next time is stored as NULL,
  // which ListQueuedSales treats as due at once, and an empty error clears the old one. An unknown
  // id changes no row and still returns Ok.
  auto r = q.Exec(ctx,
                  "UPDATE sales SET sync_attempts = sync_attempts + 1, sync_next_attempt_at = ?, "
                  "sync_last_error = ? WHERE id = ?",
                  db::NullIfEmpty(next_attempt_at), db::NullIfEmpty(last_error), sale_id);
  if (!r) return Fail(Wrap(r.error(), "bump sale sync attempt"));
  return Ok();
}

}  // namespace cv::sales
