-- 173_quarantine_paid_twice: a return or void another till pushes of what a
-- refund in these books gave back already paid the customer twice; the
-- quarantine names those refunds' receipts beside it (", " between them).
ALTER TABLE sync_journal_quarantine ADD COLUMN meets_receipts TEXT NOT NULL DEFAULT '';
