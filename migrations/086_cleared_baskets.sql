-- 086_cleared_baskets: baskets thrown away before payment, one row each, never
-- changed afterwards; journaled between tills like the no-sale events.

CREATE TABLE cleared_baskets (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    local_date TEXT NOT NULL DEFAULT '',
    register_id TEXT,
    till_id TEXT,
    actor_id TEXT,
    line_count INTEGER NOT NULL DEFAULT 0,
    total_minor INTEGER NOT NULL DEFAULT 0,
    received_at TEXT
);

CREATE INDEX idx_cleared_baskets_local_date ON cleared_baskets (local_date);
-- The shift window of the X report filters one register's rows on exactly
-- datetime(created_at); keep the expression as it is.
CREATE INDEX idx_cleared_baskets_register_created_dt ON cleared_baskets (register_id, datetime(created_at));

-- The history reset's twin.
CREATE TABLE cleared_baskets_archive (
    id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    local_date TEXT NOT NULL DEFAULT '',
    register_id TEXT,
    till_id TEXT,
    actor_id TEXT,
    line_count INTEGER NOT NULL DEFAULT 0,
    total_minor INTEGER NOT NULL DEFAULT 0,
    received_at TEXT,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_cleared_baskets_archive_batch ON cleared_baskets_archive (reset_batch_id);
