-- 028_backfill_codeless_variant_skus: every active variant with neither a SKU
-- nor a barcode gets a generated code of the form "VAR-" and eight upper-case
-- hexadecimal digits, so every sellable variant can be told apart at the till
-- and in exports. Candidates are drawn at random, several per variant; a code
-- another variant already carries is dropped, and the rest are handed out one
-- per variant, so no two variants end up with one code. The runner checks
-- afterwards that no active codeless variant is left.

CREATE TEMP TABLE cv_m028_want AS
SELECT v.id AS id, row_number() OVER (ORDER BY v.id) AS n
FROM item_variants v
WHERE v.is_active = 1
  AND (v.sku IS NULL OR TRIM(v.sku) = '')
  AND NOT EXISTS (SELECT 1 FROM variant_barcodes b WHERE b.variant_id = v.id);

CREATE TEMP TABLE cv_m028_pool AS
WITH RECURSIVE draw(i) AS (
    SELECT 1
    UNION ALL
    SELECT i + 1 FROM draw WHERE i < (SELECT COUNT(*) * 4 + 16 FROM cv_m028_want)
)
SELECT code, row_number() OVER (ORDER BY code) AS n
FROM (SELECT DISTINCT 'VAR-' || upper(hex(randomblob(4))) AS code FROM draw)
WHERE code NOT IN (SELECT sku FROM item_variants WHERE sku IS NOT NULL);

UPDATE item_variants
SET sku = (SELECT p.code FROM cv_m028_want w JOIN cv_m028_pool p ON p.n = w.n WHERE w.id = item_variants.id)
WHERE id IN (SELECT w.id FROM cv_m028_want w JOIN cv_m028_pool p ON p.n = w.n);

DROP TABLE cv_m028_pool;
DROP TABLE cv_m028_want;
