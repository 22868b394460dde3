-- 010_fiscal_device_receipts
--
-- The receipt a fiscal payment device printed for a sale it took, one row per
-- sale, without a foreign key (a history reset leaves it alone). Written to be
-- re-run over a schema that already has it.

CREATE TABLE IF NOT EXISTS fiscal_device_receipts (
    sale_id TEXT PRIMARY KEY,
    device_kind TEXT NOT NULL DEFAULT 'okc',
    maker TEXT NOT NULL DEFAULT '',
    serial TEXT NOT NULL DEFAULT '',
    receipt_no TEXT NOT NULL,
    receipt_kind TEXT NOT NULL DEFAULT 'mali_fis',
    z_no INTEGER NOT NULL DEFAULT 0,
    issued_at TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_fiscal_device_receipts_created ON fiscal_device_receipts (created_at);
