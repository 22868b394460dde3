-- 043_items_sell_screen_removed: an item that is no quick button at all,
-- absent from the grid at rest and while it is edited.

ALTER TABLE items ADD COLUMN sell_screen_removed INTEGER NOT NULL DEFAULT 0;
