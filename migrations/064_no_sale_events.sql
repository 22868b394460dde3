-- 064_no_sale_events: drawer openings without a sale, one row each, never
-- changed afterwards. Own rows carry no till id; a row journaled from another
-- till carries that till's id and the time this till stored it (received_at).
-- local_date is the local calendar day of created_at, written with the row.
-- register_id and actor_id have no foreign key: a historical row never holds
-- back deleting a register or a user.

CREATE TABLE no_sale_events (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    local_date TEXT NOT NULL DEFAULT '',
    register_id TEXT,
    till_id TEXT,
    actor_id TEXT,
    approver_id TEXT,
    reason TEXT,
    received_at TEXT
);

CREATE INDEX idx_no_sale_events_local_date ON no_sale_events (local_date);

-- The history reset's twin.
CREATE TABLE no_sale_events_archive (
    id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    local_date TEXT NOT NULL DEFAULT '',
    register_id TEXT,
    till_id TEXT,
    actor_id TEXT,
    approver_id TEXT,
    reason TEXT,
    received_at TEXT,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_no_sale_events_archive_batch ON no_sale_events_archive (reset_batch_id);
