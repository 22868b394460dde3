-- 093_tills_bearer_rotation: a till's bearer is swapped from time to time.
-- bearer_issued_at is NULL for a bearer from before rotation existed (due at
-- once); the previous hash stays accepted while the till switches, and
-- bearer_prev_expires_at is NULL until the new bearer is first used.

ALTER TABLE tills ADD COLUMN bearer_issued_at TEXT;
ALTER TABLE tills ADD COLUMN bearer_prev_hash TEXT;
ALTER TABLE tills ADD COLUMN bearer_prev_expires_at TEXT;
