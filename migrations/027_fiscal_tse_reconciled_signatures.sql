-- 027_fiscal_tse_reconciled_signatures
--
-- A signature the signer turned out to hold for a sale that had completed
-- unsigned, found later by the reconcile sweep and kept beside the sale for
-- the audit trail; the sale's own declaration stays as it was. Keyed on the
-- sale alone, like the signatures taken at the tender. Written to be re-run.

CREATE TABLE IF NOT EXISTS fiscal_tse_reconciled_signatures (
    sale_id TEXT PRIMARY KEY,
    tx_id TEXT NOT NULL DEFAULT '',
    check_tier TEXT NOT NULL,
    transaction_number INTEGER NOT NULL DEFAULT 0,
    signature_counter INTEGER NOT NULL DEFAULT 0,
    serial_number TEXT NOT NULL DEFAULT '',
    start_time TEXT NOT NULL DEFAULT '',
    log_time TEXT NOT NULL DEFAULT '',
    signature TEXT NOT NULL,
    signature_algorithm TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
