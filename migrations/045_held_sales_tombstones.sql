-- 045_held_sales_tombstones: held sales taken (resumed) or deleted, when and
-- on whose behalf ('' for this till, else the id of the till the main till
-- did it for), so a copy another till still holds is known as dealt with.
-- Rows older than 24 hours no longer count and are pruned by the next write.

CREATE TABLE IF NOT EXISTS held_sales_tombstones (
    id TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL,
    till TEXT NOT NULL DEFAULT ''
);
