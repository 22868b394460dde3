-- 130_sync_apply_keys: the first answer the main till gave to a create another
-- till sent with an idempotency key. A till that lost the answer sends the same
-- key again and gets that answer back instead of a second user or item. Kept for
-- a day (pruned as new keys arrive).

CREATE TABLE sync_apply_keys (
    till_id    TEXT NOT NULL,
    key        TEXT NOT NULL,
    status     INTEGER NOT NULL,
    answer     TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (till_id, key)
);
CREATE INDEX idx_sync_apply_keys_created ON sync_apply_keys (created_at);
