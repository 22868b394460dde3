-- 111_payment_attempts: card-present payment attempts, written before the
-- customer taps so that a crash, a restart or a lost reply still leaves a row
-- to settle against the provider. Till-local: never synced, never sent to the
-- cloud. No card data: only the provider's payment-intent id, brand and last
-- four digits. Times are UTC RFC 3339 text written by the store alone, so
-- their texts compare as times.

CREATE TABLE payment_attempts (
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
    deadline_at TEXT NOT NULL
);

CREATE INDEX idx_payment_attempts_state ON payment_attempts (state, updated_at);
