-- 170_sales_void_time_index: a report's window finds the voids made in it by
-- their time. A sale voided after the window that counted it is taken off in
-- the window of its void, as a refund is, so every summary reads the voids
-- of its window (and the cancellations did already) with the same
-- expression the index holds.
CREATE INDEX IF NOT EXISTS idx_sales_status_voided_dt ON sales (status, datetime(COALESCE(voided_at, created_at)));
