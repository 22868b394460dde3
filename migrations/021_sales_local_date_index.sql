-- 021_sales_local_date_index: day reports over every status select by local date.

CREATE INDEX idx_sales_local_date ON sales (local_date);
