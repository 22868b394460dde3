-- 098_eod_arrival_time: when a sale reached the books. NULL except for a till's
-- own late sale stamped when the till is promoted to main till; the day
-- reports count a sale at COALESCE(recorded_at, completed_at, created_at).

ALTER TABLE sales ADD COLUMN recorded_at TEXT;

CREATE INDEX idx_sales_status_recorded_dt ON sales (status, datetime(COALESCE(recorded_at, completed_at, created_at)));

ALTER TABLE sales_archive ADD COLUMN recorded_at TEXT;
