-- 056_age_verifications: every ID-check answer given at the till, append-only.
-- The sale link has no cascade: the history reset archives these rows before
-- it clears the sales.

CREATE TABLE age_verifications (
    id TEXT PRIMARY KEY,
    sale_id TEXT REFERENCES sales (id),
    item_id TEXT REFERENCES items (id),
    item_name TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'refused')),
    cashier_id TEXT REFERENCES users (id),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_age_verifications_created ON age_verifications (created_at);

CREATE INDEX idx_age_verifications_sale ON age_verifications (sale_id);
