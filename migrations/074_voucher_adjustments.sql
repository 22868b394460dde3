-- 074_voucher_adjustments: manual corrections of a balance are ledger rows
-- of their own kind, with the user who made them and the reason they typed.
--
-- The ledger is rebuilt to widen the check on its kinds: nothing refers to
-- it, so a new table, a copy by column name, and the swap are safe.
-- Re-runnable: a column already there is skipped by the runner.

ALTER TABLE voucher_transactions ADD COLUMN actor_user_id TEXT;
ALTER TABLE voucher_transactions ADD COLUMN reason TEXT;

CREATE TABLE voucher_transactions_new (
    id TEXT PRIMARY KEY,
    voucher_id TEXT NOT NULL REFERENCES vouchers (id),
    sale_id TEXT,
    type TEXT NOT NULL CHECK (type IN ('issue', 'redemption', 'adjustment')),
    amount INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    actor_user_id TEXT,
    reason TEXT
);

INSERT INTO voucher_transactions_new (id, voucher_id, sale_id, type, amount, created_at, actor_user_id, reason)
    SELECT id, voucher_id, sale_id, type, amount, created_at, actor_user_id, reason FROM voucher_transactions
    ORDER BY rowid;

DROP TABLE voucher_transactions;
ALTER TABLE voucher_transactions_new RENAME TO voucher_transactions;

CREATE INDEX idx_voucher_tx_voucher ON voucher_transactions (voucher_id);
CREATE UNIQUE INDEX ux_voucher_tx_redemption_once
    ON voucher_transactions (voucher_id, sale_id) WHERE type = 'redemption';
