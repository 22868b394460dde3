-- 048_fiscal_receipt_evidence
--
-- What the fiscal signer asked a sale's receipt to carry: its QR code's text
-- and extra lines (a JSON array of strings). No row: neither is printed.
-- Written to be re-run over a schema that already has it.

CREATE TABLE IF NOT EXISTS fiscal_receipt_evidence (
    sale_id TEXT PRIMARY KEY,
    qr_payload TEXT NOT NULL DEFAULT '',
    lines_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
