-- 139_person_proofs: on the main till, the proofs it handed a till that
-- follows it when a person signed in there with their PIN. A change that
-- rests on a person (a staff account made or raised, a shop-wide setting)
-- comes from such a till with the person's proof, or with their PIN, never on
-- the till's word alone. Only the hash of a proof is kept; a proof ends with
-- the person's sessions (a new PIN, another role, switched off) and after
-- twelve hours.

CREATE TABLE person_proofs (
    token_hash TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    till_id    TEXT NOT NULL,
    expires_at TEXT NOT NULL
) WITHOUT ROWID;

CREATE INDEX idx_person_proofs_user ON person_proofs (user_id);
