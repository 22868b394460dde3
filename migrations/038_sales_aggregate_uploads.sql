-- 038_sales_aggregate_uploads: the business days (per till) whose sales
-- rollup the cloud has accepted, with the SHA-256 of the exact body it took,
-- so a day is sent again only when its figures change.

CREATE TABLE sales_aggregate_uploads (
    business_date TEXT NOT NULL,
    till_id TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    uploaded_at TEXT NOT NULL,
    PRIMARY KEY (business_date, till_id)
);
