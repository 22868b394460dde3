-- 131_held_sales_tombstone_rows: a held sale another till claimed is kept in
-- its tombstone for the tombstone's 24 hours, so that a till whose claim
-- answer got lost can claim again and get the order back instead of losing it.

ALTER TABLE held_sales_tombstones ADD COLUMN sale_json TEXT NOT NULL DEFAULT '';
