-- 014_sale_display_no: the short order number called out at the counter,
-- beside the permanent receipt number.

ALTER TABLE sales ADD COLUMN display_no TEXT;

CREATE INDEX idx_sales_display_no ON sales (display_no, created_at);

ALTER TABLE sales_archive ADD COLUMN display_no TEXT;
