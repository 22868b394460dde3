-- 100_shift_window_indexes: the cash sums of a shift select a register's sales
-- by normalised completion time; the queries use exactly this expression.

CREATE INDEX idx_sales_register_completed_dt ON sales (register_id, datetime(completed_at));
