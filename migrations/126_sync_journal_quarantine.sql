-- 126_sync_journal_quarantine: the main till's record of the sales another
-- till pushed that can never replay here. One row per sale id; the first
-- quarantine stands, a repeat push of the same sale adds nothing.

CREATE TABLE sync_journal_quarantine (
    id             TEXT PRIMARY KEY,
    till_id        TEXT NOT NULL,
    sale_id        TEXT NOT NULL,
    receipt_no     TEXT NOT NULL,
    reason         TEXT NOT NULL,
    payload_json   TEXT NOT NULL,
    quarantined_at TEXT NOT NULL,
    UNIQUE (sale_id)
);
CREATE INDEX idx_sync_journal_quarantine_till ON sync_journal_quarantine (till_id);
