-- 109_card_readers: the card readers this till can take a card payment on.
-- Rows are never deleted: a removed reader keeps its row (removed_at set), so
-- history can name it and the legacy import never brings it back.
-- Re-runnable: a till that applied this step while it was still empty runs
-- it again.

CREATE TABLE IF NOT EXISTS card_readers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    method_key TEXT NOT NULL,
    plugin_id TEXT NOT NULL,
    reader_ref TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'cloud',
    source TEXT NOT NULL DEFAULT 'manual',
    sort_order INTEGER NOT NULL DEFAULT 0,
    unattended_default INTEGER NOT NULL DEFAULT 0,
    last_used_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    removed_at TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_card_readers_ref ON card_readers (method_key, reader_ref);
CREATE INDEX IF NOT EXISTS idx_card_readers_active ON card_readers (removed_at, sort_order);
