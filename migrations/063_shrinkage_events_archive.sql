-- 063_shrinkage_events_archive: where a history reset moves the shrinkage
-- events, under its batch, and whence a restore brings them back. The same
-- columns and rules as the live table, without its keys.

CREATE TABLE shrinkage_events_archive (
    id TEXT NOT NULL,
    reason_category TEXT NOT NULL CHECK (reason_category IN ('void', 'comp', 'waste')),
    item_id TEXT,
    item_name TEXT NOT NULL,
    sku TEXT,
    quantity REAL NOT NULL,
    unit_price_minor INTEGER NOT NULL,
    extended_value_minor INTEGER NOT NULL,
    actor_id TEXT,
    approver_id TEXT,
    note TEXT,
    order_type TEXT NOT NULL DEFAULT '',
    register_id TEXT,
    created_at TEXT NOT NULL,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_shrinkage_events_archive_batch ON shrinkage_events_archive (reset_batch_id);
CREATE INDEX idx_shrinkage_events_archive_item ON shrinkage_events_archive (item_id);
