-- 030_held_sales_updated_at: when a held sale last changed (the database's
-- UTC date-time text; an added column takes only a constant default, so the
-- rows present start at their creation time), and whether the main till has
-- confirmed it.

ALTER TABLE held_sales ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
ALTER TABLE held_sales ADD COLUMN primary_synced INTEGER NOT NULL DEFAULT 0;
UPDATE held_sales SET updated_at = created_at WHERE updated_at = '';

ALTER TABLE held_sales_archive ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
ALTER TABLE held_sales_archive ADD COLUMN primary_synced INTEGER NOT NULL DEFAULT 0;
UPDATE held_sales_archive SET updated_at = created_at WHERE updated_at = '';
