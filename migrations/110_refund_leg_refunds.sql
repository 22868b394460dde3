-- 110_refund_leg_refunds: what each refund sent back to each payment leg of
-- the refunded sale, so a leg is never refunded beyond its amount. Till-local
-- and append-only; no foreign keys, so the rows outlive a history reset.

CREATE TABLE refund_leg_refunds (
    id TEXT PRIMARY KEY,
    original_sale_id TEXT NOT NULL,
    original_payment_id TEXT NOT NULL,
    return_sale_id TEXT NOT NULL,
    amount INTEGER NOT NULL CHECK (amount > 0),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_refund_leg_refunds_sale ON refund_leg_refunds (original_sale_id);
