-- 059_fiscal_order_starts
--
-- The transaction the fiscal signer opened when a parked or counter order was
-- first captured, keyed on the order's own id (the held sale's id). Kept
-- without a foreign key: the order is gone once it is sold or cancelled, and
-- its sale still names the transaction. Written to be re-run.

CREATE TABLE IF NOT EXISTS fiscal_order_starts (
    order_id TEXT PRIMARY KEY,
    order_kind TEXT NOT NULL,
    tx_id TEXT NOT NULL,
    tx_revision INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
