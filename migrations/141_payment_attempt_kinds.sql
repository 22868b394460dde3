-- 141_payment_attempt_kinds: every payment step of open outcome is kept, not
-- only tap payments. A card leg a payment plug-in authorises ("card") and a
-- refund a payment plug-in pays back ("refund") get a row too, written before
-- the plug-in is asked, so that a plug-in stopped mid-step, a restart or a
-- lost answer leaves an attempt a person settles. Rows from before are tap
-- payments. "method" is the payment method, "plugin_id" the plug-in asked,
-- "sale_id" the sale a refund pays back and "detail" what the refund screen
-- needs to ask again or record it (JSON; empty for the other kinds).

ALTER TABLE payment_attempts ADD COLUMN kind TEXT NOT NULL DEFAULT 'tap'
    CHECK (kind IN ('tap', 'card', 'refund'));
ALTER TABLE payment_attempts ADD COLUMN method TEXT NOT NULL DEFAULT '';
ALTER TABLE payment_attempts ADD COLUMN plugin_id TEXT NOT NULL DEFAULT '';
ALTER TABLE payment_attempts ADD COLUMN sale_id TEXT NOT NULL DEFAULT '';
ALTER TABLE payment_attempts ADD COLUMN detail TEXT NOT NULL DEFAULT '';

CREATE INDEX idx_payment_attempts_sale ON payment_attempts (sale_id, state) WHERE sale_id <> '';
