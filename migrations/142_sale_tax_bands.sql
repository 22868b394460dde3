-- 142_sale_tax_bands: the tax bands each sale and return was priced with, one
-- row per rate (net, tax and gross as its receipt, the day's bands and the
-- fiscal signer have them). A return that completes a sale refunded in parts
-- takes what its earlier parts left of each band, which its own lines alone
-- would not give again, so the bands are kept rather than worked out anew.
-- Sales stored before this table have none and are banded from their rows.

CREATE TABLE sale_tax_bands (
    sale_id TEXT NOT NULL REFERENCES sales (id),
    rate_bp INTEGER NOT NULL,
    net     INTEGER NOT NULL,
    tax     INTEGER NOT NULL,
    gross   INTEGER NOT NULL,
    PRIMARY KEY (sale_id, rate_bp)
) WITHOUT ROWID;

CREATE TABLE sale_tax_bands_archive (
    sale_id        TEXT NOT NULL,
    rate_bp        INTEGER NOT NULL,
    net            INTEGER NOT NULL,
    tax            INTEGER NOT NULL,
    gross          INTEGER NOT NULL,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_sale_tax_bands_archive_batch ON sale_tax_bands_archive (reset_batch_id);

CREATE TABLE IF NOT EXISTS mirror_sale_tax_bands (
    sale_id TEXT NOT NULL REFERENCES mirror_sales (id) ON DELETE CASCADE,
    rate_bp INTEGER NOT NULL,
    net     INTEGER NOT NULL,
    tax     INTEGER NOT NULL,
    gross   INTEGER NOT NULL,
    PRIMARY KEY (sale_id, rate_bp)
) WITHOUT ROWID;
