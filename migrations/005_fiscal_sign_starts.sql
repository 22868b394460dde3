-- 005_fiscal_sign_starts
--
-- What the fiscal signer gave a sale at the tender: the signing device's
-- signature and the transaction it opened when the sale started. Keyed on the
-- sale alone, without a foreign key, so the evidence outlives a history reset.
-- Written to be re-run over a schema that already has them.

CREATE TABLE IF NOT EXISTS fiscal_tse_signatures (
    sale_id TEXT PRIMARY KEY,
    transaction_number INTEGER NOT NULL DEFAULT 0,
    signature_counter INTEGER NOT NULL DEFAULT 0,
    serial_number TEXT NOT NULL DEFAULT '',
    start_time TEXT NOT NULL DEFAULT '',
    log_time TEXT NOT NULL DEFAULT '',
    signature TEXT NOT NULL,
    signature_algorithm TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS fiscal_sign_starts (
    sale_id TEXT PRIMARY KEY,
    tx_id TEXT NOT NULL,
    tx_revision INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
