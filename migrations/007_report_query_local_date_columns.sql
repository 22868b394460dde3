-- 007_report_query_local_date_columns: the local calendar date beside the
-- instants that day reports select on, written by the same statement that
-- writes the instant. An instant SQLite cannot read gets the empty date.

ALTER TABLE sales ADD COLUMN local_date TEXT NOT NULL DEFAULT '';

ALTER TABLE sales ADD COLUMN voided_local_date TEXT;

ALTER TABLE payments ADD COLUMN local_date TEXT NOT NULL DEFAULT '';

UPDATE sales SET local_date = COALESCE(date(created_at, 'localtime'), '');

UPDATE sales SET voided_local_date = date(voided_at, 'localtime') WHERE voided_at IS NOT NULL;

UPDATE payments SET local_date = COALESCE(date(paid_at, 'localtime'), '');

CREATE INDEX idx_sales_status_local_date ON sales (status, local_date);

CREATE INDEX idx_sales_status_voided_local_date ON sales (status, voided_local_date);

CREATE INDEX idx_payments_local_date ON payments (local_date);

ALTER TABLE sales_archive ADD COLUMN local_date TEXT NOT NULL DEFAULT '';

ALTER TABLE sales_archive ADD COLUMN voided_local_date TEXT;

ALTER TABLE payments_archive ADD COLUMN local_date TEXT NOT NULL DEFAULT '';

UPDATE sales_archive SET local_date = COALESCE(date(created_at, 'localtime'), '');

UPDATE sales_archive SET voided_local_date = date(voided_at, 'localtime') WHERE voided_at IS NOT NULL;

UPDATE payments_archive SET local_date = COALESCE(date(paid_at, 'localtime'), '');
