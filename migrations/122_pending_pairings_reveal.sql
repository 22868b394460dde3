-- 134_pending_pairings_reveal: the nonce the main till answers a pair request
-- with, and what the device revealed after it: SHA-256 of its secret and the
-- nonce, from which both screens derive the verification code. Empty until
-- the device's first poll with its secret.

ALTER TABLE pending_pairings ADD COLUMN nonce TEXT NOT NULL DEFAULT '';
ALTER TABLE pending_pairings ADD COLUMN reveal TEXT NOT NULL DEFAULT '';
