-- 143_payment_attempt_reversals: card money a tender took and gives back
-- because its sale did not go through (the basket was dropped, a later leg
-- was declined, the sale could not be stored) is a payment attempt of its
-- own kind, "reversal", written before the payment plug-in is asked to give
-- it back. One whose plug-in failed, ran out of time, was stopped, refused
-- or answered something unreadable stays open until the plug-in gives it
-- back when asked again or a person confirms it went back. A CHECK cannot
-- be changed in place, so the table is rebuilt with its rows and indexes.

CREATE TABLE payment_attempts_new (
    idempotency_key TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    amount_minor INTEGER NOT NULL CHECK (amount_minor > 0),
    currency TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN
        ('pending', 'approved', 'declined', 'cancelled', 'unknown', 'resolved_not_charged')),
    pi_id TEXT NOT NULL DEFAULT '',
    card_brand TEXT NOT NULL DEFAULT '',
    last4 TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    tender_ref TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deadline_at TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'tap' CHECK (kind IN ('tap', 'card', 'refund', 'reversal')),
    method TEXT NOT NULL DEFAULT '',
    plugin_id TEXT NOT NULL DEFAULT '',
    sale_id TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT ''
);

INSERT INTO payment_attempts_new (idempotency_key, provider, amount_minor, currency, state, pi_id, card_brand, last4,
                                  reason, tender_ref, created_at, updated_at, deadline_at, kind, method, plugin_id,
                                  sale_id, detail)
SELECT idempotency_key, provider, amount_minor, currency, state, pi_id, card_brand, last4, reason, tender_ref,
       created_at, updated_at, deadline_at, kind, method, plugin_id, sale_id, detail
FROM payment_attempts;

DROP TABLE payment_attempts;
ALTER TABLE payment_attempts_new RENAME TO payment_attempts;

CREATE INDEX idx_payment_attempts_state ON payment_attempts (state, updated_at);
CREATE INDEX idx_payment_attempts_sale ON payment_attempts (sale_id, state) WHERE sale_id <> '';
