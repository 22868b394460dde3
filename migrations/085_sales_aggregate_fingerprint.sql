-- 085_sales_aggregate_fingerprint: the digest of a day's inputs that the
-- accepted body was built from; '' for rows written before it, so those days
-- are rebuilt once.

ALTER TABLE sales_aggregate_uploads ADD COLUMN source_fingerprint TEXT NOT NULL DEFAULT '';
