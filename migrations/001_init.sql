-- 001_init: the baseline of the current schema lineage.
--
-- Every table and column that no later file's name claims starts here. A
-- database whose ledger has rows but no schema_lineage row does not descend
-- from this baseline and is refused.

CREATE TABLE schema_lineage (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    reset_marker TEXT NOT NULL,
    reset_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO schema_lineage (id, reset_marker) VALUES (1, '2026-09-migration-baseline-reset');

-- Key/value settings: one text value per dotted key. Defaults live with the
-- callers, never here; the two seeds are what a brand-new till starts with.
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO settings (key, value) VALUES ('store.name', 'My Store');
INSERT INTO settings (key, value) VALUES ('store.currency', 'GBP');
