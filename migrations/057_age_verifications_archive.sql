-- 057_age_verifications_archive: where a history reset moves the ID-check
-- answers, under its batch, and whence a restore brings them back.

CREATE TABLE age_verifications_archive (
    id TEXT NOT NULL,
    sale_id TEXT,
    item_id TEXT,
    item_name TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'refused')),
    cashier_id TEXT,
    created_at TEXT NOT NULL,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_age_verifications_archive_batch ON age_verifications_archive (reset_batch_id);
