/*
 * Stores sales that could not be replayed, one row per sale id, and counts and lists them. The
 * insert can be repeated for the same sale without harm, because the first row stays as it is.
 */
#include "internal/syncstore/quarantine_repo.h"

#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"

namespace cv::syncstore {

Status QuarantineRepo::InsertJournalQuarantine(const Context& ctx, db::Querier& q, JournalQuarantineEntry e) const {
  // The entry is a copy, so an ID made here is stored but does not reach the caller.
  if (e.ID.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "insert sync_journal_quarantine"));
    e.ID = std::move(*id);
  }
  // The conflict clause names sale_id alone, so a clash on some other unique column would still
  // come back as an error.
  auto r = q.Exec(ctx,
                  "INSERT INTO sync_journal_quarantine (id, till_id, sale_id, receipt_no, reason, payload_json, "
                  "quarantined_at, meets_receipts) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (sale_id) DO NOTHING",
                  e.ID, e.TillID, e.SaleID, e.ReceiptNo, e.Reason, e.PayloadJSON, e.QuarantinedAt, e.MeetsReceipts);
  if (!r) return Fail(Wrap(r.error(), "insert sync_journal_quarantine"));
  return Ok();
}

// Counts the whole table, so it can exceed what a limited listing returns.
Result<int64_t> QuarantineRepo::CountJournalQuarantine(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM sync_journal_quarantine").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count sync_journal_quarantine"));
  return *n;
}

Result<std::vector<JournalQuarantineEntry>> QuarantineRepo::ListJournalQuarantine(const Context& ctx, db::Querier& q,
                                                                                  int limit) const {
  if (limit <= 0) limit = 50;
  // Stamps are sorted as text, so they need one common format. Rows with equal stamps are settled
  // by rowid, the later insert first.
  return db::collectRows<JournalQuarantineEntry>(
      ctx, q,
      "SELECT id, till_id, sale_id, receipt_no, reason, payload_json, quarantined_at, meets_receipts FROM "
      "sync_journal_quarantine ORDER BY quarantined_at DESC, rowid DESC LIMIT ?",
      {db::Value(int64_t{limit})}, "list sync_journal_quarantine", "scan sync_journal_quarantine",
      [](db::Rows& r, JournalQuarantineEntry& e) {
        return r.Scan(e.ID, e.TillID, e.SaleID, e.ReceiptNo, e.Reason, e.PayloadJSON, e.QuarantinedAt,
                      e.MeetsReceipts);
      });
}

}  // namespace cv::syncstore
