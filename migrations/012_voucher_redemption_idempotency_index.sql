-- 012_voucher_redemption_idempotency_index: a voucher's value and its ledger's
-- times, and the rule that one sale redeems one voucher at most once, for
-- every writer (a reservation from another till and the replay of its sale
-- meet on this index).
--
-- Re-runnable: a column already there is skipped by the runner, the index is
-- made only when missing. Times are supplied by every writer; the constant
-- defaults only fill rows written before these columns existed.

ALTER TABLE vouchers ADD COLUMN original_amount INTEGER NOT NULL DEFAULT 0;
ALTER TABLE vouchers ADD COLUMN balance INTEGER NOT NULL DEFAULT 0;
ALTER TABLE vouchers ADD COLUMN currency TEXT NOT NULL DEFAULT 'EUR';
ALTER TABLE vouchers ADD COLUMN voucher_type TEXT NOT NULL DEFAULT 'multi_purpose'
    CHECK (voucher_type IN ('multi_purpose'));
ALTER TABLE vouchers ADD COLUMN issued_sale_id TEXT;
ALTER TABLE vouchers ADD COLUMN created_at TEXT NOT NULL DEFAULT '';
ALTER TABLE voucher_transactions ADD COLUMN created_at TEXT NOT NULL DEFAULT '';

CREATE UNIQUE INDEX IF NOT EXISTS ux_voucher_tx_redemption_once
    ON voucher_transactions (voucher_id, sale_id) WHERE type = 'redemption';
