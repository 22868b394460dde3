-- 112_card_reader_credentials: the identity of a phone paired as a card
-- reader. Only hashes of its bearer are kept, never the bearer itself.
-- Re-runnable: a till that applied this step while it was still empty runs
-- it again.

CREATE TABLE IF NOT EXISTS card_reader_credentials (
    reader_id TEXT PRIMARY KEY REFERENCES card_readers (id),
    bearer_hash TEXT NOT NULL UNIQUE,
    bearer_prev_hash TEXT,
    bearer_prev_expires_at TEXT,
    pin_spki TEXT NOT NULL DEFAULT '',
    next_pin TEXT NOT NULL DEFAULT '',
    revoked_at TEXT,
    last_seen_at TEXT,
    last_ip TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_card_reader_credentials_prev ON card_reader_credentials (bearer_prev_hash);
