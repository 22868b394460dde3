-- 019_items_color: the tile colour of an item without a picture; NULL or
-- empty means none.

ALTER TABLE items ADD COLUMN color TEXT;
